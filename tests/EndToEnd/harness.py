"""The pieces of an end-to-end run on loopback: a mosquitto broker, the real
nimbra binary (NIMBRA_BINARY), packet forwarders speaking the UDP protocol,
an MQTT watcher and publisher built on the mosquitto command-line clients,
and the server's database file read with sqlite3. Every port is a free one
and every file lives in a temporary folder."""

import base64
import fcntl
import hashlib
import json
import math
import os
import random
import re
import shlex
import signal
import socket
import sqlite3
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import lorawan

PROTOCOL_VERSION = 2
# Linux's SO_TIMESTAMPNS, which Python's socket module does not name: the
# kernel's receive time of each datagram.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
PUSH_DATA, PUSH_ACK, PULL_DATA, PULL_RESP, PULL_ACK, TX_ACK = 0, 1, 2, 3, 4, 5


# Open files whose exclusive locks reserve the ports this process has taken.
_reserved_ports = []


def _reserve(port):
    """Locks the file of `port` in the folder shared with the other test
    processes (the C++ tests take their ports the same way); the lock holds
    until this process ends."""
    folder = os.path.join(tempfile.gettempdir(), "nimbra-test-ports")
    os.makedirs(folder, exist_ok=True)
    reservation = open(os.path.join(folder, str(port)), "a")
    try:
        fcntl.flock(reservation, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        reservation.close()
        return False
    _reserved_ports.append(reservation)
    return True


def port_bound(port):
    """Whether the system's table of UDP sockets lists one on `port`. A
    probe that bound the port itself would make the server's own bind fail
    should the two meet (a server tests its upstream port once at start-up)."""
    hex_port = "%04X" % port
    with open("/proc/net/udp") as table:
        next(table)
        return any(line.split()[1].partition(":")[2] == hex_port for line in table)


def free_port(kind=socket.SOCK_DGRAM):
    """A loopback port drawn below the system's ephemeral range, where no
    socket bound to port 0 (the forwarders and clients of tests running at the
    same time) takes it, and reserved against the other test processes until
    the server it is meant for has bound it."""
    for _ in range(1000):
        port = random.randint(20000, 32767)
        if not _reserve(port):
            continue
        with socket.socket(socket.AF_INET, kind) as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


# A ThreadSanitizer build (ctest sets TSAN_OPTIONS for its tests) runs the
# server several times slower than the build a gateway runs.
THREAD_SANITIZER = "TSAN_OPTIONS" in os.environ


def wait_until(condition, timeout, step=0.02):
    """Polls `condition` until it gives a true value or `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def read_text(path):
    """The text of the file `path`; empty while there is none."""
    try:
        with open(path, errors="replace") as text:
            return text.read()
    except FileNotFoundError:
        return ""


def digest(path):
    """The SHA-256 of the file `path`, in hex."""
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def file_state(path):
    """The size and modification time of the file at `path`; None without one."""
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return None
    return info.st_size, info.st_mtime_ns


def process_ended(pid):
    """Whether the process `pid` is gone or a zombie its parent has not reaped."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def install_restart_script(folder, command, pid_file, output):
    """The init script `folder`/etc/init.d/nimbra, whose restart signals the
    server `pid_file` names and starts `command` (a list) in the background,
    its output appended to `output`, and names the new one in `pid_file`."""
    script = os.path.join(folder, "etc", "init.d", "nimbra")
    os.makedirs(os.path.dirname(script), exist_ok=True)
    with open(script, "w") as out:
        out.write("#!/bin/sh\n"
                  "[ \"$1\" = restart ] || exit 1\n"
                  "kill -TERM \"$(cat {pids})\"\n"
                  "{command} </dev/null >>{output} 2>&1 &\n"
                  "echo $! >{pids}.new\n"
                  "mv {pids}.new {pids}\n".format(pids=shlex.quote(pid_file), command=shlex.join(command),
                                                  output=shlex.quote(output)))
    os.chmod(script, 0o755)


def eui_text(eui):
    """The server's DevEUI text: lower-case hex pairs joined by '-'."""
    return "-".join("%02x" % b for b in eui)


class Broker:
    """A mosquitto broker of its own on 127.0.0.1, at a free port or at
    `port`; its log is `<name>.log` in `folder`."""

    def __init__(self, folder, port=None, name="mosquitto"):
        self.port = port or free_port(socket.SOCK_STREAM)
        config = os.path.join(folder, name + ".conf")
        with open(config, "w") as out:
            out.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % self.port)
        self.log_path = os.path.join(folder, name + ".log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(["mosquitto", "-c", config], stdout=self.log, stderr=subprocess.STDOUT)

        def accepts():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return True
            except OSError:
                return False

        if not wait_until(accepts, 30):
            raise RuntimeError("mosquitto did not start")

    def log_text(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def most_connections_at_once(self, client_id):
        """The most connections with `client_id` that the broker's log shows
        open at one moment; a connection the broker closed because another
        came with the same id counts as open beside it."""
        open_now = most = 0
        for line in self.log_text().splitlines():
            if "New client connected" in line and " as %s (" % client_id in line:
                open_now += 1
                most = max(most, open_now)
            elif "Client %s already connected" % client_id in line:
                # The new connection is logged next; the old one ends then.
                most = max(most, open_now + 1)
                open_now -= 1
            elif "Client %s " % client_id in line or "on client %s," % client_id in line:
                if "disconnect" in line or "closed its connection" in line:
                    open_now -= 1
        return most

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(5)
        self.log.close()


class MqttWatch:
    """Every message on `topic_filter` (QoS 1 subscription), collected by a
    mosquitto_sub child; ready once it has seen its own probe."""

    def __init__(self, port, topic_filter="lora/#"):
        self.port = port
        self.messages = []
        # The monotonic time at which each message of `messages` was read.
        self.arrivals = []
        self.condition = threading.Condition()
        self.process = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", topic_filter,
             "-t", "e2e/probe", "-F", "%t %q %p"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        def probe_heard():
            publish(port, "e2e/probe", "1")
            return self.wait("e2e/probe", timeout=0.1)
        if not wait_until(probe_heard, 30, step=0):
            raise RuntimeError("mosquitto_sub did not subscribe")

    def _read(self):
        for line in self.process.stdout:
            fields = line.rstrip("\n").split(" ", 2)
            with self.condition:
                if len(fields) == 3 and fields[1] in ("0", "1", "2"):
                    self.messages.append((fields[0], int(fields[1]), fields[2]))
                    self.arrivals.append(time.monotonic())
                elif self.messages:
                    # A payload that holds a line break goes on in the next line.
                    topic, qos, payload = self.messages[-1]
                    self.messages[-1] = (topic, qos, payload + "\n" + line.rstrip("\n"))
                self.condition.notify_all()

    def received(self, topic):
        with self.condition:
            return [(qos, payload) for t, qos, payload in self.messages if t == topic]

    def wait(self, topic, count=1, timeout=30.0):
        """The first `count` messages on `topic` as (qos, payload), or None."""
        deadline = time.monotonic() + timeout
        # Each arrival is looked at once; the payloads are read at the end,
        # as the reader completed them (a payload may go on over lines).
        found = []
        seen = 0
        with self.condition:
            while True:
                found += [index for index in range(seen, len(self.messages)) if self.messages[index][0] == topic]
                seen = len(self.messages)
                if len(found) >= count:
                    return [self.messages[index][1:] for index in found[:count]]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.condition.wait(left)

    def close(self):
        # On a loaded machine mosquitto_sub can take longer than a few
        # seconds to say goodbye to the broker; it has nothing left to give.
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(5)


def publish(port, topic, payload):
    """Publishes `payload` (text, or bytes sent as they are: a NUL among them too)."""
    if isinstance(payload, bytes):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", topic, "-s"],
                       input=payload, check=True, timeout=10)
        return
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", topic, "-m", payload],
                   check=True, timeout=10)


