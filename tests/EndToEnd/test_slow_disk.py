"""Saves of a database of 10,000 devices to a disk file on a slow disk (worn
flash: every 4 KiB written and every sync takes long) beside the gateway's
traffic. During a periodic save and a console `database backup`, join
requests are answered in their windows and uplinks are published as quickly
as the same traffic is without a save; a stop during a save ends within the
README's bound, and its final save holds every join. A stop that kills the
server in its final save (an init script's stop that waits less than the
save takes) loses no device it accepted and leaves no copy on the disk; the
operator's copies beside the disk file keep their bytes.

The disk is slowed by a library preloaded into nimbra (Support/SlowDisk.c,
NIMBRA_SLOW_DISK_LIBRARY): 10 ms per 4 KiB written, 1 s per sync, for the
files of the database's folder. Run by hand on the slow FUSE disk instead:
NIMBRA_SLOW_DISK_MOUNT names its mount point and NIMBRA_SLOW_DISK_SOURCE the
folder it passes through to (where the test builds the database without
waiting on the disk); WRITE_S and FSYNC_S are the disk's, as it was mounted.
The figures are printed."""

import datetime
import os
import re
import signal
import sqlite3
import statistics
import threading
import time
import unittest

import harness
import lorawan
from harness import EndDevice

DEVICES = 10000
# The shim's slow disk.
SHIM_WRITE_MS = 10
SHIM_SYNC_MS = 1000
PIECE_BYTES = 4096
# The README's bound for a stop, read on the server's clock: from the stop
# signal to the end, the final save left out.
STATED_END_S = 8.0
# Uplinks during a save are published within this of the slowest of the same
# traffic without a save.
UPLINK_MARGIN_S = 0.1
# One round of traffic: join requests and uplinks (of devices stored before
# the start) in turns, one datagram every 20 ms.
ROUND_JOINS = 10
ROUND_UPLINKS = 100
DATAGRAM_GAP_S = 0.02
JOIN_DELAY_US = 5000000
# The devices stored before the start: DevAddr i, keys derived from i.
STORED_DEVICES = (
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {count}) "
    "INSERT INTO end_devices (device_eui, created_at) "
    "SELECT printf('%016x', 36028797018963968 + i), '2026-01-01T00:00:00Z' FROM n;"
    "INSERT INTO sessions (device_id, join_eui, app_eui, dev_addr, net_id, app_senc_key, fnwk_sint_key, "
    "snwk_sint_key, nwk_senc_key, up_counter, nwk_down_counter, created_at) "
    "SELECT id, '0011223344556677', '0011223344556677', id, 0, printf('%032x', id + 1000000), "
    "printf('%032x', id), printf('%032x', id), printf('%032x', id), 0, 0, '2026-01-01T00:00:00Z' "
    "FROM end_devices;")
SAVE_WRITES = "DB backup writes "


