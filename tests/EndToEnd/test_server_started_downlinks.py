"""Downlinks the server starts itself (class C, multicast): each goes out at
the time and on the channel planned for it, whole or not at all, once per
record and attempt, and a confirmed one that is never acknowledged does not
hold up the queue; a multicast group takes no confirmed downlink. A device's
frames reach the air in the order of their FCnt, whichever window carries
them, and every frame reported sent is one the device takes."""

import base64
import json
import math
import re
import time
import unittest

import harness
import lorawan

GATEWAY = bytes.fromhex("00800000a0000001")
# GPS seconds are Unix seconds less this (the server's GPS epoch, leap seconds included).
GPS_EPOCH_OFFSET = 315964782
BEACON_INTERVAL = 8
# The shortest beacon of the plan lasts longer than this (EU868 DR3: about 150 ms).
BEACON_SURELY_ON_AIR_S = 0.1
MTYPE_CONFIRMED_DOWN = 5


def down_message(payload, port=9, **fields):
    return json.dumps(dict({"data": base64.b64encode(payload).decode(), "port": port}, **fields))


class DeviceReceiver:
    """A device's side of the air: frames taken in the order they go on the
    air, each only when its MIC checks and its FCnt is above the last one
    taken, as a LoRaWAN 1.0.x device does."""

    def __init__(self, device, gateway):
        self.device = device
        self.gateway = gateway
        self.on_air = []  # (air start, txpk, frame)

    def hear(self, answers):
        """Puts the (arrival, txpk) pairs that reached the gateway on the air."""
        for arrived, txpk in answers:
            frame = self.device.session.open_downlink(harness.phy_of(txpk))
            self.on_air.append((harness.air_start(self.gateway, arrived, txpk), txpk, frame))
        self.on_air.sort(key=lambda heard: heard[0])

    def taken(self):
        """The frames the device takes, in air order, as (MIC text, frame)."""
        taken = []
        last = -1
        for _, txpk, frame in self.on_air:
            if frame.mic_ok and frame.fcnt > last:
                taken.append((harness.phy_of(txpk)[-4:].hex(), frame))
                last = frame.fcnt
        return taken

    def air_order(self):
        """(FCnt, window) of every frame in air order, for messages."""
        return [(frame.fcnt, txpk["twnd"]) for _, txpk, frame in self.on_air]