class Forwarder:
    """A packet forwarder of one gateway: an upstream socket for PUSH_DATA and
    a downstream socket for PULL_DATA, PULL_RESP and TX_ACK, as the real one
    keeps them."""

    def __init__(self, eui, upstream_port, downstream_port, host="127.0.0.1", counter_start=1000000):
        """`host`: the loopback address the forwarder sends from (a gateway
        other than the one on the server's own machine: not 127.0.0.1).
        `counter_start`: the concentrator counter now, in microseconds."""
        self.eui = eui
        self.upstream = ("127.0.0.1", upstream_port)
        self.downstream = ("127.0.0.1", downstream_port)
        self.up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.up.bind((host, 0))
        self.down = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.down.bind((host, 0))
        self.token = 0
        self.started = time.monotonic()
        self.counter_start = counter_start

    def tmst(self, at=None):
        """The concentrator's microsecond counter now (or at monotonic time `at`)."""
        at = time.monotonic() if at is None else at
        return (self.counter_start + int(round((at - self.started) * 1000000))) & 0xFFFFFFFF

    def counter_time(self, tmst, near):
        """The monotonic time at which the counter reads `tmst`, taken within
        half a wrap of the monotonic time `near`."""
        ahead = (tmst - self.tmst(near) + 0x80000000) % 0x100000000 - 0x80000000
        return near + ahead / 1000000

    def _datagram(self, identifier, body=b""):
        self.token = (self.token + 1) & 0xFFFF
        return struct.pack(">BHB", PROTOCOL_VERSION, self.token, identifier) + self.eui + body

    def pull(self, within=10.0):
        """PULL_DATA until the PULL_ACK comes (the server learns where to
        send), at most `within` seconds."""
        self.down.settimeout(0.25)
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            self.down.sendto(self._datagram(PULL_DATA), self.downstream)
            try:
                answer, _ = self.down.recvfrom(65535)
            except socket.timeout:
                continue
            if answer[3] == PULL_ACK:
                return
        raise AssertionError("no PULL_ACK")

    def push(self, rxpks, ack_timeout=None):
        """One PUSH_DATA with the given rxpk objects; waits for its PUSH_ACK
        (socket.timeout after `ack_timeout` seconds: by default 10, 40 for a
        ThreadSanitizer build just started on a busy machine), passing over the
        acknowledgement of an earlier datagram that comes late, as a
        forwarder does. Returns the monotonic time at which it was sent."""
        return self.push_body(json.dumps({"rxpk": rxpks}).encode(), ack_timeout)

    def push_body(self, body, ack_timeout=None):
        """One PUSH_DATA with `body` (bytes) as it stands, as `push` sends it."""
        if ack_timeout is None:
            ack_timeout = 40 if THREAD_SANITIZER else 10
        datagram = self._datagram(PUSH_DATA, body)
        sent = time.monotonic()
        self.up.sendto(datagram, self.upstream)
        deadline = sent + ack_timeout
        while True:
            self.up.settimeout(max(deadline - time.monotonic(), 0.001))
            answer, _ = self.up.recvfrom(65535)
            if answer[0] != datagram[0] or answer[3] != PUSH_ACK:
                raise AssertionError("bad PUSH_ACK %s" % answer.hex())
            if answer[1:3] == datagram[1:3]:
                return sent

    def stamp_arrivals(self):
        """From now on a PULL_RESP arrives when the kernel received its
        datagram, not when the test read it (a busy test reads late)."""
        self.down.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)

    def pull_resp(self, timeout):
        """The next PULL_RESP as (monotonic arrival time, txpk), answered with a
        TX_ACK; None after `timeout` seconds."""
        wall_minus_monotonic = time.time() - time.monotonic()
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.down.settimeout(left)
            try:
                datagram, ancillary, _, _ = self.down.recvmsg(65535, 64)
            except socket.timeout:
                return None
            arrived = time.monotonic()
            for level, kind, data in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    seconds, nanoseconds = struct.unpack("qq", data[:16])
                    arrived = seconds + nanoseconds / 1e9 - wall_minus_monotonic
            if datagram[0] != PROTOCOL_VERSION or datagram[3] != PULL_RESP:
                continue
            self.tx_ack(datagram)
            return arrived, json.loads(datagram[4:].decode())["txpk"]

    def tx_ack(self, pull_resp, error=None):
        """The TX_ACK of a PULL_RESP datagram: bare when the frame was taken,
        else with the forwarder's `error` text."""
        body = json.dumps({"txpk_ack": {"error": error}}).encode() if error else b""
        self.down.sendto(pull_resp[:3] + bytes([TX_ACK]) + self.eui + body, self.downstream)

    def close(self):
        self.up.close()
        self.down.close()


