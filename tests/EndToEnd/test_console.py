"""The operator console on the command port of the running server, together
with the forwarder road: a device added from the console joins and is served,
its packets show in the listings, and once deleted it is served no more."""

import base64
import json
import unittest

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import algorithms

import harness
from harness import EndDevice

# The built-in root key of the zero-touch key derivation.
ZERO_TOUCH_ROOT = bytes.fromhex("9d40c6e17a53f8b2e04d7c19a6358fb1")
SUCCESS = '{"status":"success"}\n'
BASE_KEY = "2b7e151628aed2a6abf7158809cf4f3c"


def zero_touch_key(text):
    """AES-CMAC under the root key of the text's first (length mod 256) bytes."""
    data = text.encode()
    mac = cmac.CMAC(algorithms.AES(ZERO_TOUCH_ROOT))
    mac.update(data[:len(data) % 256])
    return mac.finalize().hex()


class ConsoleTest(harness.EndToEndCase):

    def setUp(self):
        super().setUp()
        self.config["network"]["baseKey"] = BASE_KEY
        self.config["network"]["salt"] = "salt"
        self.console = self.start_with_console()
        self.gateway = self.forwarder(bytes.fromhex("00800000a0000001"))

    def test_keygen_derives_the_zero_touch_key(self):
        for words, dev, app in (("00-80-00-00-a0-00-03-01", "00800000a0000301", self.NETWORK_EUI.hex()),
                                ("00800000a0000302 70b3d57ed0000042", "00800000a0000302", "70b3d57ed0000042")):
            reply = self.console.json("device keygen " + words)
            expected = zero_touch_key(dev + app + BASE_KEY + "salt")
            self.assertEqual(reply, {"status": "success", "data": {"deveui": dev, "appeui": app, "appkey": expected}})
        self.assertEqual(self.console.reply("device keygen 00800000a0000301 70b3d57ed00000"),
                         '{"message":"Failed to parse App EUI","status":"fail"}\n')

    def test_added_device_joins_is_listed_and_once_deleted_is_not_served(self):
        device = EndDevice(bytes.fromhex("00800000a0000401"), self.NETWORK_EUI, self.NETWORK_KEY)
        self.assertEqual(self.console.reply('device add {"deveui":"%s","name":"meter"}' % device.text), SUCCESS)
        self.join(device, self.gateway)
        self.uplink(device, self.gateway, b"console", port=2)
        event = self.up_event(device)[0]
        self.assertEqual(base64.b64decode(event["data"]), b"console")

        listed = self.console.json("device list json")
        self.assertEqual([(d["deveui"], d["name"]) for d in listed], [(device.text, "meter")])
        self.assertNotEqual(listed[0]["last_seen"], "")
        sessions = self.console.json("session list json")
        self.assertEqual(int(sessions[0]["dev_addr"], 16), device.session.dev_addr)
        self.assertIn(device.text, self.console.reply("device stats"))

        uplinks = self.console.json("packet up json")
        self.assertEqual(len(uplinks), 1)
        self.assertEqual(uplinks[0]["deveui"], device.text)
        self.assertEqual(uplinks[0]["port"], 2)
        self.assertEqual(int(uplinks[0]["dev_addr"], 16), device.session.dev_addr)
        joins = self.console.json("packets joins json")
        self.assertEqual([j["direction"] for j in joins if j["deveui"] == device.text].count("up"), 1)
        both = self.console.json("packet list json")
        self.assertIn("up", {p["direction"] for p in both})

        # The recent lists hand out what arrived and are empty afterwards.
        recent = json.loads(self.console.reply("packet recent"))
        self.assertEqual(len(recent), 2)
        self.assertGreater(recent[1]["tmst"], recent[0]["tmst"])
        self.assertEqual(self.console.reply("packet recent"), "[]")
        self.assertEqual(len(json.loads(self.console.reply("join"))), 1)
        self.assertEqual(self.console.reply("join"), "[]")

        self.assertEqual(self.console.reply("packet up delete"), "")
        self.assertEqual(self.console.reply("packet up json"), "[]\r\n")
        self.assertEqual(len(self.console.json("packet join json")), len(joins))

        self.assertEqual(self.console.reply("device delete " + device.text), SUCCESS)
        self.assertEqual(self.console.reply("device list json"), "[]\r\n")
        self.uplink(device, self.gateway, b"gone", port=2)
        self.assertIsNone(self.mqtt.wait("lora/%s/up" % device.text, count=2, timeout=3))

    def test_downlink_queued_from_the_console_goes_out_in_the_next_answer(self):
        device = EndDevice(bytes.fromhex("00800000a0000501"), self.NETWORK_EUI, self.NETWORK_KEY)
        self.join(device, self.gateway)
        reply = self.console.json('packet queue add {"deveui":"%s","data":"%s","port":7}'
                                  % (device.text.upper(), base64.b64encode(b"valve open").decode()))
        self.assertEqual(reply["status"], "success")
        self.assertEqual([q["id"] for q in self.console.json("packet queue json")], [reply["id"]])
        uplink = self.uplink(device, self.gateway, b"tick")
        txpk, frame = self.answer_to(device, self.gateway, uplink)
        self.assertEqual(frame.port, 7)
        self.assertEqual(frame.payload, b"valve open")

    def test_network_profile_changed_from_the_console_makes_its_devices_class_c(self):
        device = EndDevice(bytes.fromhex("00800000a0000601"), self.NETWORK_EUI, self.NETWORK_KEY)
        self.join(device, self.gateway)
        self.uplink(device, self.gateway, b"0")
        self.uplink(device, self.gateway, b"1")
        self.up_event(device, 2)
        while self.gateway.pull_resp(1.5):
            pass
        self.assertEqual(self.console.reply("device stats json").count('"class":"A"'), 1)
        self.assertEqual(self.console.reply(
            'profile network update {"network_profile_id":"DEFAULT-CLASS-A","device_class":"C"}'), SUCCESS)
        self.assertEqual(self.console.reply("device stats json").count('"class":"C"'), 1)
        # As a class C device it gets its downlink without an uplink.
        self.console.json('packet queue add {"deveui":"%s","data":"%s","port":9}'
                          % (device.text, base64.b64encode(b"lamp off").decode()))
        answer = self.gateway.pull_resp(30)
        self.assertIsNotNone(answer, "no class C downlink\n" + self.server.log())
        frame = device.session.open_downlink(harness.phy_of(answer[1]))
        self.assertTrue(frame.mic_ok)
        self.assertEqual(frame.payload, b"lamp off")


if __name__ == "__main__":
    unittest.main()
