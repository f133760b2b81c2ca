"""Multicast groups and their gateways: a group is carried by every gateway
heard since start-up, also one first heard after the group was made (made
before any forwarder pulled, or loaded from the database after a restart);
a record no gateway can carry is dropped with packet_drop after the group's
time-out, never kept in silence; a record goes out from each of its gateways
in turn, and one that cannot carry it is named in a packet_drop."""

import base64
import json
import subprocess
import threading
import time
import unittest

import harness
import lorawan

GROUP = bytes.fromhex("00800000a0000911")
GROUP_ADDR = 0x26011911
NWK_SKEY = bytes(range(64, 80))
APP_SKEY = bytes(range(80, 96))
GATEWAYS = {name: (bytes.fromhex("00800000a00009%02x" % number), "127.0.0.%d" % number)
            for number, name in enumerate(("local", "second", "third"), start=1)}
BEACON_INTERVAL = 8
# A gateway whose air the frames of class C devices it alone hears keep booked.
BOOKED = (bytes.fromhex("00800000a00009f3"), "127.0.0.3")
BUSY_DEVICES = 6
STRANGER = lorawan.Session(0x26019999, bytes(range(16)), bytes(range(16, 32)))
# A gateway whose air join accepts back to back keep booked: first in the
# group's order of gateways (the lowest EUI).
JOIN_BOOKED = (bytes.fromhex("00800000a0000900"), "127.0.0.4")
# Each device joins again only after its accept went out (RX2 ends some
# 8 s after the request).
JOINING_DEVICES = 32
JOIN_EUI = bytes.fromhex("70b3d57ed0000911")
# Join requests at SF12: each accept holds the air more than a second.
JOIN_SPACING_S = 0.3
JOIN_REQUESTS_AT_MOST = 600


class PullRespCollector:
    """Every PULL_RESP that reaches a forwarder while it runs, as (arrival,
    txpk), each answered with a TX_ACK."""

    def __init__(self, forwarder):
        self.forwarder = forwarder
        self.received = []
        self.running = True
        self.thread = threading.Thread(target=self._collect, daemon=True)
        self.thread.start()

    def _collect(self):
        while self.running:
            answer = self.forwarder.pull_resp(0.2)
            if answer is not None:
                self.received.append(answer)

    def stop(self):
        self.running = False
        self.thread.join(5)


