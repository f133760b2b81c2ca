#!/usr/bin/env python3
"""What a start needs of memory for its database, as nimbra counts it before
the load, against what the server then takes: for each case (devices and the
disk file's size in MB) the database is built as the server's schema holds it
(devices with sessions, uplink records for the rest), and the server started
on it in a memory group of its own (cgroup v1, root) with its run directory
on a tmpfs in the group, as on the gateway. Printed per case: the need the
server logged (or its refusal), whether it served, was refused or killed, and
the group's figures 5 s after it served: its anonymous memory (rss), its
tmpfs pages (shmem, the work copy and its journal) and their sum, beside the
need; and the group's peak (page cache included, which the kernel reclaims).

    bench/startup_memory.py --binary build/nimbra --limit-mb 256 --cases 1000:100 1000:245 5000:219 10000:150 10000:240

The server's platform tree links /proc and /sys/fs/cgroup, so it reads its
real group."""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "EndToEnd"))
import harness  # noqa: E402
import stored_rows  # noqa: E402

MIB = 1024 * 1024
GROUPS = "/sys/fs/cgroup/memory"


def group_figures(path):
    figures = {}
    with open(os.path.join(path, "memory.stat")) as text:
        for line in text:
            key, value = line.split()
            figures[key] = int(value)
    return figures


def run_case(binary, limit_mb, devices, size_mb, schema):
    folder = tempfile.mkdtemp(prefix="nimbra-startup-memory-")
    group = os.path.join(GROUPS, "nimbra-bench-%d" % os.getpid())
    var = os.path.join(folder, "var")
    process = None
    try:
        os.makedirs(os.path.join(folder, "data"))
        os.makedirs(var)
        os.symlink("/proc", os.path.join(folder, "proc"))
        os.makedirs(os.path.join(folder, "sys", "fs"))
        os.symlink("/sys/fs/cgroup", os.path.join(folder, "sys", "fs", "cgroup"))
        config = harness.server_configuration(folder, harness.free_port(), {"console": False, "level": 60,
                                                                            "path": os.path.join(folder, "log")})
        config["mqtt"]["enabled"] = False
        config["trimRows"] = 10 ** 8
        database = config["db"]
        shutil.copyfile(schema, database)
        size = stored_rows.fill(database, devices, size_mb * 1000 * 1000, rows_per_batch=10000, data_bytes=120)
        with open(os.path.join(folder, "nimbra.conf"), "w") as out:
            json.dump(config, out)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % (limit_mb + 64), "tmpfs", var], check=True)
        os.mkdir(group)
        with open(os.path.join(group, "memory.limit_in_bytes"), "w") as out:
            out.write(str(limit_mb * MIB))
        environment = dict(os.environ, NIMBRA_PLATFORM_ROOT=folder)
        process = subprocess.Popen(["sh", "-c", 'echo $$ >"$0/cgroup.procs" && exec "$@"', group, binary, "-c",
                                    os.path.join(folder, "nimbra.conf"), "--var-run", var],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                                   env=environment)
        log = lambda: harness.read_text(os.path.join(folder, "log"))
        harness.wait_until(lambda: process.poll() is not None or (
            "Start GatewayReceive thread" in log() and harness.port_bound(config["udp"]["upstreamPort"])), 600, 0.1)
        outcome = "ended %s" % process.poll() if process.poll() is not None else "served"
        if outcome == "served":
            time.sleep(5)
            if process.poll() is not None:
                outcome = "killed after serving"
        figures = group_figures(group)
        with open(os.path.join(group, "memory.oom_control")) as text:
            kills = int(re.search(r"oom_kill (\d+)", text.read()).group(1))
        with open(os.path.join(group, "memory.max_usage_in_bytes")) as text:
            peak = int(text.read())
        said = re.search(r"needs at least ([\d.]+) MiB", log())
        need = float(said.group(1)) if said else 0.0
        if "is not loaded" in log():
            outcome = "refused"
        held = (figures["rss"] + figures["shmem"]) / MIB
        print("%6d devices, %5.1f MB: %-10s need %6.1f MiB; rss %5.1f + shmem %5.1f = %6.1f MiB (%+5.1f over the "
              "need); peak %5.1f MiB of %d; %d killed" % (devices, size / 1e6, outcome, need, figures["rss"] / MIB,
                                                          figures["shmem"] / MIB, held, held - need if need else 0,
                                                          peak / MIB, limit_mb, kills), flush=True)
    finally:
        if process and process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(120)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        subprocess.run(["umount", var], stderr=subprocess.DEVNULL)
        if os.path.isdir(group):
            harness.wait_until(lambda: not harness.read_text(os.path.join(group, "cgroup.procs")).strip(), 30)
            os.rmdir(group)
        shutil.rmtree(folder, ignore_errors=True)


def schema_database(binary):
    """An empty database with the server's schema, made by a start and a stop."""
    folder = tempfile.mkdtemp(prefix="nimbra-schema-")
    os.makedirs(os.path.join(folder, "data"))
    config = harness.server_configuration(folder, harness.free_port(), {"console": False, "level": 60,
                                                                        "path": os.path.join(folder, "log")})
    config["mqtt"]["enabled"] = False
    with open(os.path.join(folder, "nimbra.conf"), "w") as out:
        json.dump(config, out)
    process = subprocess.Popen([binary, "-c", os.path.join(folder, "nimbra.conf"), "--var-run",
                                os.path.join(folder, "data")], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               env=dict(os.environ, NIMBRA_PLATFORM_ROOT=folder))
    harness.wait_until(lambda: harness.port_bound(config["udp"]["upstreamPort"]), 60)
    process.send_signal(signal.SIGTERM)
    process.wait(60)
    return config["db"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--limit-mb", type=int, default=256)
    parser.add_argument("--cases", nargs="+", required=True, help="devices:MB")
    arguments = parser.parse_args()
    schema = schema_database(os.path.abspath(arguments.binary))
    for case in arguments.cases:
        devices, size_mb = (int(part) for part in case.split(":"))
        run_case(os.path.abspath(arguments.binary), arguments.limit_mb, devices, size_mb, schema)
    shutil.rmtree(os.path.dirname(os.path.dirname(schema)), ignore_errors=True)


if __name__ == "__main__":
    main()
