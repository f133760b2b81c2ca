"""Over-the-air activation through the local join server and through a
whitelist entry, and of a request heard first through a gateway the server
cannot send through."""

import base64
import time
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


    def test_request_heard_first_through_an_unreachable_gateway_is_answered_through_the_other(self):
        """A request heard first through a gateway whose downstream address
        the server does not know (no PULL_DATA yet), then through a reachable
        one, 30 ms later or once the server said it found no room: one
        accept, through the reachable gateway in RX1, opened by the device,
        whose next uplink is published; no TOO-LATE line and nothing counted
        as dropped for it. A request heard through the unreachable gateway
        alone is said lost once, and counted: said after the others' copies
        could no longer be answered, so that its line closes the check."""
        console = self.start_with_console()
        reachable = self.forwarder(bytes.fromhex("00800000a0000001"))
        unreachable = harness.Forwarder(bytes.fromhex("00800000a0000002"), self.upstream_port, self.downstream_port)
        self.addCleanup(unreachable.close)
        log = self.server.log
        no_room = "|SCHED-TX|No gateway that heard the request has room for its accept"
        devices = []
        for tag, wait_for_no_room in ((0x11, False), (0x12, True)):
            with self.subTest(wait_for_no_room=wait_for_no_room):
                device = EndDevice(bytes.fromhex("00800000a00001%02x" % tag), self.NETWORK_EUI, self.NETWORK_KEY)
                device.dev_nonce += 1
                phy = harness.lorawan.join_request(device.app_key, device.join_eui, device.dev_eui, device.dev_nonce)
                unreachable.push([harness.rxpk(phy, unreachable.tmst())])
                if wait_for_no_room:
                    self.assertTrue(harness.wait_until(lambda: "ED:%s%s" % (device.text, no_room) in log(), 10), log())
                else:
                    time.sleep(0.03)
                uplink = harness.rxpk(phy, reachable.tmst())
                device.last_uplink = reachable.push([uplink])
                answer = reachable.pull_resp(10)
                self.assertIsNotNone(answer, "no join accept\n" + log())
                txpk = answer[1]
                self.assertEqual((txpk["tmst"], txpk["freq"], txpk["datr"]),
                                 ((uplink["tmst"] + JOIN_DELAY_US) & 0xFFFFFFFF, uplink["freq"], uplink["datr"]))
                accept = harness.lorawan.JoinAccept(device.app_key, harness.phy_of(txpk))
                self.assertTrue(accept.mic_ok)
                device.session = harness.lorawan.Session(
                    accept.dev_addr, *accept.session_keys(device.app_key, device.dev_nonce))
                self.uplink(device, reachable, b"joined")
                self.assertEqual(base64.b64decode(self.up_event(device)[0]["data"]), b"joined")
                devices.append(device)

        lost = EndDevice(bytes.fromhex("00800000a0000113"), self.NETWORK_EUI, self.NETWORK_KEY)
        lost.dev_nonce += 1
        unreachable.push([harness.rxpk(harness.lorawan.join_request(
            lost.app_key, lost.join_eui, lost.dev_eui, lost.dev_nonce), unreachable.tmst())])
        said = "ED:%s|TOO-LATE|Join Accept made" % lost.text
        self.assertTrue(harness.wait_until(lambda: said in log(), 20), log())
        self.assertIn("no gateway free for its accept, nothing stored", log())
        dropped = self.mqtt.wait("lora/%s/down_dropped" % lost.text, timeout=10)
        self.assertIsNotNone(dropped, log())
        self.assertIn("No gateway free", dropped[0][1])
        self.assertEqual(log().count("|TOO-LATE|"), 1, log())
        self.assertEqual(console.json("stats")["tx_joins_dropped"], 1)
        for device in devices:
            self.assertEqual(self.mqtt.received("lora/%s/down_dropped" % device.text), [])
        self.assertEqual(self.server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