def airtime_s(phy_length, sf=12, bandwidth_hz=125000, preamble=8, explicit_header=True, crc=True):
    """LoRa time on air at CR 4/5; by default with an explicit header and a
    CRC (the longest reading of a downlink)."""
    symbol = (1 << sf) / bandwidth_hz
    low_rate = 1 if symbol > 0.016 else 0
    bits = 8 * phy_length - 4 * sf + 8 + (16 if crc else 0) + (20 if explicit_header else 0)
    payload = 8 + max(math.ceil(bits / (4 * (sf - 2 * low_rate))) * 5, 0)
    return (preamble + 4.25 + payload) * symbol


def air_start(forwarder, arrived, txpk):
    """The monotonic time at which a txpk that reached `forwarder` at
    `arrived` goes on the air: its tmst ahead of the forwarder's counter at
    that moment, at once for imme."""
    start = arrived
    if "tmst" in txpk:
        counter_at_arrival = forwarder.tmst() - int((time.monotonic() - arrived) * 1000000)
        start += ((txpk["tmst"] - counter_at_arrival) & 0xFFFFFFFF) / 1000000
    return start


def air_end(forwarder, arrived, txpk):
    """The monotonic time at which a txpk that reached `forwarder` at
    `arrived` has left the air: its start, then its time on air."""
    sf, bandwidth = txpk["datr"][2:].split("BW")
    return air_start(forwarder, arrived, txpk) + airtime_s(txpk["size"], int(sf), int(bandwidth) * 1000)


