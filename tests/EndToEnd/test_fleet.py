"""A fleet of simulated devices of classes A, B and C and a multicast group
behind four simulated gateways, one without GPS, with random traffic from a
fixed seed (fleet.py): every downlink the application was told sent is one
its device takes, no device refuses a frame for its counter or MIC, no
gateway is asked to transmit two frames at once, a confirmed record goes on
the air at most ack_retries + 1 times, each running gateway of the group is
told sent or dropped once for each group record, and an ADR device with a
good link reaches the datarate ADR aims for although some of its LinkADRReq
are lost or left unanswered.

The seed's ADR device leaves its first three LinkADRReq unanswered, and its
class C devices send uplinks just after class C frames were handed to a
gateway, so that a class A answer can overtake such a frame. A slot probe
answers every ping-slot frame handed to the gateway without GPS with a
confirmed uplink whose RX1 would start on that frame's air. A second run
delays each forwarder's uplinks by 50-200 ms after their air (its backhaul),
which the server cannot see on the gateway without GPS time. FLEET_SEED and
FLEET_SECONDS run another seed or another length, FLEET_BACKHAUL another
delay range in ms ("50-200"; bench/fleet.py for long runs); FLEET_TRAIL names
a file for the whole trail and, beside it, the server's log."""

import os
import unittest

import fleet
import harness

SEED = 61
SLOW_BACKHAUL_SEED = 62
SECONDS = 58


class FleetTest(harness.EndToEndCase):

    def test_fleet_sees_every_downlink_as_the_application_was_told(self):
        self.run_fleet_case(SEED, os.environ.get("FLEET_BACKHAUL", "0"))

    def test_fleet_behind_a_slow_backhaul_sees_no_two_frames_on_one_air(self):
        self.run_fleet_case(SLOW_BACKHAUL_SEED, os.environ.get("FLEET_BACKHAUL", "50-200"))

    def run_fleet_case(self, default_seed, backhaul):
        seed = int(os.environ.get("FLEET_SEED", default_seed))
        seconds = int(os.environ.get("FLEET_SECONDS", SECONDS))
        region = os.environ.get("FLEET_REGION", "EU868")
        print("fleet seed %d, %d s of traffic in %s, backhaul %s ms" % (seed, seconds, region, backhaul), flush=True)
        report = fleet.run_fleet(self, seed, seconds, region=region, backhaul=fleet.backhaul_range(backhaul))
        print("fleet figures: %s" % report.figures())
        trail = os.environ.get("FLEET_TRAIL")
        if trail:
            with open(trail, "w") as out:
                out.write(report.fleet.trail.text() + "\n")
            with open(trail + ".server.log", "w") as out:
                out.write(self.server.log())
        if report.faults:
            self.fail(report.failure_text())


if __name__ == "__main__":
    unittest.main()
