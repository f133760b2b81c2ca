"""Past 2038: nimbra runs with its real-time clock on 29 February 2040, set
forward for its process alone by a preloaded library
(NIMBRA_CLOCK_SHIFT_LIBRARY), and its dates, GPS time and beacon times follow
that clock while the monotonic clock keeps the receive windows."""

import base64
import calendar
import datetime
import json
import os
import struct
import time
import unittest

import harness
import lorawan
from harness import EndDevice

# GPS seconds = Unix seconds - GPS_EPOCH_OFFSET (18 leap seconds included).
GPS_EPOCH_OFFSET = 315964782
BEACON_INTERVAL_MS = 128000
FIRST_PING_SLOT_MS = 2122
PING_SLOT_MS = 30
DEVICE_TIME = 0x0D
PING_SLOT_INFO = 0x10
# Ping slots between two of a device's with periodicity 0 (128 a beacon period).
PING_PERIOD = 32
# Seconds the dates may lie from the test's own reading of the moved clock
# (the emulated server is slow to start and to answer).
DATE_TOLERANCE = 10


def unix_seconds(text):
    """Seconds since 1970 of an ISO 8601 UTC text with or without a fraction."""
    layout = "%Y-%m-%dT%H:%M:%S.%fZ" if "." in text else "%Y-%m-%dT%H:%M:%SZ"
    moment = datetime.datetime.strptime(text, layout).replace(tzinfo=datetime.timezone.utc)
    return moment.timestamp()


def mac_command(fopts, cid, length):
    """The payload of MAC command `cid` (`length` bytes) in `fopts`, or None."""
    # Payload sizes of the downlink MAC commands.
    sizes = {0x02: 2, 0x03: 4, 0x04: 1, 0x05: 4, 0x06: 0, 0x07: 5, 0x08: 1, 0x09: 1, 0x0A: 4, DEVICE_TIME: 5,
             PING_SLOT_INFO: 0, 0x11: 4, 0x13: 3}
    at = 0
    while at < len(fopts) and fopts[at] in sizes:
        if fopts[at] == cid:
            return fopts[at + 1:at + 1 + length]
        at += 1 + sizes[fopts[at]]
    return None


