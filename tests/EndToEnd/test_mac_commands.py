"""MAC commands on the air, through the forwarder protocol: the commands a
new session needs in AS923 and AU915, the answers a device waits for
(PingSlotInfoAns, DeviceTimeAns, the downlink after an RXParamSetupAns), the
ping slots of the periodicity a device announced, the room MAC commands
leave a queued payload in a frame of the datarate's size, a network
profile's new dwell time, and LinkADRReq that a device refuses or leaves
unanswered. Every downlink is opened and its MIC checked with the test's own
LoRaWAN code."""

import base64
import json
import struct
import time
import unittest

import harness
import lorawan
from harness import EndDevice

GATEWAY = bytes.fromhex("00800000a0000001")
JOIN_DELAY_US = 5000000
# GPS seconds = Unix seconds - GPS_EPOCH_OFFSET (18 leap seconds included).
GPS_EPOCH_OFFSET = 315964782
SUCCESS = '{"status":"success"}\n'

LINK_CHECK = 0x02
LINK_ADR = 0x03
DUTY_CYCLE = 0x04
RX_PARAM_SETUP = 0x05
TX_PARAM_SETUP = 0x09
DEVICE_TIME = 0x0D
PING_SLOT_INFO = 0x10

BEACON_INTERVAL_MS = 128000
FIRST_PING_SLOT_MS = 2122
PING_SLOT_MS = 30
PING_SLOTS_PER_BEACON = 4096
# A device's receive window holds its radio for a preamble this many symbols
# long; an SF12 symbol at 125 kHz lasts 32.768 ms.
PREAMBLE_TIMEOUT_SYMBOLS = 8
SF12_SYMBOL_MS = 32.768

# The largest downlink PHYPayload by datr: EU868, and AS923 with its default
# downlink dwell time.
EU868_FRAME_SIZES = {"SF12BW125": 64, "SF11BW125": 64, "SF10BW125": 64, "SF9BW125": 128, "SF8BW125": 255,
                     "SF7BW125": 255}
AS923_DWELL_FRAME_SIZES = {"SF10BW125": 24, "SF9BW125": 66, "SF8BW125": 138, "SF7BW125": 255}


