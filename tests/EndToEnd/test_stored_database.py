"""The database file as the server keeps it: a damaged file ends start-up
and is left as it is, a save that fails at shutdown is reported as a
failure, a full run folder answers no join it could not store, the periodic
save keeps its own interval, and a stored session that cannot be read keeps
its DevAddr and its device. The full-disk cases mount a small tmpfs and need
root; they are skipped otherwise. The save interval case shortens the
database thread's second to 10 ms in the test build's nimbra."""

import base64
import datetime
import os
import shutil
import sqlite3
import subprocess
import time
import unittest

import harness
import lorawan
from harness import EndDevice


def file_bytes(path):
    with open(path, "rb") as stored:
        return stored.read()


def damage_root_page(path, table):
    """Overwrites the root page of `table` with bytes that are no b-tree page."""
    connection = sqlite3.connect(path)
    try:
        page_size = connection.execute("PRAGMA page_size").fetchone()[0]
        root = connection.execute("SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = ?",
                                  (table,)).fetchone()[0]
    finally:
        connection.close()
    with open(path, "r+b") as stored:
        stored.seek((root - 1) * page_size)
        stored.write(bytes([0x5A]) * page_size)


def quick_check(path):
    connection = sqlite3.connect(path)
    try:
        return connection.execute("PRAGMA quick_check").fetchone()[0]
    except sqlite3.DatabaseError as error:
        return str(error)
    finally:
        connection.close()


