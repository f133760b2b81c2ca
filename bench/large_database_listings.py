#!/usr/bin/env python3
"""The start-up's load of a large database and the console's listings of it,
on the real clock: for each case (devices and the disk file's size in MB) the
database is built as the server's schema holds it (devices with sessions,
uplink records for the rest), the server started on it (`trimRows` above the
rows stored), and printed: the time until it listens upstream, its VmHWM and
VmRSS then, and the time of each listing of the whole database to a file.

    bench/large_database_listings.py --binary build/nimbra --cases 10000:125 100000:200
"""

import argparse
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "EndToEnd"))
import harness  # noqa: E402
import stored_rows  # noqa: E402

LISTINGS = ("device list", "session list", "packet up", "packet list")


def memory(pid, key):
    with open("/proc/%d/status" % pid) as text:
        return int(re.search(r"^%s:\s+(\d+) kB" % key, text.read(), re.M).group(1)) / 1024


def measure(args, devices, megabytes):
    folder = tempfile.mkdtemp(prefix="nimbra-large-listings-", dir=args.folder)
    broker = harness.Broker(folder)
    try:
        os.makedirs(os.path.join(folder, "data"))
        config = harness.server_configuration(
            folder, broker.port, {"console": False, "level": 30, "path": os.path.join(folder, "nimbra.log")})
        os.environ["NIMBRA_BINARY"] = args.binary
        first = harness.Server(folder, dict(config, log={"console": True, "level": 60}))
        first.start()
        if first.stop() != 0:
            raise SystemExit("the first start did not stop cleanly:\n" + first.log())
        size = stored_rows.fill(config["db"], devices, megabytes * 1000000, rows_per_batch=50000, data_bytes=120)
        config.update(trimRows=10 ** 8, trimInterval=10 ** 8)
        server = harness.Server(folder, config)
        server.command_port = harness.free_port()
        server.wait_until_serving = lambda: None
        started = time.monotonic()
        server.start()
        if not harness.wait_until(lambda: harness.port_bound(config["udp"]["upstreamPort"])
                                  or server.process.poll() is not None, 1800) or server.process.poll() is not None:
            raise SystemExit("nimbra did not start:\n" + server.log()[-3000:])
        serving = time.monotonic() - started
        print("%d devices, disk file %.1f MB (%s)" % (devices, size / 1e6, args.binary))
        print("  serving after %.1f s, VmHWM %.1f MB, VmRSS %.1f MB"
              % (serving, memory(server.process.pid, "VmHWM"), memory(server.process.pid, "VmRSS")))
        harness.wait_until(lambda: harness.port_bound(server.command_port), 60)
        console = harness.Console(server.command_port)
        target = os.path.join(folder, "listing.json")
        for listing in LISTINGS:
            started = time.monotonic()
            answer = b"".join(console.datagrams("%s json file %s" % (listing, target), 1800)).decode()
            print("  `%s json file` %.1f s  %s" % (listing, time.monotonic() - started, answer.strip()))
        sys.stdout.flush()
        console.close()
        server.stop()
    finally:
        broker.close()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--cases", nargs="+", default=["10000:125"], help="devices:MB")
    parser.add_argument("--folder", default="/var/tmp", help="where the disk file lives")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    for case in args.cases:
        devices, megabytes = case.split(":")
        measure(args, int(devices), float(megabytes))


if __name__ == "__main__":
    main()
