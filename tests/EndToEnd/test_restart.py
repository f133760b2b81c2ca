"""What a restart keeps: everything after SIGTERM; after kill -9 what the
last database backup held."""

import base64
import json
import unittest

import harness
from harness import EndDevice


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

    def test_kill_loses_only_what_came_after_the_last_backup(self):
        self.uplink(self.device, self.gateway, b"a")
        self.up_event(self.device, 1)
        self.assertEqual(self.server.stop(), 0)
        self.start_again()
        dev_addr = self.device.session.dev_addr

        # Taken by the server but never saved to disk.
        self.uplink(self.device, self.gateway, b"b")
        self.uplink(self.device, self.gateway, b"c")
        self.queue_downlink(b"lost", 8)
        self.up_event(self.device, 3)
        self.server.kill()

        # The disk file is the backup of the first run: session and counter 0, no queue.
        self.assertEqual(self.database("SELECT up_counter FROM sessions WHERE dev_addr = ?", (dev_addr,)), [(0,)])
        self.assertEqual(self.database("SELECT count(*) FROM downlink_queue"), [(0,)])
        self.start_again()

        # The session is back; the counters are those of the backup, so the
        # uplink counted 1 in the lost run is taken again.
        self.uplink(self.device, self.gateway, b"b again", fcnt=1)
        events = self.up_event(self.device, 4)
        self.assertEqual(base64.b64decode(events[3]["data"]), b"b again")
        answer = self.gateway.pull_resp(2)
        if answer:
            self.assertNotEqual(self.device.session.open_downlink(harness.phy_of(answer[1])).port, 8)


if __name__ == "__main__":
    unittest.main()