class MacCommandsTest(harness.EndToEndCase):

    def start(self, lora, freq, datr, console=False):
        """The server on the `lora` section given, its gateway and one joined
        device whose uplinks go on `freq` MHz at `datr`."""
        self.freq = freq
        self.datr = datr
        self.config["lora"] = lora
        if console:
            self.console = self.start_with_console()
        else:
            self.server.start()
        self.gateway = self.forwarder(GATEWAY)
        self.device = EndDevice(bytes.fromhex("00800000a0000901"), self.NETWORK_EUI, self.NETWORK_KEY)
        self.device.dev_nonce += 1
        phy = lorawan.join_request(self.device.app_key, self.device.join_eui, self.device.dev_eui,
                                   self.device.dev_nonce)
        uplink = harness.rxpk(phy, self.gateway.tmst(), freq=self.freq, datr=self.datr)
        self.gateway.push([uplink])
        self.device.last_uplink = time.monotonic()
        # RX1, or RX2 when a beacon holds the gateway's air at RX1 (a test
        # with beacons may join just before one).
        wanted = {(uplink["tmst"] + JOIN_DELAY_US + delay) & 0xFFFFFFFF for delay in (0, 1000000)}
        while True:
            answer = self.gateway.pull_resp(20)
            self.assertIsNotNone(answer, "no join accept\n" + self.server.log())
            if answer[1].get("tmst") in wanted:
                break
        accept = lorawan.JoinAccept(self.device.app_key, harness.phy_of(answer[1]))
        self.assertTrue(accept.mic_ok)
        nwk_skey, app_skey = accept.session_keys(self.device.app_key, self.device.dev_nonce)
        self.device.session = lorawan.Session(accept.dev_addr, nwk_skey, app_skey)

    def send(self, fopts=b"", payload=b"up", confirmed=False, class_b=False, tmms=None, spaced=True, adr=False,
             lsnr=7.5):
        """The device's next uplink on the plan's channel, heard with `lsnr`;
        the rxpk sent. `spaced` keeps it 1.2 s after the previous one (closer
        ones get no answer)."""
        if spaced:
            phy = self.next_uplink(self.device, payload, confirmed=confirmed, fopts=fopts, class_b=class_b, adr=adr)
        else:
            self.device.last_uplink = time.monotonic()
            phy = self.device.session.uplink(payload, confirmed=confirmed, fopts=fopts, class_b=class_b, adr=adr)
        uplink = harness.rxpk(phy, self.gateway.tmst(), freq=self.freq, datr=self.datr, lsnr=lsnr)
        if tmms is not None:
            uplink["tmms"] = tmms
        self.gateway.push([uplink])
        return uplink

    def answers(self, uplink, wait=2.6):
        """The downlinks in the receive windows of `uplink` as (window, txpk,
        frame), gathered until RX2 has passed."""
        windows = {(uplink["tmst"] + w * 1000000) & 0xFFFFFFFF: w for w in (1, 2)}
        found = []
        deadline = time.monotonic() + wait
        while True:
            answer = self.gateway.pull_resp(max(0.0, deadline - time.monotonic()))
            if answer is None:
                return found
            txpk = answer[1]
            if txpk.get("tmst") in windows:
                frame = self.device.session.open_downlink(harness.phy_of(txpk))
                self.assertTrue(frame.mic_ok, txpk)
                self.assertEqual(frame.dev_addr, self.device.session.dev_addr)
                found.append((windows[txpk["tmst"]], txpk, frame))

    def queue(self, payload, port=9):
        """Publishes a downlink for the device; its row id once it is queued."""
        topic = "lora/%s/down_queued" % self.device.text
        before = len(self.mqtt.received(topic))
        harness.publish(self.broker.port, "lora/%s/down" % self.device.text,
                        json.dumps({"data": base64.b64encode(payload).decode(), "port": port}))
        queued = self.mqtt.wait(topic, before + 1)
        self.assertIsNotNone(queued, self.server.log())
        return json.loads(queued[-1][1])["id"]

    def sent_event(self, txpk):
        """The packet_sent event of the downlink `txpk` (found by its MIC)."""
        mic = harness.phy_of(txpk)[-4:].hex()
        topic = "lora/%s/packet_sent" % self.device.text

        def find():
            events = [json.loads(payload) for _, payload in self.mqtt.received(topic)]
            return next((event for event in events if event["mic"] == mic), None)

        event = harness.wait_until(find, 30)
        self.assertIsNotNone(event, "no packet_sent for %s\n%s" % (txpk["data"], self.server.log()))
        return event

    def link_adr_requests(self, uplinks, status, lsnr=7.5):
        """Sends `uplinks` uplinks with the ADR bit, heard with `lsnr`; the
        device answers each LinkADRReq with a LinkADRAns of `status` in its
        next uplink (None: never). Returns the requests in the order they
        came. Answers are gathered while the next uplink waits its turn."""
        requests = []
        windows = {}
        fopts = b""
        for _ in range(uplinks):
            uplink = self.send(fopts=fopts, adr=True, lsnr=lsnr)
            fopts = b""
            for window in (1, 2):
                windows[(uplink["tmst"] + window * 1000000) & 0xFFFFFFFF] = True
            deadline = self.device.last_uplink + 1.15
            while True:
                answer = self.gateway.pull_resp(max(0.0, deadline - time.monotonic()))
                if answer is None:
                    break
                txpk = answer[1]
                if txpk.get("tmst") not in windows:
                    continue
                frame = self.device.session.open_downlink(harness.phy_of(txpk))
                self.assertTrue(frame.mic_ok, txpk)
                for cid, payload in lorawan.mac_commands(frame):
                    if cid != LINK_ADR:
                        continue
                    requests.append(payload.hex())
                    if status is not None:
                        fopts = bytes([LINK_ADR, status])
        return requests

    def commands(self, uplink):
        """The MAC commands of the one downlink answering `uplink` (None
        when none came)."""
        found = self.answers(uplink)
        self.assertLessEqual(len(found), 1, found)
        return lorawan.mac_commands(found[0][2]) if found else None

    def test_as923_default_configuration_sends_the_plan_eirp_once(self):
        self.start({"frequencyBand": "AS923"}, 923.2, "SF7BW125")
        first = self.commands(self.send())
        self.assertIsNotNone(first, "no downlink after the first uplink\n" + self.server.log())
        # 16 dBm (MaxEIRP index 5); the downlink size table of the plan is
        # the 400 ms dwell-time one, the uplink one has no dwell limit.
        self.assertIn((TX_PARAM_SETUP, bytes([0x25])), first)
        # The answer ends it.
        for fopts in (bytes([TX_PARAM_SETUP]), b"", b""):
            later = self.commands(self.send(fopts=fopts)) or []
            self.assertNotIn(TX_PARAM_SETUP, [cid for cid, _ in later], self.server.log())

    def test_au915_sub_band_2_device_gets_its_channel_mask_and_no_empty_downlink(self):
        self.start({"frequencyBand": "AU915", "frequencySubBand": 2}, 916.8, "SF10BW125")
        first = self.answers(self.send())
        self.assertEqual(len(first), 1, "one downlink after the first uplink\n" + self.server.log())
        batch = [(payload[0], payload[1] | payload[2] << 8, payload[3] >> 4)
                 for cid, payload in lorawan.mac_commands(first[0][2]) if cid == LINK_ADR]
        # The 500 kHz channel 65 alone (ChMaskCntl 7), then channels 8-15;
        # the device keeps DR2 and full power.
        self.assertEqual(batch, [(0x20, 0x0002, 7), (0x20, 0xFF00, 0)], self.server.log())

        for fopts in (bytes([LINK_ADR, 0x07, LINK_ADR, 0x07]), b"", b""):
            uplink = self.send(fopts=fopts)
            for _, txpk, frame in self.answers(uplink):
                self.assertTrue(frame.fopts or frame.port is not None or frame.ack,
                                "empty downlink %s\n%s" % (txpk["data"], self.server.log()))
                self.assertNotIn(LINK_ADR, [cid for cid, _ in lorawan.mac_commands(frame)])


    def test_ping_slot_info_request_alone_is_answered_in_its_windows(self):
        self.start({"frequencyBand": "EU868"}, 868.1, "SF7BW125")
        self.assertEqual(self.commands(self.send(fopts=bytes([PING_SLOT_INFO, 0x04]))), [(PING_SLOT_INFO, b"")],
                         self.server.log())

    def test_announced_periodicity_places_the_ping_slots(self):
        self.start({"frequencyBand": "EU868", "beaconInterval": BEACON_INTERVAL_MS // 1000}, 868.1, "SF7BW125")
        self.send(class_b=True)
        # After the first uplink has been found to need no answer, but too
        # close to it to be answered itself: the session has sent nothing yet
        # when the next uplink starts it again.
        time.sleep(0.75)
        self.send(fopts=bytes([PING_SLOT_INFO, 0x04]), class_b=True, spaced=False)
        self.assertEqual(self.commands(self.send(class_b=True)), [(PING_SLOT_INFO, b"")], self.server.log())
        self.send(class_b=True)
        while self.gateway.pull_resp(2.5):
            pass

        harness.publish(self.broker.port, "lora/%s/down" % self.device.text,
                        json.dumps({"data": base64.b64encode(b"ping").decode(), "port": 4}))
        # Periodicity 4: 8 ping slots a beacon period, one every 16 s.
        answer = self.gateway.pull_resp(25)
        self.assertIsNotNone(answer, "no ping slot downlink\n" + self.server.log())
        txpk = answer[1]
        slot_gps_ms = txpk["tmms"]
        beacon_time = slot_gps_ms // BEACON_INTERVAL_MS * BEACON_INTERVAL_MS // 1000
        slot_after_beacon = slot_gps_ms - beacon_time * 1000 - FIRST_PING_SLOT_MS
        self.assertEqual(slot_after_beacon % PING_SLOT_MS, 0)
        ping_period = PING_SLOTS_PER_BEACON // 8
        self.assertEqual(slot_after_beacon // PING_SLOT_MS % ping_period,
                         lorawan.ping_offset(beacon_time, self.device.session.dev_addr, ping_period), self.server.log())
        frame = self.device.session.open_downlink(harness.phy_of(txpk))
        self.assertTrue(frame.mic_ok)
        self.assertEqual(frame.payload, b"ping")

    def next_ping_slots(self, after_gps_ms, periodicity, dev_addr):
        """The ping slots (GPS ms) of `dev_addr` from `after_gps_ms` on, in
        this beacon period and the next."""
        ping_nb = 1 << (7 - periodicity)
        ping_period = PING_SLOTS_PER_BEACON // ping_nb
        beacon_ms = after_gps_ms // BEACON_INTERVAL_MS * BEACON_INTERVAL_MS
        slots = []
        for beacon in (beacon_ms, beacon_ms + BEACON_INTERVAL_MS):
            offset = lorawan.ping_offset(beacon // 1000, dev_addr, ping_period)
            slots += [beacon + FIRST_PING_SLOT_MS + PING_SLOT_MS * (offset + j * ping_period) for j in range(ping_nb)]
        return [slot for slot in slots if slot >= after_gps_ms]

    def check_ping_slot_frame_keeps_off_the_receive_windows_of_the_uplink_before_it(self, group):
        """A record for the device, or for a class B `group` (any device in
        class B may be one of its members), whose first ping slot after the
        device's answer lies in the device's RX2."""
        self.start({"frequencyBand": "EU868", "beaconInterval": BEACON_INTERVAL_MS // 1000}, 868.1, "SF7BW125",
                   console=True)
        # Periodicity 0: a ping slot every 0.96 s.
        self.assertEqual(self.commands(self.send(fopts=bytes([PING_SLOT_INFO, 0x00]), class_b=True)),
                         [(PING_SLOT_INFO, b"")], self.server.log())
        eui, session = self.device.text, self.device.session
        if group:
            eui = harness.eui_text(bytes.fromhex("00800000a0000931"))
            session = self.add_session(self.console, eui, 0x26011931, bytes(range(64, 80)), bytes(range(80, 96)),
                                       ',"multicast":"B","ping_slot_periodicity":0')

        # A confirmed uplink sent so that the first ping slot the server may
        # plan once its answer is handed over lies 200 ms into the device's
        # RX2 (SF12); the record is queued when that answer reaches the
        # gateway, so that the answer cannot carry it.
        now_gps_ms = int((time.time() - GPS_EPOCH_OFFSET) * 1000)
        slot = self.next_ping_slots(now_gps_ms + 4000, 0, session.dev_addr)[0]
        time.sleep(max(0.0, (slot - 2200) / 1000 - (time.time() - GPS_EPOCH_OFFSET)))
        sent_gps_ms = (time.time() - GPS_EPOCH_OFFSET) * 1000
        uplink = self.send(confirmed=True, class_b=True, spaced=False)
        rx1 = (uplink["tmst"] + 1000000) & 0xFFFFFFFF
        answer = self.gateway.pull_resp(5)
        self.assertIsNotNone(answer, "no answer\n" + self.server.log())
        self.assertEqual(answer[1].get("tmst"), rx1, answer)
        harness.publish(self.broker.port, "lora/%s/down" % eui,
                        json.dumps({"data": base64.b64encode(b"slot").decode(), "port": 4}))

        answer = self.gateway.pull_resp(20)
        self.assertIsNotNone(answer, "no ping slot downlink\n" + self.server.log())
        ping = answer[1]
        frame = session.open_downlink(harness.phy_of(ping))
        self.assertTrue(frame.mic_ok)
        self.assertEqual((frame.port, frame.payload), (4, b"slot"))
        # As the device sees it: RX1 1 s and RX2 2 s after its uplink, each
        # holding its radio for the preamble of an SF12 frame at most.
        for window_s in (1, 2):
            opens = sent_gps_ms + 1000 * window_s
            self.assertFalse(opens - 3 <= ping["tmms"] <= opens + PREAMBLE_TIMEOUT_SYMBOLS * SF12_SYMBOL_MS,
                             "ping slot frame %d ms after the uplink, in RX%d\n%s"
                             % (ping["tmms"] - sent_gps_ms, window_s, self.server.log()))

    def test_ping_slot_frame_keeps_off_the_receive_windows_of_the_uplink_before_it(self):
        self.check_ping_slot_frame_keeps_off_the_receive_windows_of_the_uplink_before_it(group=False)

    def test_class_b_group_frame_keeps_off_the_receive_windows_of_a_class_b_devices_uplink(self):
        self.check_ping_slot_frame_keeps_off_the_receive_windows_of_the_uplink_before_it(group=True)

    def test_device_time_answer_late_in_the_second(self):
        self.start({"frequencyBand": "EU868"}, 868.1, "SF7BW125")
        second = int(time.time()) - GPS_EPOCH_OFFSET
        for ms in (0, 976, 977, 990, 999):
            commands = self.commands(self.send(fopts=bytes([DEVICE_TIME]), tmms=second * 1000 + ms))
            self.assertEqual(commands, [(DEVICE_TIME, struct.pack("<IB", second, ms * 256 // 1000))],
                             "received at .%03d s\n%s" % (ms, self.server.log()))

    def test_payload_waits_for_the_answers_that_leave_it_no_room(self):
        # Uplinks at DR0: every answer is a 64-byte frame at most, 51 bytes of
        # payload beside header, FPort and MIC.
        self.start({"frequencyBand": "EU868"}, 868.1, "SF12BW125")
        cleared = "lora/%s/cleared" % self.device.text

        def send(fopts=b""):
            # A DR0 frame stays on the air up to 3 s: the next uplink comes
            # after it, so that its windows are free.
            time.sleep(2.5)
            return self.send(fopts=fopts)

        cases = (
            # payload length, the device's requests, payload beside their answers
            (51, [LINK_CHECK], False),
            (45, [LINK_CHECK, DEVICE_TIME], False),
            (40, [LINK_CHECK], True),
        )
        for length, requests, together in cases:
            payload = bytes(range(length))
            row = self.queue(payload)
            cleared_before = len(self.mqtt.received(cleared))
            answers = self.answers(send(bytes(requests)))
            if not together:
                # The answers go alone and say that more is pending; nothing
                # is reported sent or cleared for the payload.
                self.assertEqual(len(answers), 1, self.server.log())
                _, txpk, frame = answers[0]
                self.assertEqual([cid for cid, _ in lorawan.mac_commands(frame)], requests)
                self.assertIsNone(frame.port)
                self.assertTrue(frame.fctrl & lorawan.FCTRL_FPENDING)
                event = self.sent_event(txpk)
                self.assertEqual((event["port"], event["id"], event["opts"]), (0, 0, frame.fopts.hex()))
                self.assertEqual(len(self.mqtt.received(cleared)), cleared_before)
                answers = self.answers(send())
            self.assertEqual(len(answers), 1, self.server.log())
            _, txpk, frame = answers[0]
            self.assertLessEqual(txpk["size"], EU868_FRAME_SIZES[txpk["datr"]])
            self.assertEqual((frame.port, frame.payload), (9, payload), (length, self.server.log()))
            self.assertFalse(frame.fctrl & lorawan.FCTRL_FPENDING)
            if together:
                self.assertEqual([cid for cid, _ in lorawan.mac_commands(frame)], requests)
            event = self.sent_event(txpk)
            self.assertEqual((event["port"], event["id"], event["opts"]), (9, row, frame.fopts.hex()))
            self.assertIsNotNone(self.mqtt.wait(cleared, cleared_before + 1), self.server.log())

    def test_as923_frames_keep_to_their_datarate_with_fopts_counted(self):
        # The default AS923 server has the downlink dwell time on: at DR2 a
        # frame holds 24 bytes, 11 beside header, FPort and MIC.
        self.start({"frequencyBand": "AS923"}, 923.2, "SF10BW125", console=True)
        payload = bytes(range(16))
        self.queue(payload)
        # A DutyCycleReq joins the TxParamSetupReq of the new session once the
        # settings check (every 5 s) has seen the profile change: with the
        # answers to three requests, 14 bytes of MAC commands wait.
        self.assertEqual(self.console.reply(
            'profile network update {"network_profile_id":"DEFAULT-CLASS-A","max_duty_cycle":5}'), SUCCESS)
        time.sleep(6)
        requests = bytes([LINK_CHECK, DEVICE_TIME, PING_SLOT_INFO, 0x04])
        carried = []
        for fopts in (requests, b"", b""):
            for _, txpk, frame in self.answers(self.send(fopts=fopts)):
                self.assertLessEqual(txpk["size"], AS923_DWELL_FRAME_SIZES[txpk["datr"]], txpk)
                # Too long for DR2 with or without MAC commands: it waits for a
                # datarate that carries it, and FPending does not stand for it.
                self.assertEqual(frame.payload, b"")
                self.assertFalse(frame.fctrl & lorawan.FCTRL_FPENDING)
                carried += [cid for cid, _ in lorawan.mac_commands(frame)]
        for cid in (LINK_CHECK, DEVICE_TIME, PING_SLOT_INFO, TX_PARAM_SETUP, DUTY_CYCLE):
            self.assertIn(cid, carried, self.server.log())

        # From an uplink at DR5 the answer has room for it.
        self.datr = "SF7BW125"
        answers = self.answers(self.send())
        self.assertEqual(len(answers), 1, self.server.log())
        _, txpk, frame = answers[0]
        self.assertLessEqual(txpk["size"], AS923_DWELL_FRAME_SIZES[txpk["datr"]])
        self.assertEqual((frame.port, frame.payload), (9, payload))

    def test_refused_rx_param_setup_is_acknowledged_and_not_repeated(self):
        self.start({"frequencyBand": "EU868"}, 868.1, "SF7BW125", console=True)
        self.send()
        self.assertEqual(self.console.reply(
            'profile network update {"network_profile_id":"DEFAULT-CLASS-A","rx2_frequency":869.1}'), SUCCESS)
        requested = None
        for _ in range(8):
            commands = self.commands(self.send()) or []
            requested = [payload for cid, payload in commands if cid == RX_PARAM_SETUP]
            if requested:
                break
        self.assertTrue(requested, "no RXParamSetupReq\n" + self.server.log())
        self.assertEqual(int.from_bytes(requested[0][1:4], "little"), 8691000)

        # The device refuses the RX2 frequency and repeats its answer until
        # it hears a downlink: one comes in the windows of the first answer.
        refused = self.answers(self.send(fopts=bytes([RX_PARAM_SETUP, 0x06])))
        self.assertEqual(len(refused), 1, "no downlink after the answer\n" + self.server.log())
        self.assertNotIn(RX_PARAM_SETUP, [cid for cid, _ in lorawan.mac_commands(refused[0][2])])
        # Past the next settings checks (every 5 s) the request stays refused.
        for _ in range(6):
            commands = self.commands(self.send()) or []
            self.assertNotIn(RX_PARAM_SETUP, [cid for cid, _ in commands], self.server.log())


    def test_as923_network_profile_dwell_time_change_is_sent_with_the_band_alone(self):
        # Only `frequencyBand` names the region, no `channelPlan`.
        self.start({"frequencyBand": "AS923"}, 923.2, "SF7BW125", console=True)
        self.assertIn((TX_PARAM_SETUP, bytes([0x25])), self.commands(self.send()) or [], self.server.log())
        self.commands(self.send(fopts=bytes([TX_PARAM_SETUP])))
        self.assertEqual(self.console.reply(
            'profile network update {"network_profile_id":"DEFAULT-CLASS-A","downlink_dwell_time":0}'), SUCCESS)
        # The settings are looked at every 5 s: downlink dwell time off,
        # uplink dwell time off, 16 dBm.
        for _ in range(8):
            commands = self.commands(self.send()) or []
            if (TX_PARAM_SETUP, bytes([0x05])) in commands:
                return
        self.fail("no TxParamSetupReq 05\n" + self.server.log())

    def test_refused_link_adr_request_is_not_sent_again(self):
        # SF12 uplinks heard with 7.5 dB SNR carry DR5: after six of them the
        # server asks for DR5 at 14 dBm, which the device refuses (datarate
        # not acknowledged) every time. Its link stays the same.
        self.start({"frequencyBand": "EU868"}, 868.1, "SF12BW125")
        requests = self.link_adr_requests(40, 0x05)
        log = self.server.log()
        self.assertEqual(requests, ["51070001"], log)
        self.assertEqual(log.count("LinkADRReq 0351070001 refused (status 05)"), 1, log)

    def test_unanswered_link_adr_request_goes_out_again_an_adr_window_later(self):
        # SF12 uplinks heard with 7.5 dB SNR carry DR5. The downlinks with the
        # first three requests are lost: the device never answers them.
        self.start({"frequencyBand": "EU868"}, 868.1, "SF12BW125")
        requests = []
        for _ in range(30):
            requests += self.link_adr_requests(1, None)
            if len(requests) == 3:
                break
        self.assertEqual(requests, ["51070001"] * 3, self.server.log())
        # The round is over: the same request waits for the next ADR window,
        # eleven uplinks after the last one ...
        self.assertEqual(self.link_adr_requests(9, None), [], self.server.log())
        # ... and then goes again, now to a device whose downlinks get through.
        requests = self.link_adr_requests(11, 0x07)
        self.assertEqual(requests[:1], ["51070001"], self.server.log())
        # With a weaker link the power may no longer drop: DR5 at 20 dBm is
        # a different request and goes out at once.
        requests = self.link_adr_requests(4, None, lsnr=-2.0)
        self.assertEqual(requests, ["50070001"], self.server.log())

if __name__ == "__main__":
    unittest.main()
