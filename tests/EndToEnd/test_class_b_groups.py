"""Class B groups beside chatty class B devices. The server does not know a
group's members: any device whose last uplink said it is in class B may be
one, and listens for its answer in RX1 and RX2 after that uplink, not in its
ping slots. A group's frame keeps off those windows in the group's first
four ping slots after the record's first plan; then it goes in the slot
among them that meets the fewest, and the log says so. So every group record
is on the air within that bound whatever the number of class B devices, and
a group frame is in a device's window only when none of those slots was
clear of the windows the server knew of at their hand-over. Such a device
opens no ping slot from its uplink until its RX2 is over, as common device
stacks do: a slot in that time is no clear one.

Three groups (ping slots every 0.96 s) beside 16, 50 and 200 class B devices
sending every 4 to 6 s through three gateways; each device counts as a
member of every group."""

import base64
import json
import random
import threading
import time
import unittest

import harness
import lorawan

GPS_EPOCH_OFFSET = 315964782
BEACON_INTERVAL_S = 128
FIRST_PING_SLOT_S = 2.122
PING_SLOT_S = 0.030
PING_PERIOD = 32  # periodicity 0: 128 slots a beacon period, 32 apart
# The hand-over of a ping-slot frame leads its slot by three network lead times.
HAND_OVER_LEAD_S = 1.502
KEEP_OFF_SLOTS = 4
# A record goes on the air within: its first plan a service pass after its
# queueing, the hand-over lead, four ping periods, a beacon's reserved time
# that may fall between, and room for a loaded machine.
BOUND_S = 1.0 + HAND_OVER_LEAD_S + KEEP_OFF_SLOTS * PING_PERIOD * PING_SLOT_S + 5.12 + 1.0
# An uplink counts as heard before a hand-over when it reached the server this
# long before it (its processing), when a frame is found in its windows.
PROCESSING_S = 0.1
TRAFFIC_S = 40
UPLINK_DATR = "SF7BW125"


class Window:
    def __init__(self, heard, opens, closes, what):
        self.heard = heard
        self.opens = opens
        self.closes = closes
        self.what = what

    def meets(self, start, end):
        return start < self.closes and self.opens < end


