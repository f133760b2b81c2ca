#!/usr/bin/env python3
"""Start-up time of the nimbra binary on a database of a given size: from the
start of the process until it answers a forwarder's PULL_DATA, cold (page
cache dropped before each start; root) and warm. With --against, a second binary
runs on the same files in turn with the first, and the ratio of the two
medians is printed.

    bench/startup_time.py --binary build/nimbra --sizes 10 100 --runs 3

The database is built as nimbra_storage_bench builds it (500 devices with
sessions per MB, uplink records for the rest) and then saved once by the
server; it stays in --folder for later runs, and each start gets a copy of
it as it was saved."""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "EndToEnd"))
import harness  # noqa: E402
import stored_rows  # noqa: E402

DEVICES_PER_MB = 500

class Server:
    """nimbra on `config` in `folder`, its log in a file there."""

    def __init__(self, folder, config):
        self.folder = folder
        self.config = config
        self.path = os.path.join(folder, "nimbra.conf")
        with open(self.path, "w") as out:
            json.dump(config, out)

    def start(self, binary):
        """Starts `binary`; returns once it answers PULL_DATA."""
        var = os.path.join(self.folder, "var")
        os.makedirs(var, exist_ok=True)
        with open(os.path.join(self.folder, "nimbra.out"), "w") as output:
            self.process = subprocess.Popen([binary, "-c", self.path, "--var-run", var], stdin=subprocess.DEVNULL,
                                            stdout=output, stderr=subprocess.STDOUT)
        forwarder = harness.Forwarder(bytes.fromhex("00800000a0000001"), self.config["udp"]["upstreamPort"],
                                      self.config["udp"]["downstreamPort"])
        try:
            # A PULL_ACK comes once the device lists are loaded and the threads run.
            deadline = time.monotonic() + 120
            while not self._answers(forwarder):
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("nimbra did not start; see " + os.path.join(self.folder, "nimbra.out"))
        finally:
            forwarder.close()

    @staticmethod
    def _answers(forwarder):
        forwarder.down.settimeout(0.01)
        forwarder.down.sendto(forwarder._datagram(harness.PULL_DATA), forwarder.downstream)
        try:
            answer, _ = forwarder.down.recvfrom(65535)
        except (socket.timeout, ConnectionRefusedError):
            return False
        return answer[3] == harness.PULL_ACK

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        if self.process.wait(60) != 0:
            raise RuntimeError("nimbra did not stop cleanly")


def fill(server, binary, megabytes):
    """The server's schema from a first start, then devices and uplinks to the size."""
    path = server.config["db"]
    server.start(binary)
    server.stop()
    stored_rows.fill(path, megabytes * DEVICES_PER_MB, megabytes * 1024 * 1024)
    server.start(binary)  # saved once by the server, as it keeps its files
    server.stop()
    shutil.copyfile(path, path + ".kept")


def start_time(server, binary, cold):
    # Each start on the same file: the server trims old uplink records.
    shutil.copyfile(server.config["db"] + ".kept", server.config["db"])
    if cold:
        subprocess.run("sync; echo 3 > /proc/sys/vm/drop_caches", shell=True, check=True)
    began = time.monotonic()
    server.start(binary)
    took = time.monotonic() - began
    server.stop()
    return took


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--against", help="a second binary, timed in turn with the first")
    parser.add_argument("--sizes", type=int, nargs="+", default=[10, 100], help="database sizes in MB")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--folder", default="/var/tmp/nimbra-startup-time")
    options = parser.parse_args()
    binaries = [os.path.abspath(options.binary)] + ([os.path.abspath(options.against)] if options.against else [])
    for megabytes in options.sizes:
        folder = os.path.join(options.folder, "%d-mb" % megabytes)
        os.makedirs(os.path.join(folder, "data"), exist_ok=True)
        broker = harness.Broker(folder)
        try:
            server = Server(folder, harness.server_configuration(folder, broker.port, {"console": True}))
            if not os.path.exists(server.config["db"] + ".kept"):
                fill(server, binaries[0], megabytes)
            size = os.path.getsize(server.config["db"] + ".kept") / (1024 * 1024)
            for cold in (True, False):
                times = {binary: [] for binary in binaries}
                for _ in range(options.runs):
                    for binary in binaries:
                        times[binary].append(start_time(server, binary, cold))
                medians = [statistics.median(times[binary]) for binary in binaries]
                line = "%.1f MB %s: %s" % (size, "cold" if cold else "warm",
                                           ", ".join("%s %.3f s" % (os.path.relpath(binary), median)
                                                     for binary, median in zip(binaries, medians)))
                if len(medians) == 2:
                    line += ", ratio %.2f" % (medians[0] / medians[1])
                print(line, flush=True)
        finally:
            broker.close()


if __name__ == "__main__":
    main()