class ServerStartedDownlinksTest(harness.EndToEndCase):

    def setUp(self):
        super().setUp()
        # A short class C acknowledgement time-out keeps the waits short; with
        # its jitter it may end before the second a class C frame is planned ahead.
        self.config["lora"]["classCAckTimeout"] = 1000

    def publish(self, device, message):
        harness.publish(self.broker.port, "lora/%s/down" % device.text, message)

    def open(self, device, txpk):
        frame = device.session.open_downlink(harness.phy_of(txpk))
        self.assertTrue(frame.mic_ok, txpk)
        self.assertEqual(frame.dev_addr, device.session.dev_addr)
        return frame

    def planned_gateway_times(self):
        return [int(value) for value in re.findall(r"SCHED-CLASS-C\|NS TMST: \d+ ADJ: \d+ GW TMST: (\d+)",
                                                   self.server.log())]

    def test_class_c_frame_keeps_its_time_and_channel_when_an_uplink_comes_between(self):
        device, gateway = self.joined_class_c_device(GATEWAY)
        for confirmed in (False, True):
            plans = len(self.planned_gateway_times())
            self.publish(device, down_message(b"lamp off"))
            self.assertTrue(harness.wait_until(lambda: len(self.planned_gateway_times()) > plans, 10),
                            self.server.log())
            planned = self.planned_gateway_times()[-1]
            # The class C frame is handed over 1 s after its plan; the uplink
            # lands in between, its RX1 falling due after that hand-over.
            time.sleep(0.65)
            uplink = self.hear(gateway, device.session.uplink(b"ping", confirmed=confirmed))
            answer = gateway.pull_resp(3)
            self.assertIsNotNone(answer, "no class C downlink\n" + self.server.log())
            txpk = answer[1]
            self.assertEqual(txpk["twnd"], 4)
            self.assertEqual(txpk["tmst"], planned, "confirmed uplink: %s" % confirmed)
            self.assertNotEqual(txpk["tmst"], (uplink["tmst"] + 1000000) & 0xFFFFFFFF)
            self.assertAlmostEqual(txpk["freq"], 869.525, places=4)
            self.assertEqual(txpk["datr"], "SF12BW125")
            frame = self.open(device, txpk)
            self.assertEqual((frame.port, frame.payload), (9, b"lamp off"))
            # A confirmed uplink's ACK rides in that frame: nothing is dropped.
            self.assertEqual(frame.ack, confirmed)
            while gateway.pull_resp(1.5):
                pass
        self.assertIsNone(self.mqtt.wait("lora/%s/packet_drop" % device.text, timeout=0.5))

    def test_payload_too_long_for_the_class_c_datarate_is_dropped_and_leaves_the_queue(self):
        device, gateway = self.joined_class_c_device(GATEWAY)
        sent_topic = "lora/%s/packet_sent" % device.text
        sent_before = len(self.mqtt.received(sent_topic))
        # RX2 at DR0 holds 64-byte frames: 51 bytes of payload besides header, FPort and MIC.
        self.publish(device, down_message(bytes(range(60))))
        drop = self.mqtt.wait("lora/%s/packet_drop" % device.text, timeout=30)
        self.assertIsNotNone(drop, self.server.log())
        self.assertEqual(json.loads(drop[0][1])["code"], 103)
        self.assertIsNone(gateway.pull_resp(1.5), "a cut frame went out\n" + self.server.log())
        self.assertEqual(len(self.mqtt.received(sent_topic)), sent_before)

        # The queue goes on with the next downlink at once: the drop was no
        # attempt, so no back-off holds it.
        self.publish(device, down_message(bytes(51), port=10))
        published = time.monotonic()
        answer = gateway.pull_resp(25)
        self.assertIsNotNone(answer, "queue held up\n" + self.server.log())
        self.assertLess(answer[0] - published, 1.3, self.server.log())
        frame = self.open(device, answer[1])
        self.assertEqual((frame.port, frame.payload), (10, bytes(51)))

    def test_confirmed_record_is_on_the_air_once_per_attempt_whatever_uplink_comes_between(self):
        # Long enough that no retry falls into what is looked at.
        self.config["lora"]["classCAckTimeout"] = 8000
        device, gateway = self.joined_class_c_device(GATEWAY)
        # The class C frame is handed over 1 s after its plan, the uplink's RX1
        # answer half a second after the uplink: before it for the first two
        # uplinks, after it for the third. Whichever is handed over first
        # carries the record.
        for offset in (0.02, 0.3, 0.65):
            time.sleep(max(0.0, device.last_uplink + 1.2 - time.monotonic()))
            payload = b"valve %.2f" % offset
            plans = len(self.planned_gateway_times())
            self.publish(device, down_message(payload, ack=True))
            self.assertTrue(harness.wait_until(lambda: len(self.planned_gateway_times()) > plans, 10, step=0.002),
                            self.server.log())
            time.sleep(offset)
            uplink = self.hear(gateway, device.session.uplink(b"ping"))
            device.last_uplink = time.monotonic()
            times = {(uplink["tmst"] + 1000000) & 0xFFFFFFFF, self.planned_gateway_times()[-1]}
            # Everything the gateway gets until the retry is due.
            carried = []
            while True:
                answer = gateway.pull_resp(3)
                if answer is None:
                    break
                frame = self.open(device, answer[1])
                if frame.payload == payload:
                    carried.append((frame.fcnt, frame.mtype))
                    self.assertIn(answer[1]["tmst"], times)
            self.assertEqual(len(carried), 1, "uplink %.2f s after the plan: %s\n%s"
                             % (offset, carried, self.server.log()))
            self.assertEqual(carried[0][1], MTYPE_CONFIRMED_DOWN)
            # Acknowledged, it leaves the queue.
            acks = len(self.mqtt.received("lora/%s/packet_ack" % device.text))
            self.uplink(device, gateway, b"ok", ack=True)
            self.assertIsNotNone(self.mqtt.wait("lora/%s/packet_ack" % device.text, acks + 1), self.server.log())
            while gateway.pull_resp(1.5):
                pass
        self.assertIsNone(self.mqtt.wait("lora/%s/packet_drop" % device.text, timeout=0.5))

    def test_answer_to_an_uplink_after_a_class_c_hand_over_never_overtakes_it(self):
        device, gateway = self.joined_class_c_device(GATEWAY)
        receiver = DeviceReceiver(device, gateway)
        sent_topic = "lora/%s/packet_sent" % device.text
        sent_before = len(self.mqtt.received(sent_topic))
        payloads = []
        # The class C frame is handed over 1.5 s before it goes on the air;
        # the uplink comes 0, 0.3 and 0.6 s after the hand-over, confirmed and
        # with a LinkCheckReq, so that its answer has something to say.
        for offset in (0.0, 0.3, 0.6):
            payload = b"dim %.1f" % offset
            payloads.append(payload)
            self.publish(device, down_message(payload))
            handed = gateway.pull_resp(15)
            self.assertIsNotNone(handed, "no class C downlink\n" + self.server.log())
            time.sleep(max(0.0, handed[0] + offset - time.monotonic()))
            self.hear(gateway, device.session.uplink(b"ping", confirmed=True, fopts=bytes([0x02])))
            device.last_uplink = time.monotonic()
            answers = [handed]
            while True:
                answer = gateway.pull_resp(3)
                if answer is None:
                    break
                answers.append(answer)
            receiver.hear(answers)

        order = receiver.air_order()
        fcnts = [fcnt for fcnt, _ in order]
        self.assertEqual(fcnts, sorted(set(fcnts)), "FCnt and window in air order: %s\n%s"
                         % (order, self.server.log()))
        taken = receiver.taken()
        self.assertEqual([frame.payload for _, frame in taken if frame.port == 9], payloads, order)
        taken_mics = {mic for mic, _ in taken}
        sent = [json.loads(event) for _, event in self.mqtt.received(sent_topic)[sent_before:]]
        self.assertTrue(sent, self.server.log())
        for event in sent:
            self.assertIn(event["mic"], taken_mics, "reported sent, refused by the device: %s\n%s"
                          % (event, order))

    def test_confirmed_record_goes_as_often_whichever_window_carries_it_first(self):
        # RX1 three seconds after the uplink leaves time to queue the record
        # between the uplink and the hand-over of its answer.
        self.config["lora"]["rx1Delay"] = 3
        device, gateway = self.joined_class_c_device(GATEWAY)
        # The answers to the device's first uplinks are gone.
        while gateway.pull_resp(max(0.0, device.last_uplink + 4.5 - time.monotonic())):
            pass
        retries = 2
        carried = {}
        for first in ("class C", "RX1"):
            payload = b"valve, %s first" % first.encode()
            drops = len(self.mqtt.received("lora/%s/packet_drop" % device.text))
            if first == "RX1":
                time.sleep(max(0.0, device.last_uplink + 1.2 - time.monotonic()))
                self.hear(gateway, device.session.uplink(b"ping"))
                device.last_uplink = time.monotonic()
            self.publish(device, down_message(payload, ack=True, ack_retries=retries))
            # The device never acknowledges: every frame with the record until
            # the record is dropped.
            windows = []
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                answer = gateway.pull_resp(0.05)
                if answer and self.open(device, answer[1]).payload == payload:
                    windows.append(answer[1]["twnd"])
                if len(self.mqtt.received("lora/%s/packet_drop" % device.text)) > drops:
                    break
            self.assertEqual(windows[:1], [4 if first == "class C" else 1], self.server.log())
            carried[first] = len(windows)
        self.assertEqual(carried["RX1"], carried["class C"], "%s\n%s" % (carried, self.server.log()))
        self.assertLessEqual(carried["RX1"], retries + 1)

    def test_class_c_downlink_keeps_clear_of_the_beacon_on_the_air(self):
        self.config["lora"]["beaconInterval"] = BEACON_INTERVAL
        self.config["lora"]["beaconDatarate"] = 3
        device, gateway = self.joined_class_c_device(GATEWAY)

        def next_beacon():
            """Monotonic time of the next beacon and its tmst on the gateway."""
            gps = time.time() - GPS_EPOCH_OFFSET
            left = (math.floor(gps / BEACON_INTERVAL) + 1) * BEACON_INTERVAL - gps
            return time.monotonic() + left, (gateway.tmst() + int(left * 1000000)) & 0xFFFFFFFF

        # The beacon reservations made after the gateway's first uplinks.
        time.sleep(next_beacon()[0] - time.monotonic() + 0.1)
        for lead, payload in ((4.0, b"lamp off"), (2.0, b"lamp on!")):
            beacon_at, beacon_tmst = next_beacon()
            time.sleep(max(0.0, beacon_at - lead - time.monotonic()))
            self.publish(device, down_message(payload))
            answer = gateway.pull_resp(8)
            self.assertIsNotNone(answer, "no class C downlink\n" + self.server.log())
            txpk = answer[1]
            self.assertEqual(self.open(device, txpk).payload, payload)
            start = (txpk["tmst"] - beacon_tmst + 0x80000000) % 0x100000000 - 0x80000000
            end = start + int(harness.airtime_s(txpk["size"]) * 1000000)
            self.assertTrue(end < 0 or start > BEACON_SURELY_ON_AIR_S * 1000000,
                            "on the air %d..%d us around the beacon" % (start, end))
            if lead == 2.0:
                # The beacon is over before the first try goes on the air:
                # the downlink is not pushed back.
                self.assertEqual(txpk["tmst"], self.planned_gateway_times()[-1])
                self.assertIn("ADJ: 1000 GW TMST: %d" % txpk["tmst"], self.server.log())
            time.sleep(max(0.0, beacon_at + 0.5 - time.monotonic()))

    def test_multicast_record_is_one_frame_on_every_gateway(self):
        console = self.start_with_console()
        # Two gateways on different hosts: the local forwarder is used once.
        gateways = [self.forwarder(GATEWAY), self.forwarder(bytes.fromhex("00800000a0000002"), "127.0.0.2")]
        group = "00800000a0000901"
        session = self.add_multicast_group(console, group, 0x26011234, bytes(range(16)), bytes(range(16, 32)))

        harness.publish(self.broker.port, "lora/%s/down" % harness.eui_text(bytes.fromhex(group)),
                        down_message(b"all off"))
        sent = []
        for gateway in gateways:
            answer = gateway.pull_resp(10)
            self.assertIsNotNone(answer, "no multicast frame\n" + self.server.log())
            frame = session.open_downlink(harness.phy_of(answer[1]))
            self.assertTrue(frame.mic_ok)
            self.assertEqual(frame.payload, b"all off")
            sent.append((frame.fcnt, answer[1]["data"]))
        self.assertEqual(sent[0], sent[1])

    def test_confirmed_downlink_to_a_multicast_group_is_refused_and_the_group_goes_on(self):
        console = self.start_with_console()
        gateway = self.forwarder(GATEWAY)
        group = harness.eui_text(bytes.fromhex("00800000a0000902"))
        session = self.add_multicast_group(console, group, 0x26015678, bytes(range(32, 48)), bytes(range(48, 64)))

        harness.publish(self.broker.port, "lora/%s/down" % group, down_message(b"all shut", ack=True))
        dropped = self.mqtt.wait("lora/%s/down_dropped" % group)
        self.assertIsNotNone(dropped, self.server.log())
        refusal = json.loads(dropped[0][1])
        self.assertEqual(refusal["error"], "a multicast group takes no confirmed downlink")
        self.assertEqual(base64.b64decode(refusal["data"]), b"all shut")
        reply = console.reply('packet queue add {"deveui":"%s","data":"%s","port":9,"ack":true}'
                              % (group, base64.b64encode(b"all shut").decode()))
        self.assertIn("a multicast group takes no confirmed downlink", reply)
        self.assertIsNone(gateway.pull_resp(3), "a confirmed multicast frame went out\n" + self.server.log())

        # The group's next downlinks go out, unconfirmed.
        for payload in (b"all open", b"all half"):
            harness.publish(self.broker.port, "lora/%s/down" % group, down_message(payload))
            answer = gateway.pull_resp(10)
            self.assertIsNotNone(answer, "no multicast frame\n" + self.server.log())
            frame = session.open_downlink(harness.phy_of(answer[1]))
            self.assertTrue(frame.mic_ok)
            self.assertEqual((frame.mtype, frame.payload), (lorawan.MTYPE_UNCONFIRMED_DOWN, payload))

    def test_confirmed_downlink_without_retries_is_dropped_after_one_time_out(self):
        device, gateway = self.joined_class_c_device(GATEWAY)
        self.publish(device, down_message(b"first", ack=True, ack_retries=0))
        answer = gateway.pull_resp(30)
        self.assertIsNotNone(answer, "no class C downlink\n" + self.server.log())
        sent_at = answer[0]
        frame = self.open(device, answer[1])
        self.assertEqual((frame.mtype, frame.payload), (MTYPE_CONFIRMED_DOWN, b"first"))
        # Queued behind the unacknowledged one.
        self.publish(device, down_message(b"second"))

        drop = self.mqtt.wait("lora/%s/packet_drop" % device.text, timeout=8)
        dropped = time.monotonic()
        self.assertIsNotNone(drop, "not dropped\n" + self.server.log())
        self.assertEqual(json.loads(drop[0][1]), {"code": 102, "message": "Max retries exceeded for packet"})
        # One time-out (1 s with at most half a second of jitter) after the
        # frame left the air, never while it is on its way.
        air_end = harness.air_end(gateway, sent_at, answer[1])
        self.assertGreater(dropped, air_end + 0.4, self.server.log())
        self.assertLess(dropped, air_end + 1.5 + 0.3, self.server.log())

        answer = gateway.pull_resp(15)
        self.assertIsNotNone(answer, "the next downlink did not go\n" + self.server.log())
        frame = self.open(device, answer[1])
        self.assertEqual(frame.payload, b"second")


if __name__ == "__main__":
    unittest.main()