def rxpk(phy, tmst, freq=868.1, datr="SF7BW125", rssi=-60, lsnr=7.5):
    return {"tmst": tmst, "chan": 0, "rfch": 0, "freq": freq, "stat": 1, "modu": "LORA", "datr": datr,
            "codr": "4/5", "lsnr": lsnr, "rssi": rssi, "size": len(phy), "data": base64.b64encode(phy).decode()}


def phy_of(txpk):
    return base64.b64decode(txpk["data"])


def server_configuration(folder, broker_port, log):
    """A configuration of free ports for a server whose database lies in
    `folder`/data, its broker at `broker_port` and its "log" section `log`
    (for the benchmarks, which run servers of their own)."""
    return {"db": os.path.join(folder, "data", "nimbra.db"), "log": log,
            "network": {"eui": "0011223344556677", "key": "2b7e151628aed2a6abf7158809cf4f3c"},
            "lora": {"frequencyBand": "EU868"},
            "udp": {"upstreamPort": free_port(), "downstreamPort": free_port(),
                    "appPortUp": free_port(), "appPortDown": free_port()},
            "mqtt": {"enabled": True, "host": "127.0.0.1", "port": broker_port},
            "whitelist": {"enabled": True, "devices": []}}


class Server:
    """The nimbra binary on `config`, with its log on standard output."""

    def __init__(self, folder, config):
        self.folder = folder
        self.config = config
        self.run = 0
        self.process = None
        # A library preloaded into nimbra and further variables of its environment.
        self.preload = None
        self.environment = {}
        # Set for a server whose console is the command port (its log then
        # goes to the file of the configuration's log/path).
        self.command_port = None
        # A command the server runs under (its arguments then the server's).
        self.wrapper = []
        # How long a start may take to its receive thread: a test whose
        # database is hundreds of MB (its load then takes most of it on a
        # busy machine) gives more.
        self.start_within_s = 60
        self.binary = os.environ["NIMBRA_BINARY"]

    def shorten_clocks(self, **lengths):
        """Runs the test build's nimbra, whose database second, monitor
        minute and wait of a downlink too long for its device's datarate the
        variables in `lengths` (NIMBRA_DB_SECOND_MS, NIMBRA_MONITOR_MINUTE_MS,
        NIMBRA_TOO_LONG_WAIT_MS: milliseconds) shorten; the installed nimbra
        reads none of them."""
        self.binary = os.environ["NIMBRA_TEST_CLOCKS_BINARY"]
        self.environment.update(lengths)

    def start(self):
        self.run += 1
        path = os.path.join(self.folder, "nimbra.conf")
        with open(path, "w") as out:
            json.dump(self.config, out, indent=1)
        var = os.path.join(self.folder, "var")
        os.makedirs(var, exist_ok=True)
        self.output_path = os.path.join(self.folder, "nimbra-%d.out" % self.run)
        self.output = open(self.output_path, "w")
        environment = dict(os.environ, NIMBRA_PLATFORM_ROOT=self.folder, **self.environment)
        if self.command_port:
            environment["NIMBRA_COMMAND_PORT"] = str(self.command_port)
        # A cross-built binary runs under the emulator NIMBRA_EMULATOR names;
        # qemu-user hands the preload to the emulated program with -E.
        command = list(self.wrapper) + shlex.split(os.environ.get("NIMBRA_EMULATOR", ""))
        if self.preload and command:
            command += ["-E", "LD_PRELOAD=" + self.preload]
        elif self.preload:
            environment["LD_PRELOAD"] = self.preload
        command += [self.binary, "-c", path, "--var-run", var]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=subprocess.STDOUT, env=environment)
        try:
            self.wait_until_serving()
        except AssertionError:
            # A server that did not come up is not left running: a later
            # start on this object would leave no handle to end it.
            self.close()
            raise

    def wait_until_serving(self):
        # Start-up copies the disk file into the work copy first: a 60 MB
        # file took 12.7 s with the machine at load 80, so the wait is not
        # what is tested and has room.
        if not wait_until(lambda: "Start GatewayReceive thread" in self.log() or self.process.poll() is not None,
                          self.start_within_s):
            raise AssertionError("nimbra did not start:\n" + self.log())
        if self.process.poll() is not None:
            raise AssertionError("nimbra ended at start-up:\n" + self.log())
        # The receive thread logs its start before it binds the upstream port.
        if not wait_until(lambda: port_bound(self.config["udp"]["upstreamPort"]), 15):
            raise AssertionError("nimbra does not listen upstream:\n" + self.log())
        # Application downlinks and cloud answers published before the broker
        # granted their topic would be lost; the topics are granted one by one.
        if self.config["mqtt"].get("enabled") and not wait_until(self.subscribed, 15):
            raise AssertionError("nimbra did not subscribe:\n" + self.log())

    # What a server of the last version subscribes, in its order; its lines
    # of a granted subscription name no topic.
    LAST_VERSION_TOPICS = 3

    def subscribed(self):
        """Whether the broker granted the server the application's and the
        cloud's topics (a server of the last version: all of its topics)."""
        log = self.log()
        if all("granted_qos: 2 topic: %s\n" % topic in log for topic in ("lora/+/+", "lora/orrin")):
            return True
        granted = re.findall(r"MQTT - subscribed id: \d+ qos_count: \d+ granted_qos: 2( topic: )?", log)
        return len(granted) >= self.LAST_VERSION_TOPICS and not any(granted)

    def log(self):
        path = self.config["log"].get("path", self.output_path)
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as text:
            return text.read()

    def stop(self):
        """SIGTERM and the exit status."""
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(20)
        self.output.close()
        return status

    def kill(self):
        self.process.kill()
        self.process.wait(5)
        self.output.close()

    def close(self):
        if self.process and self.process.poll() is None:
            self.kill()


