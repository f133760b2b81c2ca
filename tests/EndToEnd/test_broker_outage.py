"""A broker that goes away holds nothing of the server. While the broker's
port drops SYNs, refuses, or accepts and never answers, the server's threads
and memory stay where they were, and its events still reach the application
port at once. Once a real broker is back on the port, events flow on MQTT again
within the README's time, over one connection with the server's client id at
a time. The events are those of a gateway's proprietary frames, one every
200 ms."""

import base64
import json
import os
import socket
import threading
import time
import unittest

import harness

# The README's time from the broker's return to events on MQTT.
EVENTS_AGAIN_S = 10.0
# An outage spans several connect attempts of the client (5 s each while SYNs
# are dropped) and several rebuilds of the MQTT thread (one every 9 s);
# NIMBRA_BROKER_OUTAGE_S runs a longer one by hand.
OUTAGE_S = float(os.environ.get("NIMBRA_BROKER_OUTAGE_S", "40"))
REFUSED_S = 10.0
# Growth allowed from the start, once the traffic has run WARM_UP_S: one
# thread more while a client is replaced (its 8 MB stack and a 64 MB allocator
# arena mapped meanwhile), and a few pages.
WARM_UP_S = 5.0
EXTRA_THREADS = 1
EXTRA_ADDRESS_SPACE_KB = 72 * 1024
EXTRA_RESIDENT_KB = 2 * 1024
# An event reaches the application port within this of its frame, outage or not.
APPLICATION_PORT_DELAY_S = 3.0
FRAME_INTERVAL_S = 0.2
GATEWAY = bytes.fromhex("00800000a0000a01")


def process_figures(pid):
    """Threads, address space (kB) and resident memory (kB) of a process."""
    with open("/proc/%d/status" % pid) as status:
        fields = dict(line.split(":", 1) for line in status)
    return (int(fields["Threads"]), int(fields["VmSize"].split()[0]), int(fields["VmRSS"].split()[0]))


class FailingPort:
    """The broker's port played by a peer that fails: "drop" keeps its accept
    queue full with connections of its own, so a connect gets no answer at all
    (its SYNs dropped, as behind a dead link); "accept" takes every connection
    and never reads or answers (a broker that hangs)."""

    def __init__(self, mode, port):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.held = []
        self.stopping = threading.Event()
        self.thread = None
        if mode == "drop":
            self.listener.listen(0)
            for _ in range(8):
                filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                filler.setblocking(False)
                filler.connect_ex(("127.0.0.1", port))
                self.held.append(filler)
                time.sleep(0.05)
        else:
            self.listener.listen(128)
            self.listener.settimeout(0.2)
            self.thread = threading.Thread(target=self._accept, daemon=True)
            self.thread.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                self.held.append(self.listener.accept()[0])
            except socket.timeout:
                continue

    def close(self):
        self.stopping.set()
        if self.thread:
            self.thread.join(10)
        for connection in self.held:
            connection.close()
        self.listener.close()


class ProprietaryFrames:
    """A gateway that pushes one proprietary frame every FRAME_INTERVAL_S, each
    numbered in its bytes; the push time of each number."""

    def __init__(self, forwarder):
        self.forwarder = forwarder
        self.sent = {}
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        number = 0
        while not self.stopping.wait(FRAME_INTERVAL_S):
            number += 1
            phy = bytes([0xE0]) + number.to_bytes(4, "big") + bytes(7)
            sent = self.forwarder.push([harness.rxpk(phy, self.forwarder.tmst())])
            with self.lock:
                self.sent[number] = sent

    def since(self, moment):
        with self.lock:
            return {number: at for number, at in self.sent.items() if at >= moment}

    def close(self):
        self.stopping.set()
        self.thread.join(10)


def frame_number(payload):
    return int.from_bytes(base64.b64decode(json.loads(payload)["data"])[1:5], "big")


class ApplicationPort:
    """The application-data uplink port: the arrival time of each frame's event."""

    def __init__(self, port):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", port))
        self.socket.settimeout(0.2)
        self.arrivals = {}
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            try:
                datagram = self.socket.recv(65535).decode(errors="replace")
            except socket.timeout:
                continue
            topic, _, payload = datagram.partition(" ")
            if topic.endswith("/proprietary"):
                with self.lock:
                    self.arrivals.setdefault(frame_number(payload), time.monotonic())

    def close(self):
        self.stopping.set()
        self.thread.join(10)
        self.socket.close()


