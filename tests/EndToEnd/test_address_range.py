"""The configured address range as an operator meets it: a full range refuses
joins until the console deletes a device, whose address the next device then
gets; a mistyped range is said once at start-up and costs no stored device."""

import os

import harness
import lorawan
from harness import EndDevice

NO_ADDRESS = "No address available for new device."


class AddressRangeTest(harness.EndToEndCase):

    GATEWAY_EUI = bytes.fromhex("00800000c0000200")

    def device(self, last_byte):
        return EndDevice(bytes.fromhex("00800000c00002%02x" % last_byte), self.NETWORK_EUI, self.NETWORK_KEY)

    def refused(self, device, gateway):
        """Sends a join request that must get no accept."""
        device.dev_nonce += 1
        self.hear(gateway, lorawan.join_request(device.app_key, device.join_eui, device.dev_eui, device.dev_nonce))
        self.assertIsNone(gateway.pull_resp(3), self.server.log())

    def test_deleted_device_gives_its_address_to_the_next_one(self):
        self.config["addressRange"] = {"start": "00000100", "end": "00000100"}
        self.config["log"] = {"console": False, "level": 60, "path": os.path.join(self.folder, "nimbra.log")}
        self.server.command_port = harness.free_port()
        self.server.start()
        console = harness.Console(self.server.command_port)
        self.addCleanup(console.close)
        gateway = self.forwarder(self.GATEWAY_EUI)
        first, second = self.device(1), self.device(2)
        self.join(first, gateway)
        self.assertEqual(first.session.dev_addr & 0x1FFFFFF, 0x100)

        self.refused(second, gateway)
        self.assertIn(NO_ADDRESS, self.server.log())
        self.assertEqual(console.reply("device delete %s" % first.text), '{"status":"success"}\n')
        self.join(second, gateway)
        self.assertEqual(second.session.dev_addr, first.session.dev_addr)
        self.uplink(second, gateway, b"second")
        self.up_event(second)

    def test_mistyped_range_is_said_once_and_keeps_the_stored_devices(self):
        self.config["addressRange"] = {"start": "00000100", "end": "000001ff"}
        stored = self.device(3)
        self.server.start()
        gateway = self.forwarder(self.GATEWAY_EUI)
        self.join(stored, gateway)
        gateway.close()
        self.assertEqual(self.server.stop(), 0, self.server.log())

        self.config["addressRange"]["end"] = "000001fg"
        self.server.start()
        gateway = self.forwarder(self.GATEWAY_EUI)
        self.refused(self.device(4), gateway)
        self.refused(self.device(5), gateway)
        log = self.server.log()
        for line in ("Invalid addressRange end [000001fg], must be a hex string of 4 bytes. Read as 00000000",
                     "Invalid addressRange: end 00000000 is below start 00000100. No new device gets an address",
                     "Invalid addressRange: stored devices outside it are kept"):
            self.assertEqual(log.count(line), 1, log)
        self.assertEqual(log.count(NO_ADDRESS), 2, log)
        self.assertNotIn("Deleting saved device", log)
        self.uplink(stored, gateway, b"stored")
        self.up_event(stored)