class After2038Test(harness.EndToEndCase):

    # Past 2038-01-19T03:14:07Z, the last second a 32-bit time_t holds.
    MOVED_TO = calendar.timegm((2040, 2, 29, 12, 0, 0))

    def setUp(self):
        super().setUp()
        self.shift = self.MOVED_TO - int(time.time())
        self.server.preload = os.environ["NIMBRA_CLOCK_SHIFT_LIBRARY"]
        self.server.environment["NIMBRA_CLOCK_SHIFT_S"] = str(self.shift)
        self.config["lora"]["beaconInterval"] = BEACON_INTERVAL_MS // 1000
        self.started = self.now()
        self.server.start()
        self.gateway = self.forwarder(bytes.fromhex("00800000a0000001"))
        self.device = EndDevice(bytes.fromhex("00800000a0000801"), self.NETWORK_EUI, self.NETWORK_KEY)
        self.join(self.device, self.gateway)

    def now(self):
        """The server's real time, Unix seconds."""
        return time.time() + self.shift

    def test_up_event_and_stored_rows_carry_the_date(self):
        sent = self.now()
        self.uplink(self.device, self.gateway, b"2040", port=5)
        event = self.up_event(self.device)[0]
        self.assertRegex(event["time"], r"^2040-02-29T12:\d\d:\d\d\.\d{6}Z$")
        self.assertAlmostEqual(unix_seconds(event["time"]), sent, delta=DATE_TOLERANCE)

        self.assertEqual(self.server.stop(), 0)
        stopped = self.now()
        rows = self.database("SELECT rx_time, created_at FROM uplink_packets")
        # Creation dates written by the schema's SQL, then the packets' own.
        rows += self.database("SELECT created_at, created_at FROM network_statistics")
        self.assertGreaterEqual(len(rows), 2)
        for received, created in rows:
            for text in (received, created):
                self.assertRegex(text, r"^2040-02-29T12:\d\d:\d\dZ$")
                self.assertGreaterEqual(unix_seconds(text), int(self.started) - 1)
                self.assertLessEqual(unix_seconds(text), stopped + 1)

    def test_answer_leaves_on_time_with_the_gps_time_of_its_uplink(self):
        sent = self.now()
        uplink = self.uplink(self.device, self.gateway, b"", confirmed=True, fopts=bytes([DEVICE_TIME]))
        wanted = (uplink["tmst"] + 1000000) & 0xFFFFFFFF
        while True:
            answer = self.gateway.pull_resp(15)
            self.assertIsNotNone(answer, "no answer in RX1\n" + self.server.log())
            arrived, txpk = answer
            if txpk.get("tmst") == wanted:
                break
        # Handed over when due: before the concentrator reaches the
        # transmission time, and with no more than the network's lead.
        counter_at_arrival = self.gateway.tmst() - int((time.monotonic() - arrived) * 1000000)
        lead = (txpk["tmst"] - counter_at_arrival) & 0xFFFFFFFF
        self.assertGreater(lead, 0)
        self.assertLess(lead, 700000)

        frame = self.device.session.open_downlink(harness.phy_of(txpk))
        self.assertTrue(frame.mic_ok)
        self.assertTrue(frame.ack)
        # The answer's commands travel in FOpts or, alone, as the port 0 payload.
        commands = frame.payload if frame.port == 0 else frame.fopts
        device_time = mac_command(commands, DEVICE_TIME, 5)
        self.assertIsNotNone(device_time, "no DeviceTimeAns in %s\n%s" % (commands.hex(), self.server.log()))
        seconds, fraction = struct.unpack("<IB", device_time)
        self.assertAlmostEqual(seconds + fraction / 256, sent - GPS_EPOCH_OFFSET, delta=DATE_TOLERANCE)

    def test_ping_slot_lies_in_the_beacon_period_of_the_gps_time(self):
        # Ping slots every second (periodicity 0); downlinks go into them once
        # the device has counted an uplink beyond its first.
        self.uplink(self.device, self.gateway, b"0", class_b=True, fopts=bytes([PING_SLOT_INFO, 0]))
        self.uplink(self.device, self.gateway, b"1", class_b=True)
        self.up_event(self.device, 2)
        while self.gateway.pull_resp(2.5):
            pass

        harness.publish(self.broker.port, "lora/%s/down" % self.device.text,
                        json.dumps({"data": base64.b64encode(b"ping").decode(), "port": 4}))
        answer = self.gateway.pull_resp(10)
        self.assertIsNotNone(answer, "no ping slot downlink\n" + self.server.log())
        arrived, txpk = answer
        gps_ms = (self.now() - (time.monotonic() - arrived) - GPS_EPOCH_OFFSET) * 1000
        # The gateway has no GPS time of its own: the slot goes by GPS time,
        # handed over 1.5 s ahead of it.
        self.assertNotIn("tmst", txpk)
        slot_gps_ms = txpk["tmms"]
        self.assertAlmostEqual(slot_gps_ms, gps_ms + 1500, delta=DATE_TOLERANCE * 1000)
        beacon_time = slot_gps_ms // BEACON_INTERVAL_MS * BEACON_INTERVAL_MS // 1000
        slot_after_beacon = slot_gps_ms - beacon_time * 1000 - FIRST_PING_SLOT_MS
        self.assertEqual(slot_after_beacon % PING_SLOT_MS, 0)
        slot = slot_after_beacon // PING_SLOT_MS
        self.assertEqual(slot % PING_PERIOD, lorawan.ping_offset(beacon_time, self.device.session.dev_addr, PING_PERIOD))
        frame = self.device.session.open_downlink(harness.phy_of(txpk))
        self.assertTrue(frame.mic_ok)
        self.assertEqual(frame.payload, b"ping")


if __name__ == "__main__":
    unittest.main()
