"""Over-the-air activation through the local join server and through a
whitelist entry."""

import base64
import unittest

import harness
from harness import EndDevice

JOIN_DELAY_US = 5000000


class JoinTest(harness.EndToEndCase):

    def check_join(self, device):
        self.config["lora"]["netID"] = "000013"
        self.server.start()
        forwarder = self.forwarder(bytes.fromhex("00800000a0000001"))
        uplink, sent, arrived, txpk, accept = self.join(device, forwarder)

        # The accept is sent for RX1 of the join: the uplink's channel and
        # datarate, five seconds after the request on the concentrator clock,
        # handed to the forwarder the lead time ahead.
        self.assertEqual(txpk["tmst"], (uplink["tmst"] + JOIN_DELAY_US) & 0xFFFFFFFF)
        self.assertEqual(txpk["freq"], uplink["freq"])
        self.assertEqual(txpk["datr"], uplink["datr"])
        self.assertEqual(txpk["twnd"], 1)
        self.assertTrue(txpk["ipol"])
        self.assertNotIn("imme", txpk)
        lead = sent + JOIN_DELAY_US / 1e6 - arrived
        self.assertGreater(lead, 0.2)
        self.assertLess(lead, 0.8)
        self.assertEqual(accept.net_id, bytes([0x13, 0, 0]))
        self.assertEqual(accept.dev_addr >> 25, 0x13)
        self.assertEqual(accept.rx_delay, 1)

        joined = self.mqtt.wait("lora/%s/joined" % device.text)
        self.assertIsNotNone(joined, self.server.log())

        # The derived session keys work both ways: an uplink under them is
        # decrypted for the application.
        self.uplink(device, forwarder, b"after join", port=3)
        event = self.up_event(device)[0]
        self.assertEqual(base64.b64decode(event["data"]), b"after join")
        self.assertEqual(event["port"], 3)
        self.assertEqual(int(event["devaddr"], 16), device.session.dev_addr)

    def test_local_join_server(self):
        self.check_join(EndDevice(bytes.fromhex("00800000a0000101"), self.NETWORK_EUI, self.NETWORK_KEY))

    def test_whitelist_entry(self):
        device = EndDevice(bytes.fromhex("00800000a0000102"), bytes.fromhex("70b3d57ed0000042"),
                           bytes.fromhex("8d2b7e1516a0d2a6abf7158809cf4f3c"))
        self.config["whitelist"]["devices"].append(
            {"deveui": device.text, "appeui": device.join_eui.hex(), "appkey": device.app_key.hex()})
        self.check_join(device)

    def test_unknown_device_is_refused(self):
        self.server.start()
        forwarder = self.forwarder(bytes.fromhex("00800000a0000001"))
        device = EndDevice(bytes.fromhex("00800000a0000103"), bytes.fromhex("70b3d57ed0000042"),
                           bytes.fromhex("00000000000000000000000000000001"))
        device.dev_nonce += 1
        forwarder.push([harness.rxpk(harness.lorawan.join_request(device.app_key, device.join_eui, device.dev_eui,
                                                                  device.dev_nonce), forwarder.tmst())])
        self.assertIsNone(forwarder.pull_resp(6))


if __name__ == "__main__":
    unittest.main()
