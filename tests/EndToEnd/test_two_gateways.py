"""One uplink heard by two gateways: one event for the application and one
answer, planned when the first copy arrives and kept there by a later,
weaker copy."""

import unittest

import harness
from harness import EndDevice


class TwoGatewaysTest(harness.EndToEndCase):

    def test_one_event_and_the_answer_through_the_better_gateway(self):
        self.server.start()
        near = self.forwarder(bytes.fromhex("00800000a0000001"))
        far = self.forwarder(bytes.fromhex("00800000a0000002"))
        device = EndDevice(bytes.fromhex("00800000a0000501"), self.NETWORK_EUI, self.NETWORK_KEY)
        self.join(device, far)

        # The far copy arrives once the near one has been taken.
        phy = self.next_uplink(device, b"both", confirmed=True)
        near_copy = self.hear(near, phy, rssi=-48, lsnr=9.5)
        self.up_event(device)
        self.hear(far, phy, rssi=-112, lsnr=-6.0)
        answer = near.pull_resp(10)
        self.assertIsNotNone(answer, "no answer through the better gateway\n" + self.server.log())
        _, txpk = answer
        self.assertEqual(txpk["tmst"], (near_copy["tmst"] + 1000000) & 0xFFFFFFFF)
        self.assertTrue(device.session.open_downlink(harness.phy_of(txpk)).ack)
        self.assertIsNone(far.pull_resp(1.5))
        self.up_event(device)
        self.assertEqual(len(self.mqtt.received("lora/%s/up" % device.text)), 1)


if __name__ == "__main__":
    unittest.main()
