#!/usr/bin/env python3
"""Restarts through a gateway's init script with the disk file on a slow
disk (worn flash, a worn SD card): every device that got a join accept from
the old server or the new one is served by the one that serves afterwards.

Per run: the disk file on the slow FUSE disk (`slow-disk`, WRITE_S, KB_S and
FSYNC_S of the profile) with N stored devices, the run directory on a tmpfs
(/dev/shm, as /var/run on a gateway), and an init script
`<root>/etc/init.d/nimbra` (NIMBRA_PLATFORM_ROOT) of the Debian skeleton's
shape (stop `start-stop-daemon --stop --retry=TERM/30/KILL/5 --pidfile P`,
then `--start --background --make-pidfile`) or busybox's (no --retry: -K -s
TERM, a kill -0 loop of at most 30 s, -K -s KILL, then -S -b -m). The first
server is started through the script's start. A forwarder stand-in sends a
join request of a new device every 2 s (and a PULL_DATA before each), and
every accept is opened as the device would; the restart comes from the
console's `orrin restart` or from the monitor once the forwarder has been
silent for ten of its shortened minutes (the test build's
NIMBRA_MONITOR_MINUTE_MS; the joins go on once it begins). Once the new
server serves and has accepted a few more, each accepted device sends an
uplink, which the serving server must publish on MQTT. A device accepted and
not served is a loss: the run's parameters, the device and the servers'
relevant log lines are printed, and the exit status is 1.

    bench/restart_on_worn_flash.py --binary build/nimbra --test-clocks build/tests/nimbra_test_clocks \\
        --slow-disk ../shared/tools/slow-disk --runs 5 --parallel 3

With --final-saves it measures instead, per profile and size, a start that
loads the disk file, a start that continues the work copy a server killed
(SIGKILL) after a change left, and the final save of a server stopped by
SIGTERM after a change. Root (FUSE mounts)."""

import argparse
import concurrent.futures
import ctypes
import datetime
import itertools
import json
import os
import shlex
import shutil
import signal
import socket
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
from test_init_script_restart import process_ended, read  # noqa: E402
from test_slow_disk import STORED_DEVICES  # noqa: E402

NETWORK_EUI = bytes.fromhex("0011223344556677")
NETWORK_KEY = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
GATEWAY_EUI = bytes.fromhex("00800000a0000001")
# name: (WRITE_S, KB_S, FSYNC_S)
PROFILES = {"0.3s-writes": ("0.3", "0", "3"), "sd-500kB/s": ("0.02", "500", "1")}
JOIN_EVERY_S = 2.0
JOIN_DELAY_S = 5.0
# Accepts of the new server before the joins end.
ACCEPTS_AFTER = 3
# The monitor's minute in the silence runs: ten of them (5 s) of silence
# restart; the joins every 2 s keep the forwarder heard before.
MONITOR_MINUTE_MS = 500
JOINS_BEFORE = 3
# A restart whose script ended this long ago and whose new server does not
# serve has left no server (the guard starts one 5 s after the script's end).
NO_SERVER_AFTER_S = 30
# The longest a run waits for the new server to serve: the save before the
# stop and the final save of 10,000 devices on 0.3 s writes take some 10 min.
SERVING_WITHIN_S = 1500
SERVING = "Start GatewayReceive thread"
RESTARTING = "Packet forwarder not seen in 10 minutes, restarting all lora services"
CONTINUED = "that the last nimbra left before saving it is continued"
NOT_CONTINUED = "that the last nimbra left is not continued"
CLOSED = "Program closed"
# Lines of a server's log that tell what happened to the database and the restart.
TOLD = ("Restart", RESTARTING, "continued", "Start DB Backup", "DB Backup complete", "DB backup writes",
        "DB backup waits", "Database backup", "DB not dirty", "Shutdown signal", CLOSED, "DB loading", SERVING,
        "left by a save", "failed")

PR_SET_CHILD_SUBREAPER = 36
# Besides the servers and their watchers: the starters' processes that
# ended in their daemon's start (busybox's forks twice).
REAPED_NAMES = ("busybox", "start-stop-daem")
# Exit statuses of the orphaned servers this process reaped: pid -> waitpid status.
reaped = {}
reaped_lock = threading.Lock()
printing = threading.Lock()


def say(text):
    with printing:
        print(text, flush=True)


