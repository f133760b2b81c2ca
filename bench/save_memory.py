#!/usr/bin/env python3
"""Resident memory of the nimbra binary during each kind of save of a large
database: the console's `database backup`, the periodic save and the final
save at SIGTERM; with --listings also during the console's listings of the
whole database to a file (devices, sessions, uplinks, all packets). For each case (devices and the disk file's size in MB) the
database is built as the server's schema holds it (devices with sessions,
uplink records for the rest), the server started on it with its work copy
in /dev/shm (the RAM file system /var/run is on a gateway), and its resident
set sampled every 5 ms; the peak of each save is also read from VmHWM, reset
before the save (/proc/<pid>/clear_refs).

    bench/save_memory.py --binary build/nimbra --test-clocks build/tests/nimbra_test_clocks \\
        --cases 10000:67 50000:144 100000:299 [--listings]

The periodic save runs on the test build's shortened database clock
(--test-clocks), 600 of its seconds apart."""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "EndToEnd"))
import harness  # noqa: E402
import stored_rows  # noqa: E402

DB_SECOND_MS = 20
SAVE_OK = "Database backup ok."


def kib(status, key):
    match = re.search(r"^%s:\s+(\d+) kB" % key, status, re.M)
    return int(match.group(1)) if match else 0


class Sampler:
    """Samples the process's VmRSS every 5 ms; `peak()` since the last `reset()`."""

    def __init__(self, pid):
        self.pid = pid
        self.highest = 0
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def status(self):
        try:
            with open("/proc/%d/status" % self.pid) as text:
                return text.read()
        except OSError:
            return ""

    def run(self):
        while self.running:
            rss = kib(self.status(), "VmRSS")
            with self.lock:
                self.highest = max(self.highest, rss)
            time.sleep(0.005)

    def reset(self):
        with open("/proc/%d/clear_refs" % self.pid, "w") as refs:
            refs.write("5")
        with self.lock:
            self.highest = kib(self.status(), "VmRSS")
        return self.highest

    def peak(self):
        with self.lock:
            return max(self.highest, kib(self.status(), "VmHWM"))

    def stop(self):
        self.running = False
        self.thread.join()


LISTINGS = ("device list", "session list", "packet up", "packet list")


def listed_objects(path):
    """The objects of a listing's JSON array in `path`."""
    with open(path) as text:
        return len(json.load(text))


def build(folder, config, binary, devices, megabytes):
    """The schema from a first start and stop, then the rows."""
    server = harness.Server(folder, dict(config, log={"console": True, "level": 60}))
    server.start()
    if server.stop() != 0:
        raise SystemExit("the first start did not stop cleanly:\n" + server.log())
    return stored_rows.fill(config["db"], devices, megabytes * 1000000, rows_per_batch=50000, data_bytes=120)


def measure(args, devices, megabytes):
    folder = tempfile.mkdtemp(prefix="nimbra-save-memory-", dir=args.folder)
    shm = tempfile.mkdtemp(prefix="nimbra-save-memory-", dir="/dev/shm")
    broker = harness.Broker(folder)
    try:
        os.makedirs(os.path.join(folder, "data"))
        command_port = harness.free_port()
        config = harness.server_configuration(
            folder, broker.port, {"console": False, "level": 30, "path": os.path.join(folder, "nimbra.log")})
        config.update(trimRows=100000000, trimInterval=100000000, backupInterval=600)
        os.environ["NIMBRA_BINARY"] = args.binary
        size = build(folder, config, args.binary, devices, megabytes)
        server = harness.Server(folder, config)
        server.command_port = command_port
        os.environ["NIMBRA_TEST_CLOCKS_BINARY"] = args.test_clocks
        server.shorten_clocks(NIMBRA_DB_SECOND_MS=str(DB_SECOND_MS))
        # The run directory in RAM, as on the gateway.
        var = os.path.join(folder, "var")
        shutil.rmtree(var)
        os.symlink(shm, var)
        # Serving once the console answers (start-up loads every device first).
        server.wait_until_serving = lambda: None
        server.start()
        console = harness.Console(command_port)
        if not harness.wait_until(lambda: harness.port_bound(command_port) or server.process.poll() is not None,
                                  1800) or server.process.poll() is not None:
            raise SystemExit("nimbra did not start:\n" + server.log()[-3000:])
        pid = server.process.pid
        sampler = Sampler(pid)
        results = []
        # The periodic save at start has to end first.
        harness.wait_until(lambda: SAVE_OK in server.log(), 600)

        added = [0]

        def dirty():
            """A device added, so that the next save has something to write."""
            added[0] += 1
            answer = console.reply('device add {"deveui":"%016x","name":"dirty"}' % (0x7000000000000000 + added[0]))
            if "success" not in answer:
                raise SystemExit("device add: " + answer)

        dirty()
        before = sampler.reset()
        started = time.monotonic()
        answer = b"".join(console.datagrams("database backup", 1800)).decode()
        results.append(("console `database backup`", before, sampler.peak(), time.monotonic() - started, answer.strip()))

        saves = server.log().count(SAVE_OK)
        dirty()
        before = sampler.reset()
        started = time.monotonic()
        harness.wait_until(lambda: server.log().count(SAVE_OK) > saves, 600)
        results.append(("periodic save", before, sampler.peak(), None, "ok"))

        if args.listings:
            for listing in LISTINGS:
                target = os.path.join(folder, "listing.json")
                before = sampler.reset()
                started = time.monotonic()
                answer = b"".join(console.datagrams("%s json file %s" % (listing, target), 1800)).decode()
                seconds = time.monotonic() - started
                results.append(("`%s json file`" % listing, before, sampler.peak(), seconds,
                                "%s, %d objects" % (answer.strip(), listed_objects(target))))
                os.remove(target)
        dirty()
        before = sampler.reset()
        started = time.monotonic()
        server.process.send_signal(signal.SIGTERM)
        status = server.process.wait(900)
        results.append(("final save (SIGTERM)", before, sampler.peak(), time.monotonic() - started,
                        "status %d" % status))
        sampler.stop()
        console.close()
        print("%d devices, disk file %.1f MB (%s)" % (devices, size / 1e6, args.binary))
        for name, rss, peak, seconds, outcome in results:
            print("  %-28s RSS before %7.1f MB, peak %7.1f MB, +%6.1f MB%s  %s"
                  % (name, rss / 1024, peak / 1024, (peak - rss) / 1024,
                     "" if seconds is None else ", %.1f s" % seconds, outcome))
        sys.stdout.flush()
    finally:
        broker.close()
        shutil.rmtree(shm, ignore_errors=True)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--test-clocks", required=True)
    parser.add_argument("--cases", nargs="+", default=["10000:67"], help="devices:MB")
    parser.add_argument("--folder", default="/var/tmp", help="where the disk file lives")
    parser.add_argument("--listings", action="store_true", help="measure the listings to a file too")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.test_clocks = os.path.abspath(args.test_clocks)
    for case in args.cases:
        devices, megabytes = case.split(":")
        measure(args, int(devices), float(megabytes))


if __name__ == "__main__":
    main()
