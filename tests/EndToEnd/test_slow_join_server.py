"""A join server that takes its time, or never answers, holds nothing the
gateway needs: the uplinks read beside a join request that went to it (in its
datagram, through another gateway, or on a quiet gateway after it) are
published within a second and answered in their first window, and a burst of
joins past the exchanges the server runs at once is refused at once and said
so, while the uplinks around it keep their first windows. Each case is run
against a join server that accepts and never answers and one that answers
late but in time. Run it under ../shared/tools/with-busy-cpus for the busy
gateway."""

import json
import os
import threading
import time
import unittest

import harness
import lorawan
from harness import EndDevice
from join_server import SILENT, JoinServer

# At most this many join server exchanges run at once (README, "Join server answers").
EXCHANGE_BOUND = 8
JOIN_DELAY_US = 5000000
NEAR_SIGNAL = {"rssi": -48, "lsnr": 9.5}
FAR_SIGNAL = {"rssi": -112, "lsnr": -6.0}


class DownlinkLog:
    """Every PULL_RESP a forwarder gets while the test runs, with its arrival
    time, read (and acknowledged) by a thread of its own."""

    def __init__(self, forwarder):
        self.forwarder = forwarder
        self.received = []
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            answer = self.forwarder.pull_resp(0.2)
            if answer:
                self.received.append(answer)

    def stop(self):
        self.running = False
        self.thread.join(5)
        return self.received