class BrokerOutageTest(harness.EndToEndCase):

    def setUp(self):
        super().setUp()
        self.application = ApplicationPort(self.config["udp"]["appPortUp"])
        self.addCleanup(self.application.close)
        self.client_id = self.NETWORK_EUI.hex()

    def outage(self, modes):
        """Serves with the broker, then plays each (mode, seconds) of `modes`
        on its port ("refused": nobody listens), then starts a real broker
        there again; checks the process and the application port throughout
        and the MQTT events after."""
        self.server.start()
        frames = ProprietaryFrames(self.forwarder(GATEWAY))
        self.addCleanup(frames.close)
        self.assertIsNotNone(self.mqtt.wait("lora/%s/proprietary" % harness.eui_text(GATEWAY)), self.server.log())
        # The threads that serve the traffic take their allocator arenas first.
        time.sleep(WARM_UP_S)
        start = process_figures(self.server.process.pid)
        port = self.broker.port
        self.mqtt.close()
        self.broker.close()
        most = start
        outage_began = time.monotonic()
        for mode, seconds in modes:
            peer = None if mode == "refused" else FailingPort(mode, port)
            ends = time.monotonic() + seconds
            while time.monotonic() < ends:
                figures = process_figures(self.server.process.pid)
                most = tuple(max(a, b) for a, b in zip(most, figures))
                time.sleep(0.5)
            if peer:
                peer.close()
        back = time.monotonic()
        self.broker = harness.Broker(self.folder, port, "mosquitto-back")
        self.addCleanup(self.broker.close)
        watch = harness.MqttWatch(port, "lora/+/proprietary")
        self.addCleanup(watch.close)
        figures = "threads %d -> at most %d, address space %d -> %d kB, resident %d -> %d kB" % (
            start[0], most[0], start[1], most[1], start[2], most[2])
        print("\n%s: %s" % (self.id(), figures))
        self.assertLessEqual(most[0], start[0] + EXTRA_THREADS, figures)
        self.assertLessEqual(most[1], start[1] + EXTRA_ADDRESS_SPACE_KB, figures)
        # ThreadSanitizer's shadow memory grows with every thread started.
        if not harness.THREAD_SANITIZER:
            self.assertLessEqual(most[2], start[2] + EXTRA_RESIDENT_KB, figures)

        # Events flow again: a frame pushed after the broker's return is
        # published within the README's time of it, and so is every one after.
        topic = "lora/%s/proprietary" % harness.eui_text(GATEWAY)
        self.assertIsNotNone(watch.wait(topic, timeout=EVENTS_AGAIN_S + 5), self.server.log())
        time.sleep(3)
        with watch.condition:
            published = {frame_number(payload): at
                         for (t, _, payload), at in zip(watch.messages, watch.arrivals) if t == topic}
        after = frames.since(back)
        first = min(at for number, at in published.items() if number in after)
        print("events on MQTT again %.1f s after the broker's return" % (first - back))
        self.assertLessEqual(first - back, EVENTS_AGAIN_S, self.server.log())
        since_first = [number for number, at in after.items() if at >= first and at < time.monotonic() - 1.5]
        self.assertTrue(since_first)
        self.assertEqual([n for n in since_first if n not in published], [], "events lost after the flow came back")
        self.assertLessEqual(self.broker.most_connections_at_once(self.client_id), 1, self.broker.log_text())

        # The application port got every event at once throughout.
        with self.application.lock:
            arrivals = dict(self.application.arrivals)
        pushed = frames.since(outage_began)
        late = {number: round(arrivals[number] - at, 2) if number in arrivals else None
                for number, at in pushed.items()
                if at < time.monotonic() - APPLICATION_PORT_DELAY_S
                and (number not in arrivals or arrivals[number] - at > APPLICATION_PORT_DELAY_S)}
        self.assertEqual(late, {}, "events late or missing at the application port")
        self.assertEqual(self.server.stop(), 0, self.server.log())

    def test_port_that_drops_connections_then_refuses_them(self):
        self.outage([("drop", OUTAGE_S), ("refused", REFUSED_S)])

    def test_broker_that_accepts_and_never_answers(self):
        self.outage([("accept", OUTAGE_S)])


if __name__ == "__main__":
    unittest.main()
