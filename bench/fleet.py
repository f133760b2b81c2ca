#!/usr/bin/env python3
"""A long run of the fleet simulation (tests/EndToEnd/fleet.py) against the
nimbra binary: simulated devices of classes A, B and C and a multicast group
behind simulated gateways, random traffic from a seed. Prints the figures
(records, frames, refusals, ADR convergence) and every fault found, with the
trail of the first; exit status 1 when a fault was found.

    bench/fleet.py --binary build/nimbra --seed 4601 --seconds 600 [--devices 10] [--region US915] [--trail FILE]
                   [--backhaul 50-200]

--trail writes the whole trail to FILE and the server's log to FILE.server.log.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "EndToEnd"))
import fleet  # noqa: E402
import harness  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default="build/nimbra")
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--devices", type=int, default=6)
    parser.add_argument("--region", choices=("EU868", "US915"), default="EU868")
    parser.add_argument("--trail", help="file for the whole trail of the run")
    parser.add_argument("--backhaul", default="0-0",
                        help="range in ms of the delay between an uplink's end and its PUSH_DATA, e.g. 50-200")
    arguments = parser.parse_args()
    os.environ["NIMBRA_BINARY"] = os.path.abspath(arguments.binary)

    case = harness.EndToEndCase()
    case.setUp()
    try:
        report = fleet.run_fleet(case, arguments.seed, arguments.seconds, arguments.devices,
                                 arguments.region, fleet.backhaul_range(arguments.backhaul))
        if arguments.trail:
            with open(arguments.trail, "w") as out:
                out.write(report.fleet.trail.text() + "\n")
            with open(arguments.trail + ".server.log", "w") as out:
                out.write(case.server.log())
    finally:
        case.doCleanups()
    print(json.dumps(report.figures(), indent=1))
    if report.faults:
        print(report.failure_text())
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
