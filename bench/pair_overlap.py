#!/usr/bin/env python3
"""How long both nodes of a real redundant pair serve at once while their
link loses datagrams: two nimbra processes in network namespaces of their
own, the link between them through the lossy middle of
tests/EndToEnd/test_redundant_pair.py (its classes, imported), a forwarder
and a device in each namespace. The pair starts on a whole link (the
primary serves), then for `--minutes` the link loses `--loss` of the
datagrams each way. Throughout, an uplink through each node's own forwarder
every 0.6 s (the nodes in turn) shows whether that node serves: a node that
serves reports it on its application port, one that does not relays it.
Stretches in which both nodes reported their latest probe are overlaps; each
is measured from the first probe that found both serving to the first that
did not (about 1.2 s resolution).

Needs root (ip netns); runs the nimbra binary that --binary names
(default: NIMBRA_BINARY, else build/nimbra).

    sudo bench/pair_overlap.py --heartbeat 3 --loss 0.5 --minutes 10
    sudo bench/pair_overlap.py --heartbeat 3 --loss 0.5 --minutes 10 --forced
"""

import argparse
import os
import sys
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "EndToEnd"))

import test_redundant_pair as pair  # noqa: E402  (after the path above)

# One probe of one node this often; each device sends every second probe.
PROBE_S = 0.6


class Measurement(pair.RedundantPairTest):
    """The pair of the end-to-end test, driven by hand (not as a test)."""

    def runTest(self):
        raise unittest.SkipTest("driven by measure()")


def measure(arguments):
    run = Measurement()
    run.HEARTBEAT_S = arguments.heartbeat
    run.setUp()
    try:
        run.link_through_middle()
        for node in (run.primary, run.secondary):
            node.config["redundancy"]["failoverInterval"] = arguments.failover
        probes, ports = run.pair_with_a_device_per_forwarder(0xc1)
        by_node = {"secondary": probes[0], "primary": probes[1]}
        if arguments.forced:
            reply = run.primary.command("failover start")
            if reply != "Forcing failover\r\n":
                raise SystemExit("failover start answered %r" % reply)
            run.await_one_node(probes, ports, time.monotonic(), "secondary")
        else:
            run.await_one_node(probes, ports, time.monotonic(), "primary")

        run.link.set(loss=arguments.loss)
        began = time.monotonic()
        serving = {"primary": False, "secondary": False}
        both_since, overlaps, probes_sent = None, [], 0
        while time.monotonic() < began + 60 * arguments.minutes:
            for node in ("primary", "secondary"):
                probed = time.monotonic()
                forwarder, device = by_node[node]
                heard = run.heard_by(device, forwarder, ports, ack_timeout=0.4, report_timeout=0.4)
                probes_sent += 1
                serving[node] = node in (heard or ())
                if serving["primary"] and serving["secondary"]:
                    both_since = both_since or probed
                elif both_since is not None:
                    overlaps.append(probed - both_since)
                    both_since = None
                time.sleep(max(0.0, probed + PROBE_S - time.monotonic()))
        if both_since is not None:
            overlaps.append(time.monotonic() - both_since)
        return overlaps, probes_sent
    finally:
        run.doCleanups()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--heartbeat", type=int, default=3, help="defaultInterval of both nodes, s")
    parser.add_argument("--failover", type=int, default=1, help="failoverInterval of both nodes, s")
    parser.add_argument("--loss", type=float, default=0.5, help="share of the datagrams lost each way")
    parser.add_argument("--minutes", type=float, default=10, help="how long the link loses them")
    parser.add_argument("--forced", action="store_true", help="in a forced failover (the secondary serves)")
    parser.add_argument("--binary", default=os.environ.get("NIMBRA_BINARY", os.path.join(ROOT, "build", "nimbra")))
    arguments = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("needs root for network namespaces")
    os.environ["NIMBRA_BINARY"] = arguments.binary

    overlaps, probes_sent = measure(arguments)
    limit = arguments.heartbeat + 2
    longer = [length for length in overlaps if length > limit]
    print("heartbeat %d s, failover %d s, %s, loss %.0f %% each way for %.1f min, %d probes"
          % (arguments.heartbeat, arguments.failover, "forced failover" if arguments.forced else "on standby",
             100 * arguments.loss, arguments.minutes, probes_sent))
    print("overlaps: %d; longer than a heartbeat interval and 2 s (%d s): %d; longest %.1f s"
          % (len(overlaps), limit, len(longer), max(overlaps, default=0.0)))
    print("lengths (s): " + " ".join("%.1f" % length for length in sorted(overlaps)))


if __name__ == "__main__":
    main()
