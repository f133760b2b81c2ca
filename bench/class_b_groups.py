#!/usr/bin/env python3
"""Class B groups at the gateway's heavy figures: 1,000 class B devices
reporting every 5 minutes and 200 chatty ones sending every 4-6 s, through
three gateways, beside three class B groups (ping slots every 0.96 s) that get
a record whenever their last went out. Prints the server's CPU time and
resident set over the traffic, the group records' delays from queueing to
air, and how many frames the server placed in class A windows (said in its
log); run with --no-groups for the same traffic without group records, so
that the difference is what planning the groups costs.

    bench/class_b_groups.py --binary build/nimbra --seconds 120 [--no-groups] [--reporting 1000] [--chatty 200]
"""

import argparse
import base64
import json
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "EndToEnd"))
import harness  # noqa: E402


def server_usage(pid):
    """(user + system CPU seconds, resident set in kB) of the process."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    with open("/proc/%d/status" % pid) as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return cpu, rss


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default="build/nimbra")
    parser.add_argument("--seconds", type=int, default=120)
    parser.add_argument("--reporting", type=int, default=1000, help="class B devices sending every 5 minutes")
    parser.add_argument("--chatty", type=int, default=200, help="class B devices sending every 4-6 s")
    parser.add_argument("--no-groups", action="store_true")
    arguments = parser.parse_args()
    os.environ["NIMBRA_BINARY"] = os.path.abspath(arguments.binary)
    rng = random.Random(91)

    case = harness.EndToEndCase()
    case.setUp()
    try:
        case.config["lora"].update(beaconInterval=128, pingSlotDatarate=3)
        console = case.start_with_console()
        gateways = [case.forwarder(bytes.fromhex("00800000a0000e%02x" % g), host="127.0.0.%d" % (g + 1))
                    for g in range(3)]
        groups = []
        for g in range(3):
            eui = harness.eui_text(bytes.fromhex("00800000a0000f%02x" % g))
            case.add_session(console, eui, 0x26030000 + g, bytes([0x70 + g]) * 16, bytes([0x78 + g]) * 16,
                             ',"multicast":"B","ping_slot_periodicity":0')
            groups.append(eui)
        count = arguments.reporting + arguments.chatty
        devices = []
        for d in range(count):
            eui = harness.eui_text(bytes.fromhex("00800000a001%04x" % d))
            session = case.add_session(console, eui, 0x26040000 + d, bytes([d % 251 + 1]) * 16, bytes(16))
            session.fcnt_up = 1
            devices.append(session)
        # Chatty devices every 4-6 s; the others every 5 minutes, spread.
        gaps = [(4.0, 6.0)] * arguments.chatty + [(300.0, 300.0)] * arguments.reporting
        now = time.monotonic()
        next_uplink = [now + rng.uniform(0.0, high) for _, high in gaps]

        stop = threading.Event()
        for gateway in gateways:
            def drain(gateway=gateway):
                while not stop.is_set():
                    gateway.pull_resp(0.2)
            threading.Thread(target=drain, daemon=True).start()

        delays = []

        def application(eui):
            sent_topic = "lora/%s/packet_sent" % eui
            number = 0
            while not stop.is_set():
                number += 1
                before = len(case.mqtt.received(sent_topic))
                queued = time.monotonic()
                harness.publish(case.broker.port, "lora/%s/down" % eui,
                                json.dumps({"data": base64.b64encode(b"record %d" % number).decode(), "port": 3}))
                if case.mqtt.wait(sent_topic, before + 1, 60) is not None:
                    delays.append(time.monotonic() - queued)
                time.sleep(rng.uniform(1.0, 4.0))

        pid = case.server.process.pid
        cpu_start, rss_start = server_usage(pid)
        start = time.monotonic()
        if not arguments.no_groups:
            for eui in groups:
                threading.Thread(target=application, args=(eui,), daemon=True).start()
        uplinks = 0
        rss_peak = rss_start
        while time.monotonic() < start + arguments.seconds:
            d = min(range(count), key=lambda i: next_uplink[i])
            time.sleep(max(0.0, next_uplink[d] - time.monotonic()))
            gateway = gateways[d % 3]
            gateway.push([harness.rxpk(devices[d].uplink(b"m", class_b=True), gateway.tmst())])
            uplinks += 1
            low, high = gaps[d]
            next_uplink[d] += rng.uniform(low, high)
            if uplinks % 200 == 0:
                rss_peak = max(rss_peak, server_usage(pid)[1])
        cpu_end, rss_end = server_usage(pid)
        stop.set()
        said = case.server.log().count("Class B group frame in ping slot")
        report = {
            "class B devices": count, "seconds": arguments.seconds, "uplinks": uplinks,
            "groups": 0 if arguments.no_groups else 3,
            "server CPU over the traffic (s)": round(cpu_end - cpu_start, 2),
            "server CPU per second of traffic (% of one core)": round(100.0 * (cpu_end - cpu_start)
                                                                      / arguments.seconds, 2),
            "resident set at the start, peak, end (kB)": [rss_start, rss_peak, rss_end],
            "group records sent": len(delays),
            "queueing to packet_sent (s): median, max": [round(sorted(delays)[len(delays) // 2], 2) if delays else None,
                                                         round(max(delays), 2) if delays else None],
            "group frames placed in windows (said)": said,
            "load average (1 min)": os.getloadavg()[0],
        }
        print(json.dumps(report, indent=1))
    finally:
        case.doCleanups()


if __name__ == "__main__":
    main()
