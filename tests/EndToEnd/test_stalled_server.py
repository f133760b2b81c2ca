"""A server held up (SIGSTOP, as a busy CPU or slow storage holds a small
gateway) while what it must answer waits: in its socket while the machine's
clock is set, or between the planning of a join accept and its hand-over to
the forwarder. The clock is set for nimbra's process alone by the preloaded
library (NIMBRA_CLOCK_SHIFT_LIBRARY), whose steps file moves its real-time
clock and the receive stamps of what reaches its sockets from then on."""

import os
import signal
import time
import unittest

import json

import harness
from harness import EndDevice

JOIN_DELAY_S = 5


class StalledServerTest(harness.EndToEndCase):

    def setUp(self):
        super().setUp()
        self.steps_file = os.path.join(self.folder, "clock-steps")
        open(self.steps_file, "w").close()
        self.shift = 0
        self.server.preload = os.environ["NIMBRA_CLOCK_SHIFT_LIBRARY"]
        self.server.environment["NIMBRA_CLOCK_STEPS_FILE"] = self.steps_file

    def pause(self):
        os.kill(self.server.process.pid, signal.SIGSTOP)

    def resume(self):
        os.kill(self.server.process.pid, signal.SIGCONT)

    def step_clock(self, seconds):
        """Sets nimbra's real-time clock `seconds` ahead (back when negative) from now on."""
        self.shift += seconds
        with open(self.steps_file, "a") as steps:
            steps.write("%d %d\n" % (time.time_ns(), self.shift))

    def joined_device(self, tag):
        device = EndDevice(bytes.fromhex("00800000a00005%02x" % tag), self.NETWORK_EUI, self.NETWORK_KEY)
        gateway = self.forwarder(bytes.fromhex("00800000a0000001"))
        self.join(device, gateway)
        return device, gateway

    def test_confirmed_uplink_waiting_while_the_clock_is_set_is_answered(self):
        self.server.start()
        device, gateway = self.joined_device(1)
        for seconds in (20, 600, -20, -600, 7200, -7200):
            with self.subTest(step=seconds):
                # The uplink waits in the stopped server's socket while the
                # clock moves; the server reads it a fifth of a second after
                # it came, within its first window's lead time.
                phy = self.next_uplink(device, b"step %d" % seconds, confirmed=True)
                uplink = harness.rxpk(phy, gateway.tmst())
                self.pause()
                try:
                    gateway.up.sendto(gateway._datagram(harness.PUSH_DATA, json.dumps(
                        {"rxpk": [uplink]}).encode()), gateway.upstream)
                    time.sleep(0.1)
                    self.step_clock(seconds)
                    time.sleep(0.1)
                finally:
                    self.resume()
                txpk, frame = self.answer_to(device, gateway, uplink, window=1)
                self.assertTrue(frame.ack, self.server.log())
                # The PULL_DATA that refreshes the gateway's address is read
                # after the step, as the forwarder's next one would be.
                gateway.pull()

    def test_join_accept_held_up_past_its_windows_counts_as_not_sent(self):
        console = self.start_with_console()
        gateway = self.forwarder(bytes.fromhex("00800000a0000001"))
        device = EndDevice(bytes.fromhex("00800000a0000511"), self.NETWORK_EUI, self.NETWORK_KEY)
        device.dev_nonce += 1
        phy = harness.lorawan.join_request(device.app_key, device.join_eui, device.dev_eui, device.dev_nonce)
        planned = "ED:%s|SCHED-TX|Use RX1" % device.text
        sent = gateway.push([harness.rxpk(phy, gateway.tmst())])
        # Held up right after it planned the accept, until both windows passed.
        self.assertTrue(harness.wait_until(lambda: planned in self.server.log(), JOIN_DELAY_S - 1),
                        self.server.log())
        self.pause()
        try:
            time.sleep(max(0.0, sent + JOIN_DELAY_S + 2 - time.monotonic()))
        finally:
            self.resume()
        self.assertIsNone(gateway.pull_resp(3), self.server.log())
        self.assertTrue(harness.wait_until(
            lambda: "ED:%s|TOO-LATE|Join Accept missed its window RX1" % device.text in self.server.log(), 10),
            self.server.log())
        statistics = console.json("stats")
        self.assertEqual(statistics["tx_joins_dropped"], 1, statistics)
        self.assertEqual(statistics["tx_joins_1st_wnd"], 0, statistics)
        self.assertEqual(statistics["tx_joins_2nd_wnd"], 0, statistics)
        self.assertIsNotNone(self.mqtt.wait("lora/%s/down_dropped" % device.text, timeout=10), self.server.log())

        # The device asks again and is answered and served.
        self.join(device, gateway)
        self.uplink(device, gateway, b"joined again")
        self.assertEqual(harness.base64.b64decode(self.up_event(device)[0]["data"]), b"joined again")

        # The session the held-up accept was made for is marked as never sent.
        self.assertEqual(self.server.stop(), 0)
        marks = self.database("SELECT device_eui, fnwk_sint_key FROM unsent_join_accepts")
        self.assertEqual(len(marks), 1, marks)
        self.assertEqual(marks[0][0].lower().replace("-", ""), device.dev_eui.hex())
        self.assertNotEqual(marks[0][1].lower(), device.session.nwk_skey.hex())


if __name__ == "__main__":
    unittest.main()
