"""A server told to stop ends within its stated time whatever its outside
links do meanwhile: the broker, the join server, the cloud connector and the
gateway's platform tools each stop answering or vanish, and all of them at
once, with a join-server request in flight. A stand-in tool that stops
answering leaves a child behind that holds its output open, so the server
never reads the end of it. The stand-in curl writes a progress meter to its
error output, as the platform's does, which never reaches the log."""

import datetime
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import time
import unittest

import harness

# The README's bound, read on the server's own clock (its log): from the stop
# signal to the end, the final save left out. The slack lets a busy machine
# start and end the process.
STATED_END_S = 8.0
SLACK_S = 10.0
JOINING_DEVICE = harness.EndDevice(bytes.fromhex("00800000a0000501"), bytes.fromhex("70b3d57ed0000042"),
                                   bytes.fromhex("c0fe7e1516a0d2a6abf7158809cf4f3c"))
# What curl writes to its error output while its output is no terminal: a
# progress meter whose updates end in a carriage return, not a line feed.
METER = "  0     0    0     0 --:--:-- --:--:--"
CHECK_IN_WITH_REMOTE_MANAGEMENT = json.dumps({
    "path": "m1/gateways/x/check_in",
    "result": {"data": {"attributes": {"kivrel": {"enabled": True, "account_key": "k-7731",
                                                  "server_name": "srv", "app_store_url": "url"}}}}})


