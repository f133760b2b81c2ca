"""A second nimbra that cannot serve (its run directory or its upstream port
is taken by a running one) ends with status 1 and says why, and leaves the
running server's broker connection alone: same network EUI, same MQTT client
id, so a connection of its own would make the broker drop the first one."""

import copy
import errno
import json
import os
import subprocess
import threading
import time
import unittest

import harness
from harness import EndDevice


class SecondInstanceTest(harness.EndToEndCase):

    def start_second(self, config, var):
        """Runs a second server to its end; (status, standard output, standard error)."""
        folder = os.path.dirname(var)
        os.makedirs(var, exist_ok=True)
        os.makedirs(os.path.dirname(config["db"]), exist_ok=True)
        path = os.path.join(folder, "second.conf")
        with open(path, "w") as out:
            json.dump(config, out, indent=1)
        environment = dict(os.environ, NIMBRA_PLATFORM_ROOT=folder)
        finished = subprocess.run([os.environ["NIMBRA_BINARY"], "-c", path, "--var-run", var],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
                                  env=environment)
        return finished.returncode, finished.stdout, finished.stderr

    def keep_joining(self, forwarder, device, stop):
        """Join requests through the first server until `stop` is set; each
        one is an event on the broker. Returns the thread and the list of
        push times."""
        pushed = []

        def run():
            while not stop.is_set():
                device.dev_nonce += 1
                phy = harness.lorawan.join_request(device.app_key, device.join_eui, device.dev_eui, device.dev_nonce)
                forwarder.push([harness.rxpk(phy, forwarder.tmst())])
                pushed.append(time.monotonic())
                stop.wait(0.25)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread, pushed

    def test_refused_starts_end_with_status_one_and_leave_the_broker_alone(self):
        self.server.start()
        forwarder = self.forwarder(bytes.fromhex("00800000a0000001"))
        device = EndDevice(bytes.fromhex("00800000a0000901"), bytes.fromhex("70b3d57ed0000042"),
                           bytes(16))
        topic = "lora/%s/join_request" % device.text
        stop = threading.Event()
        thread, pushed = self.keep_joining(forwarder, device, stop)
        self.addCleanup(stop.set)

        own_ports = copy.deepcopy(self.config)
        own_ports["db"] = os.path.join(self.folder, "second", "data", "nimbra.db")
        own_ports["udp"] = {key: harness.free_port() for key in self.config["udp"]}
        same_ports = copy.deepcopy(own_ports)
        same_ports["udp"] = dict(self.config["udp"])
        shared_var = os.path.join(self.folder, "var")
        cases = [
            ("same run directory", own_ports, shared_var,
             "Run directory [%s] is in use by another nimbra" % shared_var),
            ("same ports", same_ports, os.path.join(self.folder, "second", "var"),
             "Cannot open Upstream UDP socket on port %d.  Unable to bind socket: Address already in use"
             "   Error #%d" % (self.upstream_port, errno.EADDRINUSE)),
        ]
        for name, config, var, message in cases:
            with self.subTest(name):
                status, output, errors = self.start_second(config, var)
                self.assertEqual(status, 1, output + errors)
                self.assertIn(message, errors)
                # Neither the database nor the broker was reached.
                self.assertNotIn("Connect to db", output)
                self.assertNotIn("Connect to MQTT", output)

        stop.set()
        thread.join(5)
        # Every event of the first server arrived, none held up by a lost connection.
        self.assertIsNotNone(self.mqtt.wait(topic, len(pushed), timeout=30), self.server.log())
        with open(os.path.join(self.folder, "mosquitto.log")) as log:
            broker_log = log.read()
        self.assertEqual(broker_log.count(" as %s " % self.NETWORK_EUI.hex()), 1, broker_log)
        self.assertNotIn("already connected", broker_log)
        self.assertEqual(self.server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
