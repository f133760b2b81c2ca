"""Two nimbra processes as a redundant pair, each in a network namespace of
its own joined by a veth pair, so that both use the standard ports as two
gateways would. The forwarders and the application port of each node live in
its namespace. Tests that lose or delay the pair's datagrams put a third
namespace in between, whose LossyLink passes them on. Needs root (ip netns;
tc with the tbf queue to slow the link); skipped otherwise.

NIMBRA_LAST_VERSION_BINARY names a nimbra of the last version for the tests
that pair one node of each version; they are skipped without it."""

import contextlib
import ctypes
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import EndDevice, Forwarder, wait_until

CLONE_NEWNET = 0x40000000
# The join-accept delay of the nodes (their `lora` section leaves it at its default).
JOIN_DELAY_US = 5000000
UPSTREAM, DOWNSTREAM, APP_UP, APP_DOWN, REDUNDANCY, COMMAND = 1780, 1782, 1784, 1786, 1792, 6677
# Redundancy message types the test sends or expects.
FAILOVER_NOTICE, DB_UPDATE_REQUEST, DB_HEADER = 6, 7, 10
# The polls of a secondary that serves a forced failover: each takes the primary out of service.
SERVING_POLLS = (9, 14)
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


class LossyLink:
    """The pair's link through a namespace of its own in between: each node
    takes the middle's address on its side for its peer's, and the middle
    passes every datagram on (redundancy and both gateway ports) from its
    other side, so that the test can lose or delay each direction. Keyed by
    the node that receives: PRIMARY or SECONDARY."""

    PRIMARY, SECONDARY = "primary", "secondary"

    def __init__(self, namespace, sides, nodes, ports):
        """`sides` and `nodes`: the middle's and the nodes' addresses, each a
        {PRIMARY: ..., SECONDARY: ...}."""
        self.loss = {self.PRIMARY: 0.0, self.SECONDARY: 0.0}
        self.delay = {self.PRIMARY: 0.0, self.SECONDARY: 0.0}
        # Seconds each database header is held back more (a node slow to copy its database).
        self.header_delay = {self.PRIMARY: 0.0, self.SECONDARY: 0.0}
        self.nodes = nodes
        self.lock = threading.Lock()
        self.closed = False
        self.sockets = {}
        # The port each node sent from last, by (node, port).
        self.senders = {}
        # (time, type) of each redundancy message passed on to the primary.
        self.to_primary = []
        with inside(namespace):
            for side in (self.PRIMARY, self.SECONDARY):
                for port in ports:
                    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    sock.bind((sides[side], port))
                    sock.settimeout(0.2)
                    self.sockets[(side, port)] = sock
        self.threads = [threading.Thread(target=self._pump, args=(side, port), daemon=True)
                        for side, port in self.sockets]
        for thread in self.threads:
            thread.start()

    def set(self, loss=None, delay=None, header_delay=None):
        """Loss (0..1) and delays (seconds) towards each node; a number for both."""
        with self.lock:
            for name, value in (("loss", loss), ("delay", delay), ("header_delay", header_delay)):
                if value is None:
                    continue
                values = value if isinstance(value, dict) else {self.PRIMARY: value, self.SECONDARY: value}
                getattr(self, name).update(values)

    def _pump(self, side, port):
        """Datagrams that the node of `side` sends to the middle go on to the other node."""
        other = self.SECONDARY if side == self.PRIMARY else self.PRIMARY
        while not self.closed:
            try:
                datagram, sender = self.sockets[(side, port)].recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.senders[(side, port)] = sender[1]
                lost = random.random() < self.loss[other]
                delay = self.delay[other]
                if datagram[:4] == DB_HEADER.to_bytes(4, "little"):
                    delay += self.header_delay[other]
                to = (self.nodes[other], self.senders.get((other, port), port))
            if lost:
                continue
            if delay:
                threading.Timer(delay, self._send, (other, port, datagram, to)).start()
            else:
                self._send(other, port, datagram, to)

    def _send(self, side, port, datagram, to):
        if self.closed:
            return
        with contextlib.suppress(OSError):
            self.sockets[(side, port)].sendto(datagram, to)
            if side == self.PRIMARY and port == REDUNDANCY:
                with self.lock:
                    self.to_primary.append((time.monotonic(), int.from_bytes(datagram[:4], "little")))

    def polls_to_primary(self, after, before):
        """Times of the serving polls passed on to the primary in (after, before)."""
        with self.lock:
            return [at for at, kind in self.to_primary if kind in SERVING_POLLS and after < at < before]

    def close(self):
        self.closed = True
        for thread in self.threads:
            thread.join(2)
        for sock in self.sockets.values():
            sock.close()