def stamp(log, text):
    """The time of the first log line holding `text`, in seconds."""
    for line in log.splitlines():
        if text in line:
            return datetime.datetime.strptime(line.split("|", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()
    raise AssertionError("no line with %r:\n%s" % (text, log))


class JoinServer:
    """The join server's TCP port: refused (nobody listens), or a listener
    that accepts and never answers (the TLS handshake stalls)."""

    def __init__(self):
        self.port = harness.free_port(socket.SOCK_STREAM)
        self.listener = None
        self.accepted = []

    def stop_answering(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(16)
        self.listener.settimeout(0.1)

    def connections(self):
        """Takes the connections made so far; their count."""
        while True:
            try:
                connection, _ = self.listener.accept()
            except (socket.timeout, OSError):
                return len(self.accepted)
            self.accepted.append(connection)

    def close(self):
        for connection in self.accepted:
            connection.close()
        if self.listener:
            self.listener.close()


class ShutdownTest(harness.EndToEndCase):

    def setUp(self):
        super().setUp()
        self.join_server = JoinServer()
        self.addCleanup(self.join_server.close)
        self.cloud = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.cloud.bind(("127.0.0.1", 0))
        self.addCleanup(self.cloud.close)
        self.config["whitelist"] = {"enabled": False, "devices": []}
        self.config["network"].update({
            "joinServer": "https://127.0.0.1:%d/api/join" % self.join_server.port,
            "orrinEnabled": True, "orrinKivrel": True, "orrinCheckinInterval": 3600})
        self.config["udp"]["orrinPort"] = self.cloud.getsockname()[1]
        # A gateway whose remote management the cloud's check-in sets up.
        self.platform_file("sys/devices/platform/vdr-io/product-id", "PELNO-LORA-A\n")
        self.platform_file("var/config/device_info.json", '{"deviceId":"SN-SD","productId":"P","vendorId":"V"}')
        self.tools = os.path.join(self.folder, "bin")
        self.calls = os.path.join(self.folder, "calls")
        self.children = os.path.join(self.folder, "children")
        self.install_tools(hang=False)
        # The monitor runs its tool every 100 ms.
        self.server.shorten_clocks(NIMBRA_MONITOR_MINUTE_MS="100")
        # The platform tools are found among the stand-ins only, so that one
        # that vanishes is not found (rather than the system's own); the
        # general commands of the stand-ins and of the server's pipelines are.
        general = os.path.join(self.folder, "general")
        os.makedirs(general)
        for command in ("awk", "cat", "grep", "sed", "sleep"):
            os.symlink(shutil.which(command), os.path.join(general, command))
        self.server.environment["PATH"] = self.tools + ":" + general
        self.addCleanup(self.end_children)
        self.broker_stopped = False
        self.addCleanup(self.continue_broker)

    def platform_file(self, path, text):
        path = os.path.join(self.folder, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)

    def install_tools(self, hang):
        """Stand-ins of the platform tools the server runs: each records its
        call; with `hang`, it leaves a child behind that holds its output
        open and never ends."""
        os.makedirs(self.tools, exist_ok=True)
        for tool in ("curl", "parvex", "morvath", "netstat", "opkg"):
            path = os.path.join(self.tools, tool)
            with open(path, "w") as out:
                out.write("#!/bin/sh\necho %s >> '%s'\n" % (tool, self.calls))
                if tool == "curl":
                    out.write("printf '%%s\\r' '%s' >&2\n" % METER)
                if hang:
                    out.write("sleep 100000 &\necho $! >> '%s'\n" % self.children)
                out.write("echo old-setting\n")
            os.chmod(path, stat.S_IRWXU)

    def end_children(self):
        if os.path.exists(self.children):
            with open(self.children) as pids:
                for pid in pids.read().split():
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except (OSError, ValueError):
                        pass

    def continue_broker(self):
        if self.broker_stopped:
            self.broker.process.send_signal(signal.SIGCONT)

    def tool_calls(self, tool):
        if not os.path.exists(self.calls):
            return 0
        with open(self.calls) as calls:
            return calls.read().split().count(tool)

    # What each outside link does when the stop comes.

    def tools_stop_answering(self):
        """The monitor's tool never ends, and the cloud's check-in sets up
        remote management, whose first tool (run on the MQTT client's
        thread) never ends either."""
        self.assertTrue(harness.wait_until(lambda: self.tool_calls("netstat") >= 1, 30), self.server.log())
        self.install_tools(hang=True)
        monitored = self.tool_calls("netstat")
        self.assertTrue(harness.wait_until(lambda: self.tool_calls("netstat") > monitored, 30), self.server.log())
        harness.publish(self.broker.port, "lora/orrin", CHECK_IN_WITH_REMOTE_MANAGEMENT)
        self.assertTrue(harness.wait_until(lambda: self.tool_calls("curl") >= 1, 30), self.server.log())

    def tools_vanish(self):
        for tool in os.listdir(self.tools):
            os.remove(os.path.join(self.tools, tool))
        harness.publish(self.broker.port, "lora/orrin", CHECK_IN_WITH_REMOTE_MANAGEMENT)

    def join_server_stops_answering_with_a_request_in_flight(self):
        self.join_server.stop_answering()
        gateway = self.forwarder(bytes.fromhex("00800000a0000501"))
        JOINING_DEVICE.dev_nonce += 1
        phy = harness.lorawan.join_request(JOINING_DEVICE.app_key, JOINING_DEVICE.join_eui,
                                           JOINING_DEVICE.dev_eui, JOINING_DEVICE.dev_nonce)
        gateway.push([harness.rxpk(phy, gateway.tmst())])
        self.assertTrue(harness.wait_until(lambda: self.join_server.connections() >= 1, 30), self.server.log())

    def join_server_vanishes(self):
        self.join_server.close()

    def cloud_stops_answering(self):
        # The connector's port stays bound and reads nothing.
        pass

    def cloud_vanishes(self):
        self.cloud.close()

    def broker_stops_answering(self):
        self.broker.process.send_signal(signal.SIGSTOP)
        self.broker_stopped = True

    def broker_vanishes(self):
        self.broker.process.kill()
        self.broker.process.wait(10)

    def stop_and_time(self, *links):
        self.server.start()
        for link in links:
            link()
        return self.stop_within_the_stated_time()

    def stop_within_the_stated_time(self):
        signalled = time.monotonic()
        self.server.process.send_signal(signal.SIGTERM)
        try:
            status = self.server.process.wait(STATED_END_S + SLACK_S)
        except subprocess.TimeoutExpired:
            self.fail("nimbra still runs %.0f s after SIGTERM:\n%s" % (STATED_END_S + SLACK_S, self.server.log()))
        ended = time.monotonic()
        log = self.server.log()
        self.assertEqual(status, 0, log)
        self.assertNotIn(METER, log)
        # On the server's clock: from the signal to the end, less the save.
        signal_at, closed_at = stamp(log, "Shutdown signal received 15"), stamp(log, "Program closed")
        save = stamp(log, "DB Backup complete") - stamp(log, "Start DB Backup")
        print("\n%s: stopped in %.2f s and a save of %.2f s (the process ended %.2f s after the signal)"
              % (self.id(), closed_at - signal_at - save, save, ended - signalled))
        self.assertLessEqual(closed_at - signal_at - save, STATED_END_S, log)
        return log

    def test_platform_tools_that_stop_answering(self):
        log = self.stop_and_time(self.tools_stop_answering)
        self.assertIn("Worker threads still running at shutdown", log)
        self.assertIn("Shutdown: stopped waiting for the MQTT client's network thread", log)

    def test_mqtt_client_held_by_a_platform_tool_is_replaced_and_events_flow_again(self):
        self.server.start()
        self.tools_stop_answering()
        # Its keep-alives stay queued on the held thread; the echo missing
        # for 30 s, the MQTT thread lets the client go and makes another. The
        # held client's connection ends at once: the broker never holds two
        # with the server's client id.
        held = len(self.mqtt.received("lora/net_keepalive"))
        self.assertIsNotNone(self.mqtt.wait("lora/net_keepalive", held + 2, timeout=90), self.server.log())
        self.assertIn("MQTT - client stopped while a message handler holds its network thread: connection closed",
                      self.server.log())
        self.assertEqual(self.broker.most_connections_at_once(self.NETWORK_EUI.hex()), 1, self.broker.log_text())
        self.stop_within_the_stated_time()

    def test_platform_tools_that_vanish(self):
        self.stop_and_time(self.tools_vanish)

    def test_join_server_that_stops_answering_with_a_request_in_flight(self):
        self.stop_and_time(self.join_server_stops_answering_with_a_request_in_flight)

    def test_join_server_that_vanishes(self):
        self.stop_and_time(self.join_server_vanishes)

    def test_cloud_that_stops_answering(self):
        self.stop_and_time(self.cloud_stops_answering)

    def test_cloud_that_vanishes(self):
        self.stop_and_time(self.cloud_vanishes)

    def test_broker_that_stops_answering(self):
        self.stop_and_time(self.broker_stops_answering)

    def test_broker_that_vanishes(self):
        self.stop_and_time(self.broker_vanishes)

    def test_everything_stops_answering_with_a_join_request_in_flight(self):
        log = self.stop_and_time(self.tools_stop_answering,
                                    self.join_server_stops_answering_with_a_request_in_flight,
                                    self.cloud_stops_answering, self.broker_stops_answering)
        self.assertIn("Shutdown: stopped waiting for the MQTT client's network thread", log)

    def test_everything_vanishes(self):
        self.stop_and_time(self.tools_vanish, self.join_server_vanishes, self.cloud_vanishes, self.broker_vanishes)


if __name__ == "__main__":
    unittest.main()