def reaper():
    """Reaps the orphaned nimbra processes (started in the background by the
    scripts' starters, which then ended) and starters, which this process
    adopts as a subreaper, and keeps their exit status; a zombie would pass
    for a running server with a stop that waits for it."""
    me = str(os.getpid())
    while True:
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as text:
                    fields = text.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/comm" % entry) as text:
                    name = text.read().strip()
            except OSError:
                continue
            if fields[0] == "Z" and fields[1] == me and (name.startswith("nimbra") or name in REAPED_NAMES):
                try:
                    pid, status = os.waitpid(int(entry), os.WNOHANG)
                except ChildProcessError:
                    continue
                if pid:
                    with reaped_lock:
                        reaped[pid] = status
        time.sleep(0.02)


def stamp(line):
    return datetime.datetime.strptime(line.split("|", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def build_template(folder, devices):
    """A disk file with `devices` stored devices: the schema from a first
    start and stop of the server, then the rows."""
    path = os.path.join(folder, "nimbra-%d.db" % devices)
    if os.path.exists(path):
        return path
    work = tempfile.mkdtemp(prefix="nimbra-worn-build-", dir=folder)
    broker = harness.Broker(work)
    try:
        config = configuration(work, os.path.join(work, "nimbra.db"), broker.port)
        server = harness.Server(work, config)
        server.start()
        if server.stop() != 0:
            raise SystemExit("the first start did not stop cleanly:\n" + server.log())
        connection = sqlite3.connect(config["db"], isolation_level=None)
        connection.executescript("BEGIN;" + STORED_DEVICES.format(count=devices) + "COMMIT;")
        connection.close()
        os.rename(config["db"], path)
    finally:
        broker.close()
        shutil.rmtree(work, ignore_errors=True)
    return path


def configuration(folder, db, broker_port):
    return {"db": db, "log": {"console": False, "level": 60, "path": os.path.join(folder, "nimbra.log")},
            "network": {"eui": NETWORK_EUI.hex(), "key": NETWORK_KEY.hex()},
            "lora": {"frequencyBand": "EU868"},
            "udp": {"upstreamPort": harness.free_port(), "downstreamPort": harness.free_port(),
                    "appPortUp": harness.free_port(), "appPortDown": harness.free_port()},
            "mqtt": {"enabled": True, "host": "127.0.0.1", "port": broker_port},
            "whitelist": {"enabled": True, "devices": []},
            # Duty-cycle budgets start empty: the new server's first accepts
            # would wait for them.
            "test": {"disableDutyCycle": True}}


class SlowDisk:
    """The slow FUSE disk of `profile` over `source`, mounted at `mount`."""

    def __init__(self, tool, source, mount, profile, log):
        write_s, kb_s, fsync_s = PROFILES[profile]
        os.makedirs(source, exist_ok=True)
        os.makedirs(mount, exist_ok=True)
        self.mount = mount
        self.output = open(log, "w")
        self.process = subprocess.Popen([tool, source, mount], stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=subprocess.STDOUT,
                                        env=dict(os.environ, WRITE_S=write_s, KB_S=kb_s, FSYNC_S=fsync_s))
        if not harness.wait_until(lambda: subprocess.run(["mountpoint", "-q", mount]).returncode == 0, 30, 0.1):
            self.close()
            raise RuntimeError("slow-disk did not mount %s: %s" % (mount, read(log)))

    def close(self):
        if subprocess.run(["fusermount3", "-u", self.mount], stderr=subprocess.DEVNULL).returncode != 0:
            subprocess.run(["fusermount3", "-u", "-z", self.mount], stderr=subprocess.DEVNULL)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.terminate()
            self.process.wait(10)
        self.output.close()


# The init scripts: restart = stop, then start; their start also starts the
# first server. {output} gets what the script and its starters say, and the
# moments of its steps.
SCRIPT_HEAD = """#!/bin/sh
DAEMON={binary}
PIDFILE={pids}
DAEMON_ARGS={arguments}
exec >>{output} 2>&1
echo "$(date +%s.%N) $1"
"""
DEBIAN = """
do_start() {
  start-stop-daemon --start --quiet --pidfile $PIDFILE --exec $DAEMON --test >/dev/null || return 1
  start-stop-daemon --start --quiet --background --make-pidfile --pidfile $PIDFILE --exec $DAEMON \\
    -- $DAEMON_ARGS || return 2
}
do_stop() {
  start-stop-daemon --stop --quiet --retry=TERM/30/KILL/5 --pidfile $PIDFILE
  RETVAL="$?"
  [ "$RETVAL" = 2 ] && return 2
  rm -f $PIDFILE
  return "$RETVAL"
}
"""
BUSYBOX = """
do_start() {
  busybox start-stop-daemon -S -b -m -p $PIDFILE -x $DAEMON -- $DAEMON_ARGS
}
do_stop() {
  pid=$(cat $PIDFILE 2>/dev/null)
  busybox start-stop-daemon -K -p $PIDFILE -s TERM || return 1
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
  busybox start-stop-daemon -K -q -p $PIDFILE -s KILL
  return 0
}
"""
SCRIPT_TAIL = """
case "$1" in
  start) do_start ;;
  stop) do_stop ;;
  restart)
    # The test build's shortened monitor minute is the first server's only.
    unset NIMBRA_MONITOR_MINUTE_MS
    do_stop
    status=$?
    echo "$(date +%s.%N) stop status $status"
    case "$status" in 0|1) do_start; echo "$(date +%s.%N) start status $?" ;; esac
    echo "$(date +%s.%N) restart ended"
    ;;
esac
"""
# The Debian skeleton's whose restart's start fails (its program missing, as
# after an update that went wrong): the guard of the old server is to start
# that server's program again.
FAILED_START = """
if [ "$1" = restart ]; then
  do_start() {
    start-stop-daemon --start --quiet --background --make-pidfile --pidfile $PIDFILE --exec /nonexistent/nimbra \\
      -- $DAEMON_ARGS || return 2
  }
fi
"""
STARTERS = {"debian": DEBIAN, "busybox": BUSYBOX, "debian-failed-start": DEBIAN + FAILED_START}


class Gateway:
    """A forwarder stand-in that never waits: PULL_DATA and PUSH_DATA sent
    as they come, every PULL_RESP answered with a TX_ACK and kept with the
    moment it arrived."""

    def __init__(self, config):
        self.forwarder = harness.Forwarder(GATEWAY_EUI, config["udp"]["upstreamPort"],
                                           config["udp"]["downstreamPort"])
        self.forwarder.down.settimeout(0.2)
        self.forwarder.up.settimeout(0.2)
        self.answers = []
        self.lock = threading.Lock()
        self.running = True
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.acks = threading.Thread(target=self.drain_acks, daemon=True)
        self.acks.start()

    def read(self):
        while self.running:
            try:
                datagram = self.forwarder.down.recv(65535)
            except (socket.timeout, OSError):
                continue
            if len(datagram) < 4 or datagram[3] != harness.PULL_RESP:
                continue
            arrived = time.monotonic()
            self.forwarder.tx_ack(datagram)
            with self.lock:
                self.answers.append((arrived, json.loads(datagram[4:].decode())["txpk"]))

    def drain_acks(self):
        while self.running:
            try:
                self.forwarder.up.recv(65535)
            except (socket.timeout, OSError):
                continue

    def pull(self):
        self.forwarder.down.sendto(self.forwarder._datagram(harness.PULL_DATA), self.forwarder.downstream)

    def push(self, phy):
        reception = harness.rxpk(phy, self.forwarder.tmst())
        body = json.dumps({"rxpk": [reception]}).encode()
        self.forwarder.up.sendto(self.forwarder._datagram(harness.PUSH_DATA, body), self.forwarder.upstream)
        return reception["tmst"]

    def taken(self):
        with self.lock:
            answers, self.answers = self.answers, []
        return answers

    def close(self):
        self.running = False
        self.reader.join()
        self.acks.join()
        self.forwarder.close()


class Run:
    """One restart: its folders, disk, broker, script and traffic."""

    def __init__(self, args, profile, devices, kind, starter, number):
        self.args = args
        self.profile = profile
        self.devices = devices
        self.kind = kind
        self.starter = starter
        self.number = number
        self.name = "%s %d devices %s %s #%d" % (profile, devices, kind, starter, number)
        self.base = self.run_directory = None
        self.joined = {}
        self.waiting = {}
        self.counter = itertools.count(1)
        self.disk = None
        self.broker = None
        self.mqtt = None
        self.gateway = None
        self.console = None
        self.no_server = False

    def log(self):
        return read(self.log_path) if self.base else ""

    def servers_logs(self):
        """The old server's log and the new one's: the new one starts after
        the old one has ended (both stops wait for it), and its first line is
        the first server's first line."""
        text = self.log()
        first = text.split("\n", 1)[0].split("|", 2)[-1]
        at = text.find("|" + first, len(text.split("\n", 1)[0]))
        if not first or at < 0:
            return text, ""
        at = text.rfind("\n", 0, at) + 1
        return text[:at], text[at:]

    def set_up(self):
        self.base = tempfile.mkdtemp(prefix="nimbra-worn-", dir=self.args.folder)
        self.run_directory = tempfile.mkdtemp(prefix="nimbra-worn-", dir="/dev/shm")
        self.log_path = os.path.join(self.base, "nimbra.log")
        self.script_output = os.path.join(self.base, "script.out")
        self.pid_file = os.path.join(self.run_directory, "nimbra.pid")
        self.disk = SlowDisk(self.args.slow_disk, os.path.join(self.base, "source"), os.path.join(self.base, "disk"),
                             self.profile, os.path.join(self.base, "slow-disk.out"))
        shutil.copyfile(self.args.templates[self.devices], os.path.join(self.base, "source", "nimbra.db"))
        self.broker = harness.Broker(self.base)
        self.mqtt = harness.MqttWatch(self.broker.port)
        self.config = configuration(self.base, os.path.join(self.base, "disk", "nimbra.db"), self.broker.port)
        self.command_port = harness.free_port()
        conf = os.path.join(self.base, "nimbra.conf")
        with open(conf, "w") as out:
            json.dump(self.config, out, indent=1)
        binary = self.args.test_clocks if self.kind == "silence" else self.args.binary
        script = os.path.join(self.base, "etc", "init.d", "nimbra")
        os.makedirs(os.path.dirname(script))
        with open(script, "w") as out:
            out.write(SCRIPT_HEAD.format(binary=shlex.quote(binary), pids=shlex.quote(self.pid_file),
                                         arguments=shlex.quote(shlex.join(["-c", conf, "--var-run",
                                                                           self.run_directory])),
                                         output=shlex.quote(self.script_output))
                      + STARTERS[self.starter] + SCRIPT_TAIL)
        os.chmod(script, 0o755)
        self.environment = dict(os.environ, NIMBRA_PLATFORM_ROOT=self.base,
                                NIMBRA_COMMAND_PORT=str(self.command_port))
        if self.kind == "silence":
            self.environment["NIMBRA_MONITOR_MINUTE_MS"] = str(MONITOR_MINUTE_MS)
        self.script = script

    def start_first(self):
        subprocess.run([self.script, "start"], env=self.environment, check=True, timeout=60,
                       stdin=subprocess.DEVNULL)
        if not harness.wait_until(lambda: read(self.pid_file).strip(), 30):
            raise RuntimeError("no pid file after the script's start")
        self.old_pid = int(read(self.pid_file))
        if not harness.wait_until(lambda: SERVING in self.log() or process_ended(self.old_pid), 120):
            raise RuntimeError("the first server did not serve:\n" + self.log())
        if not harness.wait_until(lambda: harness.port_bound(self.config["udp"]["upstreamPort"]), 30):
            raise RuntimeError("the first server does not listen upstream:\n" + self.log())
        if not harness.wait_until(lambda: harness.port_bound(self.command_port), 30):
            raise RuntimeError("the first server has no command port:\n" + self.log())

    def join(self):
        """A join request of a new device, its PULL_DATA first, so that the
        server that receives it knows where to answer."""
        number = next(self.counter)
        device = harness.EndDevice(bytes.fromhex("00800000b3%06x" % (self.number * 10000 + number)), NETWORK_EUI,
                                   NETWORK_KEY)
        device.dev_nonce += 1
        self.gateway.pull()
        time.sleep(0.05)
        tmst = self.gateway.push(lorawan.join_request(device.app_key, device.join_eui, device.dev_eui,
                                                      device.dev_nonce))
        self.waiting[tmst] = device

    def collect(self):
        """The accepts that came, opened with their devices' keys."""
        for arrived, txpk in self.gateway.taken():
            for delay in (JOIN_DELAY_S, JOIN_DELAY_S + 1):
                device = self.waiting.pop((txpk["tmst"] - int(delay * 1000000)) & 0xFFFFFFFF, None)
                if device:
                    break
            if device is None:
                continue
            accept = lorawan.JoinAccept(device.app_key, harness.phy_of(txpk))
            if not accept.mic_ok:
                raise RuntimeError("accept of %s with a bad MIC" % device.text)
            device.session = lorawan.Session(accept.dev_addr, *accept.session_keys(device.app_key, device.dev_nonce))
            self.joined[device.text] = (device, arrived)

    def joins_until(self, condition, timeout):
        """A join every 2 s until `condition()` or `timeout` s; whether it came."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.join()
            next_join = time.monotonic() + JOIN_EVERY_S
            while time.monotonic() < next_join:
                self.collect()
                if condition():
                    return True
                time.sleep(0.05)
        return False

    def watch_old(self):
        """The monotonic moment the old server ended (polled every 20 ms)."""
        self.old_ended = None

        def poll():
            while not process_ended(self.old_pid):
                time.sleep(0.02)
            self.old_ended = time.monotonic()

        threading.Thread(target=poll, daemon=True).start()

    def servers(self):
        """The running servers of this run but the old one (started by the
        script, or by the old one's guard, which makes no pid file where the
        script removed it)."""
        found = []
        for pid in self.own_processes():
            try:
                with open("/proc/%d/comm" % pid) as text:
                    name = text.read().strip()
            except OSError:
                continue
            if name.startswith("nimbra") and name != "nimbra-restart" and pid != self.old_pid:
                found.append(pid)
        return found

    def new_server(self):
        """The pid of the new server, once it serves."""
        _, new_log = self.servers_logs()
        servers = self.servers()
        return servers[0] if len(servers) == 1 and SERVING in new_log else None

    def restart(self):
        self.joins_until(lambda: False, JOINS_BEFORE * JOIN_EVERY_S)
        if self.kind == "orrin":
            self.console = harness.Console(self.command_port)
            self.console.socket.sendto(b"orrin restart", self.console.address)
        else:
            # Silent until the monitor begins its restart.
            if not harness.wait_until(lambda: RESTARTING in self.log(), 60, 0.05):
                raise RuntimeError("no silence restart:\n" + self.log())
        self.watch_old()
        self.new_pid = None

        def serving_or_none_will():
            self.new_pid = self.new_server()
            ended = self.script_moments(" restart ended")
            return self.new_pid is not None or (ended and time.time() - ended[0] > NO_SERVER_AFTER_S)

        if not self.joins_until(serving_or_none_will, SERVING_WITHIN_S):
            raise RuntimeError("no new server serves after %d s" % SERVING_WITHIN_S)
        if self.new_pid is None:
            self.no_server = True
            self.report_no_server()
            # Started by hand, as an operator would: what it loads is judged as the new server's.
            subprocess.run([self.script, "start"], check=True, timeout=60, stdin=subprocess.DEVNULL,
                           env={k: v for k, v in self.environment.items() if k != "NIMBRA_MONITOR_MINUTE_MS"})
            if not self.joins_until(lambda: self.new_server() is not None, 120):
                raise RuntimeError("the server started by hand does not serve")
            self.new_pid = self.new_server()
        self.new_serving = time.monotonic()
        after = lambda: sum(1 for _, arrived in self.joined.values() if arrived > self.new_serving) >= ACCEPTS_AFTER
        if not self.joins_until(after, 60):
            raise RuntimeError("the new server accepted fewer than %d joins in 60 s" % ACCEPTS_AFTER)
        # The accepts of the last requests.
        deadline = time.monotonic() + JOIN_DELAY_S + 2
        while time.monotonic() < deadline:
            self.collect()
            time.sleep(0.05)

    def uplinks(self):
        """One uplink of each accepted device; those whose event did not come."""
        self.gateway.pull()
        for device, _ in self.joined.values():
            self.gateway.push(device.session.uplink(b"after the restart"))
            time.sleep(0.05)
        deadline = time.monotonic() + 30
        missing = list(self.joined)
        while missing and time.monotonic() < deadline:
            missing = [text for text in missing if not self.mqtt.received("lora/%s/up" % text)]
            time.sleep(0.2)
        return missing

    def script_moments(self, suffix):
        """The moments (s since the epoch) of the script's lines that end with `suffix`."""
        return [float(line.split()[0]) for line in read(self.script_output).splitlines()
                if line.endswith(suffix) and line.split()[0].replace(".", "", 1).isdigit()]

    def report_no_server(self):
        old_log, new_log = self.servers_logs()
        ended = self.script_moments(" restart ended")[0]
        lines = ["NO SERVER in run %s (WRITE_S/KB_S/FSYNC_S %s): the script ended %.1f s ago, pid old %d (%s); "
                 "the pid file names %s; other servers running on the run's files: %s"
                 % (self.name, "/".join(PROFILES[self.profile]), time.time() - ended, self.old_pid,
                    "ended" if process_ended(self.old_pid) else "running", read(self.pid_file).strip() or "none",
                    self.servers() or "none"),
                 "  the script's output:"]
        lines += ["    " + line for line in read(self.script_output).splitlines()]
        lines.append("  the old server's log:")
        lines += ["    " + line for line in (old_log + new_log).splitlines() if any(told in line for told in TOLD)]
        say("\n".join(lines))

    def hand_over(self):
        """The moment the old server ended, or the new one served if that
        came first: accepts before it are the old one's."""
        return min(self.new_serving, self.old_ended if self.old_ended is not None else self.new_serving)

    def outcome(self, missing):
        old_log, new_log = self.servers_logs()
        by_old = sum(1 for _, arrived in self.joined.values() if arrived < self.hand_over())
        with reaped_lock:
            status = reaped.get(self.old_pid)
        killed = (status is not None and os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL) or (
            status is None and CLOSED not in old_log)
        started = self.script_moments(" restart")
        serving_lines = [line for line in new_log.splitlines() if SERVING in line]
        to_serving = stamp(serving_lines[0]) - started[0] if started and serving_lines else None
        return {"name": self.name, "profile": self.profile, "devices": self.devices, "kind": self.kind,
                "starter": self.starter, "accepted_old": by_old, "accepted_new": len(self.joined) - by_old,
                "served": len(self.joined) - len(missing), "lost": missing, "to_serving": to_serving,
                "killed": killed, "killed_in": killed_in(old_log) if killed else "",
                "continued": CONTINUED in new_log, "old_start": start_cost(old_log),
                "new_start": start_cost(new_log), "status": status, "no_server": self.no_server}

    def report_losses(self, result):
        old_log, new_log = self.servers_logs()
        lines = ["LOST in run %s (WRITE_S/KB_S/FSYNC_S %s, pid old %d new %s, old server's exit %s): %s"
                 % (self.name, "/".join(PROFILES[self.profile]), self.old_pid, self.new_pid,
                    describe_status(result["status"], result["killed"]), ", ".join(result["lost"]))]
        for device in result["lost"]:
            ahead = self.hand_over() - self.joined[device][1]
            lines.append("  %s accepted %.1f s %s the hand-over"
                         % (device, abs(ahead), "before" if ahead > 0 else "after"))
        for name, text in (("old", old_log), ("new", new_log)):
            lines.append("  the %s server's log:" % name)
            lines += ["    " + line for line in text.splitlines()
                      if any(told in line for told in TOLD) or any(device in line for device in result["lost"])]
        say("\n".join(lines))

    def end(self):
        """Ends what the run started: its servers (by pid) and anything
        still running on its files, then its disk, broker and folders."""
        for pid in self.own_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        harness.wait_until(lambda: not self.own_processes(), 30)
        for part in (self.console, self.gateway, self.mqtt, self.broker, self.disk):
            if part:
                try:
                    part.close()
                except Exception as error:  # noqa: BLE001 - the rest is closed all the same
                    say("%s: closing %s: %s" % (self.name, type(part).__name__, error))
        if not self.base:
            return
        shutil.rmtree(self.run_directory, ignore_errors=True)
        if self.args.keep:
            say("%s: files kept in %s" % (self.name, self.base))
        else:
            shutil.rmtree(self.base, ignore_errors=True)

    def own_processes(self):
        """Running processes whose command line names this run's folders
        (servers, their watchers, the scripts and starters)."""
        found = []
        for entry in os.listdir("/proc") if self.base else ():
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as text:
                    command = text.read().decode(errors="replace")
            except OSError:
                continue
            if (self.base in command or self.run_directory in command) and "slow-disk" not in command \
                    and "mosquitto" not in command and not process_ended(int(entry)):
                found.append(int(entry))
        return found

    def go(self):
        try:
            self.set_up()
            self.start_first()
            self.gateway = Gateway(self.config)
            self.restart()
            missing = self.uplinks()
            result = self.outcome(missing)
            if missing:
                self.report_losses(result)
            say("%s: accepted %d by the old server, %d by the new; served %d; lost %d; %s %s s after the "
                "script's start; old server %s%s; new server %s"
                % (self.name, result["accepted_old"], result["accepted_new"], result["served"], len(missing),
                   "NO SERVER after the restart, the one started by hand served" if self.no_server else "serving",
                   "%.1f" % result["to_serving"] if result["to_serving"] is not None else "?",
                   describe_status(result["status"], result["killed"]),
                   " in " + result["killed_in"] if result["killed"] else "",
                   "continued the work copy" if result["continued"] else "loaded the disk file"))
            return result
        except Exception as error:  # noqa: BLE001 - a run that broke is reported, the others go on
            old_log, new_log = self.servers_logs()
            say("%s: the run broke: %s\n%s" % (self.name, error, "\n".join(
                "    " + line for line in (old_log + new_log).splitlines() if any(told in line for told in TOLD))))
            return {"name": self.name, "broken": str(error), "profile": self.profile, "devices": self.devices,
                    "kind": self.kind, "starter": self.starter}
        finally:
            self.end()


def describe_status(status, killed):
    if status is None:
        return "killed (no closing line)" if killed else "ended"
    if os.WIFSIGNALED(status):
        return "killed (%s)" % signal.Signals(os.WTERMSIG(status)).name
    return "ended with status %d" % os.WEXITSTATUS(status)


def killed_in(log):
    """Which save the old server was in when it was killed, from its log."""
    after = log[max(log.find("Restart: stop signal held"), 0):]
    progress = [line for line in after.splitlines() if "DB backup " in line and " complete" in line]
    where = " (%s)" % progress[-1].split("|")[-1] if progress else ""
    if "Start DB Backup" in after:
        return "the final save" + (where if "DB backup writes" in after.split("Start DB Backup", 1)[1] else
                                   " (no page written)")
    if ", stopping" in after:
        return "its closing, after the save before the stop"
    if "DB backup writes" in after:
        return "the save before the stop" + where
    if "DB backup waits for the save under way" in after:
        return "the wait for a save under way"
    return "no save"


def start_cost(log):
    """Seconds from the server's first line to its serving (its database
    loaded, or the work copy left to it checked and continued)."""
    lines = log.splitlines()
    serving = [line for line in lines if SERVING in line]
    return stamp(serving[0]) - stamp(lines[0]) if serving else None


def cells_table(results):
    say("\n| profile (WRITE_S/KB_S/FSYNC_S) | devices | restart | starter | runs | accepted old / new | served "
        "| lost | no server after the restart | script start to new serving (s) | old server killed, in |")
    say("|---|---|---|---|---|---|---|---|---|---|---|")
    keys = sorted({(r["profile"], r["devices"], r["kind"], r["starter"]) for r in results})
    for key in keys:
        runs = [r for r in results if (r["profile"], r["devices"], r["kind"], r["starter"]) == key]
        done = [r for r in runs if "broken" not in r]
        broken = len(runs) - len(done)
        lost = sum(len(r["lost"]) for r in done)
        times = [r["to_serving"] for r in done if r["to_serving"] is not None and not r["no_server"]]
        kills = sorted({r["killed_in"].split(" (")[0] for r in done if r["killed"]})
        say("| %s (%s) | %d | %s | %s | %d%s | %s / %s | %d of %d | %d | %d | %s | %d of %d%s |"
            % (key[0], "/".join(PROFILES[key[0]]), key[1], key[2], key[3], len(done),
               " (+%d broke)" % broken if broken else "",
               spread([r["accepted_old"] for r in done]), spread([r["accepted_new"] for r in done]),
               sum(r["served"] for r in done), sum(r["accepted_old"] + r["accepted_new"] for r in done), lost,
               sum(1 for r in done if r["no_server"]), spread(times, "%.0f"), sum(1 for r in done if r["killed"]),
               len(done),
               ", " + "; ".join(kills) if kills else ""))
    starts = {}
    for r in results:
        if "broken" in r:
            continue
        starts.setdefault((r["devices"], "loads the disk file (first server)"), []).append(r["old_start"])
        new = "continues the work copy" if r["continued"] else "loads the disk file"
        starts.setdefault((r["devices"], new + " (new server)"), []).append(r["new_start"])
    say("\n| devices | start | runs | first log line to serving (s), median (range) |")
    say("|---|---|---|---|")
    for (devices, which), values in sorted(starts.items()):
        values = [value for value in values if value is not None]
        if values:
            say("| %d | %s | %d | %.2f (%s) |" % (devices, which, len(values), statistics.median(values),
                                                  spread(values, "%.2f")))


def spread(values, form="%d"):
    if not values:
        return "-"
    low, high = min(values), max(values)
    return form % low if form % low == form % high else (form + "-" + form) % (low, high)


def change(server):
    """A device added through the console, so that the work copy holds
    something the disk file lacks."""
    if not harness.wait_until(lambda: harness.port_bound(server.command_port), 30):
        raise RuntimeError("no command port:\n" + server.log())
    console = harness.Console(server.command_port)
    answer = console.reply('device add {"deveui":"%016x","name":"changed"}' % (0x7000000000000000 + server.run))
    console.close()
    if "success" not in answer:
        raise RuntimeError("device add: " + answer)


def final_save(args, profile, devices):
    """On the slow disk of `profile`: a start that loads the disk file; a
    change, SIGKILL, and a start that continues the work copy; a change and
    the final save at SIGTERM."""
    base = tempfile.mkdtemp(prefix="nimbra-worn-", dir=args.folder)
    run_directory = tempfile.mkdtemp(prefix="nimbra-worn-", dir="/dev/shm")
    disk = broker = server = None
    try:
        disk = SlowDisk(args.slow_disk, os.path.join(base, "source"), os.path.join(base, "disk"), profile,
                        os.path.join(base, "slow-disk.out"))
        shutil.copyfile(args.templates[devices], os.path.join(base, "source", "nimbra.db"))
        size = os.path.getsize(os.path.join(base, "source", "nimbra.db"))
        broker = harness.Broker(base)
        config = configuration(base, os.path.join(base, "disk", "nimbra.db"), broker.port)
        server = harness.Server(base, config)
        server.command_port = harness.free_port()
        # The run directory on the tmpfs.
        os.symlink(run_directory, os.path.join(base, "var"))
        log = lambda: read(config["log"]["path"])  # noqa: E731
        starts = []
        for run in range(2):
            logged = len(log())
            server.start()
            starts.append(start_cost(log()[logged:]))
            change(server)
            if run == 0:
                server.kill()
        if CONTINUED not in log()[logged:]:
            raise RuntimeError("the start after the kill did not continue the work copy:\n" + log()[logged:])
        logged = len(log())
        signalled = time.monotonic()
        server.process.send_signal(signal.SIGTERM)
        status = server.process.wait(3600)
        ended = time.monotonic() - signalled
        server.output.close()
        lines = log()[logged:].splitlines()
        begin = [stamp(line) for line in lines if "Start DB Backup" in line]
        end = [stamp(line) for line in lines if "DB Backup complete" in line]
        pages = [line.split("|")[-1].split(" to ")[0] for line in lines if "DB backup writes" in line]
        say("final save: %s (%s), %d devices, disk file %.2f MB: start loading the disk file %.2f s, continuing the "
            "work copy %.2f s (first log line to serving); final save %.1f s (%s); SIGTERM to the end %.1f s, "
            "status %d"
            % (profile, "/".join(PROFILES[profile]), devices, size / 1e6, starts[0], starts[1],
               end[0] - begin[0] if begin and end else float("nan"), pages[-1] if pages else "?", ended, status))
    finally:
        if server:
            server.close()
        for part in (broker, disk):
            if part:
                part.close()
        shutil.rmtree(run_directory, ignore_errors=True)
        shutil.rmtree(base, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--test-clocks", required=True)
    parser.add_argument("--slow-disk", required=True, help="the slow-disk tool")
    parser.add_argument("--profiles", nargs="+", default=list(PROFILES), choices=list(PROFILES))
    parser.add_argument("--sizes", nargs="+", type=int, default=[2000, 10000])
    parser.add_argument("--kinds", nargs="+", default=["orrin", "silence"], choices=["orrin", "silence"])
    parser.add_argument("--starters", nargs="+", default=["debian", "busybox"], choices=list(STARTERS))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--parallel", type=int, default=3, help="runs at once")
    parser.add_argument("--final-saves", action="store_true", help="measure the final saves instead")
    parser.add_argument("--folder", default="/var/tmp", help="where the folders under the slow disk live")
    parser.add_argument("--keep", action="store_true", help="keep each run's folder")
    args = parser.parse_args()
    for name in ("binary", "test_clocks", "slow_disk"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    os.environ["NIMBRA_BINARY"] = args.binary
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise SystemExit("cannot become the reaper of the orphaned servers")
    threading.Thread(target=reaper, daemon=True).start()
    templates = tempfile.mkdtemp(prefix="nimbra-worn-templates-", dir=args.folder)
    try:
        args.templates = {devices: build_template(templates, devices) for devices in args.sizes}
        say("load average before: %s" % read("/proc/loadavg").strip())
        with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
            if args.final_saves:
                list(pool.map(lambda case: final_save(args, *case), itertools.product(args.profiles, args.sizes)))
                say("load average after: %s" % read("/proc/loadavg").strip())
                return 0
            # Run by run: every cell has its first runs before any has its last.
            cases = [Run(args, profile, devices, kind, starter, number)
                     for number, profile, devices, kind, starter in
                     itertools.product(range(1, args.runs + 1), args.profiles, args.sizes, args.kinds, args.starters)]
            results = list(pool.map(Run.go, cases))
        say("load average after: %s" % read("/proc/loadavg").strip())
        cells_table(results)
        return 1 if any(r.get("lost") or r.get("no_server") or "broken" in r for r in results) else 0
    finally:
        shutil.rmtree(templates, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
