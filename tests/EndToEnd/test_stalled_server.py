"""A server held up (SIGSTOP, as a busy CPU or slow storage holds a small
gateway) while what it must answer waits: in its socket while the machine's
clock is set, or between the planning of a join accept or of a class C
device's or class B group's downlink and its hand-over to the forwarder.
The clock is set for nimbra's process alone by the preloaded library
(NIMBRA_CLOCK_SHIFT_LIBRARY), whose steps file moves its real-time clock and
the receive stamps of what reaches its sockets from then on.

A stalled server also reads bursts: several uplinks of one device that waited
in its socket together, taken by its receive workers at once, which must still
check them in the order they came."""

import base64
import json
import os
import signal
import subprocess
import sys
import time
import unittest

import harness
from harness import EndDevice
from join_server import JoinServer

JOIN_DELAY_S = 5


class StalledServerTest(harness.EndToEndCase):

    def setUp(self):
        super().setUp()
        self.steps_file = os.path.join(self.folder, "clock-steps")
        open(self.steps_file, "w").close()
        self.shift = 0
        self.server.preload = os.environ["NIMBRA_CLOCK_SHIFT_LIBRARY"]
        self.server.environment["NIMBRA_CLOCK_STEPS_FILE"] = self.steps_file
        self.busy_loops = []

    def pause(self):
        os.kill(self.server.process.pid, signal.SIGSTOP)

    def resume(self):
        os.kill(self.server.process.pid, signal.SIGCONT)

    def stall_until(self, moment):
        """Holds the server stopped until `moment` (time.monotonic())."""
        self.pause()
        try:
            time.sleep(max(0.0, moment - time.monotonic()))
        finally:
            self.resume()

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
        self.stall_until(sent + JOIN_DELAY_S + 2)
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

    # Requests whose accept is held up past RX1, by region: the request's
    # channel and datarate, and the channel and datarate of RX2. At SF12 the
    # accept's RX1 air (1.8 s) reaches into RX2's.
    HELD_UP_JOINS = {
        "EU868": [(868.1, "SF12BW125", 869.525, "SF12BW125"), (868.3, "SF10BW125", 869.525, "SF12BW125"),
                  (868.5, "SF7BW125", 869.525, "SF12BW125")],
        "US915": [(902.3, "SF10BW125", 923.3, "SF12BW500")],
        "AS923": [(923.2, "SF12BW125", 923.2, "SF10BW125")],
    }

    def check_accepts_held_up_past_rx1_go_in_rx2(self, pinned):
        """Held up from its RX1 plan until just past RX1's air time, and let
        go before RX2's hand-over: the accept goes in RX2 at RX2's time,
        channel and datarate (said as moved), the device opens it with its
        AppKey and its next uplink is published; in every region, at every
        datarate, and with the server on one busy CPU when `pinned`."""
        for number, (band, joins) in enumerate(self.HELD_UP_JOINS.items()):
            with self.subTest(band=band):
                self.check_held_up_accepts_of_band(band, joins, (0x20 if pinned else 0x10) + 4 * number, pinned)

    def check_held_up_accepts_of_band(self, band, joins, first_tag, pinned):
        """The joins of one band on a server of its own, by devices tagged
        from `first_tag` on."""
        self.config["lora"] = {"frequencyBand": band}
        console = self.start_with_console()
        if pinned:
            self.pin_to_one_busy_cpu()
        gateway = self.forwarder(bytes.fromhex("00800000a0000001"))
        before = console.json("stats")
        for tag, (freq, datr, rx2_freq, rx2_datr) in enumerate(joins, first_tag):
            with self.subTest(band=band, datr=datr):
                device = EndDevice(bytes.fromhex("00800000a00005%02x" % tag), self.NETWORK_EUI,
                                   self.NETWORK_KEY)
                device.dev_nonce += 1
                phy = harness.lorawan.join_request(device.app_key, device.join_eui, device.dev_eui,
                                                   device.dev_nonce)
                tmst = gateway.tmst()
                planned = "ED:%s|SCHED-TX|Use RX1" % device.text
                sent = gateway.push([harness.rxpk(phy, tmst, freq=freq, datr=datr)])
                device.last_uplink = sent
                self.assertTrue(harness.wait_until(lambda: planned in self.server.log(), JOIN_DELAY_S - 1),
                                self.server.log())
                # RX1 goes on the air JOIN_DELAY_S after the request; RX2's
                # hand-over comes half a second after that.
                self.stall_until(sent + JOIN_DELAY_S + 0.15)
                answer = gateway.pull_resp(5)
                self.assertIsNotNone(answer, "no join accept\n" + self.server.log())
                txpk = answer[1]
                self.assertEqual((txpk["tmst"], txpk["freq"], txpk["datr"]),
                                 ((tmst + (JOIN_DELAY_S + 1) * 1000000) & 0xFFFFFFFF, rx2_freq, rx2_datr),
                                 self.server.log())
                self.assertIn("ED:%s|SCHED-TX|Join Accept missed its RX1 hand-over by" % device.text,
                              self.server.log())
                accept = harness.lorawan.JoinAccept(device.app_key, harness.phy_of(txpk))
                self.assertTrue(accept.mic_ok)
                device.session = harness.lorawan.Session(
                    accept.dev_addr, *accept.session_keys(device.app_key, device.dev_nonce))
                self.uplink(device, gateway, b"joined in RX2", freq=freq, datr=datr)
                self.assertEqual(harness.base64.b64decode(self.up_event(device)[0]["data"]), b"joined in RX2")
        statistics = console.json("stats")
        self.assertEqual([statistics[key] - before[key] for key in (
            "tx_joins_1st_wnd", "tx_joins_2nd_wnd", "tx_joins_dropped")], [0, len(joins), 0], statistics)
        self.assertEqual(self.server.stop(), 0)

    def test_join_accept_held_up_past_its_first_window_goes_in_the_second(self):
        self.check_accepts_held_up_past_rx1_go_in_rx2(pinned=False)

    def test_join_accept_held_up_past_its_first_window_on_one_busy_cpu_goes_in_the_second(self):
        self.check_accepts_held_up_past_rx1_go_in_rx2(pinned=True)

    # Per band: a join request's channel and datarate, then its RX1's and
    # RX2's channel and datarate.
    COPIED_JOINS = {
        "EU868": [(868.1, "SF7BW125", 868.1, "SF7BW125", 869.525, "SF12BW125"),
                  (868.3, "SF12BW125", 868.3, "SF12BW125", 869.525, "SF12BW125")],
        "US915": [(902.3, "SF7BW125", 923.3, "SF7BW500", 923.3, "SF12BW500"),
                  (902.5, "SF10BW125", 923.9, "SF10BW500", 923.3, "SF12BW500")],
    }
    JOIN_SERVER_EUI = bytes.fromhex("70b3d57ed00000aa")

    def check_accepts_held_up_past_rx1_go_through_a_gateway_of_a_copy(self, remote, pinned):
        """Device A's request heard by gateways 0 and 1 (its accept planned
        through 0, the copy through 1 read after that), device B's by gateway
        0 alone just after A's RX1 air, so that B's RX1 accept takes gateway
        0's air at A's RX2. The server is held up from B's plan until just
        past A's RX1 air time: A's accept goes in RX2 through gateway 1, at
        that gateway's counter time, channel and datarate of RX2, B's in RX1
        through gateway 0; each device opens its own with its AppKey, and
        both devices' next uplinks are published. Joined locally or through
        the join server (`remote`), per band and datarate, with the server on
        one busy CPU when `pinned`."""
        join_server = None
        if remote:
            join_server = JoinServer()
            self.addCleanup(join_server.close)
            # The copy through gateway 1 is read while the request is with it.
            join_server.delay = 0.3
            self.config["whitelist"] = {"enabled": False, "devices": []}
            self.config["network"]["joinServer"] = join_server.url
        for number, (band, joins) in enumerate(self.COPIED_JOINS.items()):
            with self.subTest(band=band):
                self.config["lora"] = {"frequencyBand": band}
                console = self.start_with_console()
                if pinned:
                    self.pin_to_one_busy_cpu()
                gateways = [self.forwarder(bytes.fromhex("00800000a00000%02x" % (0x31 + index)),
                                           counter_start=1000000 + 700000000 * index) for index in range(2)]
                before = console.json("stats")
                for index, join in enumerate(joins):
                    with self.subTest(band=band, datr=join[1]):
                        tag = (0x80 if remote else 0x40) + (0x20 if pinned else 0) + 4 * number + 2 * index
                        self.check_accept_held_up_through_a_gateway_of_a_copy(gateways, join_server, tag, *join)
                statistics = console.json("stats")
                self.assertEqual([statistics[key] - before[key] for key in (
                    "tx_joins_1st_wnd", "tx_joins_2nd_wnd", "tx_joins_dropped")], [len(joins)] * 2 + [0], statistics)
                self.assertEqual(self.server.stop(), 0)
                # The next server starts on a machine no busier than the others.
                self.stop_busy_loops()

    def copied_join_device(self, join_server, tag):
        """A device that joins locally, or through `join_server` when given."""
        dev_eui = bytes.fromhex("00800000a00006%02x" % tag)
        if join_server is None:
            device = EndDevice(dev_eui, self.NETWORK_EUI, self.NETWORK_KEY)
        else:
            device = EndDevice(dev_eui, self.JOIN_SERVER_EUI, os.urandom(16))
            join_server.keys[dev_eui] = device.app_key
        device.dev_nonce += 1
        return device

    def sent_join_request(self, device, gateway, at, freq, datr):
        """The device's join request heard by `gateway` at monotonic time `at`
        or once the test gets there (pushed then, the time it went kept as the
        device's last uplink): its rxpk."""
        phy = harness.lorawan.join_request(device.app_key, device.join_eui, device.dev_eui, device.dev_nonce)
        time.sleep(max(0.0, at - time.monotonic()))
        uplink = harness.rxpk(phy, gateway.tmst(), freq=freq, datr=datr)
        device.last_uplink = gateway.push([uplink])
        return uplink

    def opened_accept(self, device, txpk):
        accept = harness.lorawan.JoinAccept(device.app_key, harness.phy_of(txpk))
        if not accept.mic_ok:
            return None
        device.session = harness.lorawan.Session(
            accept.dev_addr, *accept.session_keys(device.app_key, device.dev_nonce))
        return accept

    def check_accept_held_up_through_a_gateway_of_a_copy(self, gateways, join_server, tag, freq, datr, rx1_freq,
                                                          rx1_datr, rx2_freq, rx2_datr):
        first, second = gateways
        a, b = self.copied_join_device(join_server, tag), self.copied_join_device(join_server, tag + 1)
        log = self.server.log
        a_first = self.sent_join_request(a, first, time.monotonic(), freq, datr)
        # When the request went: a busy test may reach its push late.
        a_heard = a.last_uplink
        if join_server is not None:
            self.assertTrue(harness.wait_until(
                lambda: "ED:%s|FWD-JOIN|Sending request to Join Server" % a.text in log(), 10), log())
            copy_read = "GW:%s|JOINREQ-RX|Copy of a join request in exchange" % harness.eui_text(second.eui)
        else:
            self.assertTrue(harness.wait_until(lambda: "ED:%s|SCHED-TX|Use RX1" % a.text in log(), 10), log())
            copy_read = "GW:%s|JOINREQ-RX|Tossing join request with duplicate nonce" % harness.eui_text(second.eui)
        copies_before = log().count(copy_read)
        a_second = self.sent_join_request(a, second, time.monotonic(), freq, datr)
        self.assertTrue(harness.wait_until(lambda: log().count(copy_read) > copies_before, 10), log())
        self.assertTrue(harness.wait_until(lambda: "ED:%s|SCHED-TX|Use RX1" % a.text in log(), 10), log())

        # B's RX1 starts once A's RX1 air has ended (at SF12 that air is
        # 1.8 s long), while A's RX2 is still on the air.
        rx1_air = harness.airtime_s(33, int(datr[2:datr.index("BW")]))
        b_uplink = self.sent_join_request(b, first, a_heard + max(1.0, rx1_air + 0.1), freq, datr)
        self.assertTrue(harness.wait_until(lambda: "ED:%s|SCHED-TX|Use RX1" % b.text in log(), 10), log())
        # Let go just past A's RX1 air time, before RX2's hand-over.
        self.stall_until(a_heard + JOIN_DELAY_S + 0.25)

        a_rx2 = (a_second["tmst"] + (JOIN_DELAY_S + 1) * 1000000) & 0xFFFFFFFF
        txpk = self.frame_at(second, a_rx2, [])
        self.assertEqual((txpk["freq"], txpk["datr"]), (rx2_freq, rx2_datr), log())
        self.assertIsNotNone(self.opened_accept(a, txpk), log())
        self.assertIn("ED:%s|SCHED-TX|Join Accept missed its RX1 hand-over by" % a.text, log())
        # B's RX1 on gateway 0, at the counter time of A's RX2 there (at SF7)
        # but on RX1's channel and datarate; A's RX1 never went.
        a_rx1 = (a_first["tmst"] + JOIN_DELAY_S * 1000000) & 0xFFFFFFFF
        txpk = self.frame_at(first, (b_uplink["tmst"] + JOIN_DELAY_S * 1000000) & 0xFFFFFFFF, [a_rx1])
        self.assertEqual((txpk["freq"], txpk["datr"]), (rx1_freq, rx1_datr), log())
        self.assertIsNotNone(self.opened_accept(b, txpk), log())

        for device, gateway in ((a, second), (b, first)):
            self.uplink(device, gateway, b"joined " + device.dev_eui, freq=freq, datr=datr)
            self.assertEqual(base64.b64decode(self.up_event(device)[0]["data"]), b"joined " + device.dev_eui)

    def frame_at(self, gateway, tmst, refused):
        """The first PULL_RESP of `gateway` at counter time `tmst`: the txpk;
        answers to earlier uplinks are passed over, none at a time of
        `refused`."""
        while True:
            answer = gateway.pull_resp(10)
            self.assertIsNotNone(answer, "nothing through %s at %d\n%s" % (gateway.eui.hex(), tmst, self.server.log()))
            self.assertNotIn(answer[1].get("tmst"), refused, self.server.log())
            if answer[1].get("tmst") == tmst:
                return answer[1]

    def test_join_accept_held_up_past_rx1_goes_in_rx2_through_a_gateway_of_a_copy(self):
        self.check_accepts_held_up_past_rx1_go_through_a_gateway_of_a_copy(remote=False, pinned=False)

    def test_join_server_accept_held_up_past_rx1_goes_in_rx2_through_a_gateway_of_a_copy(self):
        self.check_accepts_held_up_past_rx1_go_through_a_gateway_of_a_copy(remote=True, pinned=False)

    def test_join_accept_held_up_past_rx1_on_one_busy_cpu_goes_in_rx2_through_a_gateway_of_a_copy(self):
        self.check_accepts_held_up_past_rx1_go_through_a_gateway_of_a_copy(remote=False, pinned=True)

    def test_join_server_accept_held_up_past_rx1_on_one_busy_cpu_goes_in_rx2_through_a_gateway_of_a_copy(self):
        self.check_accepts_held_up_past_rx1_go_through_a_gateway_of_a_copy(remote=True, pinned=True)

    def check_record_planned_before_a_stall_goes_out(self, gateway, session, eui_text, plans):
        """Records published one at a time until the server is held up
        (SIGSTOP) between a record's plan (`plans()` counts the plans logged)
        and its hand-over, for three seconds: well past the hand-over, which
        the time thread can then no longer make. Once the server goes on,
        the record is planned again and its frame reaches `gateway`, told
        to the application as sent; a record whose frame was handed over
        before the stall does not count."""
        sent_topic = "lora/%s/packet_sent" % eui_text
        for attempt in range(5):
            payload = b"planned before the stall %d" % attempt
            before = plans()
            sent_before = len(self.mqtt.received(sent_topic))
            harness.publish(self.broker.port, "lora/%s/down" % eui_text,
                            json.dumps({"data": base64.b64encode(payload).decode(), "port": 5}))
            self.assertTrue(harness.wait_until(lambda: plans() > before, 20, step=0.002), self.server.log())
            self.pause()
            try:
                time.sleep(3.0)
                early = gateway.pull_resp(0.05)
            finally:
                self.resume()
            if early is not None:
                self.assertIsNotNone(self.mqtt.wait(sent_topic, sent_before + 1, timeout=10), self.server.log())
                continue
            answer = gateway.pull_resp(20)
            self.assertIsNotNone(answer, "record planned before the stall not sent\n" + self.server.log())
            frame = session.open_downlink(harness.phy_of(answer[1]))
            self.assertTrue(frame.mic_ok)
            self.assertEqual(frame.payload, payload)
            self.assertIsNotNone(self.mqtt.wait(sent_topic, sent_before + 1, timeout=10), self.server.log())
            self.assertEqual(self.mqtt.received("lora/%s/packet_drop" % eui_text), [])
            return
        self.fail("no stall came between a plan and its hand-over\n" + self.server.log())

    def test_class_c_record_planned_before_a_stall_goes_out_after_it(self):
        device, gateway = self.joined_class_c_device()
        self.check_record_planned_before_a_stall_goes_out(
            gateway, device.session, device.text,
            lambda: self.server.log().count("ED:%s|SCHED-CLASS-C|NS TMST" % device.text))

    def test_class_b_group_record_planned_before_a_stall_goes_out_after_it(self):
        # A ping slot about every second.
        self.config["lora"].update(beaconInterval=128, beaconDatarate=3)
        console = self.start_with_console()
        gateway = self.forwarder(bytes.fromhex("00800000a0000001"))
        group = harness.eui_text(bytes.fromhex("00800000a0000921"))
        session = self.add_session(console, group, 0x26011921, bytes(range(64, 80)), bytes(range(80, 96)),
                                   ',"multicast":"B","ping_slot_periodicity":0')
        self.check_record_planned_before_a_stall_goes_out(
            gateway, session, group, lambda: self.server.log().count("ED:%s|Opportunity in" % group))

    def pin_to_one_busy_cpu(self, busy_loops=8):
        """Every thread of the running server on one CPU, shared with
        `busy_loops` processes that never sleep (a small gateway's busy CPU);
        the loops started for an earlier server of the test serve on."""
        cpu = max(os.sched_getaffinity(0))
        for task in os.listdir("/proc/%d/task" % self.server.process.pid):
            os.sched_setaffinity(int(task), {cpu})
        for _ in range(busy_loops - len(self.busy_loops)):
            loop = subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                    preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
            self.busy_loops.append(loop)
            self.addCleanup(loop.wait, 10)
            self.addCleanup(loop.kill)

    def stop_busy_loops(self):
        for loop in self.busy_loops:
            loop.kill()
            loop.wait(10)
        self.busy_loops = []

    @staticmethod
    def send_unacknowledged(gateway, body):
        """One PUSH_DATA that the stopped server reads later (its PUSH_ACK is passed over)."""
        gateway.up.sendto(gateway._datagram(harness.PUSH_DATA, json.dumps(body).encode()), gateway.upstream)

    def abp_device(self, console, tag):
        device = EndDevice(bytes.fromhex("00800000a00007%02x" % tag), self.NETWORK_EUI, self.NETWORK_KEY)
        device.session = self.add_session(console, device.text, 0x26017000 + tag, bytes([tag]) * 16,
                                          bytes([tag + 1]) * 16)
        device.session.fcnt_up = 1
        return device

    def payloads_published(self, device, count):
        """The payloads of the device's first `count` up events, in the order they were published."""
        return [base64.b64decode(event["data"]) for event in self.up_event(device, count, timeout=20)]

    def check_bursts_read_after_stalls(self, pinned):
        """Fifteen rounds: the server stopped while 3 to 8 uplinks of one
        device reach it through three gateways, one of them heard by two,
        among another device's uplinks, a gateway's status report and, once,
        a join request. Every uplink is published with its payload, in
        counter order, and none counts as a MIC failure or a missed frame;
        the neighbours are served as before."""
        console = self.start_with_console()
        gateways = [self.forwarder(bytes.fromhex("00800000a00001%02x" % index)) for index in range(3)]
        device, other = self.abp_device(console, 0x21), self.abp_device(console, 0x31)
        joining = EndDevice(bytes.fromhex("00800000a0000741"), self.NETWORK_EUI, self.NETWORK_KEY)
        if pinned:
            self.pin_to_one_busy_cpu()
        sent, neighbours, join_phy = [], [], None
        for round_index in range(15):
            count = 3 + round_index % 6
            gap = (0.0, 0.02, 0.1)[round_index % 3]
            self.pause()
            try:
                for index in range(count):
                    data = b"round %d uplink %d" % (round_index, index)
                    phy = device.session.uplink(data)
                    gateway = gateways[(round_index + index) % 3]
                    rxpks = [harness.rxpk(phy, gateway.tmst())]
                    if index == 1:
                        # Another device's uplink in the same datagram.
                        neighbour = b"neighbour %d" % round_index
                        rxpks.append(harness.rxpk(other.session.uplink(neighbour), gateway.tmst(), freq=868.3))
                        neighbours.append(neighbour)
                    self.send_unacknowledged(gateway, {"rxpk": rxpks})
                    if index == count - 1:
                        # The last one heard by a second gateway too.
                        second = gateways[(round_index + index + 1) % 3]
                        self.send_unacknowledged(second, {"rxpk": [harness.rxpk(phy, second.tmst(), lsnr=2.5)]})
                    if index == 0:
                        self.send_unacknowledged(gateways[2], {"stat": {
                            "time": "2026-01-01 00:00:00 GMT", "rxnb": 1, "rxok": 1, "rxfw": 1, "ackr": 100.0,
                            "dwnb": 0, "txnb": 0}})
                    if round_index == 7 and index == 1:
                        joining.dev_nonce += 1
                        join_phy = harness.lorawan.join_request(joining.app_key, joining.join_eui,
                                                                joining.dev_eui, joining.dev_nonce)
                        self.send_unacknowledged(gateways[0], {"rxpk": [harness.rxpk(join_phy, gateways[0].tmst())]})
                    sent.append(data)
                    time.sleep(gap)
                time.sleep(0.2)
            finally:
                self.resume()
            self.assertEqual(self.payloads_published(device, len(sent)), sent, self.server.log())
            if round_index == 7:
                self.assert_join_accepted(joining, gateways[0])

        self.assertEqual(self.payloads_published(other, len(neighbours)), neighbours, self.server.log())
        self.assertEqual(self.mqtt.received("lora/%s/packet_missed" % device.text), [], self.server.log())
        statistics = console.json("stats")
        self.assertEqual(statistics["rx_mic_fails"], 0, statistics)
        self.assertEqual(statistics["pkts_missed"], 0, statistics)
        listed = console.json("gateway list json")
        self.assertEqual(len(listed), 3, listed)
        for gateway in listed:
            self.assertEqual(gateway["uplinks_nok_mic"], 0, listed)
        self.assertNotIn("DROP-PKT", self.server.log())

    def assert_join_accepted(self, device, gateway):
        """A join accept for `device` reaches `gateway` (answers to other devices are passed over)."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            answer = gateway.pull_resp(deadline - time.monotonic())
            self.assertIsNotNone(answer, "no join accept\n" + self.server.log())
            try:
                accept = harness.lorawan.JoinAccept(device.app_key, harness.phy_of(answer[1]))
            except ValueError:
                continue
            self.assertTrue(accept.mic_ok)
            return
        self.fail("no join accept\n" + self.server.log())

    def test_bursts_of_one_devices_uplinks_read_after_stalls_are_all_published_in_order(self):
        self.check_bursts_read_after_stalls(pinned=False)

    def test_bursts_read_after_stalls_on_one_busy_cpu_are_all_published_in_order(self):
        self.check_bursts_read_after_stalls(pinned=True)


if __name__ == "__main__":
    unittest.main()
