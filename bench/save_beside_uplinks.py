#!/usr/bin/env python3
"""Saves of a database of N stored devices beside a steady stream of uplinks
of random devices: a console `database backup`, a periodic save and the
final save at SIGTERM, with the disk file on the slow FUSE disk (`slow-disk`
at WRITE_S, KB_S and FSYNC_S, root) or, without --slow-disk, on the local
disk. The run directory is on /dev/shm, as /var/run is on a gateway; the
configuration is the default one (packet records on) but for the periodic
save, which comes on the test build's shortened database clock once the
console's backup has ended.

Per save it prints how long it took, the most pages it kept in memory (the
console's `stats`), the server's resident set before it and its peak
(VmHWM, reset before the save) and the run folder's growth; after the
console's and the periodic save, whether the disk file passes
`integrity_check` and holds the uplink counter of every uplink whose event
was published before the save began; and the time from each uplink's
PUSH_DATA to its MQTT event, without a save and during each save (median
and slowest).

    bench/save_beside_uplinks.py --binary build/nimbra --test-clocks build/tests/nimbra_test_clocks \\
        --devices 100000 --rate 39 --slow-disk ../shared/tools/slow-disk --write-s 0.02 --kb-s 500 --fsync-s 1

With --binary and --test-clocks of another build (the head before), the same
run measures that build."""

import argparse
import datetime
import faulthandler
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "EndToEnd"))
import harness  # noqa: E402
import lorawan  # noqa: E402
from save_memory import Sampler  # noqa: E402
from test_slow_disk import STORED_DEVICES  # noqa: E402

GATEWAY_EUI = bytes.fromhex("00800000a0000001")
SAVE_WRITES = "DB backup writes "
SAVE_OK = "Database backup ok."
PAGE_BYTES = 4096