class ClassBGroupsTest(harness.EndToEndCase):

    def setUp(self):
        super().setUp()
        self.config["lora"].update(beaconInterval=BEACON_INTERVAL_S, pingSlotDatarate=3)
        self.rng = random.Random(91)

    def monotonic_of_gps(self, gps_s):
        return gps_s + GPS_EPOCH_OFFSET - (time.time() - time.monotonic())

    def group_slots(self, dev_addr, after, before):
        """The group's ping-slot starts (monotonic s) between `after` and `before`."""
        wall_minus_monotonic = time.time() - time.monotonic()
        gps_after = after + wall_minus_monotonic - GPS_EPOCH_OFFSET
        beacon = int(gps_after // BEACON_INTERVAL_S) * BEACON_INTERVAL_S
        slots = []
        while True:
            offset = lorawan.ping_offset(beacon, dev_addr, PING_PERIOD)
            for j in range(128):
                start = beacon + FIRST_PING_SLOT_S + PING_SLOT_S * (offset + j * PING_PERIOD) \
                    + GPS_EPOCH_OFFSET - wall_minus_monotonic
                if start > before:
                    return slots
                if start > after:
                    slots.append(start)
            beacon += BEACON_INTERVAL_S

    def check_groups_beside_class_b_devices(self, device_count):
        console = self.start_with_console()
        gateways = [self.forwarder(bytes.fromhex("00800000a0000c%02x" % g), host="127.0.0.%d" % (g + 1))
                    for g in range(3)]
        for gateway in gateways:
            gateway.stamp_arrivals()
        groups = []
        for g in range(3):
            eui = harness.eui_text(bytes.fromhex("00800000a0000d%02x" % g))
            session = self.add_session(console, eui, 0x26010d00 + g, bytes([0x50 + g]) * 16, bytes([0x60 + g]) * 16,
                                       ',"multicast":"B","ping_slot_periodicity":0')
            groups.append((eui, session))
        devices = []
        for d in range(device_count):
            eui = harness.eui_text(bytes.fromhex("00800000a000%04x" % (0x1000 + d)))
            session = self.add_session(console, eui, 0x26020000 + d, bytes([d % 251 + 1]) * 16, bytes(16))
            session.fcnt_up = 1
            devices.append(session)

        frames = []  # (arrival, txpk, gateway index)
        stop = threading.Event()

        def read(index, gateway):
            while not stop.is_set():
                answer = gateway.pull_resp(0.2)
                if answer:
                    frames.append((answer[0], answer[1], index))

        readers = [threading.Thread(target=read, args=(i, g), daemon=True) for i, g in enumerate(gateways)]
        for reader in readers:
            reader.start()
        self.addCleanup(stop.set)

        # The application: a record for each group, the next one a few
        # seconds after the last went out.
        records = []  # (group index, payload, queued at)
        lock = threading.Lock()

        def application(index):
            eui, _ = groups[index]
            sent_topic = "lora/%s/packet_sent" % eui
            queued_topic = "lora/%s/down_queued" % eui
            number = 0
            while not stop.is_set() and time.monotonic() < traffic_end - BOUND_S:
                number += 1
                payload = b"group %d record %d" % (index, number)
                queued_before = len(self.mqtt.received(queued_topic))
                sent_before = len(self.mqtt.received(sent_topic))
                harness.publish(self.broker.port, "lora/%s/down" % eui,
                                json.dumps({"data": base64.b64encode(payload).decode(), "port": 3}))
                if self.mqtt.wait(queued_topic, queued_before + 1, 10) is None:
                    return
                with lock:
                    records.append((index, payload, time.monotonic()))
                self.mqtt.wait(sent_topic, sent_before + 1, BOUND_S + 10)
                time.sleep(self.rng.uniform(1.0, 4.0))

        # Every device sends every 4 to 6 s, spread over the gateways.
        windows = []
        exchanges = []
        rx1 = harness.airtime_s(13, 7)
        rx2 = harness.airtime_s(13, 12)
        next_uplink = [time.monotonic() + self.rng.uniform(0.0, 5.0) for _ in devices]
        start = time.monotonic()
        traffic_end = start + TRAFFIC_S
        applications = [threading.Thread(target=application, args=(g,), daemon=True) for g in range(3)]
        for thread in applications:
            thread.start()
        while time.monotonic() < traffic_end:
            d = min(range(len(devices)), key=lambda i: next_uplink[i])
            time.sleep(max(0.0, next_uplink[d] - time.monotonic()))
            gateway = gateways[d % 3]
            phy = devices[d].uplink(b"m", class_b=True)
            heard = gateway.push([harness.rxpk(phy, gateway.tmst(), datr=UPLINK_DATR)])
            what = "device %d's uplink heard at %.3f" % (d, heard - start)
            windows.append(Window(heard, heard + 1.0, heard + 1.0 + rx1, "RX1 of " + what))
            windows.append(Window(heard, heard + 2.0, heard + 2.0 + rx2, "RX2 of " + what))
            exchanges.append(Window(heard, heard, heard + 2.0 + rx2, what))
            next_uplink[d] = heard + self.rng.uniform(4.0, 6.0)
        for thread in applications:
            thread.join(BOUND_S + 20)
        time.sleep(0.5)
        stop.set()
        for reader in readers:
            reader.join(2)

        # Each group's frames, as its members take them.
        on_air = {}
        for arrived, txpk, index in frames:
            phy = harness.phy_of(txpk)
            for g, (eui, session) in enumerate(groups):
                if int.from_bytes(phy[1:5], "little") != session.dev_addr:
                    continue
                frame = session.open_downlink(phy)
                self.assertTrue(frame.mic_ok)
                self.assertEqual(txpk["twnd"], 3)
                begin = self.monotonic_of_gps(txpk["tmms"] / 1000.0)
                sf = int(txpk["datr"][2:].split("BW")[0])
                on_air.setdefault(g, []).append((begin, begin + harness.airtime_s(txpk["size"], sf), frame))
        faults = []
        for g, (eui, session) in enumerate(groups):
            taken = sorted(on_air.get(g, []), key=lambda f: f[0])
            fcnts = [frame.fcnt for _, _, frame in taken]
            if fcnts != sorted(set(fcnts)):
                faults.append("group %d frames out of FCnt order: %s" % (g, fcnts))
            for index, payload, queued in [r for r in records if r[0] == g]:
                carried = [f for f in taken if f[2].payload == payload]
                if not carried:
                    dropped = self.mqtt.received("lora/%s/packet_drop" % eui)
                    faults.append("group %d record %r queued at %.3f never on the air (drops: %s)" % (
                        g, payload, queued - start, dropped))
                    continue
                begin, end, _ = carried[0]
                if begin - queued > BOUND_S:
                    faults.append("group %d record %r on the air %.3f s after it was queued" % (
                        g, payload, begin - queued))
                met = [w for w in windows if w.heard < begin - HAND_OVER_LEAD_S - PROCESSING_S and w.meets(begin, end)]
                if not met:
                    continue
                # In windows: only when none of its keep-off slots was clear.
                # A slot is judged by every uplink heard before it: a busy
                # machine may hand the frame over later than its lead, and the
                # server then rightly weighs the windows heard meanwhile.
                slots = self.group_slots(session.dev_addr, queued + HAND_OVER_LEAD_S, queued + BOUND_S)
                for slot in slots[:KEEP_OFF_SLOTS]:
                    if slot >= begin:
                        break
                    slot_end = slot + (end - begin)
                    if not any(w.heard < slot - PROCESSING_S and w.meets(slot, slot_end) for w in exchanges):
                        faults.append("group %d frame at %.3f in %s, though its slot at %.3f was clear "
                                      "(queued at %.3f)" % (g, begin - start, met[0].what, slot - start,
                                                           queued - start))
                        break
        said = self.server.log().count("Class B group frame in ping slot")
        print("%d class B devices: %d uplinks, %d group records, %d group frames placed in windows (said)" % (
            device_count, len(windows) // 2, len(records), said))
        self.assertEqual(faults, [], self.server.log()[-20000:])
        self.assertGreaterEqual(len(records), 9)

    def test_three_groups_beside_16_chatty_class_b_devices(self):
        self.check_groups_beside_class_b_devices(16)

    def test_three_groups_beside_50_chatty_class_b_devices(self):
        self.check_groups_beside_class_b_devices(50)

    def test_three_groups_beside_200_chatty_class_b_devices(self):
        self.check_groups_beside_class_b_devices(200)


if __name__ == "__main__":
    unittest.main()
