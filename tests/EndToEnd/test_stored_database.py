"""The database file as the server keeps it: a damaged file ends start-up
and is left as it is, a save that fails at shutdown is reported as a
failure, and a stored session that cannot be read keeps its DevAddr and its
device. The full-disk case mounts a small tmpfs and needs root; it is skipped
otherwise."""

import base64
import os
import shutil
import sqlite3
import subprocess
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
        os.makedirs(folder)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", folder],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)
        if result.returncode != 0:
            raise OSError(result.stderr.decode(errors="replace"))

    def fill(self):
        """Writes a filler file until the file system is full."""
        with open(os.path.join(self.folder, "filler"), "wb") as filler:
            try:
                while True:
                    filler.write(bytes(65536))
                    filler.flush()
            except OSError:
                pass

    def empty(self):
        os.remove(os.path.join(self.folder, "filler"))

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

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount"), "needs root to mount a tmpfs")
    def test_shutdown_save_on_a_full_file_system_fails_with_status_1(self):
        try:
            small = SmallFileSystem(os.path.join(self.folder, "small"), "2m")
        except OSError as error:
            self.skipTest("cannot mount a tmpfs: %s" % error)
        # Runs before the server's own clean-up: nothing may hold the mount.
        self.addCleanup(small.unmount)
        self.addCleanup(self.server.close)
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