class MulticastGroupsTest(harness.EndToEndCase):

    def setUp(self):
        super().setUp()
        # Long enough that a record waits for a forwarder that pulls a few
        # seconds after it was queued.
        self.config["lora"]["classCAckTimeout"] = 30000
        self.records = 0

    @property
    def group(self):
        return harness.eui_text(GROUP)

    def start_with_group(self, *gateways):
        """The server and the group, made once the named gateways (none: before
        any forwarder pulled) were heard; those gateways."""
        console = self.start_with_console()
        heard = [self.gateway(name) for name in gateways]
        self.session = self.add_multicast_group(console, self.group, GROUP_ADDR, NWK_SKEY, APP_SKEY)
        return heard

    def queue(self, payload):
        """Publishes a record to the group and waits until it is queued."""
        self.records += 1
        harness.publish(self.broker.port, "lora/%s/down" % self.group,
                        json.dumps({"data": base64.b64encode(payload).decode(), "port": 7}))
        self.assertIsNotNone(self.mqtt.wait("lora/%s/down_queued" % self.group, self.records), self.server.log())

    def gateway(self, name):
        eui, host = GATEWAYS[name]
        return self.forwarder(eui, host)

    def expect_on_the_air(self, payload, gateways):
        """The record's one frame reaches every gateway of `gateways`."""
        frames = []
        for gateway in gateways:
            answer = gateway.pull_resp(15)
            self.assertIsNotNone(answer, "no multicast frame through %s\n%s" % (gateway.eui.hex(), self.server.log()))
            frame = self.session.open_downlink(harness.phy_of(answer[1]))
            self.assertTrue(frame.mic_ok)
            self.assertEqual(frame.payload, payload)
            frames.append(answer[1]["data"])
        self.assertEqual(len(set(frames)), 1, frames)

    def check_group_made_before_its_forwarder(self):
        self.start_with_group()
        # Queued while no forwarder has pulled: it waits for one.
        self.queue(b"all off")
        time.sleep(2.0)
        local = self.gateway("local")
        self.expect_on_the_air(b"all off", [local])
        # A second gateway first heard now carries the group's next record too.
        second = self.gateway("second")
        self.queue(b"all on")
        self.expect_on_the_air(b"all on", [local, second])
        self.assertEqual(self.mqtt.received("lora/%s/packet_drop" % self.group), [])

    def test_group_made_before_its_forwarder_pulls_is_served_once_it_is_heard(self):
        self.check_group_made_before_its_forwarder()

    def test_group_made_before_its_forwarder_pulls_is_served_once_it_is_heard_with_beacons(self):
        self.config["lora"].update(beaconInterval=BEACON_INTERVAL, beaconDatarate=3)
        self.check_group_made_before_its_forwarder()

    def test_group_loaded_after_a_restart_is_served_by_a_gateway_first_heard_since(self):
        local, = self.start_with_group("local")
        self.queue(b"before")
        self.expect_on_the_air(b"before", [local])
        self.assertEqual(self.server.stop(), 0, self.server.log())
        local.close()

        # The group comes back from the database; a gateway it never had is heard first.
        self.server.start()
        third = self.gateway("third")
        self.queue(b"after")
        self.expect_on_the_air(b"after", [third])
        local = self.gateway("local")
        self.queue(b"both")
        self.expect_on_the_air(b"both", [local, third])

    def busy_device(self, console, number, gateway):
        """A personalised class C device, added from the console, for `gateway`
        alone to hear; an EndDevice with its session."""
        device = harness.EndDevice(bytes.fromhex("00800000a00009%02x" % (0xd0 + number)), self.NETWORK_EUI, bytes(16))
        dev_addr = 0x260119d0 + number
        nwk_skey, app_skey = bytes([number] * 16), bytes([0x40 + number] * 16)
        self.assertIn("success", console.reply('device add {"deveui":"%s","name":"busy%d","class":"C"}' % (
            device.text, number)))
        self.assertIn("success", console.reply(
            'session add {"deveui":"%s","dev_addr":"%08x","appeui":"%s","joineui":"%s","net_id":"000000",'
            '"app_senc_key":"%s","fnwk_sint_key":"%s"}' % (device.text, dev_addr, self.NETWORK_EUI.hex(),
                                                         self.NETWORK_EUI.hex(), app_skey.hex(), nwk_skey.hex())))
        device.session = lorawan.Session(dev_addr, nwk_skey, app_skey)
        return device

    def group_events(self, event):
        return [json.loads(payload) for _, payload in self.mqtt.received("lora/%s/%s" % (self.group, event))]

    def gateways_told(self, records):
        """For each of `records` (ids), the gateways its packet_sent and
        packet_drop events named so far."""
        answers = {record: [] for record in records}
        for body in self.group_events("packet_sent") + self.group_events("packet_drop"):
            if body.get("id") in answers and "gweui" in body:
                answers[body["id"]].append(body["gweui"])
        return answers

    def check_each_gateway_told_of_each_record(self, booked_first, payload):
        """A class C group over three gateways, one of them booked solid by the
        frames of class C devices that only it hears; six records of
        `payload` queued at once. The booked gateway's turn comes first in
        each record (`booked_first`) or last. Every record is told sent or
        dropped once for each gateway, naming it: sent from both free
        gateways, dropped (104) or sent for the booked one; the frames reach
        the air one after the other, as the group's devices take them; the
        queue moves to its end. Returns how many records followed one another
        while the group's frame was on the air (a record's first frame
        reached its gateway before the frame before it left the air), and
        how many the booked gateway was named in a drop of."""
        console = self.start_with_console()
        self.session = self.add_multicast_group(console, self.group, GROUP_ADDR, NWK_SKEY, APP_SKEY)
        # The group takes its turns in the order its gateways were first heard.
        booked = self.forwarder(*BOOKED) if booked_first else None
        local, second = self.gateway("local"), self.gateway("second")
        booked = booked or self.forwarder(*BOOKED)
        # The free gateways' counters, from a stranger's uplink: their frames are timed.
        for gateway in (local, second):
            self.hear(gateway, STRANGER.uplink(b"x"))
        devices = [self.busy_device(console, number, booked) for number in range(BUSY_DEVICES)]
        for _ in range(2):
            for device in devices:
                self.uplink(device, booked, b"up")
        self.up_event(devices[-1], 2)
        collectors = {gateway.eui: PullRespCollector(gateway) for gateway in (booked, local, second)}
        # Long and short frames, so that the gaps a short one leaves are filled too.
        for number, device in enumerate(devices):
            lines = "\n".join(json.dumps({"data": base64.b64encode(bytes(1 + (7 * (number + k)) % 51)).decode(),
                                          "port": 5}) for k in range(16))
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-q", "1", "-t",
                            "lora/%s/down" % device.text, "-l"], input=lines, text=True, check=True, timeout=20)
        # The devices' frames book the gateway's air from their first plan on.
        self.assertTrue(harness.wait_until(lambda: collectors[booked.eui].received, 30), self.server.log())

        for number in range(6):
            self.queue(payload + bytes([number]))
        ids = [json.loads(payload)["id"] for _, payload in self.mqtt.received("lora/%s/down_queued" % self.group)]
        gateways = {harness.eui_text(g.eui): g for g in (booked, local, second)}

        harness.wait_until(lambda: all(len(names) >= 3 for names in self.gateways_told(ids).values())
                           and self.mqtt.received("lora/%s/cleared" % self.group), 180, 0.2)
        for collector in collectors.values():
            collector.stop()
        log = self.server.log()
        answers = self.gateways_told(ids)
        sent = self.group_events("packet_sent")
        drops = self.group_events("packet_drop")
        for record in ids:
            self.assertEqual(sorted(answers[record]), sorted(gateways), "record %d: %s\n%s" % (record, answers, log))
            for gateway in (local, second):
                self.assertIn({"id": record, "gweui": harness.eui_text(gateway.eui)},
                              [{"id": body["id"], "gweui": body["gweui"]} for body in sent],
                              "record %d: %s\n%s" % (record, answers, log))
        for body in drops:
            self.assertEqual((body["code"], body["message"], body["gweui"]),
                             (104, "No gateway could carry packet", harness.eui_text(BOOKED[0])), body)
        self.assertTrue(self.mqtt.received("lora/%s/cleared" % self.group), log)

        # What went on the air: every frame told sent reached its forwarder,
        # and a frame of a later FCnt started once the earlier had left the air.
        on_air = []
        for body in sent:
            gateway = gateways[body["gweui"]]
            frames = [(arrived, txpk) for arrived, txpk in collectors[gateway.eui].received
                      if harness.phy_of(txpk)[-4:].hex() == body["mic"]]
            self.assertEqual(len(frames), 1, body)
            arrived, txpk = frames[0]
            frame = self.session.open_downlink(harness.phy_of(txpk))
            self.assertTrue(frame.mic_ok)
            on_air.append((harness.air_start(gateway, arrived, txpk), harness.air_end(gateway, arrived, txpk),
                           frame.fcnt, arrived))
        on_air.sort()
        for earlier, later in zip(on_air, on_air[1:]):
            if earlier[2] != later[2]:
                self.assertLess(earlier[2], later[2], on_air)
                self.assertLessEqual(earlier[1], later[0], on_air)
        first_handed, last_on_air = {}, {}
        for _, end, fcnt, arrived in on_air:
            first_handed[fcnt] = min(first_handed.get(fcnt, arrived), arrived)
            last_on_air[fcnt] = max(last_on_air.get(fcnt, end), end)
        fcnts = sorted(last_on_air)
        return sum(1 for a, b in zip(fcnts, fcnts[1:]) if first_handed[b] < last_on_air[a]), len(drops)

    def test_record_goes_out_from_each_free_gateway_and_names_the_booked_one_whose_turn_comes_first(self):
        _, dropped = self.check_each_gateway_told_of_each_record(True, b"rec")
        self.assertGreater(dropped, 0, "the booked gateway carried every record")

    def test_long_records_go_out_from_each_free_gateway_after_the_booked_one_whose_turn_comes_last(self):
        # Long frames: the group's frame is still on the air when its next
        # record is planned, whose first frame is handed over before it left.
        overlapping, _ = self.check_each_gateway_told_of_each_record(False, bytes(40))
        self.assertGreater(overlapping, 0)

    def check_free_gateways_carry_every_record_beside_one_booked_by_join_accepts(self, free_heard_with_uplinks):
        """A class C group over three gateways, the first in its order kept
        booked by join accepts back to back, the two others free (heard
        through PULL_DATA only, or with uplinks too, so that their frames are
        timed): every record goes out from both free gateways and is told
        dropped at none of them, each gateway sends the records in FCnt
        order, and the queue ends."""
        devices = [harness.EndDevice(bytes.fromhex("00800000a0000a%02x" % n), JOIN_EUI,
                                     bytes([0x30 + n] * 16)) for n in range(JOINING_DEVICES)]
        self.config["whitelist"]["devices"].extend(
            {"deveui": device.text, "appkey": device.app_key.hex()} for device in devices)
        console = self.start_with_console()
        self.session = self.add_multicast_group(console, self.group, GROUP_ADDR, NWK_SKEY, APP_SKEY)
        booked = self.forwarder(*JOIN_BOOKED)
        second, third = self.gateway("second"), self.gateway("third")
        if free_heard_with_uplinks:
            for gateway in (second, third):
                self.hear(gateway, STRANGER.uplink(b"x"))
        collectors = {gateway.eui: PullRespCollector(gateway) for gateway in (booked, second, third)}

        stopped = threading.Event()

        def flood():
            # The requests' pace is the load's, until the test stops it.
            for number in range(JOIN_REQUESTS_AT_MOST):
                device = devices[number % len(devices)]
                device.dev_nonce += 1
                phy = lorawan.join_request(device.app_key, device.join_eui, device.dev_eui, device.dev_nonce)
                booked.push([harness.rxpk(phy, booked.tmst(), datr="SF12BW125")])
                if stopped.wait(JOIN_SPACING_S):
                    return

        flooder = threading.Thread(target=flood, daemon=True)
        flooder.start()

        def stop_flood():
            stopped.set()
            flooder.join(10)
            for collector in collectors.values():
                collector.stop()

        self.addCleanup(stop_flood)
        # The accepts book the gateway's air from the first one on.
        self.assertTrue(harness.wait_until(lambda: collectors[booked.eui].received, 30), self.server.log())

        for number in range(6):
            self.queue(b"grp" + bytes([number]))
        ids = [json.loads(body)["id"] for _, body in self.mqtt.received("lora/%s/down_queued" % self.group)]
        names = {harness.eui_text(g.eui): g for g in (booked, second, third)}

        harness.wait_until(lambda: all(len(gateways) >= 3 for gateways in self.gateways_told(ids).values())
                           and self.mqtt.received("lora/%s/cleared" % self.group), 90, 0.2)
        stop_flood()
        log = self.server.log()
        answers = self.gateways_told(ids)
        sent = [(body["id"], body["gweui"]) for body in self.group_events("packet_sent")]
        for record in ids:
            self.assertEqual(sorted(answers[record]), sorted(names), "record %d: %s\n%s" % (record, answers, log))
            for gateway in (second, third):
                self.assertIn((record, harness.eui_text(gateway.eui)), sent, "record %d\n%s" % (record, log))
        for body in self.group_events("packet_drop"):
            self.assertEqual(body.get("gweui"), harness.eui_text(JOIN_BOOKED[0]), body)
        self.assertTrue(self.mqtt.received("lora/%s/cleared" % self.group), log)
        # What each free gateway put on the air: the group's frames in FCnt order.
        for gateway in (second, third):
            fcnts = [self.session.open_downlink(harness.phy_of(txpk)).fcnt
                     for _, txpk in collectors[gateway.eui].received]
            self.assertEqual(len(fcnts), len(ids), fcnts)
            self.assertEqual(fcnts, sorted(set(fcnts)), fcnts)
        # The accepts kept the booked gateway's air taken while the records went out.
        self.assertGreater(len(collectors[booked.eui].received), 10)

    def test_free_gateways_heard_through_pull_data_carry_every_record_beside_one_booked_by_join_accepts(self):
        self.check_free_gateways_carry_every_record_beside_one_booked_by_join_accepts(False)

    def test_free_gateways_heard_with_uplinks_carry_every_record_beside_one_booked_by_join_accepts(self):
        self.check_free_gateways_carry_every_record_beside_one_booked_by_join_accepts(True)

    def test_record_no_gateway_can_carry_is_dropped_after_the_groups_time_out(self):
        self.config["lora"]["classCAckTimeout"] = 3000
        self.start_with_group()
        self.queue(b"nobody")
        queued = time.monotonic()
        drop = self.mqtt.wait("lora/%s/packet_drop" % self.group, timeout=30)
        dropped = time.monotonic()
        self.assertIsNotNone(drop, "no packet_drop\n" + self.server.log())
        self.assertEqual(json.loads(drop[0][1])["code"], 104)
        self.assertGreater(dropped - queued, 3.0 - 0.5, self.server.log())
        self.assertLess(dropped - queued, 3.0 + 3.0, self.server.log())
        # The queue goes on: a record queued once a forwarder is heard goes out.
        local = self.gateway("local")
        self.queue(b"somebody")
        self.expect_on_the_air(b"somebody", [local])


if __name__ == "__main__":
    unittest.main()
