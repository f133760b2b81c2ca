"""Multicast groups and their gateways: a group is carried by every gateway
heard since start-up, also one first heard after the group was made (made
before any forwarder pulled, or loaded from the database after a restart);
a record no gateway can carry is dropped with packet_drop after the group's
time-out, never kept in silence."""

import base64
import json
import time
import unittest

import harness

GROUP = bytes.fromhex("00800000a0000911")
GROUP_ADDR = 0x26011911
NWK_SKEY = bytes(range(64, 80))
APP_SKEY = bytes(range(80, 96))
GATEWAYS = {name: (bytes.fromhex("00800000a00009%02x" % number), "127.0.0.%d" % number)
            for number, name in enumerate(("local", "second", "third"), start=1)}
BEACON_INTERVAL = 8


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
