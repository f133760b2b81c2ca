"""One uplink heard by two gateways: one event for the application and one
answer, planned when the first copy arrives and kept there by a later,
weaker copy; a confirmed uplink the device repeats gets one answer for each
transmission."""

import base64
import json
import time
import unittest

import harness
from harness import EndDevice


# How well each gateway hears the device.
NEAR_SIGNAL = {"rssi": -48, "lsnr": 9.5}
FAR_SIGNAL = {"rssi": -112, "lsnr": -6.0}


class TwoGatewaysTest(harness.EndToEndCase):

    def start_with_two_gateways(self, dev_eui):
        """The server, a near and a far gateway, and the device of `dev_eui`
        (hex) joined through the far one."""
        self.server.start()
        near = self.forwarder(bytes.fromhex("00800000a0000001"))
        far = self.forwarder(bytes.fromhex("00800000a0000002"))
        device = EndDevice(bytes.fromhex(dev_eui), self.NETWORK_EUI, self.NETWORK_KEY)
        self.join(device, far)
        return near, far, device

    def test_one_event_and_the_answer_through_the_better_gateway(self):
        near, far, device = self.start_with_two_gateways("00800000a0000501")

        # The far copy arrives once the near one has been taken.
        phy = self.next_uplink(device, b"both", confirmed=True)
        near_copy = self.hear(near, phy, **NEAR_SIGNAL)
        self.up_event(device)
        self.hear(far, phy, **FAR_SIGNAL)
        answer = near.pull_resp(10)
        self.assertIsNotNone(answer, "no answer through the better gateway\n" + self.server.log())
        _, txpk = answer
        self.assertEqual(txpk["tmst"], (near_copy["tmst"] + 1000000) & 0xFFFFFFFF)
        self.assertTrue(device.session.open_downlink(harness.phy_of(txpk)).ack)
        self.assertIsNone(far.pull_resp(1.5))
        self.up_event(device)
        self.assertEqual(len(self.mqtt.received("lora/%s/up" % device.text)), 1)

    def test_repeated_confirmed_uplink_gets_one_answer_per_transmission_through_its_first_copy(self):
        near, far, device = self.start_with_two_gateways("00800000a0000502")

        # Records wait, so that every answer planned has one to carry.
        for number in range(3):
            harness.publish(self.broker.port, "lora/%s/down" % device.text,
                            json.dumps({"data": base64.b64encode(b"record %d" % number).decode(), "port": 5}))
        self.assertIsNotNone(self.mqtt.wait("lora/%s/down_queued" % device.text, 3), self.server.log())
        # The device misses each answer and sends the frame again; both
        # gateways hear every transmission, the far one first the second time.
        phy = self.next_uplink(device, b"again", confirmed=True)
        for first, second in ((near, far), (far, near)):
            signal = {near: NEAR_SIGNAL, far: FAR_SIGNAL}
            copy = self.hear(first, phy, **signal[first])
            time.sleep(0.05)
            self.hear(second, phy, **signal[second])
            answer = first.pull_resp(10)
            self.assertIsNotNone(answer, "no answer through the first copy's gateway\n" + self.server.log())
            # On the counter of the gateway whose copy it answers, in RX1.
            self.assertEqual(answer[1]["tmst"], (copy["tmst"] + 1000000) & 0xFFFFFFFF, self.server.log())
            self.assertTrue(device.session.open_downlink(harness.phy_of(answer[1])).ack)
            # No second answer for the other copy, in either window.
            self.assertIsNone(second.pull_resp(2.5), self.server.log())
            self.assertIsNone(first.pull_resp(0.1), self.server.log())


if __name__ == "__main__":
    unittest.main()
