"""Class A: uplinks to the application, acknowledgements and application
downlinks in the receive window after an uplink."""

import base64
import json
import time
import unittest

import harness
import lorawan
from harness import EndDevice


class ClassATest(harness.EndToEndCase):

    def setUp(self):
        super().setUp()
        self.server.start()
        self.gateway = self.forwarder(bytes.fromhex("00800000a0000001"))
        self.device = EndDevice(bytes.fromhex("00800000a0000201"), self.NETWORK_EUI, self.NETWORK_KEY)
        self.join(self.device, self.gateway)

    def answer(self, uplink):
        """The answer in RX1 of `uplink`: the uplink's channel and datarate,
        one second later on the concentrator clock."""
        txpk, frame = self.answer_to(self.device, self.gateway, uplink)
        self.assertEqual(txpk["freq"], uplink["freq"])
        self.assertEqual(txpk["datr"], uplink["datr"])
        self.assertEqual(txpk["twnd"], 1)
        return frame

    def test_unconfirmed_uplink_reaches_the_application_decrypted(self):
        self.uplink(self.device, self.gateway, b"\x01\x02temperature=21.5", port=12)
        event = self.up_event(self.device)[0]
        self.assertEqual(base64.b64decode(event["data"]), b"\x01\x02temperature=21.5")
        self.assertEqual(event["port"], 12)
        self.assertEqual(event["fcnt"], 0)
        self.assertEqual(event["deveui"], self.device.text)
        qos = self.mqtt.received("lora/%s/up" % self.device.text)[0][0]
        self.assertEqual(qos, 1)

    def test_confirmed_uplink_is_acknowledged_in_rx1(self):
        uplink = self.uplink(self.device, self.gateway, b"ping", confirmed=True)
        frame = self.answer(uplink)
        self.assertTrue(frame.ack)
        self.assertEqual(frame.mtype, lorawan.MTYPE_UNCONFIRMED_DOWN)

    def test_application_downlink_rides_the_next_answer(self):
        # A first answer tells the downlink counter in use.
        uplink = self.uplink(self.device, self.gateway, b"1", confirmed=True)
        first = self.answer(uplink)

        harness.publish(self.broker.port, "lora/%s/down" % self.device.text,
                        json.dumps({"data": base64.b64encode(b"switch on").decode(), "port": 7}))
        self.assertIsNotNone(self.mqtt.wait("lora/%s/down_queued" % self.device.text), self.server.log())
        self.assertIsNone(self.gateway.pull_resp(0.5), "class A sends nothing before an uplink")

        uplink = self.uplink(self.device, self.gateway, b"2")
        frame = self.answer(uplink)
        self.assertEqual(frame.port, 7)
        self.assertEqual(frame.payload, b"switch on")
        self.assertEqual(frame.fcnt, first.fcnt + 1)
        self.assertFalse(frame.ack)

    def test_confirmed_downlink_rides_as_many_answers_as_its_retries_allow_and_is_then_dropped(self):
        topic = "lora/%s/" % self.device.text
        harness.publish(self.broker.port, topic + "down",
                        json.dumps({"data": base64.b64encode(b"valve").decode(), "port": 9, "ack": True,
                                    "ack_retries": 2}))
        self.assertIsNotNone(self.mqtt.wait(topic + "down_queued"), self.server.log())
        sent_before = len(self.mqtt.received(topic + "packet_sent"))
        # The device never acknowledges: each uplink's answer carries the
        # record again, in a new frame, as long as its attempts last.
        fcnts = []
        for _ in range(2):
            frame = self.answer(self.uplink(self.device, self.gateway, b"x"))
            self.assertEqual(frame.mtype, lorawan.MTYPE_CONFIRMED_DOWN)
            self.assertEqual(frame.payload, b"valve")
            fcnts.append(frame.fcnt)
            time.sleep(1.2)  # the device's windows have passed
        self.assertEqual(fcnts[1], fcnts[0] + 1)
        self.assertIsNotNone(self.mqtt.wait(topic + "packet_sent", sent_before + 2), self.server.log())

        # The next uplink without ACK ends it: dropped, and no answer carries it.
        self.uplink(self.device, self.gateway, b"x")
        drop = self.mqtt.wait(topic + "packet_drop", timeout=10)
        self.assertIsNotNone(drop, self.server.log())
        self.assertEqual(json.loads(drop[0][1]), {"code": 102, "message": "Max retries exceeded for packet"})
        self.assertIsNone(self.gateway.pull_resp(2.5), self.server.log())
        self.assertEqual(len(self.mqtt.received(topic + "packet_sent")), sent_before + 2)


if __name__ == "__main__":
    unittest.main()