class Console:
    """The operator's side of the command port: one command per datagram, the
    reply gathered from the datagrams that come back. Commands run one at a
    time, so a reply ends where the reply of a marker command sent after it
    begins (the marker is sent again when a syntax error flushed it)."""

    MARKER = "include /nonexistent/end-of-reply-%d"
    MARKER_REPLY = b'Unable to open include file "/nonexistent/end-of-reply-'

    def __init__(self, port):
        self.address = ("127.0.0.1", port)
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.markers = 0

    def _send_marker(self):
        self.socket.sendto((self.MARKER % self.markers).encode(), self.address)
        self.markers += 1

    def datagrams(self, command, timeout=20.0):
        self.socket.sendto(command.encode(), self.address)
        first = self.markers
        self._send_marker()
        replies = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.socket.settimeout(0.5)
            try:
                datagram, _ = self.socket.recvfrom(65535)
            except socket.timeout:
                self._send_marker()
                continue
            if datagram.startswith(self.MARKER_REPLY):
                if int(datagram[len(self.MARKER_REPLY):].split(b'"')[0]) >= first:
                    return replies
                continue
            replies.append(datagram)
        raise AssertionError("no end of the reply to %r" % command)

    def reply(self, command):
        return b"".join(self.datagrams(command)).decode()

    def json(self, command):
        return json.loads(self.reply(command))

    def close(self):
        self.socket.close()