class Node:
    """One nimbra process (`binary`, else the one under test) in `namespace`
    with a folder of its own; its log goes to a file of each run, its console
    is the command port in the namespace, which it is given whatever the
    environment says."""

    def __init__(self, folder, namespace, config, binary=None):
        self.folder = folder
        self.namespace = namespace
        self.config = config
        self.binary = binary or os.environ["NIMBRA_BINARY"]
        self.process = None
        self.output = None
        self.run = 0

    def start(self):
        os.makedirs(os.path.join(self.folder, "var"), exist_ok=True)
        self.run += 1
        self.config["log"]["path"] = os.path.join(self.folder, "nimbra-%d.log" % self.run)
        path = os.path.join(self.folder, "nimbra.conf")
        with open(path, "w") as out:
            json.dump(self.config, out, indent=1)
        self.output_path = os.path.join(self.folder, "nimbra-%d.out" % self.run)
        self.output = open(self.output_path, "w")
        environment = dict(os.environ, NIMBRA_PLATFORM_ROOT=self.folder, NIMBRA_COMMAND_PORT=str(COMMAND))
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", self.namespace, self.binary, "-c", path,
             "--var-run", os.path.join(self.folder, "var")],
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT, env=environment)
        if not wait_until(lambda: "Start GatewayReceive thread" in self.log() or self.process.poll() is not None, 15):
            raise AssertionError("nimbra did not start:\n" + self.log())
        time.sleep(0.3)

    def log(self):
        """The log of the current run, with what the process wrote besides it."""
        text = ""
        for path in (self.config["log"].get("path"), self.output and self.output_path):
            if path and os.path.exists(path):
                with open(path, errors="replace") as part:
                    text += part.read()
        return text

    def command(self, line):
        """The reply to one console command."""
        with inside(self.namespace):
            console = harness.Console(COMMAND)
        try:
            return console.reply(line)
        finally:
            console.close()

    def stop(self):
        self.process.terminate()
        status = self.process.wait(20)
        self.output.close()
        return status

    def kill(self):
        self.process.kill()
        self.process.wait(5)
        self.output.close()

    def pause(self):
        """Stops the process (SIGSTOP), as a busy CPU or slow storage may
        stall a node: what reaches its sockets waits there."""
        os.kill(self.process.pid, signal.SIGSTOP)

    def resume(self):
        """Lets a paused process go on; returns the monotonic time."""
        os.kill(self.process.pid, signal.SIGCONT)
        return time.monotonic()

    def close(self):
        if self.process and self.process.poll() is None:
            self.resume()
            self.process.kill()
            self.process.wait(5)
        if self.output:
            self.output.close()


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip"), "needs root for network namespaces")
class RedundantPairTest(unittest.TestCase):

    NETWORK_EUI = bytes.fromhex("0011223344556677")
    NETWORK_KEY = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
    # The heartbeat interval of the tests of a node that restarts or stays
    # down. The failover interval stays 1 s: a primary out of service serves
    # again 2 x 1 s and the 2 s answer time after the secondary's last
    # message, well inside the two heartbeat intervals these tests allow.
    HEARTBEAT_S = 4
    # Room on top of every promised time, for a loaded machine.
    LOAD_ROOM_S = 10
    # How long a request waits in a stalled node's socket: past the
    # device's second join window (5.5 s) with room.
    LATE_READ_S = 9
    # Past the hand-over of the first join window (4.5 s after the request)
    # and before that of the second (5.5 s): the node answers in RX2, which
    # the device, having taken the other node's RX1 accept, no longer hears.
    RX2_READ_S = 5.0
    # A copy of the database gives up after this long without a datagram of
    # the peer: a copy begun while the link lost messages may hold the node
    # that sends it that long after the link is whole again.
    COPY_SILENCE_S = 10
    # The time a node waits for the answer to a redundancy request.
    ANSWER_S = 2
    # How long a loaded node may take to handle a redundancy message.
    POLL_HANDLED_S = 1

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

        self.probe_count = 0
        self.temp = tempfile.TemporaryDirectory(prefix="nimbra-pair-")
        self.addCleanup(self.temp.cleanup)
        self.primary = self.node("primary", self.primary_ns)
        self.secondary = self.node("secondary", self.secondary_ns)

    def node(self, role, namespace, binary=None):
        folder = os.path.join(self.temp.name, role)
        os.makedirs(os.path.join(folder, "data"))
        config = {
            "db": os.path.join(folder, "data", "nimbra.db"),
            "log": {"console": False, "level": 60},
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
        node = Node(folder, namespace, config, binary)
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
        """The device joins through `forwarder`: its accept comes in the first
        or the second join window of its request, whichever the server could
        still reach."""
        device.dev_nonce += 1
        phy = harness.lorawan.join_request(device.app_key, device.join_eui, device.dev_eui, device.dev_nonce)
        tmst = forwarder.tmst()
        forwarder.push([harness.rxpk(phy, tmst)])
        answer = forwarder.pull_resp(20)
        self.assertIsNotNone(answer, "no join accept\n" + self.primary.log() + self.secondary.log())
        windows = [(tmst + delay) & 0xFFFFFFFF for delay in (JOIN_DELAY_US, JOIN_DELAY_US + 1000000)]
        self.assertIn(answer[1].get("tmst"), windows, self.logs())
        accept = harness.lorawan.JoinAccept(device.app_key, harness.phy_of(answer[1]))
        self.assertTrue(accept.mic_ok)
        device.session = harness.lorawan.Session(accept.dev_addr, *accept.session_keys(device.app_key,
                                                                                        device.dev_nonce))

    def join_heard_by_both(self, device, answering, stalled):
        """The device's join request heard by both gateways at once: through
        `stalled`, whose node does not read it now (no PUSH_ACK is awaited),
        and through `answering`, whose node's accept the device takes.
        Returns the monotonic time the request was sent."""
        device.dev_nonce += 1
        phy = harness.lorawan.join_request(device.app_key, device.join_eui, device.dev_eui, device.dev_nonce)
        heard = time.monotonic()
        with contextlib.suppress(socket.timeout):
            stalled.push([harness.rxpk(phy, stalled.tmst(heard))], 0.1)
        answering.push([harness.rxpk(phy, answering.tmst(heard))])
        answer = answering.pull_resp(20)
        self.assertIsNotNone(answer, "no join accept\n" + self.logs())
        accept = harness.lorawan.JoinAccept(device.app_key, harness.phy_of(answer[1]))
        self.assertTrue(accept.mic_ok)
        device.session = harness.lorawan.Session(accept.dev_addr, *accept.session_keys(device.app_key,
                                                                                        device.dev_nonce))
        return heard

    def uplink(self, device, forwarder, payload, acknowledged=True):
        """The device's next uplink through `forwarder`; without
        `acknowledged` a missing PUSH_ACK is no failure."""
        time.sleep(1.2)
        try:
            forwarder.push([harness.rxpk(device.session.uplink(payload), forwarder.tmst())], 10 if acknowledged else 2)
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
        self.assertIsNotNone(primary_events.wait(topic, 30), self.primary.log() + self.secondary.log())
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

    def heard_by(self, device, forwarder, ports, ack_timeout=2, report_timeout=2):
        """Sends the device's next uplink through `forwarder`: None without a
        PUSH_ACK within `ack_timeout` seconds, else the names of the nodes
        (keys of `ports`, their application ports) that reported it within
        `report_timeout` seconds."""
        heard = self.each_heard_by([device], forwarder, ports, ack_timeout, report_timeout)
        return None if heard is None else heard[0]

    def each_heard_by(self, devices, forwarder, ports, ack_timeout, report_timeout):
        """Sends each device's next uplink through `forwarder`, one after the
        other: None when one got no PUSH_ACK within `ack_timeout` seconds,
        else for each device the names of the nodes that reported its uplink
        within `report_timeout` seconds of the last."""
        forwarder.up.setblocking(False)
        with contextlib.suppress(OSError):
            while forwarder.up.recv(65535):
                pass
        sent = []
        for device in devices:
            self.probe_count += 1
            data = b"probe %d" % self.probe_count
            try:
                forwarder.push([harness.rxpk(device.session.uplink(data), forwarder.tmst())], ack_timeout)
            except socket.timeout:
                return None
            sent.append(("lora/%s/up" % device.text, data))
        heard, deadline = [set() for _ in sent], time.monotonic() + report_timeout
        while time.monotonic() < deadline:
            for (topic, data), nodes in zip(sent, heard):
                for name, events in ports.items():
                    if name not in nodes and events.take(topic, data, 0.05):
                        nodes.add(name)
            if all(heard):
                # A second node that served one too would report it as soon.
                deadline = min(deadline, time.monotonic() + 0.3)
        return heard

    def serving_nodes(self, device, probes):
        """The nodes that serve now: an uplink through each node's own
        forwarder reaches its own application port only while that node is
        active (a standby node relays it to its peer)."""
        ports = {name: events for name, _, events in probes}
        serving = set()
        for name, forwarder, _ in probes:
            time.sleep(1.2)
            if name in (self.heard_by(device, forwarder, ports) or ()):
                serving.add(name)
        return serving

    def one_node_serving(self, probes, ports, patient=False):
        """One round of uplinks, one through each (forwarder, device) of
        `probes`, at least 1.2 s long: the name of the node that reported
        every one of them, each with its PUSH_ACK; None when no single node
        did. A `patient` round waits as long for each as a loaded machine
        may take (for a node that should serve); else it gives up soon (a
        node that relays to an absent peer never answers)."""
        began = time.monotonic()
        ack, report = (self.LOAD_ROOM_S, self.LOAD_ROOM_S) if patient else (0.5, 2)
        heard = [self.heard_by(device, forwarder, ports, ack, report) for forwarder, device in probes]
        time.sleep(max(0.0, began + 1.2 - time.monotonic()))
        if heard[0] and len(heard[0]) == 1 and all(each == heard[0] for each in heard):
            return next(iter(heard[0]))
        return None

    def await_one_node(self, probes, ports, since, node=None):
        """Rounds of `one_node_serving` until one node (`node` when given)
        serves every forwarder; the last round may begin two heartbeat
        intervals and 2 s after `since`, and LOAD_ROOM_S later. Returns the
        node's name."""
        while time.monotonic() <= since + 2 * self.HEARTBEAT_S + 2 + self.LOAD_ROOM_S:
            serving = self.one_node_serving(probes, ports)
            if serving and serving == (node or serving):
                return serving
        self.fail("no %s serving every forwarder\n%s" % (node or "single node", self.logs()))

    def assert_stays(self, node, probes, ports, rounds=3):
        for _ in range(rounds):
            self.assertEqual(self.one_node_serving(probes, ports, patient=True), node, self.logs())

    def logs(self):
        return self.primary.log() + self.secondary.log()

    def heartbeat_every(self, seconds):
        """Heartbeats (and a database pull after every fifth) `seconds`
        apart; polls while starting or serving stay a second apart."""
        for node in (self.primary, self.secondary):
            node.config["redundancy"]["defaultInterval"] = seconds

    def leave_update_request_unanswered(self):
        """A secondary in failover, played by the test from the secondary's
        address, tells the starting primary that it serves and leaves the
        primary's database request unanswered."""
        with inside(self.secondary_ns):
            notice = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            notice.bind((self.secondary_ip, 0))
        with notice:
            notice.sendto(FAILOVER_NOTICE.to_bytes(4, "little") + bytes(16404), (self.primary_ip, REDUNDANCY))
            notice.settimeout(30)
            request = notice.recv(65535)
        self.assertEqual(int.from_bytes(request[:4], "little"), DB_UPDATE_REQUEST)
        self.assertTrue(wait_until(lambda: "No response from secondary" in self.primary.log(), 30), self.logs())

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
        probes = (("primary", near, primary_events), ("secondary", far, secondary_events))
        # The secondary's copy holds the device once it pulled after the join.
        syncs = self.secondary.log().count("Db sync complete")
        self.assertTrue(wait_until(lambda: self.secondary.log().count("Db sync complete") > syncs, 20),
                        self.secondary.log())
        self.assertEqual(self.serving_nodes(device, probes), {"primary"})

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
            serving = self.serving_nodes(device, probes)
            if len(serving) == 1:
                break
        self.assertEqual(len(serving), 1, self.primary.log() + self.secondary.log())
        settled = time.monotonic()
        while time.monotonic() - settled < 6:
            self.assertEqual(self.serving_nodes(device, probes), serving,
                             self.primary.log() + self.secondary.log())
        # The next pull goes through.
        self.assertTrue(wait_until(lambda: self.secondary.log().count("Db sync complete") > syncs, 30),
                        self.primary.log() + self.secondary.log())

    @staticmethod
    def stored_devices(node):
        """The devices in the node's disk file (0 while it holds none)."""
        path = node.config["db"]
        if not os.path.exists(path) or os.path.getsize(path) == 0:
            return 0
        connection = sqlite3.connect(path)
        try:
            return connection.execute("SELECT COUNT(*) FROM end_devices").fetchone()[0]
        except sqlite3.Error:
            return 0
        finally:
            connection.close()

    def pair_with_a_device_per_forwarder(self, tag, pulled=True):
        """Both nodes with heartbeats HEARTBEAT_S apart, a forwarder in each
        namespace and a device joined for each, known to both databases (the
        secondary's file too, so that it has them after a restart) unless not
        `pulled`. Returns the probes ((forwarder, device) pairs) and the
        application ports."""
        self.heartbeat_every(self.HEARTBEAT_S)
        ports = {"primary": self.app_port(self.primary_ns), "secondary": self.app_port(self.secondary_ns)}
        self.primary.start()
        near = self.forwarder(self.primary_ns, bytes.fromhex("00800000a00000%02x" % tag))
        devices = [EndDevice(bytes.fromhex("00800000a00006%02x" % (tag + index)), self.NETWORK_EUI, self.NETWORK_KEY)
                   for index in range(2)]
        for device in devices:
            self.join(device, near)
        # The secondary's first pull brings both devices, into its file too.
        self.secondary.start()
        far = self.forwarder(self.secondary_ns, bytes.fromhex("00800000a00000%02x" % (tag + 1)))
        self.assertTrue(not pulled or wait_until(lambda: self.stored_devices(self.secondary) >= 2,
                                                 10 * self.HEARTBEAT_S), self.logs())
        # Each round starts at the secondary's forwarder, so that a restarted
        # secondary knows where to return what the primary relays to it
        # (a return that fails would make it serve by itself).
        return ((far, devices[1]), (near, devices[0])), ports

    def link_through_middle(self):
        """Puts a namespace of its own between the nodes: each takes the
        middle's address on its side for its peer's, and the middle's
        LossyLink passes their datagrams on, losing or delaying them as the
        test sets. The nodes' forwarders stay in their own namespaces."""
        tag = "%d" % (os.getpid() % 100000)
        subnet = 1 + os.getpid() % 250
        middle = "nimbra-m" + tag
        ip("netns", "add", middle)
        self.addCleanup(ip, "netns", "del", middle)
        ip("-n", middle, "link", "set", "lo", "up")
        own, sides = {}, {}
        for role, namespace, net, letter in (("primary", self.primary_ns, 212, "p"),
                                             ("secondary", self.secondary_ns, 213, "s")):
            outer, inner = "nm%s%s" % (letter, tag), "nn%s%s" % (letter, tag)
            ip("link", "add", outer, "netns", namespace, "type", "veth", "peer", "name", inner, "netns", middle)
            own[role], sides[role] = "10.%d.%d.1" % (net, subnet), "10.%d.%d.2" % (net, subnet)
            ip("-n", namespace, "addr", "add", own[role] + "/24", "dev", outer)
            ip("-n", middle, "addr", "add", sides[role] + "/24", "dev", inner)
            ip("-n", namespace, "link", "set", outer, "up")
            ip("-n", middle, "link", "set", inner, "up")
        self.primary.config["redundancy"].update(primaryAddress=own["primary"], secondaryAddress=sides["primary"])
        self.secondary.config["redundancy"].update(primaryAddress=sides["secondary"],
                                                   secondaryAddress=own["secondary"])
        self.link = LossyLink(middle, sides, own, (UPSTREAM, DOWNSTREAM, REDUNDANCY))
        self.addCleanup(self.link.close)

    def devices_served_by(self, devices, forwarder, ports, node):
        """Whether every device's next uplink through `forwarder` is reported
        by `node` (and by no other node). The uplinks go out together, each
        at least 1.2 s after its device's last."""
        time.sleep(1.2)
        heard = self.each_heard_by(devices, forwarder, ports, self.LOAD_ROOM_S, self.LOAD_ROOM_S)
        return heard is not None and all(nodes == {node} for nodes in heard)

    def test_late_hand_back_is_taken_and_the_devices_of_both_nodes_are_served(self):
        self.link_through_middle()
        probes, ports = self.pair_with_a_device_per_forwarder(0x81)
        (far, _), (near, _) = probes
        known = [device for _, device in probes]
        # The primary crashes: what it stored since its start (both devices)
        # is gone from its file; the secondary serves and a device joins.
        self.primary.kill()
        self.await_one_node(probes[:1], ports, time.monotonic(), "secondary")
        newcomer = EndDevice(bytes.fromhex("00800000a0000689"), self.NETWORK_EUI, self.NETWORK_KEY)
        far.pull()
        self.join(newcomer, far)
        # The returning primary asks for the secondary's database; its header
        # reaches the primary 2.5 s later, after the request's answer time.
        self.link.set(header_delay={LossyLink.PRIMARY: 2.5})
        self.primary.start()
        self.assertTrue(wait_until(lambda: "No response from secondary" in self.primary.log(), 40), self.logs())
        answered = time.monotonic()
        self.link.set(header_delay=0)
        # The late database is taken and kept: the primary alone serves the
        # devices of both nodes.
        self.await_one_node(probes, ports, answered, "primary")
        self.assertTrue(self.devices_served_by(known + [newcomer], near, ports, "primary"), self.logs())
        self.assertTrue(self.devices_served_by(known + [newcomer], far, ports, "primary"), self.logs())
        self.assertLess(self.primary.log().index("No response from secondary"),
                        self.primary.log().index("Total db sync frames"), self.logs())

    def join_answered_while_the_serving_secondary_is_paused(self, tag, end_primary, late_read_s):
        """The primary ends (`end_primary`) and the secondary serves; then the
        secondary stalls (SIGSTOP) and the primary comes back and answers a
        join that both gateways heard, whose copy waits in the stalled
        secondary's socket `late_read_s` seconds. The secondary resumes
        (the pair's link loses every message for its first seconds, so that
        it reads what waited while it still serves, as it does when the
        primary answers slowly) and hands its database over: the primary
        alone serves every device through both forwarders, the newcomer with
        the session it took."""
        self.link_through_middle()
        probes, ports = self.pair_with_a_device_per_forwarder(tag)
        (far, _), (near, _) = probes
        known = [device for _, device in probes]
        end_primary()
        self.await_one_node(probes[:1], ports, time.monotonic(), "secondary")
        self.secondary.pause()
        self.primary.start()
        near.pull()  # the restarted primary learns where to send the accept
        newcomer = EndDevice(bytes.fromhex("00800000a00006%02x" % (tag + 8)), self.NETWORK_EUI, self.NETWORK_KEY)
        heard = self.join_heard_by_both(newcomer, near, far)
        time.sleep(max(0.0, heard + late_read_s - time.monotonic()))
        self.link.set(loss=1.0)
        resumed = self.secondary.resume()
        time.sleep(3)
        self.link.set(loss=0.0)
        self.assert_late_copy_taken(newcomer, late_read_s)
        self.await_one_node(probes, ports, resumed, "primary")
        self.assertTrue(wait_until(lambda: "Database handed over to the primary" in self.secondary.log(),
                                   self.LOAD_ROOM_S), self.logs())
        self.assertTrue(self.devices_served_by(known + [newcomer], near, ports, "primary"), self.logs())
        self.assertTrue(self.devices_served_by(known + [newcomer], far, ports, "primary"), self.logs())

    def assert_late_copy_taken(self, device, late_read_s):
        """The stalled secondary, reading the request `late_read_s` after it
        was heard, answered it in RX2 (RX2_READ_S; a loaded machine may read
        it later still) or dropped it as too late, or, when it installed the
        primary's database (which holds the primary's answer) before the
        request's turn came, tossed it as one the peer answered (the only
        join request under way)."""
        answered = "ED:%s|SCHED-TX|Use RX2" % device.text
        dropped = "ED:%s|TOO-LATE|Join Request too late" % device.text
        tossed = "|JOINREQ-RX|Tossing join request the peer answered"
        outcomes = (answered, dropped, tossed) if late_read_s < 5.5 else (dropped, tossed)
        self.assertTrue(wait_until(lambda: any(line in self.secondary.log() for line in outcomes),
                                   self.LOAD_ROOM_S), self.logs())

    def test_join_at_the_restarted_primary_heard_by_the_paused_secondary_too_is_served(self):
        self.join_answered_while_the_serving_secondary_is_paused(
            0xa1, lambda: self.assertEqual(self.primary.stop(), 0), self.LATE_READ_S)

    def test_join_at_the_primary_back_from_a_crash_heard_by_the_paused_secondary_too_is_served(self):
        self.join_answered_while_the_serving_secondary_is_paused(0xb1, self.primary.kill, self.LATE_READ_S)

    def test_join_answered_in_rx1_by_the_primary_back_from_a_crash_and_in_rx2_by_the_resumed_secondary_is_served(
            self):
        self.join_answered_while_the_serving_secondary_is_paused(0xb9, self.primary.kill, self.RX2_READ_S)

    def join_heard_by_both_while_the_serving_secondary_of_a_forced_failover_is_paused(self, tag, late_read_s, count=0):
        """With `count`, the joins of that many devices (joins_heard_by_both),
        the last read `late_read_s` after it was heard."""
        probes, ports = self.pair_with_a_device_per_forwarder(tag)
        (far, _), (near, _) = probes
        known = [device for _, device in probes]
        self.assertEqual(self.primary.command("failover start"), "Forcing failover\r\n")
        self.await_one_node(probes, ports, time.monotonic(), "secondary")
        # The serving secondary stalls: the primary, without its polls, serves
        # again and answers a join that both gateways heard.
        self.secondary.pause()
        self.await_one_node(probes[1:], ports, time.monotonic(), "primary")
        near.pull()
        if count:
            newcomers = self.newcomers(tag, count)
            _, heard = self.joins_heard_by_both(newcomers, near, far)
        else:
            newcomers = [EndDevice(bytes.fromhex("00800000a00006%02x" % (tag + 8)), self.NETWORK_EUI,
                                   self.NETWORK_KEY)]
            heard = self.join_heard_by_both(newcomers[0], near, far)
        time.sleep(max(0.0, heard + late_read_s - time.monotonic()))
        # The forced failover holds: the resumed secondary serves both
        # forwarders again, and the device with the session it took.
        resumed = self.secondary.resume()
        if not count:
            self.assert_late_copy_taken(newcomers[0], late_read_s)
        self.await_one_node(probes, ports, resumed, "secondary")
        self.assertTrue(wait_until(lambda: self.devices_served_by(newcomers, far, ports, "secondary"),
                                   2 * self.LOAD_ROOM_S), self.logs())
        self.assertTrue(self.devices_served_by(known + newcomers, near, ports, "secondary"), self.logs())
        # And after "failover stop", the primary.
        self.assertEqual(self.primary.command("failover stop"), "Stopping failover\r\n")
        self.await_one_node(probes, ports, time.monotonic(), "primary")
        self.assertTrue(wait_until(lambda: self.devices_served_by(known + newcomers, far, ports, "primary"),
                                   2 * self.LOAD_ROOM_S), self.logs())
        self.assertTrue(self.devices_served_by(known + newcomers, near, ports, "primary"), self.logs())

    def test_join_heard_by_both_gateways_while_the_serving_secondary_is_paused_is_served_in_a_forced_failover(self):
        self.join_heard_by_both_while_the_serving_secondary_of_a_forced_failover_is_paused(0x91, self.LATE_READ_S)

    def test_join_answered_in_rx1_by_the_primary_and_in_rx2_by_the_resumed_secondary_is_served_in_a_forced_failover(
            self):
        self.join_heard_by_both_while_the_serving_secondary_of_a_forced_failover_is_paused(0x99, self.RX2_READ_S)

    # Joins read by the resumed secondary just as it hands its database over.

    # Requests that wait in the stalled secondary's socket together, so that
    # its reads of them span its hand-over when it resumes; and their spacing,
    # longer than a join accept's air time in RX1 (121 ms), so that the
    # primary can answer each in RX1 through the one gateway.
    JOINS_AT_RESUME = 5
    JOIN_SPACING_S = 0.2
    # The last request is read this long after it was heard, past the
    # hand-over of its RX1; the first about 0.8 s later, before that of its RX2.
    LAST_JOIN_READ_S = 4.6

    def newcomers(self, tag, count):
        return [EndDevice(bytes.fromhex("00800000a00007%02x" % (tag + index)), self.NETWORK_EUI, self.NETWORK_KEY)
                for index in range(count)]

    def joins_heard_by_both(self, devices, answering, stalled):
        """Join requests of `devices`, JOIN_SPACING_S apart, each heard by
        both gateways at once: through `stalled`, whose node does not read
        them now, and through `answering`, whose node's accepts the devices
        take (matched by the DevEUI the server adds to them). Returns the
        monotonic times the first and the last were heard."""
        waiting, times = {}, []
        for device in devices:
            device.dev_nonce += 1
            phy = harness.lorawan.join_request(device.app_key, device.join_eui, device.dev_eui, device.dev_nonce)
            heard = time.monotonic()
            times.append(heard)
            for forwarder in (stalled, answering):
                forwarder.up.sendto(forwarder._datagram(harness.PUSH_DATA, json.dumps(
                    {"rxpk": [harness.rxpk(phy, forwarder.tmst(heard))]}).encode()), forwarder.upstream)
            waiting[device.text] = device
            time.sleep(max(0.0, heard + self.JOIN_SPACING_S - time.monotonic()))
        while waiting:
            answer = answering.pull_resp(20)
            self.assertIsNotNone(answer, "no join accept for %s\n%s" % (sorted(waiting), self.logs()))
            device = waiting.pop(answer[1].get("deveui"), None)
            self.assertIsNotNone(device, "an accept for no request: %s\n%s" % (answer[1], self.logs()))
            accept = harness.lorawan.JoinAccept(device.app_key, harness.phy_of(answer[1]))
            self.assertTrue(accept.mic_ok)
            device.session = harness.lorawan.Session(accept.dev_addr, *accept.session_keys(device.app_key,
                                                                                            device.dev_nonce))
        return times[0], times[-1]

    def joins_read_as_the_resumed_secondary_hands_its_database_back(self, tag):
        """The primary crashes and the secondary serves; the secondary stalls
        (SIGSTOP) while the restarted primary answers in RX1 the joins of
        JOINS_AT_RESUME devices that both gateways heard. The secondary
        resumes past the hand-over of their RX1 and before that of their
        RX2, with its poll overdue and the link whole: it reads the requests
        as it tells the primary that it serves, and the primary's answer has
        it hand its database back at once. The hand-back carries each of
        those joins whole and marked unsent, or not at all: the primary alone
        serves every device through both forwarders, each newcomer with the
        session it took."""
        probes, ports = self.pair_with_a_device_per_forwarder(tag)
        (far, _), (near, _) = probes
        known = [device for _, device in probes]
        self.primary.kill()
        self.await_one_node(probes[:1], ports, time.monotonic(), "secondary")
        self.secondary.pause()
        self.primary.start()
        near.pull()  # the restarted primary learns where to send the accepts
        newcomers = self.newcomers(tag, self.JOINS_AT_RESUME)
        _, last = self.joins_heard_by_both(newcomers, near, far)
        time.sleep(max(0.0, last + self.LAST_JOIN_READ_S - time.monotonic()))
        resumed = self.secondary.resume()
        self.assertTrue(wait_until(lambda: "Database handed over to the primary" in self.secondary.log(),
                                   2 * self.LOAD_ROOM_S), self.logs())
        self.await_one_node(probes, ports, resumed, "primary")
        self.assertTrue(self.devices_served_by(known + newcomers, near, ports, "primary"), self.logs())
        self.assertTrue(self.devices_served_by(known + newcomers, far, ports, "primary"), self.logs())

    def test_joins_read_by_the_resumed_secondary_as_it_hands_its_database_back_after_a_crash_are_served(self):
        self.joins_read_as_the_resumed_secondary_hands_its_database_back(0xe9)

    # In a forced failover the resumed secondary reads the requests as its
    # overdue poll has it pull the primary's database (the primary served
    # meanwhile) and merge its own rows into it: each join goes into the
    # merge whole, and one that waited for it answers no request the primary
    # answered.
    def test_joins_read_by_the_resumed_secondary_of_a_forced_failover_as_it_pulls_are_served(self):
        self.join_heard_by_both_while_the_serving_secondary_of_a_forced_failover_is_paused(
            0xf1, self.LAST_JOIN_READ_S, self.JOINS_AT_RESUME)

    def test_uplink_heard_only_by_the_standbys_gateway_while_it_stalls_is_published_with_its_payload(self):
        probes, ports = self.pair_with_a_device_per_forwarder(0xd1)
        (far, device), _ = probes
        self.await_one_node(probes, ports, time.monotonic(), "primary")
        for stall in (0.8, 2, 6):
            with self.subTest(stall=stall):
                # The standby stalls with the uplink in its socket; it relays
                # it when it resumes, and the primary publishes it.
                time.sleep(1.2)
                data = b"stalled %.1f s" % stall
                self.secondary.pause()
                try:
                    far.up.sendto(far._datagram(harness.PUSH_DATA, json.dumps(
                        {"rxpk": [harness.rxpk(device.session.uplink(data), far.tmst())]}).encode()), far.upstream)
                    time.sleep(stall)
                finally:
                    self.secondary.resume()
                self.assertTrue(ports["primary"].take("lora/%s/up" % device.text, data, self.LOAD_ROOM_S),
                                self.logs())
        # The standby still relays and the primary serves both forwarders.
        self.await_one_node(probes, ports, time.monotonic(), "primary")

    def test_burst_of_one_devices_uplinks_relayed_by_a_stalled_standby_is_published_whole(self):
        probes, ports = self.pair_with_a_device_per_forwarder(0xd5)
        (far, device), _ = probes
        self.await_one_node(probes, ports, time.monotonic(), "primary")
        topic = "lora/%s/up" % device.text
        for stall in (0.8, 2, 4):
            with self.subTest(stall=stall):
                # Six uplinks of one device wait in the stalled standby's
                # socket; it relays them in order when it resumes, and the
                # primary's workers take them at once.
                time.sleep(1.2)
                sent = []
                self.secondary.pause()
                try:
                    for index in range(6):
                        data = b"burst %.1f s uplink %d" % (stall, index)
                        far.up.sendto(far._datagram(harness.PUSH_DATA, json.dumps(
                            {"rxpk": [harness.rxpk(device.session.uplink(data), far.tmst())]}).encode()), far.upstream)
                        sent.append(data)
                        time.sleep(stall / 6)
                finally:
                    self.secondary.resume()
                for data in sent:
                    self.assertTrue(ports["primary"].take(topic, data, self.LOAD_ROOM_S), self.logs())
        self.assertIsNone(ports["primary"].wait("lora/%s/packet_missed" % device.text, 0.5), self.logs())
        self.assertNotIn("DROP-PKT", self.primary.log())

    def join_at_the_secondary_in_a_forced_failover(self, tag, last_version_role):
        """One node of the last version (`last_version_role`), one of this;
        a forced failover, a device joined at the serving secondary, then
        "failover stop": the primary serves every device through both
        forwarders."""
        last_version = os.environ.get("NIMBRA_LAST_VERSION_BINARY")
        if not last_version:
            self.skipTest("NIMBRA_LAST_VERSION_BINARY names no nimbra of the last version")
        (self.primary if last_version_role == "primary" else self.secondary).binary = last_version
        probes, ports = self.pair_with_a_device_per_forwarder(tag)
        (far, _), (near, _) = probes
        known = [device for _, device in probes]
        self.assertEqual(self.primary.command("failover start"), "Forcing failover\r\n")
        self.await_one_node(probes, ports, time.monotonic(), "secondary")
        far.pull()  # the serving secondary learns where to send the accept
        newcomer = EndDevice(bytes.fromhex("00800000a00006%02x" % (tag + 8)), self.NETWORK_EUI, self.NETWORK_KEY)
        self.join(newcomer, far)
        self.assertEqual(self.primary.command("failover stop"), "Stopping failover\r\n")
        self.await_one_node(probes, ports, time.monotonic(), "primary")
        self.assertTrue(wait_until(lambda: self.devices_served_by(known + [newcomer], near, ports, "primary"),
                                   2 * self.LOAD_ROOM_S), self.logs())
        self.assertTrue(self.devices_served_by(known + [newcomer], far, ports, "primary"), self.logs())

    def test_primary_of_the_last_version_keeps_a_join_at_the_secondary_through_a_forced_failover(self):
        self.join_at_the_secondary_in_a_forced_failover(0x71, "primary")

    def test_secondary_of_the_last_version_hands_a_join_over_after_a_forced_failover(self):
        self.join_at_the_secondary_in_a_forced_failover(0x79, "secondary")

    def test_device_joined_at_the_secondary_during_a_link_outage_is_served(self):
        self.link_through_middle()
        probes, ports = self.pair_with_a_device_per_forwarder(0xc1)
        (far, _), (near, _) = probes
        self.link.set(loss=1.0)
        outage = time.monotonic()
        # Each node serves its own forwarder; a device joins at each.
        self.await_one_node(probes[:1], ports, outage, "secondary")
        at_secondary = EndDevice(bytes.fromhex("00800000a00006c9"), self.NETWORK_EUI, self.NETWORK_KEY)
        at_primary = EndDevice(bytes.fromhex("00800000a00006ca"), self.NETWORK_EUI, self.NETWORK_KEY)
        far.pull()
        self.join(at_secondary, far)
        self.join(at_primary, near)
        time.sleep(max(0.0, outage + 30 - time.monotonic()))
        self.link.set(loss=0.0)
        self.await_one_node(probes, ports, time.monotonic(), "primary")
        self.assertTrue(self.devices_served_by([at_secondary, at_primary], near, ports, "primary"), self.logs())
        self.assertTrue(self.devices_served_by([at_secondary], far, ports, "primary"), self.logs())

    def test_forced_failover_holds_under_half_loss_until_stop_and_each_poll_that_gets_through_ends_an_overlap(self):
        self.link_through_middle()
        # The secondary copies the primary's database when it takes over.
        probes, ports = self.pair_with_a_device_per_forwarder(0xe1, pulled=False)
        self.assertEqual(self.primary.command("failover start"), "Forcing failover\r\n")
        self.await_one_node(probes, ports, time.monotonic(), "secondary")

        # Half of the datagrams lost each way for 30 s: a round of uplinks
        # through each node's own forwarder shows which nodes serve. Both
        # serve only while the loss keeps the secondary's polls from the
        # primary: a primary that a poll reached leaves the service and
        # serves again by itself only after the silence limit without one.
        self.link.set(loss=0.5)
        lossy = time.monotonic()
        while time.monotonic() < lossy + 30:
            began = time.monotonic()
            for forwarder, device in probes:
                sent = time.monotonic()
                if "primary" in (self.heard_by(device, forwarder, ports, ack_timeout=1) or ()):
                    self.assert_no_poll_reached_the_primary_shortly_before(sent, time.monotonic())
            time.sleep(max(0.0, began + 1.2 - time.monotonic()))

        # The forced failover holds until "failover stop". A copy for the
        # secondary begun under the loss may still hold the primary, which
        # then, having heard no poll meanwhile, serves again until the
        # secondary's next poll hands the service back.
        self.link.set(loss=0.0)
        time.sleep(self.COPY_SILENCE_S)
        self.await_one_node(probes, ports, time.monotonic(), "secondary")
        self.assert_stays("secondary", probes, ports)
        self.assertEqual(self.primary.command("failover stop"), "Stopping failover\r\n")
        self.await_one_node(probes, ports, time.monotonic(), "primary")
        self.assert_stays("primary", probes, ports)

    def assert_no_poll_reached_the_primary_shortly_before(self, sent, reported):
        """The primary served an uplink sent at `sent` and reported by
        `reported`: no serving poll of the secondary reached it from the
        silence limit before the report up to POLL_HANDLED_S before the
        uplink (the time a loaded node may take to handle the poll)."""
        intervals = self.primary.config["redundancy"]
        silence_limit = intervals["defaultInterval"] + intervals["failoverInterval"] + self.ANSWER_S
        polls = self.link.polls_to_primary(reported - silence_limit, sent - self.POLL_HANDLED_S)
        self.assertFalse(polls, "the primary served %.2f-%.2f s after a poll reached it\n%s"
                         % (sent - polls[-1], reported - polls[-1], self.logs()) if polls else "")

    def test_forced_failover_outlasts_a_restart_of_the_secondary_and_ends_on_stop(self):
        probes, ports = self.pair_with_a_device_per_forwarder(0x21)
        self.assertEqual(self.primary.command("failover start"), "Forcing failover\r\n")
        self.await_one_node(probes, ports, time.monotonic(), "secondary")

        self.secondary.kill()
        killed = time.monotonic()
        self.secondary.start()
        serving = self.await_one_node(probes, ports, killed)
        self.assert_stays(serving, probes, ports)

        self.assertEqual(self.primary.command("failover stop"), "Stopping failover\r\n")
        self.await_one_node(probes, ports, time.monotonic(), "primary")
        self.assert_stays("primary", probes, ports)

    def test_forced_failover_returns_to_the_primary_when_the_secondary_is_gone(self):
        self.heartbeat_every(self.HEARTBEAT_S)
        ports = {"primary": self.app_port(self.primary_ns), "secondary": self.app_port(self.secondary_ns)}
        self.primary.start()
        self.secondary.start()
        near = self.forwarder(self.primary_ns, bytes.fromhex("00800000a0000031"))
        device = EndDevice(bytes.fromhex("00800000a0000631"), self.NETWORK_EUI, self.NETWORK_KEY)
        self.join(device, near)
        probes = ((near, device),)

        # Then the primary relays its forwarder's uplinks to the secondary,
        # which copied the primary's database when it took over.
        self.assertEqual(self.primary.command("failover start"), "Forcing failover\r\n")
        self.assertTrue(wait_until(lambda: self.heard_by(device, near, ports) == {"secondary"},
                                   3 * self.HEARTBEAT_S), self.logs())

        self.secondary.kill()
        self.await_one_node(probes, ports, time.monotonic(), "primary")
        self.assert_stays("primary", probes, ports)
        self.assertEqual(self.primary.command("failover stop"), "Stopping failover\r\n")
        self.assert_stays("primary", probes, ports, rounds=1)

    def test_primary_serves_on_when_its_update_request_goes_unanswered_and_the_secondary_restarts(self):
        probes, ports = self.pair_with_a_device_per_forwarder(0x41)
        (far, _), (near, _) = probes
        # The secondary goes down; the primary restarts meanwhile (its
        # database saved at the stop) and its update request goes unanswered.
        self.secondary.kill()
        self.assertEqual(self.primary.stop(), 0)
        self.primary.start()
        self.leave_update_request_unanswered()
        # It serves on: a notice that came late, or from a secondary that is
        # gone since, leaves nobody serving otherwise.
        self.assert_stays("primary", probes[1:], ports)

        # The restarted secondary, which never served, stands by.
        restarted = time.monotonic()
        self.secondary.start()
        self.await_one_node(probes, ports, restarted, "primary")
        self.assert_stays("primary", probes, ports)
        self.assertEqual(self.primary.command("failover stop"), "Stopping failover\r\n")
        self.assert_stays("primary", probes, ports, rounds=1)

    def test_device_joined_during_a_failover_is_kept_when_the_secondary_restarts(self):
        probes, ports = self.pair_with_a_device_per_forwarder(0x61)
        (far, _), (near, _) = probes
        # The primary stops; the secondary serves and a new device joins.
        self.assertEqual(self.primary.stop(), 0)
        self.await_one_node(probes[:1], ports, time.monotonic(), "secondary")
        newcomer = EndDevice(bytes.fromhex("00800000a0000669"), self.NETWORK_EUI, self.NETWORK_KEY)
        far.pull()  # the serving secondary learns where to send the accept
        self.join(newcomer, far)
        # The secondary stops too (its database saved); the primary comes back
        # with its database without the newcomer and serves.
        self.assertEqual(self.secondary.stop(), 0)
        self.primary.start()
        self.leave_update_request_unanswered()

        # The restarted secondary remembers that it served since it last
        # handed its database over: it hands it over now, and the primary
        # knows the newcomer.
        restarted = time.monotonic()
        self.secondary.start()
        self.assertTrue(wait_until(lambda: "Database handed over to the primary" in self.secondary.log(),
                                   4 * self.HEARTBEAT_S), self.logs())
        self.await_one_node(probes, ports, restarted, "primary")
        self.assertTrue(self.devices_served_by([newcomer], near, ports, "primary"), self.logs())

    def test_primary_serves_on_when_its_update_request_goes_unanswered(self):
        self.heartbeat_every(self.HEARTBEAT_S)
        ports = {"primary": self.app_port(self.primary_ns)}
        self.primary.start()
        near = self.forwarder(self.primary_ns, bytes.fromhex("00800000a0000051"))
        device = EndDevice(bytes.fromhex("00800000a0000651"), self.NETWORK_EUI, self.NETWORK_KEY)
        self.join(device, near)
        probes = ((near, device),)

        self.leave_update_request_unanswered()
        self.assert_stays("primary", probes, ports)
        self.assertEqual(self.primary.command("failover stop"), "Stopping failover\r\n")
        self.assert_stays("primary", probes, ports, rounds=1)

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
