#!/usr/bin/env python3
"""The load tool's uplink cost for several servers, in alternating runs.

Runs nimbra_load against each server binary in turn for --rounds rounds with
the same options, every other round in the reverse order (A B, B A, A B, ...),
so that a busy shared machine, and a load that rises or falls, weigh on each
alike, and prints every run (with the load average just before it) and,
per server, the median and range of: joins accepted (those refused leave
their devices out of the load), up events lost, server CPU per uplink
in the load phase and through the drain, context switches and system calls
per uplink. Each server's figures are compared with the first one's, round by round.

    bench/alternating_load.py --load build/bench/nimbra_load --rounds 6 \\
        old=/path/to/old/nimbra new=build/nimbra -- \\
        --devices 0 --joins 4000 --gateways 50 --rate 3000 --seconds 10 --confirmed 0.02

Options after "--" go to nimbra_load (--quiet and --system-calls are added).
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

FIGURES = {
    "joins": (r"^joins sent / accepted\s+\d+ / (\d+)", "joins accepted"),
    "lost": (r"^up events lost\s+(\d+)", "up events lost"),
    "latency": (r"^gateway to MQTT event latency\s.*median=([\d.]+)", "event latency, median (ms)"),
    "cpu": (r"^server CPU per uplink\s+([\d.]+) us", "CPU per uplink, load phase (us)"),
    "drain_cpu": (r"^through the drain .* per uplink\s+CPU ([\d.]+) us", "CPU per uplink through the drain (us)"),
    "switches": (r"^context switches per uplink\s+([\d.]+)", "context switches per uplink"),
    "calls": (r"^system calls per uplink\s+([\d.]+)", "system calls per uplink"),
}


def load_average():
    with open("/proc/loadavg") as text:
        return float(text.read().split()[0])


def one_run(load_tool, server, load_options):
    before = load_average()
    command = [load_tool, "--nimbra", server, "--quiet", "--system-calls"] + load_options
    done = subprocess.run(command, capture_output=True, text=True)
    figures = {"load": before}
    for key, (pattern, _) in FIGURES.items():
        match = re.search(pattern, done.stdout, re.MULTILINE)
        figures[key] = float(match.group(1)) if match else None
    if figures["cpu"] is None:
        print(f"  run failed (exit {done.returncode}):\n{done.stdout[-2000:]}{done.stderr[-2000:]}", file=sys.stderr)
    return figures


def describe(values):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--load", required=True, help="the nimbra_load binary")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("servers", nargs="+", help="NAME=PATH of each nimbra binary, in the order of each round")
    arguments = sys.argv[1:]
    load_options = []
    if "--" in arguments:
        load_options = arguments[arguments.index("--") + 1:]
        arguments = arguments[:arguments.index("--")]
    options = parser.parse_args(arguments)
    servers = [entry.split("=", 1) for entry in options.servers]
    for name, path in servers:
        if not os.access(path, os.X_OK):
            sys.exit(f"{name}: {path} is no program")

    runs = {name: [] for name, _ in servers}
    for round_number in range(1, options.rounds + 1):
        for name, path in servers if round_number % 2 == 1 else reversed(servers):
            figures = one_run(options.load, path, load_options)
            runs[name].append(figures)
            shown = "  ".join(f"{key} {figures[key]}" for key in ("load", "joins", "lost", "latency", "cpu", "drain_cpu", "switches", "calls"))
            print(f"round {round_number} {name:10} {shown}", flush=True)

    print()
    for name, _ in servers:
        print(f"{name}:")
        print(f"  load average before the runs  {describe([r['load'] for r in runs[name]])}")
        for key, (_, title) in FIGURES.items():
            print(f"  {title:38} {describe([r[key] for r in runs[name]])}")
    first = servers[0][0]
    for name, _ in servers[1:]:
        for key in ("cpu", "drain_cpu", "lost", "calls"):
            pairs = [(a[key], b[key]) for a, b in zip(runs[first], runs[name]) if a[key] is not None and b[key] is not None]
            higher = sum(1 for a, b in pairs if b > a)
            print(f"{name} against {first}: {FIGURES[key][1]} higher in {higher} of {len(pairs)} rounds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