class EndDevice:
    """An OTAA end device: its identity, its root key and, once joined, its session."""

    def __init__(self, dev_eui, join_eui, app_key):
        self.dev_eui = dev_eui
        self.join_eui = join_eui
        self.app_key = app_key
        self.dev_nonce = 0x0100
        self.session = None
        self.last_uplink = 0.0

    @property
    def text(self):
        return eui_text(self.dev_eui)


class EndToEndCase(unittest.TestCase):
    """A broker, a server configuration on free ports with its database in a
    temporary folder, and helpers to build the network around them."""

    NETWORK_EUI = bytes.fromhex("0011223344556677")
    NETWORK_KEY = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory(prefix="nimbra-e2e-")
        self.folder = self.temp.name
        self.addCleanup(self.temp.cleanup)
        os.makedirs(os.path.join(self.folder, "data"))
        self.broker = Broker(self.folder)
        self.addCleanup(self.broker.close)
        self.upstream_port = free_port()
        self.downstream_port = free_port()
        self.config = {
            "db": os.path.join(self.folder, "data", "nimbra.db"),
            "log": {"console": True, "level": 60},
            "network": {"eui": self.NETWORK_EUI.hex(), "key": self.NETWORK_KEY.hex()},
            "lora": {"frequencyBand": "EU868"},
            "udp": {"upstreamPort": self.upstream_port, "downstreamPort": self.downstream_port,
                    "appPortUp": free_port(), "appPortDown": free_port()},
            "mqtt": {"enabled": True, "host": "127.0.0.1", "port": self.broker.port},
            "whitelist": {"enabled": True, "devices": []},
            # Duty-cycle budgets start empty at start-up and take seconds to
            # fill: the budget test is left out so the first answers can go.
            "test": {"disableDutyCycle": True},
        }
        self.server = Server(self.folder, self.config)
        self.addCleanup(self.server.close)
        self.mqtt = MqttWatch(self.broker.port)
        self.addCleanup(self.mqtt.close)

    def assert_load_refused(self, work_copy, said):
        """A start that ends with status 1 and the memory check's refusal,
        said once at ERROR with each of `said` in it and before any load; the
        disk file and the work copy (`work_copy`) as they were."""
        before = digest(self.config["db"])
        work_copy_before = file_state(work_copy)
        with self.assertRaises(AssertionError):
            self.server.start()
        self.assertEqual(self.server.process.returncode, 1, self.server.log())
        log = self.server.log()
        refusals = [line for line in log.splitlines() if "] is not loaded: it needs at least " in line]
        self.assertEqual(len(refusals), 1, log)
        self.assertIn("|ERROR|", refusals[0])
        for text in said:
            self.assertIn(text, refusals[0])
        self.assertNotIn("DB loading", log)
        self.assertEqual(digest(self.config["db"]), before)
        self.assertEqual(file_state(work_copy), work_copy_before, "the work copy was written")

    def start_with_console(self):
        """Starts the server with its console on a command port of its own
        (its log then goes to a file); returns the console."""
        self.config["log"] = {"console": False, "level": 60, "path": os.path.join(self.folder, "nimbra.log")}
        self.server.command_port = free_port()
        self.server.start()
        # The command thread binds its port on its own: a command sent before
        # that is lost.
        if not wait_until(lambda: port_bound(self.server.command_port), 15):
            raise AssertionError("nimbra does not listen on its command port:\n" + self.server.log())
        console = Console(self.server.command_port)
        self.addCleanup(console.close)
        return console

    def add_multicast_group(self, console, group, dev_addr, nwk_skey, app_skey):
        """A class C multicast group added from the console; its session."""
        return self.add_session(console, group, dev_addr, nwk_skey, app_skey, ',"multicast":"C"')

    def add_session(self, console, eui_text, dev_addr, nwk_skey, app_skey, extra=""):
        """A device activated by personalisation from the console (`extra`:
        further members of its session); its session."""
        self.assertIn("success", console.reply('device add {"deveui":"%s","name":"abp"}' % eui_text))
        self.assertIn("success", console.reply(
            'session add {"deveui":"%s","dev_addr":"%08x","appeui":"%s","joineui":"%s","net_id":"000000",'
            '"app_senc_key":"%s","fnwk_sint_key":"%s"%s}'
            % (eui_text, dev_addr, self.NETWORK_EUI.hex(), self.NETWORK_EUI.hex(), app_skey.hex(), nwk_skey.hex(),
               extra)))
        return lorawan.Session(dev_addr, nwk_skey, app_skey)

    def forwarder(self, eui, host="127.0.0.1", counter_start=1000000):
        forwarder = Forwarder(eui, self.upstream_port, self.downstream_port, host, counter_start)
        self.addCleanup(forwarder.close)
        seen = "GW:%s|SEEN|PULL-DATA" % "-".join("%02x" % b for b in eui)
        before = self.server.log().count(seen)
        forwarder.pull()
        # The server acknowledges a PULL_DATA before it records the gateway's
        # downlink address; an answer planned in between has nowhere to go.
        if not wait_until(lambda: self.server.log().count(seen) > before, 30):
            raise AssertionError("gateway not recorded:\n" + self.server.log())
        return forwarder

    def join(self, device, forwarder, freq=868.1, datr="SF7BW125"):
        """Sends a join request through `forwarder` on `freq` MHz at `datr`
        and opens the join accept that comes back; the device then has its
        session. Returns (uplink rxpk, sent time, PULL_RESP arrival, txpk,
        accept)."""
        device.dev_nonce += 1
        phy = lorawan.join_request(device.app_key, device.join_eui, device.dev_eui, device.dev_nonce)
        uplink = rxpk(phy, forwarder.tmst(), freq=freq, datr=datr)
        sent = forwarder.push([uplink])
        device.last_uplink = sent
        answer = forwarder.pull_resp(20)
        self.assertIsNotNone(answer, "no join accept\n" + self.server.log())
        arrived, txpk = answer
        accept = lorawan.JoinAccept(device.app_key, phy_of(txpk))
        self.assertTrue(accept.mic_ok)
        nwk_skey, app_skey = accept.session_keys(device.app_key, device.dev_nonce)
        device.session = lorawan.Session(accept.dev_addr, nwk_skey, app_skey)
        return uplink, sent, arrived, txpk, accept

    def joined_class_c_device(self, gateway_eui=bytes.fromhex("00800000a0000001"), freq=868.1):
        """Starts the server with a class C device in its whitelist, joins it
        through one gateway and sends the uplinks that let class C downlinks
        start (their answers are let pass), all on `freq` MHz; returns
        (device, gateway)."""
        device = EndDevice(bytes.fromhex("00800000a0000301"), bytes.fromhex("70b3d57ed0000042"),
                           bytes.fromhex("c0fe7e1516a0d2a6abf7158809cf4f3c"))
        self.config["whitelist"]["devices"].append(
            {"deveui": device.text, "appkey": device.app_key.hex(), "class": "C"})
        self.server.start()
        gateway = self.forwarder(gateway_eui)
        self.join(device, gateway, freq=freq)
        # Class C downlinks start once the device has counted an uplink
        # beyond its first.
        self.uplink(device, gateway, b"0", freq=freq)
        self.uplink(device, gateway, b"1", freq=freq)
        self.up_event(device, 2)
        while gateway.pull_resp(1.5):
            pass
        return device, gateway

    def next_uplink(self, device, payload=b"", port=1, confirmed=False, ack=False, fcnt=None, fopts=b"",
                    class_b=False, adr=False):
        """The PHYPayload of the device's next data uplink, kept 1.2 s after
        the previous one: the server answers no uplink that follows the
        previous one within a second."""
        time.sleep(max(0.0, device.last_uplink + 1.2 - time.monotonic()))
        device.last_uplink = time.monotonic()
        return device.session.uplink(payload, port=port, confirmed=confirmed, ack=ack, fcnt=fcnt, fopts=fopts,
                                     class_b=class_b, adr=adr)

    @staticmethod
    def hear(forwarder, phy, rssi=-60, lsnr=7.5, freq=868.1, datr="SF7BW125"):
        """One reception of `phy` pushed by `forwarder`; the rxpk sent."""
        reception = rxpk(phy, forwarder.tmst(), freq=freq, datr=datr, rssi=rssi, lsnr=lsnr)
        forwarder.push([reception])
        return reception

    def uplink(self, device, forwarder, payload=b"", port=1, confirmed=False, ack=False, fcnt=None, fopts=b"",
               class_b=False, freq=868.1, datr="SF7BW125"):
        """The device's next data uplink heard by `forwarder` on `freq` MHz at
        `datr`; the rxpk sent."""
        return self.hear(forwarder, self.next_uplink(device, payload, port, confirmed, ack, fcnt, fopts, class_b),
                         freq=freq, datr=datr)

    def answer_to(self, device, forwarder, uplink, window=1, timeout=10.0):
        """The device's downlink in receive window `window` of `uplink` (an
        rxpk sent through `forwarder`): the txpk and the frame opened with the
        device's session. Answers to earlier uplinks are passed over."""
        wanted = (uplink["tmst"] + window * 1000000) & 0xFFFFFFFF
        deadline = time.monotonic() + timeout
        while True:
            answer = forwarder.pull_resp(max(0.0, deadline - time.monotonic()))
            self.assertIsNotNone(answer, "no answer in RX%d\n%s" % (window, self.server.log()))
            txpk = answer[1]
            if txpk.get("tmst") == wanted:
                frame = device.session.open_downlink(phy_of(txpk))
                self.assertTrue(frame.mic_ok, phy_of(txpk).hex())
                self.assertEqual(frame.dev_addr, device.session.dev_addr)
                return txpk, frame

    def up_event(self, device, count=1, timeout=30.0):
        """The first `count` "up" events of the device, decoded."""
        events = self.mqtt.wait("lora/%s/up" % device.text, count, timeout)
        self.assertIsNotNone(events, "no up event\n" + self.server.log())
        return [json.loads(payload) for _, payload in events]

    def database(self, statement, parameters=()):
        """Rows of a statement on the disk file the server saved."""
        connection = sqlite3.connect(self.config["db"])
        try:
            return connection.execute(statement, parameters).fetchall()
        finally:
            connection.close()
