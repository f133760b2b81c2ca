"""What a restart keeps: everything after SIGTERM, and after kill -9 too
(the next server continues the work copy the killed one left); after a
power cut, what the last database backup held; after a start killed while it
loads the disk file, the disk file whole (never a work copy that holds less)."""

import base64
import json
import os
import random
import sqlite3
import unittest

import harness
from harness import EndDevice
from test_slow_disk import STORED_DEVICES, StoredDevice


class RestartTest(harness.EndToEndCase):

    def setUp(self):
        super().setUp()
        self.server.start()
        self.gateway_eui = bytes.fromhex("00800000a0000001")
        self.gateway = self.forwarder(self.gateway_eui)
        self.device = EndDevice(bytes.fromhex("00800000a0000401"), self.NETWORK_EUI, self.NETWORK_KEY)
        self.join(self.device, self.gateway)

    def start_again(self):
        self.gateway.close()
        self.server.start()
        self.gateway = self.forwarder(self.gateway_eui)

    def queue_downlink(self, text, port):
        topic = "lora/%s/down_queued" % self.device.text
        # Counted before the publisher starts: the event may come before it ends.
        queued = len(self.mqtt.received(topic))
        harness.publish(self.broker.port, "lora/%s/down" % self.device.text,
                        json.dumps({"data": base64.b64encode(text).decode(), "port": port}))
        self.assertIsNotNone(self.mqtt.wait(topic, queued + 1))

    def test_sigterm_keeps_session_counters_and_queued_downlinks(self):
        self.uplink(self.device, self.gateway, b"a")
        uplink = self.uplink(self.device, self.gateway, b"b", confirmed=True)
        _, acknowledgement = self.answer_to(self.device, self.gateway, uplink)
        self.queue_downlink(b"kept", 8)
        self.up_event(self.device, 2)

        self.assertEqual(self.server.stop(), 0)
        self.start_again()

        # The counter survived: a replay of the last uplink is refused ...
        self.uplink(self.device, self.gateway, b"b", fcnt=1)
        # ... and the next one is taken, answered with the queued downlink
        # under the next downlink counter.
        uplink = self.uplink(self.device, self.gateway, b"c")
        events = self.up_event(self.device, 3)
        self.assertEqual([base64.b64decode(e["data"]) for e in events], [b"a", b"b", b"c"])
        _, frame = self.answer_to(self.device, self.gateway, uplink)
        self.assertEqual((frame.port, frame.payload), (8, b"kept"))
        self.assertEqual(frame.fcnt, acknowledgement.fcnt + 1)

    def run_killed_after_its_backup(self):
        """A first run stopped (its disk file holds the joined device with
        counter 0), then a second one that takes two uplinks, queues a
        downlink and joins a second device, and is killed. Returns the
        second device."""
        self.uplink(self.device, self.gateway, b"a")
        self.up_event(self.device, 1)
        self.assertEqual(self.server.stop(), 0)
        self.start_again()
        joined = EndDevice(bytes.fromhex("00800000a0000402"), self.NETWORK_EUI, self.NETWORK_KEY)
        self.join(joined, self.gateway)
        self.uplink(self.device, self.gateway, b"b")
        self.uplink(self.device, self.gateway, b"c")
        self.queue_downlink(b"kept", 8)
        self.up_event(self.device, 3)
        self.server.kill()
        # The disk file is the backup of the first run: counter 0, no queue, one device.
        dev_addr = self.device.session.dev_addr
        self.assertEqual(self.database("SELECT up_counter FROM sessions WHERE dev_addr = ?", (dev_addr,)), [(0,)])
        self.assertEqual(self.database("SELECT count(*) FROM downlink_queue"), [(0,)])
        self.assertEqual(self.database("SELECT count(*) FROM sessions"), [(1,)])
        return joined

    def test_kill_loses_nothing_the_killed_server_acknowledged(self):
        joined = self.run_killed_after_its_backup()
        self.start_again()
        self.assertIn("that the last nimbra left before saving it is continued", self.server.log())
        # The counter of the killed run holds: a replay is refused ...
        self.uplink(self.device, self.gateway, b"b again", fcnt=1)
        # ... the next uplink is taken and answered with the downlink queued
        # in the killed run, and the device it accepted is served.
        uplink = self.uplink(self.device, self.gateway, b"d")
        events = self.up_event(self.device, 4)
        self.assertEqual([base64.b64decode(e["data"]) for e in events], [b"a", b"b", b"c", b"d"])
        _, frame = self.answer_to(self.device, self.gateway, uplink)
        self.assertEqual((frame.port, frame.payload), (8, b"kept"))
        self.uplink(joined, self.gateway, b"joined before the kill")
        self.assertEqual(base64.b64decode(self.up_event(joined, 1)[0]["data"]), b"joined before the kill")

    def test_kill_then_a_power_cut_loses_only_what_came_after_the_last_backup(self):
        joined = self.run_killed_after_its_backup()
        # A power cut empties a run folder in RAM; one on a disk keeps the
        # work copy, but its note names another boot.
        note = os.path.join(self.folder, "var", "lora", "nimbra.db.state")
        with open(note) as text:
            lines = text.read().splitlines(True)
        self.assertTrue(lines[0].startswith("boot "), lines)
        with open(note, "w") as text:
            text.writelines(["boot 00000000-0000-0000-0000-000000000000\n"] + lines[1:])
        self.start_again()
        self.assertIn("is not continued: it was left before the machine last started", self.server.log())

        # The session is back; the counters are those of the backup, so the
        # uplink counted 1 in the lost run is taken again.
        self.uplink(self.device, self.gateway, b"b again", fcnt=1)
        events = self.up_event(self.device, 4)
        self.assertEqual(base64.b64decode(events[3]["data"]), b"b again")
        answer = self.gateway.pull_resp(2)
        if answer:
            self.assertNotEqual(self.device.session.open_downlink(harness.phy_of(answer[1])).port, 8)
        self.assertEqual(self.database("SELECT count(*) FROM end_devices WHERE device_eui = ?",
                                       (joined.dev_eui.hex(),)), [(0,)])

    def test_a_start_killed_at_any_step_of_its_load_leaves_the_next_start_the_whole_disk_file(self):
        """A server is killed and its work copy found damaged, so the next
        start loads the disk file afresh; that start is killed at a seeded
        read of its load (a second restart, a watchdog, the OOM killer). The
        start after it serves every stored device and its stop leaves them
        all in the disk file. The kill comes from a library preloaded into
        nimbra, as the seeded read of the disk file's folder begins."""
        stored = 2000
        preload = os.environ.get("NIMBRA_SLOW_DISK_LIBRARY")
        if not preload:
            self.skipTest("this build cannot preload a library into nimbra (NIMBRA_SLOW_DISK_LIBRARY)")
        # A database of the stored devices alone.
        self.assertEqual(self.server.stop(), 0)
        os.remove(self.config["db"])
        self.start_again()
        self.assertEqual(self.server.stop(), 0)
        connection = sqlite3.connect(self.config["db"], isolation_level=None)
        connection.executescript("BEGIN;" + STORED_DEVICES.format(count=stored) + "COMMIT;")
        connection.close()
        pages = os.path.getsize(self.config["db"]) // 4096
        work_copy = os.path.join(self.folder, "var", "lora", "nimbra.db")
        devices = [StoredDevice(number) for number in range(1, stored + 1)]
        seed = int(os.environ.get("NIMBRA_TEST_SEED", random.randrange(1 << 30)))
        rng = random.Random(seed)
        for run in range(20):
            read = rng.randint(1, pages)
            context = "seed %d, run %d: the load killed at read %d of some %d pages" % (seed, run, read, pages)
            # A server that serves, then is killed and its copy damaged.
            self.server.preload = None
            self.server.environment.pop("NIMBRA_SLOW_DISK_KILL_AT_READ", None)
            self.start_again()
            self.server.kill()
            with open(work_copy, "r+b") as copy:
                copy.seek(4096)
                copy.write(b"\x5a" * 8192)
            # The next start, killed at a read of its load.
            self.server.preload = preload
            self.server.environment.update(NIMBRA_SLOW_DISK_FOLDER=os.path.dirname(self.config["db"]),
                                           NIMBRA_SLOW_DISK_KILL_AT_READ=str(read))
            self.gateway.close()
            with self.assertRaises(AssertionError, msg=context):
                self.server.start()
            self.assertEqual(self.server.process.returncode, -9, context + "\n" + self.server.log())
            self.assertIn("it is damaged", self.server.log(), context)
            # Then a start: it loads the disk file and serves every device.
            self.server.preload = None
            self.server.environment.pop("NIMBRA_SLOW_DISK_KILL_AT_READ")
            self.start_again()
            log = self.server.log()
            self.assertNotIn("is continued", log, context)
            for device in rng.sample(devices, 3) + [devices[0], devices[-1]]:
                topic = "lora/%s/up" % device.text
                heard = len(self.mqtt.received(topic))
                self.gateway.push([harness.rxpk(device.session.uplink(b"served"), self.gateway.tmst())])
                events = self.mqtt.wait(topic, heard + 1)
                self.assertIsNotNone(events, "%s not served; %s\n%s" % (device.text, context, self.server.log()))
            self.assertEqual(self.server.stop(), 0, context)
            self.assertEqual(self.database("SELECT count(*) FROM sessions"), [(stored,)], context)


if __name__ == "__main__":
    unittest.main()