class SmallFileSystem:
    """A tmpfs of `size` mounted at `folder`; raises OSError when it cannot be mounted."""

    def __init__(self, folder, size):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", folder],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)
        if result.returncode != 0:
            raise OSError(result.stderr.decode(errors="replace"))

    def fill(self):
        """Writes a filler file until the file system is full (unbuffered: a
        buffered file would raise again at its close for what it kept)."""
        with open(os.path.join(self.folder, "filler"), "wb", buffering=0) as filler:
            try:
                while True:
                    filler.write(bytes(65536))
            except OSError:
                pass

    def empty(self):
        os.remove(os.path.join(self.folder, "filler"))

    def remount(self, mode):
        """Makes the file system read-only ("ro") or writable again ("rw"); the
        kernel refuses "ro" (OSError) while a file on it is open for writing."""
        result = subprocess.run(["mount", "-o", "remount," + mode, self.folder], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, timeout=10)
        if result.returncode != 0:
            raise OSError(result.stderr.decode(errors="replace"))

    def unmount(self):
        subprocess.run(["umount", self.folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)


class StoredDatabaseTest(harness.EndToEndCase):

    DEVICE_EUI = bytes.fromhex("00800000c0000001")
    GATEWAY_EUI = bytes.fromhex("00800000c0000100")

    def run_with_one_join(self, device):
        """One run of the server in which `device` joins; ends with SIGTERM."""
        self.server.start()
        gateway = self.forwarder(self.GATEWAY_EUI)
        self.join(device, gateway)
        gateway.close()
        self.assertEqual(self.server.stop(), 0, self.server.log())

    def start_expecting_failure(self):
        """Starts the server, which must end during start-up; its exit status."""
        try:
            self.server.start()
        except AssertionError:
            status = self.server.process.wait(20)
            self.server.output.close()
            return status
        self.server.kill()
        self.fail("nimbra started:\n" + self.server.log())

    def test_damaged_file_ends_start_up_and_is_left_as_it_is(self):
        database = self.config["db"]
        self.run_with_one_join(EndDevice(self.DEVICE_EUI, self.NETWORK_EUI, self.NETWORK_KEY))
        whole = file_bytes(database)
        for table in ("schema", "sessions"):
            with self.subTest(table=table):
                with open(database, "wb") as stored:
                    stored.write(whole)
                damage_root_page(database, table)
                self.assertNotEqual(quick_check(database), "ok")
                damaged = file_bytes(database)
                kept = database + ".damaged"

                # A second attempt fails the same way and keeps no second copy.
                for attempt in range(2):
                    self.assertEqual(self.start_expecting_failure(), 1, self.server.log())
                    log = self.server.log()
                    self.assertIn("Database file [%s] is damaged" % database, log)
                    self.assertIn("a copy is kept as [%s]" % kept, log)
                    self.assertNotIn("Creating database", log)
                    self.assertEqual(file_bytes(database), damaged)
                    self.assertEqual(file_bytes(kept), damaged)
                    self.assertFalse(os.path.exists(kept + ".2"))
                os.remove(kept)

    def test_unreadable_session_keeps_its_dev_addr_and_its_device(self):
        # Two addresses: the one the stored session holds and one more.
        self.config["addressRange"] = {"start": "00000100", "end": "00000101"}
        first = EndDevice(self.DEVICE_EUI, self.NETWORK_EUI, self.NETWORK_KEY)
        self.run_with_one_join(first)
        dev_addr = first.session.dev_addr
        self.assertIn(dev_addr & 0x1FFFFFF, (0x100, 0x101))
        connection = sqlite3.connect(self.config["db"])
        with connection:
            connection.execute("UPDATE sessions SET nwk_down_counter = 'unreadable' WHERE dev_addr = ?", (dev_addr,))
        connection.close()

        self.server.start()
        self.assertIn("Skipping stored device", self.server.log())
        gateway = self.forwarder(self.GATEWAY_EUI)
        second = EndDevice(bytes.fromhex("00800000c0000002"), self.NETWORK_EUI, self.NETWORK_KEY)
        self.join(second, gateway)
        self.assertNotEqual(second.session.dev_addr, dev_addr)
        self.assertIn(second.session.dev_addr & 0x1FFFFFF, (0x100, 0x101))

        # The range is full now: a third device gets no address at all.
        third = EndDevice(bytes.fromhex("00800000c0000003"), self.NETWORK_EUI, self.NETWORK_KEY)
        third.dev_nonce += 1
        self.hear(gateway, lorawan.join_request(third.app_key, third.join_eui, third.dev_eui, third.dev_nonce))
        self.assertIsNone(gateway.pull_resp(3))
        self.assertIn("No address available for new device.", self.server.log())

        # The first device joins again at its own address, as itself.
        self.join(first, gateway)
        self.assertEqual(first.session.dev_addr, dev_addr)
        self.uplink(first, gateway, b"first")
        self.uplink(second, gateway, b"second")
        for device, payload in ((first, b"first"), (second, b"second")):
            events = self.up_event(device)
            self.assertEqual(base64.b64decode(events[0]["data"]), payload)
        self.assertEqual(len(self.mqtt.received("lora/%s/up" % second.text)), 1)
        self.assertEqual(self.server.stop(), 0)
        self.assertEqual(self.database("SELECT nwk_down_counter GLOB '[0-9]*' FROM sessions WHERE dev_addr = ?",
                                       (dev_addr,)), [(1,)])

    def mount_small(self, folder, size):
        """A tmpfs of `size` at `folder`, unmounted when the test ends (the test
        is skipped where none can be mounted)."""
        try:
            small = SmallFileSystem(folder, size)
        except OSError as error:
            self.skipTest("cannot mount a tmpfs: %s" % error)
        # Runs before the server's own clean-up: nothing may hold the mount.
        self.addCleanup(small.unmount)
        self.addCleanup(self.server.close)
        return small

    def stored_dev_addr(self, device):
        """The DevAddr of the device's session in the saved disk file, or None
        (also before the first save, while the file has no tables)."""
        try:
            rows = self.database("SELECT sessions.dev_addr FROM sessions JOIN end_devices "
                                 "ON sessions.device_id = end_devices.id WHERE end_devices.device_eui = ?",
                                 (device.dev_eui.hex(),))
        except sqlite3.OperationalError:
            return None
        return rows[0][0] if rows else None

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount"), "needs root to mount a tmpfs")
    def test_full_run_folder_answers_no_join_it_could_not_store(self):
        small = self.mount_small(os.path.join(self.folder, "var"), "1m")
        console = self.start_with_console()
        gateway = self.forwarder(self.GATEWAY_EUI)
        small.fill()

        # Twenty joins a little apart, so that their accepts do not overlap on air.
        devices = {}
        for number in range(20):
            device = EndDevice(bytes.fromhex("00800000c1%06x" % number), self.NETWORK_EUI, self.NETWORK_KEY)
            device.dev_nonce += 1
            reception = harness.rxpk(lorawan.join_request(device.app_key, device.join_eui, device.dev_eui,
                                                          device.dev_nonce), gateway.tmst())
            gateway.push([reception])
            devices[reception["tmst"]] = device
            time.sleep(0.15)
        answered = {}
        while True:
            answer = gateway.pull_resp(7)
            if answer is None:
                break
            txpk = answer[1]
            device = devices[(txpk["tmst"] - 5000000) & 0xFFFFFFFF]
            accept = lorawan.JoinAccept(device.app_key, harness.phy_of(txpk))
            self.assertTrue(accept.mic_ok)
            device.session = lorawan.Session(accept.dev_addr, *accept.session_keys(device.app_key, device.dev_nonce))
            answered[device.text] = (device, accept.dev_addr)
        refused = [device for device in devices.values() if device.text not in answered]
        log = self.server.log()
        self.assertTrue(refused, "the full run folder refused no join:\n" + log)
        self.assertEqual(log.count("JOINREQ-FAIL|Session could not be stored, join not answered"), len(refused), log)
        self.assertEqual(log.count("cannot be written: database or disk is full"), 1, log)
        for device, _ in answered.values():
            self.assertIsNotNone(self.mqtt.wait("lora/%s/joined" % device.text), device.text)
        for device in refused:
            self.assertEqual(self.mqtt.received("lora/%s/joined" % device.text), [], device.text)
            self.assertEqual(len(self.mqtt.received("lora/%s/down_dropped" % device.text)), 1, device.text)

        # Nothing says the disk file holds everything.
        self.assertEqual(console.reply("database backup"), "ERROR\r\n")
        self.assertEqual(self.server.stop(), 1, self.server.log())
        with open(self.server.output_path) as errors:
            self.assertRegex(errors.read(), r"Final database backup failed: \d+ failed writes of the work copy "
                                            r"since it was loaded \(database or disk is full\) are not in it")
        for device, dev_addr in answered.values():
            self.assertEqual(self.stored_dev_addr(device), dev_addr, device.text)
        for device in refused:
            self.assertIsNone(self.stored_dev_addr(device), device.text)

        # With room again the answered devices are known and a refused one joins.
        small.empty()
        self.server.start()
        gateway = self.forwarder(self.GATEWAY_EUI)
        for device, _ in list(answered.values())[:2]:
            self.uplink(device, gateway, b"known")
            self.assertEqual(base64.b64decode(self.up_event(device)[0]["data"]), b"known")
        self.join(refused[0], gateway)
        self.assertEqual(self.server.stop(), 0, self.server.log())
        self.assertEqual(self.stored_dev_addr(refused[0]), refused[0].session.dev_addr)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount"), "needs root to mount a tmpfs")
    def test_run_folder_smaller_than_the_work_copy_ends_start_up_with_sqlites_reason(self):
        device = EndDevice(self.DEVICE_EUI, self.NETWORK_EUI, self.NETWORK_KEY)
        self.run_with_one_join(device)
        connection = sqlite3.connect(self.config["db"])
        with connection:
            connection.execute("CREATE TABLE ballast (b BLOB)")
            connection.execute("INSERT INTO ballast VALUES (zeroblob(2 * 1024 * 1024))")
        connection.close()
        stored = file_bytes(self.config["db"])
        self.mount_small(os.path.join(self.folder, "var"), "1m")

        self.assertEqual(self.start_expecting_failure(), 1, self.server.log())
        output = self.server.log()
        self.assertIn("Unable to load database [%s]: database or disk is full" % self.config["db"], output)
        self.assertIn("failed to open db [%s]: database or disk is full" % self.config["db"], output)
        # Texts of the program, not of the machine it was built on.
        self.assertNotIn(os.environ["NIMBRA_SOURCE_DIR"], output)
        self.assertNotRegex(output, r"\.(cpp|h):\d+")
        self.assertEqual(file_bytes(self.config["db"]), stored)

    def test_saves_every_backup_interval_whatever_the_trim_interval(self):
        self.server.shorten_clocks(NIMBRA_DB_SECOND_MS="10")
        self.config["backupInterval"] = 600
        self.config["trimInterval"] = 86400
        self.server.start()
        gateway = self.forwarder(self.GATEWAY_EUI)
        device = EndDevice(self.DEVICE_EUI, self.NETWORK_EUI, self.NETWORK_KEY)
        self.join(device, gateway)
        # Saved by the periodic save while the server runs.
        self.assertTrue(harness.wait_until(lambda: self.stored_dev_addr(device) == device.session.dev_addr, 30),
                        self.server.log())
        self.assertTrue(harness.wait_until(lambda: "Database backup ok." in self.server.log(), 30), self.server.log())
        log = self.server.log()
        self.assertIn("Database backup interval every 600000 ms", log)

        def stamp(line):
            return datetime.datetime.strptime(line.split("|")[0], "%Y-%m-%dT%H:%M:%S.%fZ")

        lines = log.splitlines()
        started = stamp(next(line for line in lines if "Database backup interval every" in line))
        saves = [stamp(line) for line in lines if line.endswith("Database backup ok.")]
        self.assertTrue(saves, log)
        # 600 of the thread's 10 ms seconds: the first save comes no sooner.
        self.assertGreaterEqual((saves[0] - started).total_seconds(), 5.9)
        self.assertEqual(self.server.stop(), 0)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount"), "needs root to mount a tmpfs")
    def test_shutdown_save_on_a_full_file_system_fails_with_status_1(self):
        small = self.mount_small(os.path.join(self.folder, "small"), "2m")
        self.config["db"] = os.path.join(small.folder, "nimbra.db")
        device = EndDevice(self.DEVICE_EUI, self.NETWORK_EUI, self.NETWORK_KEY)
        self.run_with_one_join(device)
        saved = file_bytes(self.config["db"])

        self.server.start()
        gateway = self.forwarder(self.GATEWAY_EUI)
        self.uplink(device, gateway, b"unsaved")
        self.up_event(device)
        small.fill()
        self.assertEqual(self.server.stop(), 1, self.server.log())
        log = self.server.log()
        self.assertIn("ERROR", log)
        self.assertIn("DB backup to [%s] failed: " % self.config["db"], log)
        self.assertIn("Final database backup failed", log)
        self.assertNotIn("DB Backup complete", log)
        self.assertNotRegex(log, r"DB backup \d+ / \d+ complete")
        self.assertEqual(file_bytes(self.config["db"]), saved)

        # With room again the same shutdown succeeds.
        small.empty()
        gateway.close()
        self.server.start()
        gateway = self.forwarder(self.GATEWAY_EUI)
        self.uplink(device, gateway, b"saved")
        self.up_event(device, 2)
        self.assertEqual(self.server.stop(), 0, self.server.log())
        self.assertIn("DB Backup complete", self.server.log())
        self.assertNotEqual(file_bytes(self.config["db"]), saved)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount"), "needs root to mount a tmpfs")
    def test_periodic_save_on_a_file_system_turned_read_only_fails_and_the_next_one_writes_it(self):
        """The disk file's file system turns read-only between two periodic
        saves (a worn card the kernel gave up writing): the next save fails
        at ERROR and `stats` says so, the server serves on, the disk file keeps
        its last saved state and nothing is left beside it; once the file
        system takes writes again, the next save writes what came since. (The
        kernel refuses to make a file system read-only while a save's file on
        it is open for writing; a write that fails within a save takes the
        path of a full disk.)"""
        small = self.mount_small(os.path.join(self.folder, "small"), "8m")
        self.config["db"] = os.path.join(small.folder, "nimbra.db")
        self.server.shorten_clocks(NIMBRA_DB_SECOND_MS="10")
        self.config["backupInterval"] = 600
        console = self.start_with_console()
        gateway = self.forwarder(self.GATEWAY_EUI)
        device = EndDevice(self.DEVICE_EUI, self.NETWORK_EUI, self.NETWORK_KEY)
        self.join(device, gateway)
        self.assertTrue(harness.wait_until(lambda: self.stored_dev_addr(device) == device.session.dev_addr, 30),
                        self.server.log())
        # Read-only right after a save, some 6 s before the next.
        saves = self.server.log().count("Database backup ok.")
        self.assertTrue(harness.wait_until(lambda: self.server.log().count("Database backup ok.") > saves, 30))
        small.remount("ro")
        self.addCleanup(small.remount, "rw")
        saved = file_bytes(self.config["db"])
        self.uplink(device, gateway, b"unsaved")
        self.up_event(device)
        failed = "DB backup to [%s] failed: " % self.config["db"]
        self.assertTrue(harness.wait_until(lambda: failed in self.server.log(), 30), self.server.log())
        self.assertRegex(console.json("stats")["db_last_save"], r"^failed: .*Read-only file system")
        self.uplink(device, gateway, b"served on")
        self.up_event(device, 2)
        self.assertEqual(file_bytes(self.config["db"]), saved)
        self.assertEqual(sorted(os.listdir(small.folder)), ["nimbra.db"])

        small.remount("rw")
        saves = self.server.log().count("Database backup ok.")
        self.assertTrue(harness.wait_until(lambda: self.server.log().count("Database backup ok.") > saves, 30),
                        self.server.log())
        self.assertRegex(console.json("stats")["db_last_save"], r"^saved \d+ pages")
        self.assertNotEqual(file_bytes(self.config["db"]), saved)
        self.assertEqual(self.server.stop(), 0, self.server.log())
