"""Two nimbra processes as a redundant pair, each in a network namespace of
its own joined by a veth pair, so that both use the standard ports as two
gateways would. The forwarders and the application port of each node live in
its namespace. Needs root (ip netns; tc with the tbf queue to slow the link);
skipped otherwise."""

import contextlib
import ctypes
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import EndDevice, Forwarder, wait_until

CLONE_NEWNET = 0x40000000
UPSTREAM, DOWNSTREAM, APP_UP, APP_DOWN, REDUNDANCY = 1780, 1782, 1784, 1786, 1792
_libc = ctypes.CDLL(None, use_errno=True)


def ip(*arguments):
    subprocess.run(["ip"] + list(arguments), check=True, timeout=10, stdout=subprocess.DEVNULL)


@contextlib.contextmanager
def inside(namespace):
    """Sockets made in this block belong to `namespace` (this thread only)."""
    original = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open("/run/netns/" + namespace, os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        yield
    finally:
        _libc.setns(original, CLONE_NEWNET)
        os.close(target)
        os.close(original)


class AppPort:
    """The application-data uplink port of one node: its events as (topic, payload)."""

    def __init__(self, namespace):
        with inside(namespace):
            self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.socket.bind(("127.0.0.1", APP_UP))
        self.events = []

    def wait(self, topic, timeout):
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if event[0] == topic:
                    return event
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.socket.settimeout(left)
            try:
                datagram = self.socket.recv(65535).decode(errors="replace")
            except socket.timeout:
                return None
            if " " in datagram:
                topic_text, payload = datagram.split(" ", 1)
                self.events.append((topic_text, payload))

    def take(self, topic, data, timeout):
        """Whether the event of `topic` whose data is `data` comes within
        `timeout` seconds; it is taken out of the events."""
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if event[0] == topic and harness.base64.b64decode(json.loads(event[1])["data"]) == data:
                    self.events.remove(event)
                    return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.socket.settimeout(left)
            try:
                datagram = self.socket.recv(65535).decode(errors="replace")
            except socket.timeout:
                return False
            if " " in datagram:
                self.events.append(tuple(datagram.split(" ", 1)))

    def close(self):
        self.socket.close()


class Node:
    """One nimbra process in `namespace` with a folder of its own."""

    def __init__(self, folder, namespace, config):
        self.folder = folder
        self.namespace = namespace
        self.config = config
        self.process = None
        self.output = None

    def start(self):
        os.makedirs(os.path.join(self.folder, "var"), exist_ok=True)
        path = os.path.join(self.folder, "nimbra.conf")
        with open(path, "w") as out:
            json.dump(self.config, out, indent=1)
        self.output_path = os.path.join(self.folder, "nimbra.out")
        self.output = open(self.output_path, "w")
        environment = dict(os.environ, NIMBRA_PLATFORM_ROOT=self.folder)
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", self.namespace, os.environ["NIMBRA_BINARY"], "-c", path,
             "--var-run", os.path.join(self.folder, "var")],
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT, env=environment)
        if not wait_until(lambda: "Start GatewayReceive thread" in self.log() or self.process.poll() is not None, 15):
            raise AssertionError("nimbra did not start:\n" + self.log())
        time.sleep(0.3)

    def log(self):
        if not self.output:
            return ""
        with open(self.output_path, errors="replace") as text:
            return text.read()

    def stop(self):
        self.process.terminate()
        status = self.process.wait(20)
        self.output.close()
        return status

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(5)
        if self.output:
            self.output.close()


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip"), "needs root for network namespaces")
class RedundantPairTest(unittest.TestCase):

    NETWORK_EUI = bytes.fromhex("0011223344556677")
    NETWORK_KEY = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")

    def setUp(self):
        tag = "%d" % (os.getpid() % 100000)
        subnet = 1 + os.getpid() % 250
        self.primary_ns, self.secondary_ns = "nimbra-p" + tag, "nimbra-s" + tag
        self.primary_ip, self.secondary_ip = "10.211.%d.1" % subnet, "10.211.%d.2" % subnet
        self.third_ip = "10.211.%d.3" % subnet
        ip("netns", "add", self.primary_ns)
        self.addCleanup(ip, "netns", "del", self.primary_ns)
        ip("netns", "add", self.secondary_ns)
        self.addCleanup(ip, "netns", "del", self.secondary_ns)
        self.primary_link = "nbp" + tag
        ip("link", "add", "nbp" + tag, "netns", self.primary_ns, "type", "veth",
           "peer", "name", "nbs" + tag, "netns", self.secondary_ns)
        for namespace, device, address in ((self.primary_ns, "nbp" + tag, self.primary_ip),
                                           (self.secondary_ns, "nbs" + tag, self.secondary_ip)):
            ip("-n", namespace, "addr", "add", address + "/24", "dev", device)
            ip("-n", namespace, "link", "set", device, "up")
            ip("-n", namespace, "link", "set", "lo", "up")
        ip("-n", self.secondary_ns, "addr", "add", self.third_ip + "/24", "dev", "nbs" + tag)

        self.temp = tempfile.TemporaryDirectory(prefix="nimbra-pair-")
        self.addCleanup(self.temp.cleanup)
        self.primary = self.node("primary", self.primary_ns)
        self.secondary = self.node("secondary", self.secondary_ns)

    def node(self, role, namespace):
        folder = os.path.join(self.temp.name, role)
        os.makedirs(os.path.join(folder, "data"))
        config = {
            "db": os.path.join(folder, "data", "nimbra.db"),
            "log": {"console": True, "level": 60},
            "network": {"eui": self.NETWORK_EUI.hex(), "key": self.NETWORK_KEY.hex()},
            "lora": {"frequencyBand": "EU868"},
            "udp": {"upstreamPort": UPSTREAM, "downstreamPort": DOWNSTREAM, "appPortUp": APP_UP,
                    "appPortDown": APP_DOWN},
            "mqtt": {"enabled": False},
            "whitelist": {"enabled": True, "devices": []},
            "test": {"disableDutyCycle": True},
            "redundancy": {"enabled": True, "role": role, "primaryAddress": self.primary_ip,
                           "secondaryAddress": self.secondary_ip, "defaultInterval": 1, "failoverInterval": 1},
        }
        node = Node(folder, namespace, config)
        self.addCleanup(node.close)
        return node

    def forwarder(self, namespace, eui):
        with inside(namespace):
            forwarder = Forwarder(eui, UPSTREAM, DOWNSTREAM)
        self.addCleanup(forwarder.close)
        forwarder.pull()
        time.sleep(0.2)
        return forwarder

    def app_port(self, namespace):
        port = AppPort(namespace)
        self.addCleanup(port.close)
        return port

    def join(self, device, forwarder):
        device.dev_nonce += 1
        phy = harness.lorawan.join_request(device.app_key, device.join_eui, device.dev_eui, device.dev_nonce)
        forwarder.push([harness.rxpk(phy, forwarder.tmst())])
        answer = forwarder.pull_resp(8)
        self.assertIsNotNone(answer, "no join accept\n" + self.primary.log() + self.secondary.log())
        accept = harness.lorawan.JoinAccept(device.app_key, harness.phy_of(answer[1]))
        self.assertTrue(accept.mic_ok)
        device.session = harness.lorawan.Session(accept.dev_addr, *accept.session_keys(device.app_key,
                                                                                        device.dev_nonce))

    def uplink(self, device, forwarder, payload, acknowledged=True):
        """The device's next uplink through `forwarder`; without
        `acknowledged` a missing PUSH_ACK is no failure."""
        time.sleep(1.2)
        try:
            forwarder.push([harness.rxpk(device.session.uplink(payload), forwarder.tmst())])
        except socket.timeout:
            if acknowledged:
                raise

    def test_standby_relays_copies_the_database_and_takes_over_when_the_primary_stops(self):
        self.primary.start()
        self.secondary.start()
        # Machine information asked and answered; heartbeats acknowledged
        # until the fifth one is followed by a copy of the database.
        self.assertTrue(wait_until(lambda: "Machine info updated" in self.secondary.log(), 10),
                        self.secondary.log())
        self.assertTrue(wait_until(lambda: "Db sync complete" in self.secondary.log(), 20),
                        self.primary.log() + self.secondary.log())
        self.assertNotIn("assuming primary role", self.secondary.log())

        primary_events = self.app_port(self.primary_ns)
        secondary_events = self.app_port(self.secondary_ns)
        near = self.forwarder(self.primary_ns, bytes.fromhex("00800000a0000001"))
        device = EndDevice(bytes.fromhex("00800000a0000601"), self.NETWORK_EUI, self.NETWORK_KEY)
        self.join(device, near)
        topic = "lora/%s/up" % device.text

        # The standby node's forwarder reaches the primary through the relay.
        far = self.forwarder(self.secondary_ns, bytes.fromhex("00800000a0000002"))
        self.uplink(device, far, b"relayed")
        self.assertIsNotNone(primary_events.wait(topic, 5), self.primary.log() + self.secondary.log())
        self.assertIsNone(secondary_events.wait(topic, 0.5))

        # A third address on the redundancy port changes nothing.
        with inside(self.secondary_ns):
            stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            stranger.bind((self.third_ip, 0))
        self.addCleanup(stranger.close)
        for message_type in (9, 6, 1):
            stranger.sendto(message_type.to_bytes(4, "little") + bytes(16404), (self.primary_ip, REDUNDANCY))
        stranger.settimeout(1)
        with self.assertRaises(socket.timeout):
            stranger.recv(65535)
        self.assertIn("not the configured peer", self.primary.log())

        # The secondary copies the database with the device's session.
        syncs = self.secondary.log().count("Db sync complete")
        self.assertTrue(wait_until(lambda: self.secondary.log().count("Db sync complete") > syncs, 20),
                        self.secondary.log())

        self.assertEqual(self.primary.stop(), 0)
        stopped = time.monotonic()
        # Uplinks until the secondary serves: it takes over within a poll
        # interval and the 2 s answer time-out; until then it relays them to
        # the stopped primary and they are lost.
        event = None
        for attempt in range(8):
            self.uplink(device, far, b"after failover %d" % attempt, acknowledged=False)
            event = secondary_events.wait(topic, 2)
            if event:
                break
        self.assertIsNotNone(event, self.secondary.log())
        self.assertLess(time.monotonic() - stopped, 20)
        self.assertIn("after failover", harness.base64.b64decode(json.loads(event[1])["data"]).decode())

    def serving_nodes(self, device, topic, probes):
        """The nodes that serve now: an uplink through each node's own
        forwarder reaches its own application port only while that node is
        active (a standby node relays it to its peer)."""
        serving = set()
        for name, forwarder, events in probes:
            self.probe_count += 1
            data = b"probe %d" % self.probe_count
            time.sleep(1.2)
            forwarder.up.setblocking(False)
            with contextlib.suppress(OSError):
                while forwarder.up.recv(65535):
                    pass
            with contextlib.suppress(socket.timeout):
                forwarder.push([harness.rxpk(device.session.uplink(data), forwarder.tmst())])
            if events.take(topic, data, 2):
                serving.add(name)
        return serving

    def test_link_outage_during_a_pull_ends_with_one_active_node(self):
        if not shutil.which("tc"):
            self.skipTest("needs tc to slow the link")
        self.primary.start()
        self.secondary.start()
        self.assertTrue(wait_until(lambda: "Db sync complete" in self.secondary.log(), 20),
                        self.primary.log() + self.secondary.log())
        primary_events = self.app_port(self.primary_ns)
        secondary_events = self.app_port(self.secondary_ns)
        near = self.forwarder(self.primary_ns, bytes.fromhex("00800000a0000011"))
        far = self.forwarder(self.secondary_ns, bytes.fromhex("00800000a0000012"))
        device = EndDevice(bytes.fromhex("00800000a0000611"), self.NETWORK_EUI, self.NETWORK_KEY)
        self.join(device, near)
        topic = "lora/%s/up" % device.text
        probes = (("primary", near, primary_events), ("secondary", far, secondary_events))
        self.probe_count = 0
        # The secondary's copy holds the device once it pulled after the join.
        syncs = self.secondary.log().count("Db sync complete")
        self.assertTrue(wait_until(lambda: self.secondary.log().count("Db sync complete") > syncs, 20),
                        self.secondary.log())
        self.assertEqual(self.serving_nodes(device, topic, probes), {"primary"})

        # The primary's side of the link sends at 32 kB/s: a pull of its
        # database (13 frames of 16 kB) takes about 7 s.
        subprocess.run(["ip", "netns", "exec", self.primary_ns, "tc", "qdisc", "replace", "dev", self.primary_link,
                        "root", "tbf", "rate", "256kbit", "burst", "4kb", "limit", "64kb"], check=True, timeout=10)
        pulls = self.primary.log().count("Db sync requested")
        syncs = self.secondary.log().count("Db sync complete")
        self.assertTrue(wait_until(lambda: self.primary.log().count("Db sync requested") > pulls, 20),
                        self.primary.log())
        time.sleep(2)
        ip("-n", self.primary_ns, "link", "set", self.primary_link, "down")
        self.addCleanup(ip, "-n", self.primary_ns, "link", "set", self.primary_link, "up")
        self.assertEqual(self.secondary.log().count("Db sync complete"), syncs, "the pull ended before the outage")
        time.sleep(12)
        ip("-n", self.primary_ns, "link", "set", self.primary_link, "up")
        returned = time.monotonic()

        # Exactly one node serves within 30 s of the link's return and stays
        # the only one over the next three heartbeat rounds (1 s apart).
        serving = None
        while time.monotonic() - returned < 30:
            serving = self.serving_nodes(device, topic, probes)
            if len(serving) == 1:
                break
        self.assertEqual(len(serving), 1, self.primary.log() + self.secondary.log())
        settled = time.monotonic()
        while time.monotonic() - settled < 6:
            self.assertEqual(self.serving_nodes(device, topic, probes), serving,
                             self.primary.log() + self.secondary.log())
        # The next pull goes through.
        self.assertTrue(wait_until(lambda: self.secondary.log().count("Db sync complete") > syncs, 30),
                        self.primary.log() + self.secondary.log())

    def test_secondary_without_primary_assumes_the_primary_role(self):
        self.secondary.start()
        self.assertTrue(wait_until(lambda: "Initialization failed, assuming primary role" in self.secondary.log(),
                                   10), self.secondary.log())
        # The heartbeat of the same pass goes unanswered too (2 s): then it serves.
        time.sleep(3)
        forwarder = self.forwarder(self.secondary_ns, bytes.fromhex("00800000a0000003"))
        device = EndDevice(bytes.fromhex("00800000a0000602"), self.NETWORK_EUI, self.NETWORK_KEY)
        self.join(device, forwarder)


if __name__ == "__main__":
    unittest.main()