def stamp(line):
    return datetime.datetime.strptime(line.split("|", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


def first_stamp(log, text):
    for line in log.splitlines():
        if text in line:
            return stamp(line)
    raise AssertionError("no line with %r:\n%s" % (text, log))


class StoredDevice:
    """A device whose session was stored before the start (DevAddr `number`)."""

    def __init__(self, number):
        self.text = harness.eui_text((36028797018963968 + number).to_bytes(8, "big"))
        self.session = lorawan.Session(number, bytes.fromhex("%032x" % number),
                                       bytes.fromhex("%032x" % (number + 1000000)))


class SlowDiskTest(harness.EndToEndCase):

    def setUp(self):
        super().setUp()
        mount = os.environ.get("NIMBRA_SLOW_DISK_MOUNT")
        if mount:
            # Built and used without a save on the folder under the disk.
            name = "nimbra-%d.db" % os.getpid()
            source = os.environ["NIMBRA_SLOW_DISK_SOURCE"]
            self.config["db"] = os.path.join(source, name)
            self.slow_db = os.path.join(mount, name)
            self.addCleanup(self.remove_files, source, name)
            self.write_s = float(os.environ.get("WRITE_S", "0.2"))
            self.sync_s = float(os.environ.get("FSYNC_S", "3"))
            self.preload = None
        else:
            self.preload = os.environ.get("NIMBRA_SLOW_DISK_LIBRARY")
            if not self.preload:
                self.skipTest("this build cannot preload a library into nimbra (NIMBRA_SLOW_DISK_LIBRARY)")
            self.slow_db = self.config["db"]
            self.write_s = SHIM_WRITE_MS / 1000
            self.sync_s = SHIM_SYNC_MS / 1000
        self.gateway_eui = bytes.fromhex("00800000a0000001")
        self.joiners = [EndDevice(bytes.fromhex("00800000b1%06x" % n), self.NETWORK_EUI, self.NETWORK_KEY)
                        for n in range(4 * ROUND_JOINS)]
        self.senders = [StoredDevice(n) for n in range(1, 4 * ROUND_UPLINKS + 1)]

    @staticmethod
    def remove_files(folder, prefix):
        """The test's files on the disk: the database and what a save left."""
        for name in os.listdir(folder):
            if name.startswith(prefix):
                os.remove(os.path.join(folder, name))

    def build_database(self):
        """The schema from a first start, then the stored devices; the size
        of the disk file."""
        self.server.start()
        self.assertEqual(self.server.stop(), 0, self.server.log())
        connection = sqlite3.connect(self.config["db"], isolation_level=None)
        connection.executescript("BEGIN;" + STORED_DEVICES.format(count=DEVICES) + "COMMIT;")
        connection.close()
        return os.path.getsize(self.config["db"])

    def save_s(self, size):
        """How long one save writes the disk file: its pieces, the file's and
        the folder's sync."""
        return size / PIECE_BYTES * self.write_s + 2 * self.sync_s

    def gateway(self):
        """The gateway, its PULL_RESPs judged by when they reached it: an
        accept that reached it before its window was in time, however late
        the busy test read it."""
        gateway = self.forwarder(self.gateway_eui)
        gateway.stamp_arrivals()
        return gateway

    def up_arrival(self, device, timeout):
        """When the device's first "up" event reached the test, or None."""
        topic = "lora/%s/up" % device.text
        deadline = time.monotonic() + timeout
        with self.mqtt.condition:
            while True:
                for (received, _, _), arrival in zip(self.mqtt.messages, self.mqtt.arrivals):
                    if received == topic:
                        return arrival
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.mqtt.condition.wait(left)

    def saving(self):
        """True while a save writes the disk file: it said so and has not
        said that it wrote every page."""
        log = self.log()
        return log.count(SAVE_WRITES) > len(re.findall(r"DB backup (\d+) / \1 complete", log))

    def round_of_traffic(self, gateway, joiners, senders, while_saving):
        """Join requests of `joiners` and one uplink of each of `senders`, in
        turns (checked to have been sent while a save writes the disk file
        when `while_saving`); then every accept, each checked to reach the
        gateway before its window (RX1 or RX2), and every uplink's time from
        the gateway to its event. The uplink times (s) and the accepts as
        (window, lead in s)."""
        requests = {}
        sent_at = {}
        accepts = []
        every = len(senders) // len(joiners)
        for index, sender in enumerate(senders):
            if index % every == 0:
                device = joiners[index // every]
                device.dev_nonce += 1
                phy = lorawan.join_request(device.app_key, device.join_eui, device.dev_eui, device.dev_nonce)
                reception = harness.rxpk(phy, gateway.tmst())
                gateway.push([reception])
                requests[reception["tmst"]] = device
                time.sleep(DATAGRAM_GAP_S)
            sent_at[sender.text] = gateway.push([harness.rxpk(sender.session.uplink(b"up"), gateway.tmst())])
            time.sleep(DATAGRAM_GAP_S)
        if while_saving:
            self.assertTrue(self.saving(), "the traffic outlasted the save\n" + self.log())
        while requests:
            answer = gateway.pull_resp(JOIN_DELAY_US / 1e6 + 3)
            self.assertIsNotNone(answer, "no accept for %s\n%s" % (
                [device.text for device in requests.values()], self.server.log()))
            arrived, txpk = answer
            device = None
            for window, delay in ((1, JOIN_DELAY_US), (2, JOIN_DELAY_US + 1000000)):
                device = requests.pop((txpk["tmst"] - delay) & 0xFFFFFFFF, None)
                if device:
                    break
            self.assertIsNotNone(device, txpk)
            accept = lorawan.JoinAccept(device.app_key, harness.phy_of(txpk))
            self.assertTrue(accept.mic_ok, device.text)
            lead = gateway.counter_time(txpk["tmst"], arrived) - arrived
            self.assertGreater(lead, 0, "accept of %s after its window\n%s" % (device.text, self.server.log()))
            accepts.append((window, lead))
            device.session = lorawan.Session(accept.dev_addr, *accept.session_keys(device.app_key,
                                                                                   device.dev_nonce))
        times = []
        for sender in senders:
            arrival = self.up_arrival(sender, 30)
            self.assertIsNotNone(arrival, "no up event of %s\n%s" % (sender.text, self.server.log()))
            times.append(arrival - sent_at[sender.text])
        return times, accepts

    def log(self):
        """The log of the server on the slow disk (the runs share the log file)."""
        return self.server.log()[self.logged:]

    def wait_for_log(self, text, count, timeout):
        self.assertTrue(harness.wait_until(lambda: self.log().count(text) >= count, timeout),
                        "%d x %r\n%s" % (count, text, self.log()))

    def test_saves_beside_joins_and_uplinks_and_a_stop_during_a_save(self):
        size = self.build_database()
        save_s = self.save_s(size)
        rounds = iter([(self.joiners[n * ROUND_JOINS:(n + 1) * ROUND_JOINS],
                        self.senders[n * ROUND_UPLINKS:(n + 1) * ROUND_UPLINKS]) for n in range(2, 4)])

        # The same traffic on the same database, no save under way (the
        # periodic one comes after an hour): both rounds at once.
        console = self.start_with_console()
        gateway = self.gateway()
        without, accepted_without = self.round_of_traffic(gateway, self.joiners[:2 * ROUND_JOINS],
                                                          self.senders[:2 * ROUND_UPLINKS], False)
        self.assertNotIn("DB backup ", self.server.log())
        self.assertEqual(self.server.stop(), 0, self.server.log())
        gateway.close()
        console.close()

        # On the slow disk, a periodic save every 600 of the database
        # thread's 10 ms seconds; a console backup sent during the first
        # waits for it and runs next, and the second periodic one after it.
        self.logged = len(self.server.log())
        self.config["db"] = self.slow_db
        self.server.shorten_clocks(NIMBRA_DB_SECOND_MS="10")
        self.config["backupInterval"] = 600
        if self.preload:
            self.server.preload = self.preload
            self.server.environment.update(NIMBRA_SLOW_DISK_FOLDER=os.path.dirname(self.config["db"]),
                                           NIMBRA_SLOW_DISK_WRITE_MS=str(SHIM_WRITE_MS),
                                           NIMBRA_SLOW_DISK_SYNC_MS=str(SHIM_SYNC_MS))
        console = self.start_with_console()
        gateway = self.gateway()
        during = []
        accepted_during = []
        self.wait_for_log(SAVE_WRITES, 1, 60 + save_s)
        backup = {}
        replying = threading.Thread(target=lambda: backup.update(
            reply=b"".join(console.datagrams("database backup", 3 * save_s + 60)).decode()))
        replying.start()
        joiners, senders = next(rounds)
        times, accepts = self.round_of_traffic(gateway, joiners, senders, True)
        during += times
        accepted_during += accepts
        self.wait_for_log(SAVE_WRITES, 2, 2 * save_s + 60)
        joiners, senders = next(rounds)
        times, accepts = self.round_of_traffic(gateway, joiners, senders, True)
        during += times
        accepted_during += accepts
        replying.join(3 * save_s + 60)
        self.assertEqual(backup.get("reply"), "OK\r\n", self.log())
        log = self.log()
        self.assertIn("DB backup waits for the save under way", log)
        self.assertIn("Database backup ok.", log)

        # The stop, while a periodic save writes the disk file: one that began
        # after the traffic, since one under way before (the traffic took
        # longer than a save on a busy machine) may be about to end.
        self.wait_for_log(SAVE_WRITES, max(3, self.log().count(SAVE_WRITES) + 1), 3 * save_s + 60)
        signalled = time.monotonic()
        self.server.process.send_signal(signal.SIGTERM)
        status = self.server.process.wait(STATED_END_S + 2 * save_s + 60)
        ended = time.monotonic() - signalled
        self.server.output.close()
        log = self.log()
        self.assertEqual(status, 0, log)
        self.assertIn("stopped before its end; the disk file keeps its last saved state", log)
        self.assertIn("Database backup left to the final save.", log)
        final_save = first_stamp(log, "DB Backup complete") - first_stamp(log, "Start DB Backup")
        stopped = first_stamp(log, "Program closed") - first_stamp(log, "Shutdown signal received 15") - final_save
        self.assertLessEqual(stopped, STATED_END_S, log)
        joined = [device for device in self.joiners[2 * ROUND_JOINS:] if device.session]
        self.assertEqual(len(joined), 2 * ROUND_JOINS)
        for device in joined:
            self.assertEqual(self.database("SELECT s.dev_addr FROM sessions s JOIN end_devices d ON "
                                           "d.id = s.device_id WHERE d.device_eui = ?", (device.dev_eui.hex(),)),
                             [(device.session.dev_addr,)], device.text)

        slowest_without = max(without)

        def accepts_text(accepts):
            return "%d of %d in RX1, smallest lead %.0f ms" % (
                sum(1 for window, _ in accepts if window == 1), len(accepts), min(l for _, l in accepts) * 1000)

        print("\n%s: %d devices, disk file %.1f MB, a save %.0f s on this disk. Without a save: accepts %s; "
              "uplink to event median %.0f ms, slowest %.0f ms. During saves: accepts %s; uplink to event median "
              "%.0f ms, slowest %.0f ms. Stop %.2f s besides a final save of %.1f s (the process ended %.1f s "
              "after the signal)"
              % (self.id(), DEVICES, size / 1e6, save_s, accepts_text(accepted_without),
                 statistics.median(without) * 1000, slowest_without * 1000, accepts_text(accepted_during),
                 statistics.median(during) * 1000, max(during) * 1000, stopped, final_save, ended))
        late = [t for t in during if t > slowest_without + UPLINK_MARGIN_S]
        self.assertEqual(late, [], "uplinks during saves published later than %.0f ms\n%s"
                         % ((slowest_without + UPLINK_MARGIN_S) * 1000, log))


    def on_the_slow_disk(self):
        """The next starts run on the slow disk."""
        self.config["db"] = self.slow_db
        if self.preload:
            self.server.preload = self.preload
            self.server.environment.update(NIMBRA_SLOW_DISK_FOLDER=os.path.dirname(self.config["db"]),
                                           NIMBRA_SLOW_DISK_WRITE_MS=str(SHIM_WRITE_MS),
                                           NIMBRA_SLOW_DISK_SYNC_MS=str(SHIM_SYNC_MS))

    # Copies an operator keeps beside the disk file (names after the disk
    # file's, a dot and these), and a symbolic link among them.
    OPERATOR_COPIES = ("backup", "before", "golden", "latest", "manual", "202612", "123456", "old", "bak")
    OPERATOR_LINK = "a1b2c3"

    def plant_operator_copies(self):
        """The operator's copies beside the disk file: their bytes by name."""
        copies = {}
        for suffix in self.OPERATOR_COPIES:
            path = "%s.%s" % (self.slow_db, suffix)
            copies[path] = ("the operator's copy %s\n" % suffix).encode() * 100
            with open(path, "wb") as out:
                out.write(copies[path])
        os.symlink(os.path.basename(self.slow_db) + ".backup", "%s.%s" % (self.slow_db, self.OPERATOR_LINK))
        return copies

    def assert_operator_copies_kept(self, copies, step):
        for path, data in copies.items():
            with open(path, "rb") as copy:
                self.assertEqual(copy.read(), data, "%s after %s" % (path, step))
        link = "%s.%s" % (self.slow_db, self.OPERATOR_LINK)
        self.assertTrue(os.path.islink(link), "%s after %s" % (link, step))
        self.assertEqual(os.readlink(link), os.path.basename(self.slow_db) + ".backup", step)

    def leftovers(self):
        """The files beside the disk file but the disk file itself and the operator's copies."""
        folder, name = os.path.split(self.slow_db)
        theirs = {"%s.%s" % (name, suffix) for suffix in self.OPERATOR_COPIES + (self.OPERATOR_LINK,)}
        return sorted(entry for entry in os.listdir(folder)
                      if entry.startswith(name) and entry != name and entry not in theirs)

    def test_stops_killed_in_their_final_save_lose_no_accepted_device_and_leave_no_copy(self):
        """Also: the operator's copies beside the disk file keep their bytes
        over every start, save and kill."""
        size = self.build_database()
        save_s = self.save_s(size)
        self.on_the_slow_disk()
        copies = self.plant_operator_copies()
        accepted = []
        for run in range(2):
            self.logged = len(self.server.log())
            console = self.start_with_console()
            self.assert_operator_copies_kept(copies, "start %d" % (run + 1))
            gateway = self.gateway()
            for device in self.joiners[2 * run:2 * run + 2]:
                self.join(device, gateway)
                accepted.append(device)
            # SIGTERM, then SIGKILL once the final save writes its copy
            # beside the disk file, as a stop that waits too little does.
            self.server.process.send_signal(signal.SIGTERM)
            self.wait_for_log("Start DB Backup", 1, STATED_END_S + 30)
            self.assertTrue(harness.wait_until(lambda: self.leftovers(), save_s + 30), self.log())
            self.server.kill()
            self.assertNotIn("DB Backup complete", self.log())
            self.assert_operator_copies_kept(copies, "kill %d in the final save" % (run + 1))
            # This kill's copy alone: the start removed the one before.
            self.assertEqual(len(self.leftovers()), 1, self.leftovers())
            self.assertEqual(self.log().count("left by a save that did not end"), run, self.log())
            gateway.close()
            console.close()

        # The start after the kills saves every 600 of the database thread's
        # 10 ms seconds.
        self.logged = len(self.server.log())
        self.server.shorten_clocks(NIMBRA_DB_SECOND_MS="10")
        self.config["backupInterval"] = 600
        console = self.start_with_console()
        log = self.log()
        self.assertEqual(self.leftovers(), [], log)
        self.assertEqual(log.count("left by a save that did not end"), 1, log)
        self.assertIn("that the last nimbra left before saving it is continued", log)
        self.assert_operator_copies_kept(copies, "the start after the kills")
        gateway = self.gateway()
        for device in accepted:
            gateway.push([harness.rxpk(device.session.uplink(b"after the kills"), gateway.tmst())])
            self.assertIsNotNone(self.up_arrival(device, 30), "%s not served\n%s" % (device.text, self.log()))
        stored = self.senders[0]
        gateway.push([harness.rxpk(stored.session.uplink(b"stored"), gateway.tmst())])
        self.assertIsNotNone(self.up_arrival(stored, 30), self.log())
        self.assertEqual(b"".join(console.datagrams("database backup", 2 * save_s + 60)).decode(), "OK\r\n",
                         self.log())
        self.assert_operator_copies_kept(copies, "a console backup")
        # The console's stats say when the disk file was saved and how.
        statistics = console.json("stats")
        self.assertRegex(statistics["db_saved_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", statistics)
        # The last save may be a periodic one that found nothing changed since.
        self.assertRegex(statistics["db_last_save"], r"saved \d+ pages in [0-9.]+ s, at most \d+ pages kept",
                         statistics)
        self.wait_for_log("Database backup ok.", 1, 3 * save_s + 60)
        self.assert_operator_copies_kept(copies, "a periodic save")
        self.assertEqual(self.leftovers(), [])
        for device in accepted:
            self.assertEqual(self.database("SELECT s.dev_addr FROM sessions s JOIN end_devices d ON "
                                           "d.id = s.device_id WHERE d.device_eui = ?", (device.dev_eui.hex(),)),
                             [(device.session.dev_addr,)], device.text)


if __name__ == "__main__":
    unittest.main()
