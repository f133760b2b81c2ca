"""Downlinks too long for the datarate a device uses now: the records behind
one go out in their turn, FPending stands only for a record that fits, and
the long one waits a bounded time for a datarate that carries it (a class A
device's next uplinks) before it is dropped with packet_drop 103 naming it;
a class B or C device's is dropped at its turn. The wait, 10 minutes in the
installed server, is shortened here (NIMBRA_TOO_LONG_WAIT_MS)."""

import base64
import json
import time
import unittest

import harness
import lorawan
from harness import EndDevice

WAIT_MS = 6000
GPS_EPOCH_OFFSET = 315964782


class TooLongDownlinksTest(harness.EndToEndCase):

    # Uplinks at the lowest datarate, whose windows carry the short record
    # and not the long one (of `rx_wnd` its window): EU868 DR0 (RX1 and RX2
    # at DR0, 51 bytes of payload) and US915 DR0, whose RX1 at DR10 carries
    # any record, for a record sent in RX2 only (DR8, 53 bytes).
    REGIONS = {
        # band, uplink channel and datarate, long record's size and rx_wnd
        "EU868 DR0": ("EU868", 868.1, "SF12BW125", 100, 0),
        "US915 DR0": ("US915", 902.3, "SF10BW125", 60, 2),
    }

    def start(self, band, klass="A", **lora):
        self.config["lora"].update(frequencyBand=band, **lora)
        self.server.shorten_clocks(NIMBRA_TOO_LONG_WAIT_MS=str(WAIT_MS))
        self.console = self.start_with_console()
        self.gateway = self.forwarder(bytes.fromhex("00800000a0000b01"))
        self.gateway.stamp_arrivals()
        device = EndDevice(bytes.fromhex("00800000a0000b11"), self.NETWORK_EUI, self.NETWORK_KEY)
        self.assertIn("success", self.console.reply(
            'device add {"deveui":"%s","name":"long","class":"%s"}' % (device.text, klass)))
        self.assertIn("success", self.console.reply(
            'session add {"deveui":"%s","dev_addr":"26010b11","appeui":"%s","joineui":"%s","net_id":"000000",'
            '"app_senc_key":"%s","fnwk_sint_key":"%s"}' % (device.text, self.NETWORK_EUI.hex(),
                                                          self.NETWORK_EUI.hex(), (b"\x21" * 16).hex(),
                                                          (b"\x11" * 16).hex())))
        device.session = lorawan.Session(0x26010b11, b"\x11" * 16, b"\x21" * 16, fcnt_up=1)
        # The server answers no uplink within a second of the session's start.
        device.last_uplink = time.monotonic()
        self.device = device
        self.frames = []
        self.last_fcnt = None
        self.air_free_at = 0.0
        return device

    def queue(self, payload, port, rx_wnd=0, **settings):
        """Publishes a record (with `settings` such as ack); its row id once
        the server queued it."""
        topic = "lora/%s/down_queued" % self.device.text
        queued = len(self.mqtt.received(topic))
        record = {"data": base64.b64encode(payload).decode(), "port": port, "rx_wnd": rx_wnd}
        record.update(settings)
        harness.publish(self.broker.port, "lora/%s/down" % self.device.text, json.dumps(record))
        events = self.mqtt.wait(topic, queued + 1)
        self.assertIsNotNone(events, self.server.log())
        return json.loads(events[-1][1])["id"]

    def take(self, timeout):
        """The device's next frame (opened, its MIC and FCnt as a device
        checks them), or None after `timeout` s; kept for the FPending check."""
        answer = self.gateway.pull_resp(timeout)
        if answer is None:
            return None
        frame = self.device.session.open_downlink(harness.phy_of(answer[1]))
        self.assertTrue(frame.mic_ok, answer[1])
        self.assertTrue(self.last_fcnt is None or frame.fcnt > self.last_fcnt)
        self.last_fcnt = frame.fcnt
        self.frames.append((answer[1], frame))
        self.air_free_at = harness.air_end(self.gateway, answer[0], answer[1])
        return frame

    def wait_for_free_air(self):
        """Until the last frame taken has left the air: a device sends its
        next uplink once its answer is over."""
        time.sleep(max(0.0, self.air_free_at - time.monotonic()))

    def assert_no_empty_pending_frame(self):
        for txpk, frame in self.frames:
            self.assertFalse(frame.fctrl & lorawan.FCTRL_FPENDING and frame.port is None,
                             "a frame saying a record waits, carrying none: %s\n%s" % (txpk, self.server.log()))

    def dropped(self, row, timeout):
        """The packet_drop of the record `row`: its body and arrival."""
        topic = "lora/%s/packet_drop" % self.device.text
        found = harness.wait_until(lambda: [json.loads(p) for _, p in self.mqtt.received(topic)
                                            if json.loads(p).get("id") == row], timeout, step=0.05)
        self.assertTrue(found, "no packet_drop of record %d\n%s" % (row, self.server.log()))
        return found[0], time.monotonic()

    def check_class_a(self, region):
        band, freq, datr, long_size, long_window = self.REGIONS[region]
        device = self.start(band)
        long_row = self.queue(bytes(range(long_size)), 7, long_window)
        short_row = self.queue(b"\x01\x02\x03", 8)

        # The next window carries the short record, and says nothing waits.
        uplink = self.uplink(device, self.gateway, b"a", freq=freq, datr=datr)
        first_answer = time.monotonic()
        frame = self.take(5)
        self.assertIsNotNone(frame, "no answer\n" + self.server.log())
        self.assertEqual(self.frames[-1][0]["tmst"], (uplink["tmst"] + 1000000) & 0xFFFFFFFF)
        self.assertEqual((frame.port, frame.payload), (8, b"\x01\x02\x03"), self.server.log())
        self.assertFalse(frame.fctrl & lorawan.FCTRL_FPENDING)
        sent = json.loads(self.mqtt.wait("lora/%s/packet_sent" % device.text)[0][1])
        self.assertEqual(sent["id"], short_row)

        # Uplinks at that datarate get no frame for the long record (the
        # session's MAC commands may go), then it is dropped with its reason
        # once its wait is over.
        self.uplink(device, self.gateway, b"b", freq=freq, datr=datr)
        frame = self.take(3)
        self.assertTrue(frame is None or frame.port in (None, 0), self.server.log())
        body, at = self.dropped(long_row, WAIT_MS / 1000 + 10)
        self.assertEqual(body, {"code": 103, "message": "Downlink payload too long for datarate", "id": long_row})
        self.assertGreaterEqual(at - first_answer, WAIT_MS / 1000 - 1.0)
        self.assertLessEqual(at - first_answer, WAIT_MS / 1000 + 3.0, self.server.log())
        self.uplink(device, self.gateway, b"c", freq=freq, datr=datr)
        frame = self.take(3)
        self.assertTrue(frame is None or frame.port in (None, 0), self.server.log())
        self.assert_no_empty_pending_frame()
        self.assertEqual(self.server.stop(), 0)
        self.assertEqual(self.database("SELECT count(*) FROM downlink_queue"), [(0,)], "its row is gone")

    def test_class_a_record_too_long_for_eu868_dr0_lets_the_next_go_and_is_dropped_after_its_wait(self):
        self.check_class_a("EU868 DR0")

    def test_class_a_record_too_long_for_us915_dr0_lets_the_next_go_and_is_dropped_after_its_wait(self):
        self.check_class_a("US915 DR0")

    def test_class_a_record_goes_once_the_datarate_carries_it(self):
        device = self.start("EU868")
        row = self.queue(bytes(range(100)), 7)
        self.uplink(device, self.gateway, b"a", datr="SF12BW125")
        self.assertIsNone(self.take(3), "nothing to send at DR0\n" + self.server.log())
        # ADR moved the device to DR5: its RX1 carries 242 bytes.
        uplink = self.uplink(device, self.gateway, b"b", datr="SF7BW125")
        frame = self.take(5)
        self.assertIsNotNone(frame, self.server.log())
        self.assertEqual(self.frames[-1][0]["tmst"], (uplink["tmst"] + 1000000) & 0xFFFFFFFF)
        self.assertEqual((frame.port, frame.payload), (7, bytes(range(100))))
        sent = json.loads(self.mqtt.wait("lora/%s/packet_sent" % device.text)[0][1])
        self.assertEqual(sent["id"], row)
        self.assertEqual(self.mqtt.received("lora/%s/packet_drop" % device.text), [])

    def test_confirmed_record_too_long_after_its_first_try_lets_the_next_go_and_resumes_its_tries(self):
        device = self.start("EU868")
        long_row = self.queue(bytes(range(100)), 7, ack=True, ack_retries=2)
        short_row = self.queue(b"\x01\x02\x03", 8)
        # At DR5 the long record goes, confirmed: its first try.
        self.uplink(device, self.gateway, b"a", datr="SF7BW125")
        frame = self.take(5)
        self.assertIsNotNone(frame, self.server.log())
        self.assertEqual((frame.port, frame.mtype), (7, lorawan.MTYPE_CONFIRMED_DOWN), self.server.log())
        # The answer was missed and the device backs off to DR0: the short
        # record goes in the next answer, and nothing that fits waits.
        self.wait_for_free_air()
        self.uplink(device, self.gateway, b"b", datr="SF12BW125")
        frame = self.take(5)
        self.assertIsNotNone(frame, "the short record is held back\n" + self.server.log())
        self.assertEqual((frame.port, frame.payload), (8, b"\x01\x02\x03"), self.server.log())
        self.assertFalse(frame.fctrl & lorawan.FCTRL_FPENDING)
        sent = self.mqtt.wait("lora/%s/packet_sent" % device.text, 2)
        self.assertEqual(json.loads(sent[-1][1])["id"], short_row)
        # Back at DR5: its second and last try, then the next uplink without
        # ACK drops it.
        self.wait_for_free_air()
        self.uplink(device, self.gateway, b"c", datr="SF7BW125")
        frame = self.take(5)
        self.assertIsNotNone(frame, self.server.log())
        self.assertEqual((frame.port, frame.mtype), (7, lorawan.MTYPE_CONFIRMED_DOWN), self.server.log())
        self.wait_for_free_air()
        self.uplink(device, self.gateway, b"d", datr="SF7BW125")
        topic = "lora/%s/packet_drop" % device.text
        self.assertIsNotNone(self.mqtt.wait(topic), self.server.log())
        self.assertEqual([json.loads(p) for _, p in self.mqtt.received(topic)],
                         [{"code": 102, "message": "Max retries exceeded for packet"}])
        frame = self.take(2)
        self.assertTrue(frame is None or frame.port != 7, "a third try\n" + self.server.log())
        self.assert_no_empty_pending_frame()
        self.assertEqual(self.server.stop(), 0)
        self.assertEqual(self.database("SELECT count(*) FROM downlink_queue"), [(0,)], "its row is gone")

    def test_class_a_record_too_long_waits_from_its_first_answer_across_restarts(self):
        device = self.start("EU868")
        row = self.queue(bytes(range(100)), 7)
        self.uplink(device, self.gateway, b"a", datr="SF12BW125")
        first_answer = time.monotonic()
        # Two restarts, each followed by an uplink whose answer cannot carry
        # it either: its wait still counts from the first answer.
        for payload in (b"b", b"c"):
            frame = self.take(1.5)
            self.assertTrue(frame is None or frame.port in (None, 0), self.server.log())
            self.assertEqual(self.server.stop(), 0)
            self.server.start()
            self.gateway.pull()
            self.uplink(device, self.gateway, payload, datr="SF12BW125")
        ready = time.monotonic()
        body, at = self.dropped(row, WAIT_MS / 1000 + 10)
        self.assertEqual(body, {"code": 103, "message": "Downlink payload too long for datarate", "id": row})
        # Its start is kept to the second.
        self.assertGreaterEqual(at - first_answer, WAIT_MS / 1000 - 1.5)
        self.assertLessEqual(at - first_answer, max(WAIT_MS / 1000, ready - first_answer) + 2.5, self.server.log())

    # A 51-byte record fits EU868 DR0 alone (64 bytes), not beside the 3
    # bytes of a LinkCheckAns: the answer goes first, with FPending.
    def test_record_that_fits_only_without_the_mac_answers_is_dropped_after_its_wait_while_each_uplink_asks(self):
        self.check_record_beside_link_check(every=True)

    def test_record_that_fits_only_without_the_mac_answers_goes_in_the_next_answer_that_carries_it(self):
        self.check_record_beside_link_check(every=False)

    def check_record_beside_link_check(self, every):
        device = self.start("EU868")
        row = self.queue(bytes(range(51)), 5)
        link_check = b"\x02"
        self.uplink(device, self.gateway, b"a", fopts=link_check, datr="SF12BW125")
        first_answer = time.monotonic()
        frame = self.take(5)
        self.assertIsNotNone(frame, self.server.log())
        self.assertEqual((frame.fopts[:1], frame.port), (link_check, None), self.server.log())
        self.assertTrue(frame.fctrl & lorawan.FCTRL_FPENDING, "the record still waits")
        topic = "lora/%s/packet_drop" % device.text
        if not every:
            self.wait_for_free_air()
            self.uplink(device, self.gateway, b"b", datr="SF12BW125")
            frame = self.take(5)
            self.assertIsNotNone(frame, self.server.log())
            self.assertEqual((frame.port, frame.payload), (5, bytes(range(51))), self.server.log())
            self.assertFalse(frame.fctrl & lorawan.FCTRL_FPENDING)
            self.assertEqual(self.mqtt.received(topic), [])
            self.assertEqual(self.server.stop(), 0)
            return
        dropped = []
        deadline = first_answer + WAIT_MS / 1000 + 10
        while not dropped and time.monotonic() < deadline:
            self.wait_for_free_air()
            self.uplink(device, self.gateway, b"b", fopts=link_check, datr="SF12BW125")
            frame = self.take(3)
            self.assertTrue(frame is None or frame.port != 5, "the record goes beside no answer\n" +
                            self.server.log())
            dropped = [json.loads(p) for _, p in self.mqtt.received(topic)]
        self.assertEqual(dropped, [{"code": 103, "message": "Downlink payload too long for datarate beside the MAC "
                                    "answers", "id": row}], self.server.log())
        with self.mqtt.condition:
            at = next(arrival for (name, _, _), arrival in zip(self.mqtt.messages, self.mqtt.arrivals)
                      if name == topic)
        self.assertGreaterEqual(at - first_answer, WAIT_MS / 1000 - 1.0)
        self.assertLessEqual(at - first_answer, WAIT_MS / 1000 + 3.0, self.server.log())
        self.wait_for_free_air()
        self.uplink(device, self.gateway, b"c", fopts=link_check, datr="SF12BW125")
        frame = self.take(3)
        self.assertIsNotNone(frame, self.server.log())
        self.assertFalse(frame.fctrl & lorawan.FCTRL_FPENDING, "nothing waits once it is dropped")
        self.assertEqual(self.server.stop(), 0)
        self.assertEqual(self.database("SELECT count(*) FROM downlink_queue"), [(0,)], "its row is gone")

    def check_server_started(self, klass, long_size, **lora):
        """A class B or C device: the long record is dropped at its turn, the
        short one behind it goes in the device's class B or C window."""
        device = self.start("EU868", klass, **lora)
        # Class B and C downlinks start once an uplink beyond the first is counted.
        for payload in (b"0", b"1"):
            self.uplink(device, self.gateway, payload, class_b=klass == "B")
            self.take(3)
        long_row = self.queue(bytes(range(long_size)), 7)
        self.queue(b"\x01\x02\x03", 8)
        body, _ = self.dropped(long_row, 20)
        self.assertEqual(body, {"code": 103, "message": "Downlink payload too long for datarate", "id": long_row})
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            frame = self.take(deadline - time.monotonic())
            self.assertIsNotNone(frame, "the short record never went\n" + self.server.log())
            if frame.port == 8:
                break
        self.assertEqual(frame.payload, b"\x01\x02\x03")
        self.assertEqual(self.frames[-1][0]["twnd"], 3 if klass == "B" else 4)
        self.assert_no_empty_pending_frame()

    def test_class_c_record_too_long_is_dropped_at_its_turn_and_the_next_goes(self):
        # The class C window is RX2 at DR0: 51 bytes of payload.
        self.check_server_started("C", 60)

    def test_class_b_record_too_long_is_dropped_at_its_turn_and_the_next_goes(self):
        # Ping slots every second at DR3: 115 bytes of payload.
        self.check_server_started("B", 150, beaconInterval=128, pingSlotDatarate=3, pingSlotPeriodicity=0)


if __name__ == "__main__":
    unittest.main()
