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


if __name__ == "__main__":
    unittest.main()