class SlowJoinServerTest(harness.EndToEndCase):

    def setUp(self):
        super().setUp()
        self.join_server = JoinServer()
        self.addCleanup(self.join_server.close)
        self.config["whitelist"] = {"enabled": False, "devices": []}
        self.config["network"]["joinServer"] = self.join_server.url
        self.joiners = 0

    def start(self, gateways):
        console = self.start_with_console()
        return console, [self.forwarder(bytes.fromhex("00800000a00009%02x" % index)) for index in range(gateways)]

    def abp_device(self, console, tag):
        device = EndDevice(bytes.fromhex("00800000a00008%02x" % tag), self.NETWORK_EUI, self.NETWORK_KEY)
        device.session = self.add_session(console, device.text, 0x26018000 + tag, bytes([tag]) * 16,
                                          bytes([tag + 1]) * 16)
        device.session.fcnt_up = 1
        # The server answers no uplink within a second of the session's start.
        device.last_uplink = time.monotonic()
        return device

    def joiner(self):
        """A device the join server knows, and the PHYPayload of its next join request."""
        self.joiners += 1
        device = EndDevice(bytes.fromhex("00800000a0000a%02x" % self.joiners), bytes.fromhex("70b3d57ed00000aa"),
                           os.urandom(16))
        self.join_server.keys[device.dev_eui] = device.app_key
        device.dev_nonce += 1
        return device, lorawan.join_request(device.app_key, device.join_eui, device.dev_eui, device.dev_nonce)

    def published_within(self, device, count, sent, seconds):
        """Asserts that the device's `count`-th up event came within `seconds` of `sent`."""
        topic = "lora/%s/up" % device.text
        self.assertIsNotNone(self.mqtt.wait(topic, count, timeout=seconds + 10), self.server.log())
        with self.mqtt.condition:
            arrivals = [at for (t, _, _), at in zip(self.mqtt.messages, self.mqtt.arrivals) if t == topic]
        self.assertLess(arrivals[count - 1] - sent, seconds, "%s published %.2f s after it was sent\n%s"
                        % (device.text, arrivals[count - 1] - sent, self.server.log()))

    def acknowledged_in_rx1(self, device, gateway, uplink):
        _, frame = self.answer_to(device, gateway, uplink, window=1)
        self.assertTrue(frame.ack)

    def join_ended(self, device, gateway, heard, delay):
        """The join's outcome: too late for a silent join server, else its
        accept through `gateway` in RX1 or RX2 of the request heard at `heard`."""
        if delay is SILENT:
            dropped = self.mqtt.wait("lora/%s/down_dropped" % device.text, timeout=20)
            self.assertIsNotNone(dropped, self.server.log())
            self.assertIn("Join Response too late", dropped[0][1])
            return
        windows = {(heard + JOIN_DELAY_US) & 0xFFFFFFFF, (heard + JOIN_DELAY_US + 1000000) & 0xFFFFFFFF}
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            answer = gateway.pull_resp(deadline - time.monotonic())
            self.assertIsNotNone(answer, "no join accept\n" + self.server.log())
            txpk = answer[1]
            if txpk.get("tmst") in windows and lorawan.JoinAccept(device.app_key, harness.phy_of(txpk)).mic_ok:
                return
        self.fail("no join accept in its windows\n" + self.server.log())

    def test_uplinks_beside_a_join_request_are_published_and_answered_at_once(self):
        """A datagram with a join request and device X's confirmed uplink, X's
        copy through a second gateway and another device's uplink 50 ms later."""
        console, (first, second) = self.start(2)
        x, y = self.abp_device(console, 1), self.abp_device(console, 2)
        for delay in (SILENT, 0.0, 5.0):
            with self.subTest(join_server_delay=delay):
                self.join_server.delay = delay
                joiner, join_phy = self.joiner()
                x_phy = self.next_uplink(x, b"x beside a join", confirmed=True)
                y_phy = self.next_uplink(y, b"y 50 ms later", confirmed=True)
                x_count = len(self.mqtt.received("lora/%s/up" % x.text)) + 1
                y_count = len(self.mqtt.received("lora/%s/up" % y.text)) + 1
                heard = first.tmst()
                join_uplink = harness.rxpk(join_phy, heard)
                x_uplink = harness.rxpk(x_phy, heard, **NEAR_SIGNAL)
                sent = first.push([join_uplink, x_uplink])
                time.sleep(0.05)
                second.push([harness.rxpk(x_phy, second.tmst(), **FAR_SIGNAL)])
                y_uplink = harness.rxpk(y_phy, second.tmst())
                y_sent = second.push([y_uplink])

                self.published_within(x, x_count, sent, 1.0)
                self.published_within(y, y_count, y_sent, 1.0)
                self.acknowledged_in_rx1(x, first, x_uplink)
                self.acknowledged_in_rx1(y, second, y_uplink)
                self.join_ended(joiner, first, heard, delay)

    def test_datagram_after_a_join_request_on_a_quiet_gateway_is_answered_at_once(self):
        console, (gateway,) = self.start(1)
        z = self.abp_device(console, 3)
        for delay in (SILENT, 2.5):
            with self.subTest(join_server_delay=delay):
                self.join_server.delay = delay
                joiner, join_phy = self.joiner()
                z_phy = self.next_uplink(z, b"z after a join", confirmed=True)
                z_count = len(self.mqtt.received("lora/%s/up" % z.text)) + 1
                heard = gateway.tmst()
                gateway.push([harness.rxpk(join_phy, heard)])
                time.sleep(0.05)
                z_uplink = harness.rxpk(z_phy, gateway.tmst())
                sent = gateway.push([z_uplink])

                self.published_within(z, z_count, sent, 1.0)
                self.acknowledged_in_rx1(z, gateway, z_uplink)
                self.join_ended(joiner, gateway, heard, delay)

    def test_twenty_joins_at_once_beside_200_uplinks_a_second(self):
        """Twenty join requests in one datagram of the joins' gateway while two
        other gateways carry 200 uplinks a second, five of them confirmed
        (each device's a second and more apart, each gateway's answers 400 ms
        apart): every confirmed uplink is acknowledged in its first or second
        window, or the server says it left it unanswered (a WARNING naming the
        device and the frame), and the joins past the bound are refused with a
        WARNING."""
        console, (joins_gateway, *gateways) = self.start(3)
        confirming = [self.abp_device(console, 0x10 + index) for index in range(10)]
        bulk = [self.abp_device(console, 0x40 + index) for index in range(10)]
        # The first uplinks, whose answers start the sessions, are let pass.
        for index, device in enumerate(confirming + bulk):
            self.hear(gateways[index % 2], device.session.uplink(b"first"))
        for device in confirming + bulk:
            self.up_event(device)
        for gateway in gateways:
            while gateway.pull_resp(1.5):
                pass
        for delay in (SILENT, 3.0):
            with self.subTest(join_server_delay=delay):
                self.join_server.delay = delay
                refused_before = self.server.log().count("|FWD-JOIN|Join request refused, %d join server exchanges"
                                                         % EXCHANGE_BOUND)
                logs = [DownlinkLog(gateway) for gateway in gateways]
                confirmed = []
                started = time.monotonic()
                for tick in range(1000):
                    # A tick every 5 ms: 200 uplinks a second for 5 s.
                    time.sleep(max(0.0, started + tick * 0.005 - time.monotonic()))
                    if tick == 100:
                        joins = [self.joiner() for _ in range(20)]
                        joins_gateway.push([harness.rxpk(phy, joins_gateway.tmst()) for _, phy in joins])
                    gateway = gateways[tick % 2]
                    if tick % 40 == 0:
                        gateway = gateways[(tick // 40) % 2]
                        device = confirming[(tick // 40) % len(confirming)]
                        fcnt = device.session.fcnt_up
                        phy = device.session.uplink(b"confirmed %d" % tick, confirmed=True)
                        uplink = harness.rxpk(phy, gateway.tmst())
                        confirmed.append((device, gateway, uplink, fcnt))
                    else:
                        phy = bulk[tick % len(bulk)].session.uplink(b"bulk %d" % tick)
                        uplink = harness.rxpk(phy, gateway.tmst())
                    gateway.up.sendto(gateway._datagram(harness.PUSH_DATA, json.dumps({"rxpk": [uplink]}).encode()),
                                      gateway.upstream)
                received = dict(zip(gateways, logs))
                harness.wait_until(lambda: not self.neither_answered_nor_said(confirmed, received), 20)
                for log in logs:
                    log.stop()
                self.assertEqual(self.neither_answered_nor_said(confirmed, received), [], self.server.log())
                refused = self.server.log().count("|FWD-JOIN|Join request refused, %d join server exchanges"
                                                  % EXCHANGE_BOUND) - refused_before
                self.assertEqual(refused, 20 - EXCHANGE_BOUND, self.server.log())
                # The joins that went out end before the next round.
                self.assertTrue(harness.wait_until(lambda: not [1 for device, _ in joins if not self.join_over(device)],
                                                   20), self.server.log())

    def test_request_heard_first_through_an_unreachable_gateway_with_a_slow_or_silent_join_server(self):
        """A request heard first through a gateway the server cannot send
        through (no PULL_DATA yet), then 30 ms later through a reachable one:
        with a silent join server it ends as "Join Response too late", said
        once; with one that answers at once or after RX1's hand-over, one
        accept through the reachable gateway in RX1 or RX2, and no TOO-LATE
        line. A request heard through the unreachable gateway alone, granted
        at once, is said lost once no copy of it could be answered any more;
        its line closes the check."""
        console, (reachable,) = self.start(1)
        unreachable = harness.Forwarder(bytes.fromhex("00800000a0000999"), self.upstream_port, self.downstream_port)
        self.addCleanup(unreachable.close)
        log = self.server.log
        for delay, window in ((SILENT, None), (0.0, 1), (4.8, 2)):
            with self.subTest(join_server_delay=delay):
                self.join_server.delay = delay
                device, phy = self.joiner()
                unreachable.push([harness.rxpk(phy, unreachable.tmst())])
                time.sleep(0.03)
                heard = reachable.tmst()
                reachable.push([harness.rxpk(phy, heard)])
                if delay is SILENT:
                    self.join_ended(device, reachable, heard, delay)
                    continue
                windows = {1: (heard + JOIN_DELAY_US) & 0xFFFFFFFF, 2: (heard + JOIN_DELAY_US + 1000000) & 0xFFFFFFFF}
                while True:
                    answer = reachable.pull_resp(20)
                    self.assertIsNotNone(answer, "no join accept\n" + log())
                    if answer[1].get("tmst") in windows.values():
                        break
                self.assertEqual(answer[1]["tmst"], windows[window], log())
                self.assertTrue(lorawan.JoinAccept(device.app_key, harness.phy_of(answer[1])).mic_ok)

        self.join_server.delay = 0.0
        lost, phy = self.joiner()
        unreachable.push([harness.rxpk(phy, unreachable.tmst())])
        said = "ED:%s|TOO-LATE|Join Response granted" % lost.text
        self.assertTrue(harness.wait_until(lambda: said in log(), 20), log())
        self.assertIn("no gateway free for its accept, nothing stored", log())
        self.assertEqual(log().count("|TOO-LATE|"), 2, log())
        self.assertEqual(log().count("|TOO-LATE|Join Response too late"), 1, log())
        self.assertEqual(console.json("stats")["tx_joins_dropped"], 2)

    def neither_answered_nor_said(self, confirmed, received):
        """The confirmed uplinks (device, gateway, rxpk, FCnt) that got no
        acknowledgement in their first or second window from the gateway that
        heard them (`received`: its DownlinkLog) and that the server did not
        say it left unanswered: their rxpk tmst."""
        log = self.server.log()
        missed = []
        for device, gateway, uplink, fcnt in confirmed:
            windows = [(uplink["tmst"] + delay) & 0xFFFFFFFF for delay in (1000000, 2000000)]
            answers = [txpk for _, txpk in list(received[gateway].received) if txpk.get("tmst") in windows]
            frames = [device.session.open_downlink(harness.phy_of(txpk)) for txpk in answers]
            if any(frame.mic_ok and frame.ack for frame in frames):
                continue
            if ("ED:%s|SCHED-FAIL|Uplink FCnt %d not answered" % (device.text, fcnt)) in log or \
                    ("ED:%s|PKT-DROP|Rx1 and Rx2 could not be scheduled" % device.text) in log:
                continue
            missed.append(uplink["tmst"])
        return missed

    def join_over(self, device):
        """Whether the device's join ended: accepted or dropped, or refused at the bound."""
        log = self.server.log()
        return ("ED:%s|FWD-JOIN|Join request refused" % device.text) in log or \
            ("ED:%s|TOO-LATE|" % device.text) in log or ("ED:%s|JOIN-ACCEPT|" % device.text) in log


if __name__ == "__main__":
    unittest.main()
