"""Answers to uplinks on one gateway's air, as the gateway sends them: a
frame is never longer on the air than the server booked for it. A record
queued after a bare answer was planned goes in that answer only as far as
the gateway's air allows: its booking grows where the air after it is free,
else the answer goes as planned and the record waits for the device's next
window."""

import base64
import json
import socket
import time
import unittest

import harness
import lorawan
from harness import EndDevice

SF12 = "SF12BW125"


class AnswerAirTest(harness.EndToEndCase):

    # The second device's confirmed uplink, in seconds after the first's:
    # heard before the first answer's hand-over (half a second after its
    # uplink), so that it books RX2 right after the bare answer's air, or
    # after it, so that its RX1 would start inside the grown frame.
    CASES = [
        # name, record bytes, second uplink after, the record in the first answer
        ("second booked before the hand-over, 30 bytes", 30, 0.4, False),
        ("second booked before the hand-over, 45 bytes", 45, 0.4, False),
        ("second planned after the hand-over, 30 bytes", 30, 1.25, True),
        ("second planned after the hand-over, 45 bytes", 45, 1.75, True),
    ]
    # Tries of a case whose record could not be queued between the plan and
    # the hand-over of the first answer (a busy machine reads it late).
    SETUP_TRIES = 5

    def setUp(self):
        super().setUp()
        self.console = self.start_with_console()
        self.gateway = self.forwarder(bytes.fromhex("00800000a0000a01"))
        self.gateway.stamp_arrivals()
        self.application = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.application.close)
        self.devices = [self.abp_device(tag) for tag in (1, 2)]
        self.last_fcnt = {}
        self.air_free_at = 0.0

    def abp_device(self, tag):
        device = EndDevice(bytes.fromhex("00800000a0000a%02x" % (0x10 + tag)), self.NETWORK_EUI, self.NETWORK_KEY)
        device.session = self.add_session(self.console, device.text, 0x26010a00 + tag, bytes([tag]) * 16,
                                          bytes([tag + 0x40]) * 16)
        device.session.fcnt_up = 1
        # The server answers no uplink within a second of the session's start.
        device.last_uplink = time.monotonic()
        return device

    def queue_record(self, device, payload):
        """A record on the application's UDP port: read at once, unlike an
        MQTT publication that waits for its client to start."""
        message = json.dumps({"data": base64.b64encode(payload).decode(), "port": 5})
        self.application.sendto(("lora/%s/down %s" % (device.text, message)).encode(),
                                ("127.0.0.1", self.config["udp"]["appPortDown"]))

    def frames(self, count, timeout=12.0):
        """The next `count` PULL_RESPs as (txpk, DevAddr); the air is free
        again once the last of them has left it."""
        taken = []
        deadline = time.monotonic() + timeout
        while len(taken) < count:
            answer = self.gateway.pull_resp(max(0.0, deadline - time.monotonic()))
            self.assertIsNotNone(answer, "%d frames of %d\n%s" % (len(taken), count, self.server.log()))
            phy = harness.phy_of(answer[1])
            taken.append((answer[1], int.from_bytes(phy[1:5], "little")))
            self.air_free_at = max(self.air_free_at, harness.air_end(self.gateway, answer[0], answer[1]))
        return taken

    def wait_for_free_air(self):
        """Until the frames the gateway was given have left the air, so that
        the next case's answers find it free."""
        time.sleep(max(0.0, self.air_free_at - time.monotonic()))

    def opened(self, device, txpk):
        """The frame as the device takes it: its MIC, its FCnt above the last."""
        frame = device.session.open_downlink(harness.phy_of(txpk))
        self.assertTrue(frame.mic_ok, txpk)
        last = self.last_fcnt.get(device.text)
        self.assertTrue(last is None or frame.fcnt > last, (last, frame.fcnt))
        self.last_fcnt[device.text] = frame.fcnt
        return frame

    def assert_one_frame_at_a_time(self, txpks):
        spans = []
        for txpk in txpks:
            start = txpk["tmst"]
            spans.append((start, start + int(harness.airtime_s(txpk["size"]) * 1000000), txpk))
        spans.sort(key=lambda span: span[0])
        for (_, end, earlier), (start, _, later) in zip(spans, spans[1:]):
            self.assertLessEqual(end, start, "two frames share the gateway's air:\n%s\n%s\n%s" % (
                earlier, later, self.server.log()))

    def log_index(self, text):
        return self.server.log().find(text)

    def test_record_put_in_a_bare_answer_takes_only_the_air_its_gateway_gives_it(self):
        first, second = self.devices
        for name, size, after, carried in self.CASES:
            with self.subTest(case=name):
                for _ in range(self.SETUP_TRIES):
                    if self.run_case(first, second, bytes(range(size)), after, carried):
                        break
                else:
                    self.fail("the record never came between the plan and the hand-over\n" + self.server.log())

    def run_case(self, first, second, payload, after, carried):
        """One try; False when the setting was not met (the record queued
        after the first answer's hand-over, or the second answer planned
        after it where it should come before)."""
        self.wait_for_free_air()
        log_from = len(self.server.log())
        planned = "ED:%s|SCHED-TX|Use RX1" % first.text
        uplink = self.hear(self.gateway, self.next_uplink(first, b"first", confirmed=True), datr=SF12)
        sent = time.monotonic()
        self.assertTrue(harness.wait_until(lambda: planned in self.server.log()[log_from:], 5), self.server.log())
        self.queue_record(first, payload)
        time.sleep(max(0.0, sent + after - time.monotonic()))
        other = self.hear(self.gateway, self.next_uplink(second, b"second", confirmed=True), datr=SF12)
        second_planned_text = "ED:%s|SCHED-TX|Use RX" % second.text
        second_dropped_text = "ED:%s|PKT-DROP|" % second.text
        self.assertTrue(harness.wait_until(lambda: second_planned_text in self.server.log()[log_from:]
                                           or second_dropped_text in self.server.log()[log_from:], 5),
                        self.server.log())
        second_answered = second_planned_text in self.server.log()[log_from:]
        taken = self.frames(2 if second_answered else 1)

        log = self.server.log()[log_from:]
        handed_over = log.find("DEV: %08x" % first.session.dev_addr)
        queued = log.find("ED:%s|QUEUE-TX|DATA SIZE" % first.text)
        second_planned = log.find(second_planned_text)
        set_up = 0 <= queued < handed_over and (carried or 0 <= second_planned < handed_over)
        if not second_answered:
            # Heard after the first answer grew (a busy machine read it
            # late): both its windows met that answer's air, and its ACK
            # was dropped with its reason, not put on that air.
            self.assertFalse(set_up, "the second answer was dropped\n" + self.server.log())
            self.assertLess(handed_over, log.find(second_dropped_text), self.server.log())
            self.assertIsNotNone(self.mqtt.wait("lora/%s/packet_drop" % second.text), self.server.log())
            return False
        (txpk_a, addr_a), (txpk_b, addr_b) = taken
        if addr_a != first.session.dev_addr:
            (txpk_a, addr_a), (txpk_b, addr_b) = (txpk_b, addr_b), (txpk_a, addr_a)

        self.assert_one_frame_at_a_time([txpk_a, txpk_b])
        answer = self.opened(first, txpk_a)
        self.assertEqual(txpk_a["tmst"], (uplink["tmst"] + 1000000) & 0xFFFFFFFF)
        self.assertTrue(answer.ack)
        other_answer = self.opened(second, txpk_b)
        self.assertTrue(other_answer.ack)
        self.assertEqual(txpk_b["tmst"], (other["tmst"] + 2000000) & 0xFFFFFFFF, "the second answer in RX2")
        in_first = answer.port == 5
        if in_first:
            self.assertEqual(answer.payload, payload)
        else:
            # The record waits, said by FPending, for the next window.
            self.assertTrue(answer.fctrl & lorawan.FCTRL_FPENDING)
            self.assertEqual(answer.port, None)
            self.wait_for_free_air()
            next_uplink = self.hear(self.gateway, self.next_uplink(first, b"again"), datr=SF12)
            txpk, _ = self.frames(1)[0]
            self.assertEqual(txpk["tmst"], (next_uplink["tmst"] + 1000000) & 0xFFFFFFFF)
            frame = self.opened(first, txpk)
            self.assertEqual((frame.port, frame.payload), (5, payload))
        if not set_up:
            return False
        self.assertEqual(in_first, carried, self.server.log())
        return True

    # The first device's answer owes a LinkCheckAns and cannot carry its
    # 51-byte record beside it at DR0: it books the air of the frame it
    # sends. The second device's confirmed uplink, heard before that
    # answer's hand-over, takes its RX1 from it (a bare answer gives way to
    # an ACK); heard after it, it is answered in its RX1 right after that
    # answer's air. The record goes in the first device's next answer.
    LINK_CHECK_CASES = [
        # second uplink after the first, in seconds; the first answered
        (0.3, False),
        (1.5, True),
    ]

    def test_answer_that_owes_mac_answers_books_the_air_of_the_frame_it_sends(self):
        first, second = self.devices
        for after, first_answered in self.LINK_CHECK_CASES:
            with self.subTest(after=after):
                self.wait_for_free_air()
                log_from = len(self.server.log())
                self.queue_record(first, bytes(51))
                queued = "ED:%s|QUEUE-TX|DATA SIZE" % first.text
                self.assertTrue(harness.wait_until(lambda: queued in self.server.log()[log_from:], 5),
                                self.server.log())
                uplink = self.hear(self.gateway, self.next_uplink(first, b"first", fopts=b"\x02"), datr=SF12)
                sent = time.monotonic()
                time.sleep(max(0.0, sent + after - time.monotonic()))
                other = self.hear(self.gateway, self.next_uplink(second, b"second", confirmed=True), datr=SF12)
                taken = self.frames(2 if first_answered else 1)
                mine = [txpk for txpk, addr in taken if addr == first.session.dev_addr]
                others = [txpk for txpk, addr in taken if addr == second.session.dev_addr]
                self.assertEqual((len(mine), len(others)), (1 if first_answered else 0, 1), self.server.log())
                self.assert_one_frame_at_a_time([txpk for txpk, _ in taken])
                if first_answered:
                    answer = self.opened(first, mine[0])
                    self.assertEqual(mine[0]["tmst"], (uplink["tmst"] + 1000000) & 0xFFFFFFFF)
                    self.assertEqual((answer.fopts[:1], answer.port), (b"\x02", None))
                    self.assertTrue(answer.fctrl & lorawan.FCTRL_FPENDING)
                other_answer = self.opened(second, others[0])
                self.assertTrue(other_answer.ack)
                self.assertEqual(others[0]["tmst"], (other["tmst"] + 1000000) & 0xFFFFFFFF, self.server.log())
                self.assertEqual(self.mqtt.received("lora/%s/packet_drop" % second.text), [])
                # The record goes in the next answer that owes no LinkCheckAns:
                # one the answer that gave way still owes first.
                for link_check_owed in ([] if first_answered else [True]) + [False]:
                    self.wait_for_free_air()
                    next_uplink = self.hear(self.gateway, self.next_uplink(first, b"again"), datr=SF12)
                    txpk, _ = self.frames(1)[0]
                    self.assertEqual(txpk["tmst"], (next_uplink["tmst"] + 1000000) & 0xFFFFFFFF)
                    frame = self.opened(first, txpk)
                    if link_check_owed:
                        self.assertEqual((frame.fopts[:1], frame.port), (b"\x02", None), self.server.log())
                        self.assertTrue(frame.fctrl & lorawan.FCTRL_FPENDING)
                    else:
                        self.assertEqual((frame.port, frame.payload), (5, bytes(51)), self.server.log())

if __name__ == "__main__":
    unittest.main()
