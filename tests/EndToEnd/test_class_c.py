"""Class C: a downlink goes out without waiting for an uplink."""

import base64
import json
import time
import unittest

import harness


class ClassCTest(harness.EndToEndCase):

    def test_downlink_leaves_without_an_uplink(self):
        device, gateway = self.joined_class_c_device()

        harness.publish(self.broker.port, "lora/%s/down" % device.text,
                        json.dumps({"data": base64.b64encode(b"lamp off").decode(), "port": 9}))
        published = time.monotonic()
        answer = gateway.pull_resp(5)
        self.assertIsNotNone(answer, "no class C downlink\n" + self.server.log())
        arrived, txpk = answer
        # Planned at once, 1 s ahead, and handed to the forwarder when due,
        # even though nothing else was due in the server.
        self.assertLessEqual(arrived - published, 1.1)
        # Sent with the RX2 settings, timed on the gateway's counter as the
        # server estimates it from the uplinks: the offset of the first try
        # (1 s) plus the lead time and one second for the way there.
        self.assertEqual(txpk["twnd"], 4)
        self.assertNotIn("imme", txpk)
        self.assertAlmostEqual(txpk["freq"], 869.525, places=4)
        self.assertEqual(txpk["datr"], "SF12BW125")
        counter_at_arrival = gateway.tmst() - int((time.monotonic() - arrived) * 1000000)
        self.assertAlmostEqual((txpk["tmst"] - counter_at_arrival) & 0xFFFFFFFF, 1500000, delta=150000)
        frame = device.session.open_downlink(harness.phy_of(txpk))
        self.assertTrue(frame.mic_ok)
        self.assertEqual(frame.port, 9)
        self.assertEqual(frame.payload, b"lamp off")
        self.assertIsNotNone(self.mqtt.wait("lora/%s/packet_sent" % device.text), self.server.log())

    def test_confirmed_downlink_is_repeated_after_each_time_out_and_then_dropped(self):
        self.config["lora"]["classCAckTimeout"] = 8000
        device, gateway = self.joined_class_c_device()

        harness.publish(self.broker.port, "lora/%s/down" % device.text,
                        json.dumps({"data": base64.b64encode(b"valve").decode(), "port": 9, "ack": True,
                                    "ack_retries": 3}))
        # The device never acknowledges: every PULL_RESP and the drop event,
        # each with the time it arrived.
        sent = []
        dropped = None
        deadline = time.monotonic() + 45
        while dropped is None and time.monotonic() < deadline:
            answer = gateway.pull_resp(0.02)
            if answer:
                sent.append(answer)
            elif self.mqtt.received("lora/%s/packet_drop" % device.text):
                dropped = time.monotonic()
        log = self.server.log()
        self.assertEqual(len(sent), 3, log)
        self.assertIsNotNone(dropped, log)
        for (earlier, _), (later, txpk) in zip(sent, sent[1:]):
            # The time-out plus a jitter of -500..499 ms.
            self.assertGreaterEqual(later - earlier, 7.4, log)
            self.assertLessEqual(later - earlier, 8.6, log)
            frame = device.session.open_downlink(harness.phy_of(txpk))
            self.assertTrue(frame.mic_ok)
            self.assertEqual(frame.payload, b"valve")
        # One time-out (with its jitter) after the last attempt left the air.
        air_end = harness.air_end(gateway, *sent[-1])
        self.assertGreaterEqual(dropped - air_end, 8.0 - 0.6, log)
        self.assertLessEqual(dropped - air_end, 8.0 + 0.6, log)


if __name__ == "__main__":
    unittest.main()