def stamp(line):
    """The wall-clock time of a log line (UTC)."""
    return datetime.datetime.strptime(line.split("|", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


class Device:
    """A stored device (DevAddr `number`), its session keys as STORED_DEVICES made them."""

    def __init__(self, number):
        self.text = harness.eui_text((36028797018963968 + number).to_bytes(8, "big"))
        self.session = lorawan.Session(number, bytes.fromhex("%032x" % number),
                                       bytes.fromhex("%032x" % (number + 1000000)))
        self.number = number
        # (counter, wall time sent) of uplinks not yet published.
        self.pending = []
        # The highest counter whose event arrived, and when (wall time).
        self.published = []


class Traffic:
    """Uplinks of random devices at `rate` per second through one forwarder;
    each event's arrival matched to its uplink."""

    def __init__(self, config, broker, devices, rate):
        self.devices = devices
        self.rate = rate
        self.forwarder = harness.Forwarder(GATEWAY_EUI, config["udp"]["upstreamPort"],
                                           config["udp"]["downstreamPort"])
        self.forwarder.pull()
        self.watch = harness.MqttWatch(broker.port, "lora/+/up")
        self.wall_minus_monotonic = time.time() - time.monotonic()
        self.by_text = {device.text: device for device in devices}
        # (wall time sent, seconds to its event)
        self.latencies = []
        self.unanswered = 0
        self.running = True
        self.read = 0
        self.lock = threading.Lock()
        self.sender = threading.Thread(target=self.send, daemon=True)
        self.sender.start()

    def send(self):
        rng = random.Random(1)
        due = time.monotonic()
        while self.running:
            due += 1.0 / self.rate
            left = due - time.monotonic()
            if left > 0:
                time.sleep(left)
            device = rng.choice(self.devices)
            counter = device.session.fcnt_up
            phy = device.session.uplink(b"saving")
            with self.lock:
                device.pending.append((counter, time.time()))
            try:
                self.forwarder.push([harness.rxpk(phy, self.forwarder.tmst())])
            except OSError:
                self.unanswered += 1
            self.match()

    def match(self):
        with self.watch.condition:
            arrived = list(zip(self.watch.messages[self.read:], self.watch.arrivals[self.read:]))
            self.read += len(arrived)
        with self.lock:
            for (topic, _, payload), monotonic in arrived:
                device = self.by_text.get(topic.split("/")[1])
                if device is None:
                    continue
                # Matched by frame counter: an event may come after a later uplink's.
                counter = json.loads(payload)["fcnt"]
                sent = next((s for c, s in device.pending if c == counter), None)
                if sent is None:
                    continue
                device.pending = [(c, s) for c, s in device.pending if c != counter]
                at = monotonic + self.wall_minus_monotonic
                self.latencies.append((sent, at - sent))
                device.published.append((counter, at))

    def stop(self):
        self.running = False
        self.sender.join()
        time.sleep(2)
        self.match()
        self.watch.close()

    def between(self, begin, end):
        """Seconds from PUSH_DATA to event of the uplinks sent in [begin, end)."""
        with self.lock:
            return [seconds for sent, seconds in self.latencies if begin <= sent < end]

    def acknowledged_before(self, moment):
        """Each device's highest counter whose event arrived before `moment`."""
        with self.lock:
            return {device.number: max(c for c, at in device.published if at < moment)
                    for device in self.devices if any(at < moment for _, at in device.published)}


def run_folder_bytes(path):
    return sum(os.path.getsize(os.path.join(path, name)) for name in os.listdir(path)
               if os.path.isfile(os.path.join(path, name)))


class FolderSampler:
    """The run folder's peak size since the last reset, sampled every 50 ms."""

    def __init__(self, path):
        self.path = path
        self.highest = 0
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                self.highest = max(self.highest, run_folder_bytes(self.path))
            except OSError:
                pass
            time.sleep(0.05)

    def reset(self):
        self.highest = run_folder_bytes(self.path)
        return self.highest

    def stop(self):
        self.running = False
        self.thread.join()


def check_disk_file(path, counters):
    """integrity_check of the disk file and the acknowledged counters it lacks."""
    connection = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        check = connection.execute("PRAGMA integrity_check").fetchone()[0]
        stored = dict(connection.execute("SELECT dev_addr, up_counter FROM sessions"))
    finally:
        connection.close()
    missing = [number for number, counter in counters.items() if stored.get(number, -1) < counter]
    return check, missing


def latency_text(seconds):
    if not seconds:
        return "no uplinks"
    ordered = sorted(seconds)
    return "%d uplinks, median %.0f ms, p99 %.0f ms, slowest %.0f ms" % (
        len(ordered), statistics.median(ordered) * 1000, ordered[int(0.99 * (len(ordered) - 1))] * 1000,
        ordered[-1] * 1000)


def save_span(log, index):
    """(start, end) wall times of the `index`-th save that ended (0-based)."""
    starts = [stamp(line) for line in log.splitlines() if SAVE_WRITES in line]
    ends = [stamp(line) for line in log.splitlines() if re.search(r"DB backup (\d+) / \1 complete", line)]
    if len(starts) <= index or len(ends) <= index:
        raise SystemExit("save %d not found in the log:\n%s" % (index, log[-5000:]))
    return starts[index], ends[index]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--test-clocks", required=True)
    parser.add_argument("--devices", type=int, default=100000)
    parser.add_argument("--rate", type=float, default=39.0, help="uplinks per second")
    parser.add_argument("--slow-disk", help="the slow-disk tool; the disk file on its mount")
    parser.add_argument("--write-s", default="0.02")
    parser.add_argument("--kb-s", default="500")
    parser.add_argument("--fsync-s", default="1")
    parser.add_argument("--folder", default="/var/tmp")
    parser.add_argument("--baseline-s", type=float, default=60, help="uplinks without a save first")
    args = parser.parse_args()
    faulthandler.register(signal.SIGUSR1)
    os.environ["NIMBRA_BINARY"] = os.path.abspath(args.binary)
    os.environ["NIMBRA_TEST_CLOCKS_BINARY"] = os.path.abspath(args.test_clocks)

    folder = tempfile.mkdtemp(prefix="nimbra-save-beside-", dir=args.folder)
    shm = tempfile.mkdtemp(prefix="nimbra-save-beside-", dir="/dev/shm")
    source = os.path.join(folder, "source")
    mount = os.path.join(folder, "mount")
    os.makedirs(source)
    os.makedirs(mount)
    broker = harness.Broker(folder)
    fuse = None
    server = None
    try:
        command_port = harness.free_port()
        config = harness.server_configuration(
            folder, broker.port, {"console": False, "level": 30, "path": os.path.join(folder, "nimbra.log")})
        config["db"] = os.path.join(source, "nimbra.db")
        config["backupInterval"] = 600
        first = harness.Server(folder, dict(config, log={"console": True, "level": 60}))
        first.start()
        if first.stop() != 0:
            raise SystemExit("the first start did not stop cleanly")
        connection = sqlite3.connect(config["db"], isolation_level=None)
        connection.executescript("BEGIN;" + STORED_DEVICES.format(count=args.devices) + "COMMIT;")
        connection.close()
        size = os.path.getsize(config["db"])
        pages = size // PAGE_BYTES
        if args.slow_disk:
            environment = dict(os.environ, WRITE_S=args.write_s, KB_S=args.kb_s, FSYNC_S=args.fsync_s)
            fuse = subprocess.Popen([args.slow_disk, source, mount], env=environment,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not harness.wait_until(lambda: os.path.ismount(mount), 30):
                raise SystemExit("slow-disk did not mount")
            config["db"] = os.path.join(mount, "nimbra.db")
            page_s = float(args.write_s) + (PAGE_BYTES / 1024 / float(args.kb_s) if float(args.kb_s) > 0 else 0)
            save_s = pages * page_s + 2 * float(args.fsync_s)
        else:
            save_s = 30
        # The periodic save once the console's has ended: baseline, the
        # console's save, and a margin.
        period_s = args.baseline_s + 1.5 * save_s + 60
        db_second_ms = int(period_s * 1000 / 600) + 1
        print("%d devices, disk file %.1f MB (%d pages), %s; a save estimated at %.0f s, the periodic save "
              "after %.0f s; %s uplinks/s (%s)"
              % (args.devices, size / 1e6, pages, "slow-disk WRITE_S=%s KB_S=%s FSYNC_S=%s"
                 % (args.write_s, args.kb_s, args.fsync_s) if args.slow_disk else "local disk",
                 save_s, period_s, args.rate, args.binary))
        sys.stdout.flush()

        server = harness.Server(folder, config)
        server.command_port = command_port
        server.shorten_clocks(NIMBRA_DB_SECOND_MS=str(db_second_ms))
        var = os.path.join(folder, "var")
        os.makedirs(var, exist_ok=True)
        shutil.rmtree(var)
        os.symlink(shm, var)
        # Serving once the console and the upstream port answer (its log is
        # at INFO).
        server.wait_until_serving = lambda: None
        server.start()
        if not harness.wait_until(lambda: (harness.port_bound(command_port) and
                                           harness.port_bound(config["udp"]["upstreamPort"]))
                                  or server.process.poll() is not None, 1800) or server.process.poll() is not None:
            raise SystemExit("nimbra did not start:\n" + server.log()[-3000:])
        console = harness.Console(command_port)
        backup_console = harness.Console(command_port)
        pid = server.process.pid
        sampler = Sampler(pid)
        folder_sampler = FolderSampler(os.path.join(shm, "lora"))
        devices = [Device(number) for number in range(1, args.devices + 1)]
        traffic = Traffic(config, broker, devices, args.rate)
        harness.wait_until(lambda: "|SEEN|PULL-DATA" in server.log(), 30)
        started = time.time()
        time.sleep(args.baseline_s)
        results = []
        disk_file = os.path.join(source, "nimbra.db")

        def measure_save(name, run, index):
            rss = sampler.reset()
            run_folder = folder_sampler.reset()
            began = time.monotonic()
            outcome = run()
            seconds = time.monotonic() - began
            peak = sampler.peak()
            grown = folder_sampler.highest - run_folder
            stats = console.json("stats")
            begin, end = save_span(server.log(), index)
            check, missing = check_disk_file(disk_file, traffic.acknowledged_before(begin))
            results.append((name, seconds, outcome, stats.get("db_last_save", ""), rss, peak, grown,
                            traffic.between(begin, end), check, len(missing)))

        def console_backup():
            return b"".join(backup_console.datagrams("database backup", 3 * save_s + 600)).decode().strip()

        measure_save("console `database backup`", console_backup, 0)

        def periodic():
            # The log's new lines only: reading it whole while the uplinks
            # come would hold up this process's own stamps of their events.
            log = open(config["log"]["path"], errors="replace")
            log.seek(0, os.SEEK_END)
            seen = [""]

            def saved():
                seen[0] = seen[0][-200:] + log.read()
                return SAVE_OK in seen[0]

            harness.wait_until(saved, period_s + 3 * save_s + 600, step=0.5)
            log.close()
            return "ok"

        measure_save("periodic save", periodic, 1)
        baseline = traffic.between(started, save_span(server.log(), 0)[0])
        traffic.stop()

        rss = sampler.reset()
        run_folder = folder_sampler.reset()
        began = time.monotonic()
        server.process.send_signal(signal.SIGTERM)
        status = server.process.wait(3 * save_s + 600)
        seconds = time.monotonic() - began
        sampler.stop()
        folder_sampler.stop()
        check, _ = check_disk_file(disk_file, {})
        results.append(("final save (SIGTERM)", seconds, "status %d" % status, "", rss,
                        max(sampler.highest, rss), folder_sampler.highest - run_folder, [], check, 0))
        console.close()
        backup_console.close()

        print("without a save: %s" % latency_text(baseline))
        for name, seconds, outcome, last, rss, peak, grown, during, check, missing in results:
            print("%s: %.1f s, %s; %s; RSS %.1f MB, peak %.1f MB (+%.1f); run folder +%.1f MB; "
                  "integrity_check %s, %d acknowledged counters missing; during it: %s"
                  % (name, seconds, outcome, last, rss / 1024, peak / 1024, (peak - rss) / 1024, grown / 1e6,
                     check, missing, latency_text(during)))
        print("uplinks without PUSH_ACK: %d" % traffic.unanswered)
        warnings = [line for line in server.log().splitlines() if "|WARNING|" in line or "|ERROR|" in line]
        for line in warnings[:20]:
            print("  " + line)
    finally:
        if server:
            server.close()
        if fuse:
            subprocess.run(["umount", mount], check=False)
            fuse.terminate()
            fuse.wait(30)
        broker.close()
        shutil.rmtree(shm, ignore_errors=True)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
