"""A restart through the gateway's init script, the monitor's for silent
forwarders and the console's "orrin restart", whatever the shape of the
script's restart, ends with one serving server that knows every stored
device: the old server ends once a new one waits to take over, after its
final save, and the new one loads the database after that; a pid-file
starter that refuses while the old server runs has it start again in place
(same process, same pid); a script that restarts nothing, fails or hangs
leaves the old one serving. The console's answer and the log say which."""

import array
import contextlib
import datetime
import fcntl
import json
import os
import random
import shlex
import shutil
import signal
import socket
import sqlite3
import subprocess
import termios
import threading
import time
import unittest

import harness
import lorawan
from harness import EndDevice
from test_stored_database import SmallFileSystem


# The restart of an init script, in its three orders of events: its stop only
# signals the server and the start follows at once, its stop waits for the
# server to end, or its start comes before its stop. "$old" is the running
# server's pid; start() starts the new one in the background (the script ends
# without waiting for it) and writes its pid in place of the old one.
SCRIPT_SHAPES = (
    ("stop that only signals, then start", 'kill -TERM "$old"\nstart\n'),
    ("stop that waits, then start",
     'kill -TERM "$old"\ni=0\nwhile kill -0 "$old" 2>/dev/null && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n'
     'start\n'),
    ("start first, then stop", 'start\nsleep 0.5\nkill -TERM "$old" 2>/dev/null\n'),
)
# Shapes in which no new server is ready while the old one still runs: a
# pid-file starter (start-stop-daemon, or a stand-in where it is missing)
# whose stop only signals and whose start refuses while the old process
# lives, and a stop that only signals followed by a start that fails. The old
# server starts again in place.
IN_PLACE_SHAPES = (
    ("start-stop-daemon: stop only signals, start refused while the old one runs", "ssd_stop\nssd_start\n"),
    ("stop that only signals, then a start that fails", 'kill -TERM "$old"\nstart_missing\n'),
    ("stop that only signals, then a start whose program ends at once", 'kill -TERM "$old"\nstart_ending\n'),
)
# Shapes that start no new server and leave the old one alone: the old one
# serves on. (case, script, what the log says)
NO_RESTART_SHAPES = (
    ("ends without restarting", "exit 0\n", "] ended and started no new nimbra"),
    ("start that fails", "start_missing\n", "its restart ended at once with status 127"),
    ("hangs", "echo $$ >{hung}\nexec sleep 100\n", "] still runs after 30 s and started no new nimbra"),
)
# Shapes whose stop waits for the old server to end and that then start no
# new one: the old server has ended by then, so the script's watcher, which
# stands guard after it, starts its program again. (case, script, what the
# server started again says)
GUARDED_SHAPES = (
    ("stop that waits, then a start that fails", "ssd_stop_waiting\nstart_missing\n",
     "] stopped the old nimbra and ended with status 127"),
    ("stop that waits, then no start", "ssd_stop_waiting\nexit 0\n", "] stopped the old nimbra and ended with status 0"),
    ("stop that waits, then hangs", "ssd_stop_waiting\necho $$ >{hung}\nexec sleep 100\n",
     "] stopped the old nimbra and still ran 30 s after its end"),
)
# Every shape of restart the README names, which would hand over to a new
# server: with the database's disk full the old server serves on, and no
# part of the script goes on to kill it or to start a server that loads
# less. By pid: a stop that only signals or waits, plain or through the
# pid-file starter, before the start or after it. (case, script, whether its
# stop still waits when the restart is refused, so that it is ended)
FULL_DISK_SHAPES = (
    ("stop that only signals, then start", 'kill -TERM "$old"\nstart\n', False),
    ("start-stop-daemon: stop only signals, start refused while the old one runs", "ssd_stop\nssd_start\n", False),
    ("stop that waits, then start", 'kill -TERM "$old"\ni=0\nwhile kill -0 "$old" 2>/dev/null && [ $i -lt 1200 ]; '
     'do sleep 0.05; i=$((i+1)); done\nstart\n', True),
    ("start first, then stop", 'start\nsleep 0.5\nkill -TERM "$old" 2>/dev/null\n', False),
)
# By the pid file, which the start makes name the new server: the stop
# through it; one that removes it, as the Debian skeleton's stop does, so
# that the pid-file starter starts the new server (in a session of its own:
# it outlives the script and is refused as a second one); and a script that
# restarts twice (its second stop finds the first new server there).
FULL_DISK_SHAPES_BY_PID_FILE = (
    ("stop by the pid file that only signals, then start", "ssd_stop\nstart\n", False),
    ("stop by the pid file that only signals and removes it, then start-stop-daemon's start",
     "ssd_stop\nrm -f {pids}\nssd_start\n", False),
    ("restarts twice, by signal then by the pid file", 'kill -TERM "$old"\nstart\nssd_stop\nstart\n', False),
)
# By program file or name, and the Debian skeleton's stop and start (its
# start given --background, as nimbra does not fork): two stops that wait
# 30 s and then send SIGKILL.
FULL_DISK_SHAPES_BY_PROGRAM = (
    ("Debian skeleton, --retry=TERM/30/KILL/5 --pidfile --name",
     'skeleton_stop\ncase "$?" in 0|1) skeleton_start ;; esac\n', True),
    ("start-stop-daemon --exec --retry TERM/30/KILL/5",
     "start-stop-daemon --stop --exec {binary} --retry TERM/30/KILL/5\nstart\n", True),
    ("killall -w", "killall -w {binary}\nstart\n", True),
    ("kill $(pidof)", 'kill $(pidof {binary})\nstart\n', False),
)
REFUSED_UNSAVED = "Restart refused: the database could not be saved before the hand-over ("
# A stop that waits for the old server to end (bounded).
WAITING_STOP = ('kill -TERM "$old"\ni=0\nwhile kill -0 "$old" 2>/dev/null && [ $i -lt 1200 ]; do sleep 0.05; '
                'i=$((i+1)); done')
# Stops that find nimbra by its program file (killall, given a path, looks
# at every process's program file) and wait for what they found to end.
STOPS_BY_PROGRAM = (
    ("start-stop-daemon --exec", "start-stop-daemon --stop --retry TERM/30/KILL/5 --exec {binary}"),
    ("killall -w", "killall -w {binary}"),
)
RESTARTING = "Packet forwarder not seen in 10 minutes, restarting all lora services"
SCRIPT_ENDED = "] was ended, with what it started, so that it neither stops this nimbra nor starts one that loads less"
SAVE_MET = "DB backup waits for the save under way"
NONE_SERVES = "Restart: the new nimbra ended without serving (its log says why); no nimbra serves"
WAITING = "is in use by a nimbra that is stopping"
TAKEN_OVER = "Restart: this nimbra ends, a new one takes over"
IN_PLACE = "Restart: no new nimbra came to take over, starting ["
SERVING_ON = "; no new nimbra took over, serving on"
GUARDED = "] starts the new one; should it start none, ["
STARTED_AGAIN = ", starting no new one; its program was started again"
HANG = "echo $$ >{hung}\nexec sleep 100"
STOPPING_FOR_SCRIPT = "] waits for this nimbra to end before it starts the new one, stopping"
GUARD_GONE = ("Restart: no guard stands for [", "] (its watcher was killed); this nimbra ends before [",
              "] starts the new one, and should it start none, nothing starts [")
WATCHER = "nimbra-restart"


def commands_waiting(watcher):
    """The bytes waiting in the command pipe of the restart's watcher `watcher`
    (its descriptor is in its arguments): its nimbra asked once there is one."""
    with open("/proc/%d/cmdline" % watcher, "rb") as text:
        [option] = [argument for argument in text.read().split(b"\0") if argument.startswith(b"--command=")]
    descriptor = os.open("/proc/%d/fd/%d" % (watcher, int(option.split(b"=")[1])), os.O_RDONLY | os.O_NONBLOCK)
    try:
        waiting = array.array("i", [0])
        fcntl.ioctl(descriptor, termios.FIONREAD, waiting)
        return waiting[0]
    finally:
        os.close(descriptor)


def seeds(text):
    """The seeds of a text such as "1-4,9"."""
    for part in text.split(","):
        first, _, last = part.partition("-")
        yield from range(int(first), int(last or first) + 1)


def lock_holders(path):
    """The pids holding a lock on the file `path` (from /proc/locks)."""
    info = os.stat(path)
    holders = []
    with open("/proc/locks") as locks:
        for line in locks:
            fields = line.split()
            if "->" in fields:
                continue
            major, minor, inode = fields[5].split(":")
            if (int(inode), int(major, 16), int(minor, 16)) == (info.st_ino, os.major(info.st_dev),
                                                                 os.minor(info.st_dev)):
                holders.append(int(fields[4]))
    return holders


class InitScriptRestartTest(harness.EndToEndCase):
    """A restart through the gateway's init script, the monitor's for silent
    forwarders and the console's "orrin restart", whatever the shape of the
    script's restart: the old server ends with status 0 once its final save is
    done, and the one the script starts serves the forwarder and knows the
    device joined just before."""

    def setUp(self):
        super().setUp()
        self.script = os.path.join(self.folder, "etc", "init.d", "nimbra")
        # The pid file in the run directory, where the script's guard finds it.
        self.pid_file = os.path.join(self.folder, "var", "nimbra.pid")
        self.go = os.path.join(self.folder, "go")
        self.hung = os.path.join(self.folder, "hung.pid")
        # The script's own pid, and the file that releases a script waiting
        # in released().
        self.script_pid = os.path.join(self.folder, "script.pid")
        self.release = os.path.join(self.folder, "release")
        self.addCleanup(self.end_hung_script)
        self.gateway_eui = bytes.fromhex("00800000a0000001")
        self.device = EndDevice(bytes.fromhex("00800000a0000401"), self.NETWORK_EUI, self.NETWORK_KEY)

    def install_script(self, shape, output, gated, binary=None):
        """The init script of `shape`; it writes the new server's output to
        `output`, starts `binary` (the installed nimbra when None) and, when
        `gated`, acts only once the test makes its go file (at most 30 s
        later)."""
        command = shlex.split(os.environ.get("NIMBRA_EMULATOR", "")) + [
            binary or os.environ["NIMBRA_BINARY"], "-c", os.path.join(self.folder, "nimbra.conf"),
            "--var-run", os.path.join(self.folder, "var")]
        gate = "i=0\nwhile [ ! -e {go} ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n" if gated else ""
        # A pid-file starter: start-stop-daemon where the machine has it,
        # else a stand-in that acts the same (its stop only signals the pid
        # in the file; its start refuses while that process lives).
        if shutil.which("start-stop-daemon"):
            pid_file_starter = (
                "ssd_stop() {{ start-stop-daemon --stop --pidfile {pids}; }}\n"
                "ssd_stop_waiting() {{ start-stop-daemon --stop --retry 30 --pidfile {pids}; }}\n"
                "ssd_start() {{\n"
                "  start-stop-daemon --start --background --make-pidfile --pidfile {pids} --output {output} \\\n"
                "    --startas {binary} -- {arguments}\n"
                "}}\n")
        else:
            pid_file_starter = (
                "ssd_stop() {{ kill -TERM \"$(cat {pids})\"; }}\n"
                "ssd_stop_waiting() {{\n"
                "  p=$(cat {pids}); i=0; kill -TERM \"$p\"\n"
                "  while kill -0 \"$p\" 2>/dev/null && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                "}}\n"
                "ssd_start() {{\n"
                "  if kill -0 \"$(cat {pids})\" 2>/dev/null; then echo 'process already running.'; return 1; fi\n"
                "  start\n"
                "}}\n")
        text = ("#!/bin/sh\n"
                "[ \"$1\" = restart ] || exit 1\n"
                "echo $$ >{script_pid}\n"
                "old=$(cat {pids})\n" + gate +
                "start() {{\n"
                "  env -u NIMBRA_MONITOR_MINUTE_MS {command} </dev/null >>{output} 2>&1 &\n"
                "  echo $! >{pids}.new\n"
                "  mv {pids}.new {pids}\n"
                "}}\n"
                "start_missing() {{ /nonexistent/nimbra </dev/null >>{output} 2>&1; exit $?; }}\n"
                # A start whose program ends at once (a new nimbra that
                # fails), named by the pid file as start() names its own.
                "start_ending() {{\n"
                "  sh -c 'exit 1' </dev/null &\n"
                "  echo $! >{pids}.new\n"
                "  mv {pids}.new {pids}\n"
                "}}\n"
                "held() {{\n"
                "  i=0; while [ \"$(head -c1 {lock} 2>/dev/null)\" != R ] && [ $i -lt 1800 ]; do sleep 0.05; i=$((i+1)); done\n"
                "}}\n"
                "released() {{\n"
                "  i=0; while [ ! -e {release} ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                "}}\n"
                "skeleton_stop() {{\n"
                "  start-stop-daemon --stop --quiet --retry=TERM/30/KILL/5 --pidfile {pids} --name nimbra\n"
                "  RETVAL=$?\n"
                "  [ \"$RETVAL\" = 2 ] && return 2\n"
                "  start-stop-daemon --stop --quiet --oknodo --retry=0/30/KILL/5 --exec {binary}\n"
                "  [ \"$?\" = 2 ] && return 2\n"
                "  rm -f {pids}\n"
                "  return \"$RETVAL\"\n"
                "}}\n"
                "skeleton_start() {{\n"
                "  start-stop-daemon --start --quiet --pidfile {pids} --exec {binary} --test >/dev/null || return 1\n"
                "  start-stop-daemon --start --quiet --background --make-pidfile --pidfile {pids} \\\n"
                "    --output {output} --exec {binary} -- {arguments} || return 2\n"
                "}}\n" + pid_file_starter)
        os.makedirs(os.path.dirname(self.script), exist_ok=True)
        with open(self.script, "w") as out:
            out.write(text.format(pids=shlex.quote(self.pid_file), go=shlex.quote(self.go),
                                  lock=shlex.quote(os.path.join(self.folder, "var", "lora", "nimbra.db.lock")),
                                  command=shlex.join(command), output=shlex.quote(output),
                                  binary=shlex.quote(command[-5]), arguments=shlex.join(command[-4:]),
                                  script_pid=shlex.quote(self.script_pid), release=shlex.quote(self.release))
                      + shape.format(hung=shlex.quote(self.hung), binary=shlex.quote(command[-5]),
                                     pids=shlex.quote(self.pid_file)))
        os.chmod(self.script, 0o755)

    def start_old(self, console):
        """Starts the server the restart replaces and joins the device through
        it; returns the console (None without one) and the forwarder. Until
        the device has joined, another gateway keeps the forwarders heard:
        the monitor restarts after a second (ten shortened minutes) of silence."""
        if os.path.exists(self.go):
            os.remove(self.go)
        if console:
            console = self.start_with_console()
        else:
            self.server.start()
        with open(self.pid_file, "w") as out:
            out.write("%d\n" % self.server.process.pid)
        keeper = self.forwarder(bytes.fromhex("00800000a0000002"))
        joined = threading.Event()

        def keep_heard():
            while not joined.wait(0.2):
                keeper.push([])

        thread = threading.Thread(target=keep_heard, daemon=True)
        thread.start()
        try:
            gateway = self.forwarder(self.gateway_eui)
            self.join(self.device, gateway)
        finally:
            joined.set()
            thread.join(15)
        return console, gateway

    def new_server(self, old_pid):
        """The pid of the server the script started, once the old one has ended
        with status 0 and the new one listens upstream."""
        self.assertEqual(self.server.process.wait(60), 0, self.server.log())
        self.server.output.close()
        self.assertTrue(harness.wait_until(lambda: harness.read_text(self.pid_file).strip() not in ("", str(old_pid)), 30))
        pid = int(harness.read_text(self.pid_file))
        self.addCleanup(self.end, pid, signal.SIGKILL)
        self.assertTrue(harness.wait_until(lambda: harness.port_bound(self.upstream_port) or harness.process_ended(pid),
                                           30))
        self.assertFalse(harness.process_ended(pid), "the new server ended")
        return pid

    def assert_served(self, gateway, new_log, second_refused=False):
        """The device joined through the old server is served by the new one;
        no second server was refused, unless `second_refused`."""
        events = len(self.mqtt.received("lora/%s/up" % self.device.text))
        gateway.pull()
        self.uplink(self.device, gateway, b"after")
        self.assertIsNotNone(self.mqtt.wait("lora/%s/up" % self.device.text, events + 1), new_log())
        log = new_log()
        self.assertLessEqual(log.count(WAITING), 1, log)
        if not second_refused:
            self.assertNotIn("in use by another nimbra", log)

    def end_hung_script(self):
        if os.path.exists(self.hung):
            self.end(int(harness.read_text(self.hung)), signal.SIGKILL)

    def assert_one_server(self, pid):
        """`pid` alone holds the run directory, and says that it serves."""
        lock = os.path.join(self.folder, "var", "lora", "nimbra.db.lock")
        self.assertEqual(lock_holders(lock), [pid])
        self.assertEqual(harness.read_text(lock)[:1], "R")

    def keep_heard_once_restarting(self, log):
        """Once `log()` says the silence restart began, a third gateway's
        PULL_DATA every 0.2 s (none waits for its answer), so that the
        server started again in place, as quick to restart on silence as the
        old one, hears a forwarder from its start."""
        stop = threading.Event()
        self.addCleanup(stop.set)
        keeper = harness.Forwarder(bytes.fromhex("00800000a0000003"), self.upstream_port, self.downstream_port)
        self.addCleanup(keeper.close)

        def run():
            if not harness.wait_until(lambda: RESTARTING in log() or stop.is_set(), 30):
                return
            while not stop.wait(0.2):
                keeper.down.sendto(keeper._datagram(harness.PULL_DATA), keeper.downstream)

        threading.Thread(target=run, daemon=True).start()
        return stop

    def started_again_in_place(self, log):
        """Waits until the server said it starts again in place and its new
        program listens upstream."""
        self.assertTrue(harness.wait_until(
            lambda: IN_PLACE in log() and log().split(IN_PLACE, 1)[1].count("Start GatewayReceive thread") == 1,
            60), log())
        self.assertTrue(harness.wait_until(lambda: harness.port_bound(self.upstream_port), 30), log())

    def started_again_by_guard(self, old, log):
        """The pid of the one server, once the old one has ended with status 0
        and its program, started again by the script's guard, listens
        upstream."""
        self.assertEqual(self.server.process.wait(60), 0, log())
        self.server.output.close()
        pid = self.guarded_server(log)
        self.assertNotEqual(pid, old)
        return pid

    def guarded_server(self, log):
        """The pid of the one server running once the script's guard has
        started the program again and it listens upstream; ended at cleanup."""
        # One reading of the processes: a late start of the script may come
        # between two.
        found = []

        def started():
            found[:] = self.servers()
            return STARTED_AGAIN in log() and len(found) == 1 and harness.port_bound(self.upstream_port)

        self.assertTrue(harness.wait_until(started, 90), log())
        [pid] = found
        self.addCleanup(self.end, pid, signal.SIGKILL)
        return pid

    def stop_serving_by_pid_file(self, log, status):
        """The script's next stop by its pid file, after a restart that left
        the test's server serving (its process, or its program run again in
        place): once what the restart started is gone, the file names it, and
        a stop that waits ends it with `status`."""
        pid = self.server.process.pid
        self.assertTrue(harness.wait_until(lambda: harness.read_text(self.pid_file).strip() == str(pid), 30),
                        "the pid file names %r, not %d\n%s" % (harness.read_text(self.pid_file), pid, log()))
        # Reaped once it ends, as init would: a stop that waits for it to end
        # takes a zombie for a running process.
        threading.Thread(target=self.server.process.wait, daemon=True).start()
        self.stop_by_pid_file(pid)
        self.assertEqual(self.server.process.wait(60), status, log())
        self.server.output.close()

    def stop_by_pid_file(self, pid):
        """The script's next stop by its pid file, after a guarded start: the
        file names `pid`, and a stop that waits ends it."""
        self.assertEqual(harness.read_text(self.pid_file).strip(), str(pid))
        if shutil.which("start-stop-daemon"):
            stop = ["start-stop-daemon", "--stop", "--retry", "30", "--pidfile", self.pid_file]
        else:
            stop = ["sh", "-c", 'p=$(cat "$1"); kill -TERM "$p"; while kill -0 "$p" 2>/dev/null; do sleep 0.05; done',
                    "sh", self.pid_file]
        self.assertEqual(subprocess.run(stop, timeout=60).returncode, 0)
        self.assertTrue(harness.process_ended(pid))

    def end(self, pid, number=signal.SIGTERM):
        """Stops a server the script started and waits until it has ended."""
        if harness.process_ended(pid):
            return
        os.kill(pid, number)
        self.assertTrue(harness.wait_until(lambda: harness.process_ended(pid), 30))

    def test_silence_restart_leaves_the_new_server_serving(self):
        self.server.shorten_clocks(NIMBRA_MONITOR_MINUTE_MS="100")
        for name, shape in SCRIPT_SHAPES:
            with self.subTest(name):
                output = os.path.join(self.folder, "new-%d.out" % (self.server.run + 1))
                self.install_script(shape, output, gated=False)
                _, gateway = self.start_old(console=False)
                old_pid = self.server.process.pid
                pid = self.new_server(old_pid)
                self.assertEqual(self.server.log().count(RESTARTING), 1, self.server.log())
                self.assert_served(gateway, lambda: harness.read_text(output))
                self.end(pid)

    def test_console_restart_leaves_the_new_server_serving_and_answers_others_meanwhile(self):
        for name, shape in SCRIPT_SHAPES:
            with self.subTest(name):
                log_path = os.path.join(self.folder, "nimbra.log")
                output = os.path.join(self.folder, "new-%d.out" % (self.server.run + 1))
                self.install_script(shape, output, gated=True)
                console, gateway = self.start_old(console=True)
                logged = os.path.getsize(log_path)
                # The script waits for the test, so the restart is watched
                # while another operator asks: the answer comes before the
                # restart could be decided, long before the script's wait
                # for the test (30 s) could end.
                console.socket.sendto(b"orrin restart", console.address)
                other = harness.Console(self.server.command_port)
                self.addCleanup(other.close)
                asked = time.monotonic()
                self.assertEqual(other.reply("ping"), "VDR ORRIN Server is alive\n")
                self.assertLess(time.monotonic() - asked, 20.0)
                open(self.go, "w").close()
                console.socket.settimeout(30)
                self.assertEqual(console.socket.recvfrom(65535)[0], b"OK\r\n")
                pid = self.new_server(self.server.process.pid)

                self.assert_served(gateway, lambda: harness.read_text(log_path)[logged:])
                self.assertEqual(other.reply("ping"), "VDR ORRIN Server is alive\n")
                self.end(pid)


    def test_silence_restart_with_no_new_server_ready_starts_the_old_one_again_in_place(self):
        self.server.shorten_clocks(NIMBRA_MONITOR_MINUTE_MS="100")
        for name, shape in IN_PLACE_SHAPES:
            with self.subTest(name):
                output = os.path.join(self.folder, "new-%d.out" % (self.server.run + 1))
                self.install_script(shape, output, gated=False)
                _, gateway = self.start_old(console=False)
                pid = self.server.process.pid
                keeping = self.keep_heard_once_restarting(self.server.log)
                self.started_again_in_place(self.server.log)
                log = self.server.log()
                self.assertEqual(log.count(RESTARTING), 1, log)
                self.assertIn("stopped this nimbra and started no new one, stopping to start again in place", log)
                self.assertNotIn("Error issuing restart", log)
                self.assert_served(gateway, self.server.log)
                self.assert_one_server(pid)
                keeping.set()
                self.stop_serving_by_pid_file(self.server.log, 0)

    def test_console_restart_with_no_new_server_ready_starts_the_old_one_again_in_place(self):
        for name, shape in IN_PLACE_SHAPES:
            with self.subTest(name):
                log_path = os.path.join(self.folder, "nimbra.log")
                output = os.path.join(self.folder, "new-%d.out" % (self.server.run + 1))
                self.install_script(shape, output, gated=False)
                console, gateway = self.start_old(console=True)
                pid = self.server.process.pid
                logged = os.path.getsize(log_path)
                self.assertEqual(self.restart_answer(console), b"OK\r\n")
                self.started_again_in_place(lambda: harness.read_text(log_path)[logged:])
                self.assert_served(gateway, lambda: harness.read_text(log_path)[logged:])
                self.assert_one_server(pid)
                self.assertEqual(console.reply("ping"), "VDR ORRIN Server is alive\n")
                self.stop_serving_by_pid_file(lambda: harness.read_text(log_path)[logged:], 0)

    def test_silence_restart_that_starts_no_new_server_leaves_the_old_one_serving(self):
        self.server.shorten_clocks(NIMBRA_MONITOR_MINUTE_MS="100")
        for name, shape, reason in NO_RESTART_SHAPES:
            with self.subTest(name):
                output = os.path.join(self.folder, "new-%d.out" % (self.server.run + 1))
                self.install_script(shape, output, gated=False)
                _, gateway = self.start_old(console=False)
                self.assertTrue(harness.wait_until(lambda: "Error issuing restart" in self.server.log(), 60),
                                self.server.log())
                log = self.server.log()
                self.assertEqual(log.count(RESTARTING), 1, log)
                self.assertIn(reason + SERVING_ON, log)
                self.assertNotIn("Shutdown signal", log)
                self.assert_served(gateway, self.server.log)
                self.assert_one_server(self.server.process.pid)
                self.stop_serving_by_pid_file(self.server.log, 0)
                self.end_hung_script()

    def test_console_restart_that_starts_no_new_server_answers_error_and_the_old_one_serves_on(self):
        for name, shape, reason in NO_RESTART_SHAPES:
            with self.subTest(name):
                answer, console, gateway, log = self.restart_from_console(shape)
                self.assertEqual(answer, b"ERROR\r\n")
                self.assertIn(reason + SERVING_ON, log())
                self.assert_served(gateway, log)
                self.assert_one_server(self.server.process.pid)
                self.assertEqual(console.reply("ping"), "VDR ORRIN Server is alive\n")
                self.stop_serving_by_pid_file(log, 0)
                self.end_hung_script()

    def test_console_restart_whose_new_server_ends_at_once_leaves_the_pid_file_naming_the_old_one(self):
        """A script that starts a new server, which ends at once, and names
        it in the pid file, without stopping the old one: the restart has
        failed, and once it is decided the pid file names the old server
        again, so that the script's next stop by it ends that one."""
        answer, console, gateway, log = self.restart_from_console("start_ending\n")
        self.assertEqual(answer, b"ERROR\r\n")
        self.assertIn("] ended and started no new nimbra" + SERVING_ON, log())
        self.assert_served(gateway, log)
        self.assert_one_server(self.server.process.pid)
        self.stop_serving_by_pid_file(log, 0)

    def test_silence_restart_whose_stop_waits_and_that_starts_nothing_has_the_old_program_started_again(self):
        self.server.shorten_clocks(NIMBRA_MONITOR_MINUTE_MS="100")
        for name, shape, reason in GUARDED_SHAPES:
            with self.subTest(name), self.left_clean() as keepers:
                output = os.path.join(self.folder, "new-%d.out" % (self.server.run + 1))
                self.install_script(shape, output, gated=False)
                _, gateway = self.start_old(console=False)
                keepers.append(self.keep_heard_once_restarting(self.server.log))
                pid = self.started_again_by_guard(self.server.process.pid, self.server.log)
                log = self.server.log()
                self.assertEqual(log.count(RESTARTING), 1, log)
                self.assertIn(GUARDED, log)
                self.assertIn(reason + STARTED_AGAIN, log)
                self.assertNotIn("Error issuing restart", log)
                self.assert_served(gateway, self.server.log)
                self.assert_one_server(pid)
                self.stop_by_pid_file(pid)

    def test_console_restart_whose_stop_waits_and_that_starts_nothing_has_the_old_program_started_again(self):
        """"orrin restart" answers OK once the old server stops for the
        script's stop: a server serves after it, the script's or, when it
        starts none, the old one's program started again."""
        for name, shape, reason in GUARDED_SHAPES:
            with self.subTest(name), self.left_clean():
                answer, console, gateway, log = self.restart_from_console(shape)
                self.assertEqual(answer, b"OK\r\n")
                pid = self.started_again_by_guard(self.server.process.pid, log)
                self.assertIn(GUARDED, log())
                self.assertIn(reason + STARTED_AGAIN, log())
                self.assert_served(gateway, log)
                self.assert_one_server(pid)
                self.assertEqual(console.reply("ping"), "VDR ORRIN Server is alive\n")
                self.stop_by_pid_file(pid)

    def test_restart_whose_stop_kills_the_old_server_in_its_save_and_that_starts_nothing_has_it_started_again(self):
        """The script's stop kills the old server while it saves before the
        stop (a stop that waits less than the save takes, on a slow disk) and
        its start fails: the server had told its watcher that it stops for
        the script, so the watcher stands guard all the same and starts its
        program again, which continues the work copy the killed one left and
        serves the device it accepted."""
        self.large_database()
        # SIGKILL once the save's temporary file lies beside the disk file.
        copies = shlex.quote(self.config["db"]) + ".nimbra-tmp-??????"
        shape = ('kill -TERM "$old"\n'
                 "i=0; while ! ls " + copies + " >/dev/null 2>&1 && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); "
                 "done\n"
                 'kill -KILL "$old"\n'
                 "start_missing\n")
        with self.left_clean():
            console, gateway, log = self.old_server_with_script(shape.replace("{", "{{").replace("}", "}}"))
            console.socket.sendto(b"orrin restart", console.address)
            self.assertEqual(self.server.process.wait(60), -signal.SIGKILL, log())
            self.server.output.close()
            self.assertIn("DB backup writes ", log())
            self.assertNotIn("DB Backup complete", log())
            pid = self.guarded_server(log)
            self.assertIn("] stopped the old nimbra and ended with status 127" + STARTED_AGAIN, log())
            self.assertIn("that the last nimbra left before saving it is continued", log())
            self.assert_served(gateway, log)
            self.assert_one_server(pid)
            self.end(pid)

    def test_stop_by_program_file_or_name_leaves_a_server_serving_within_10_s(self):
        """A restart whose stop finds nimbra by its program file or name and
        waits for what it found to end (start-stop-daemon --exec with a
        schedule that ends in SIGKILL, killall -w), then starts the new one:
        the restart's watcher is a program file of its own, so the stop
        neither waits for it nor kills it, and the new server serves within
        10 s of "orrin restart" (of the old server's end in a
        ThreadSanitizer build). The servers run from a copy of nimbra, so
        that the stop finds no other test's."""
        if not shutil.which("start-stop-daemon") or not shutil.which("killall"):
            self.skipTest("needs start-stop-daemon and killall")
        installed = os.path.dirname(os.environ["NIMBRA_BINARY"])
        folder = os.path.join(self.folder, "bin")
        os.makedirs(folder)
        for program in ("nimbra", WATCHER):
            shutil.copy2(os.path.join(installed, program), folder)
        binary = os.path.join(folder, "nimbra")
        self.server.binary = binary
        for name, stop in STOPS_BY_PROGRAM:
            with self.subTest(name), self.left_clean():
                log_path = os.path.join(self.folder, "nimbra.log")
                output = os.path.join(self.folder, "new-%d.out" % (self.server.run + 1))
                self.install_script(stop.format(binary=shlex.quote(binary)) + "\nstart\n", output, False, binary)
                console, gateway = self.start_old(console=True)
                logged = os.path.getsize(log_path)
                asked = time.monotonic()
                self.assertEqual(self.restart_answer(console), b"OK\r\n")
                log = lambda: harness.read_text(log_path)[logged:] + harness.read_text(output)
                self.assertEqual(self.server.process.wait(60), 0, log())
                ended = time.monotonic()
                pid = self.new_server(self.server.process.pid)
                self.assert_served(gateway, log)
                served = time.monotonic()
                # The stop no longer waits once the old server has ended,
                # however slow the build; its closing is bounded on its own.
                self.assertLess(served - ended, 10.0, log())
                if not harness.THREAD_SANITIZER:
                    self.assertLess(served - asked, 10.0, log())
                self.assertIn(GUARDED, log())
                self.end(pid)

    def test_restart_without_the_watcher_program_still_hands_over(self):
        """A nimbra installed without nimbra-restart beside it says so and
        watches the script with a copy of itself: a restart whose stop
        signals and whose start follows still hands over to the new server."""
        folder = os.path.join(self.folder, "bin")
        os.makedirs(folder)
        shutil.copy2(os.environ["NIMBRA_BINARY"], folder)
        self.server.binary = os.path.join(folder, "nimbra")
        answer, console, gateway, log = self.restart_from_console('kill -TERM "$old"\nstart\n')
        self.assertEqual(answer, b"OK\r\n")
        pid = self.new_server(self.server.process.pid)
        self.assert_served(gateway, log)
        self.assertIn("Restart: cannot run [%s]: No such file or directory; the script is watched by a copy of nimbra"
                      % os.path.join(folder, WATCHER), log())
        self.assertIn(TAKEN_OVER, log())
        self.end(pid)

    def full_disk(self):
        """The database's disk file on a small file system of its own, which
        the test fills once the device has joined (skipped without root)."""
        if os.geteuid() != 0 or not shutil.which("mount"):
            self.skipTest("needs root to mount a tmpfs")
        try:
            small = SmallFileSystem(os.path.join(self.folder, "small"), "2m")
        except OSError as error:
            self.skipTest("cannot mount a tmpfs: %s" % error)
        self.addCleanup(small.unmount)
        self.addCleanup(self.server.close)
        self.config["db"] = os.path.join(small.folder, "nimbra.db")
        return small

    def assert_refused_and_serving_on(self, old, gateway, output, log, waits=False):
        """After a restart whose save failed: the script has ended, so that
        its stop can no longer kill the old server (a stop that sends SIGKILL
        after 30 s) nor its start start one that loads less; the old server
        alone serves and knows the device joined since the last save; a new
        server the script started was refused or ended with the script; the
        ERROR says why. A script whose stop still `waits` was ended. Then a
        stop outside a restart fails on the full disk with status 1."""
        self.assertTrue(harness.wait_until(lambda: REFUSED_UNSAVED in log(), 60), log())
        self.assertIn("database or disk is full), a new nimbra would load less than this one holds, serving on",
                      log())
        script = int(harness.read_text(self.script_pid))
        self.assertTrue(harness.wait_until(lambda: harness.process_ended(script), 60), log())
        if waits:
            self.assertIn(SCRIPT_ENDED, log())
        self.assertIsNone(self.server.process.poll(), log())
        self.assertTrue(harness.wait_until(lambda: self.servers() == [old] and not self.servers(watchers=True), 60),
                        log() + harness.read_text(output))
        self.assert_one_server(old)
        self.assert_served(gateway, log, second_refused=True)
        self.assertNotIn(TAKEN_OVER, log())
        self.assertNotIn(IN_PLACE, log())
        self.stop_serving_by_pid_file(log, 1)
        self.assertIn("Final database backup failed: database or disk is full", log())

    def installed_copy(self, clocks=False):
        """nimbra (the test build's with shortened clocks when `clocks`) and
        nimbra-restart copied as bin/nimbra into the test's folder, so that a
        stop by program file or name finds no other test's server; the
        servers run from it. Its path."""
        folder = os.path.join(self.folder, "bin")
        os.makedirs(folder, exist_ok=True)
        binary = os.path.join(folder, "nimbra")
        shutil.copy2(os.environ["NIMBRA_TEST_CLOCKS_BINARY" if clocks else "NIMBRA_BINARY"], binary)
        shutil.copy2(os.path.join(os.path.dirname(os.environ["NIMBRA_BINARY"]), WATCHER), folder)
        self.server.binary = binary
        return binary

    def refused_silence_restarts(self, shapes, by_program):
        """The silence restart through each of `shapes` with the database's
        disk full: refused, the old server serving on. The forwarders are
        heard again after the refusal, so that it is not tried again while
        the test looks."""
        self.server.shorten_clocks(NIMBRA_MONITOR_MINUTE_MS="300")
        small = self.full_disk()
        binary = self.installed_copy(clocks=True) if by_program else None
        for name, shape, waits in shapes:
            with self.subTest(name), self.left_clean() as keepers:
                output = os.path.join(self.folder, "new-%d.out" % (self.server.run + 1))
                self.install_script(shape, output, gated=True, binary=binary)
                _, gateway = self.start_old(console=False)
                small.fill()
                self.assertTrue(harness.wait_until(lambda: RESTARTING in self.server.log(), 30), self.server.log())
                open(self.go, "w").close()
                self.assertTrue(harness.wait_until(lambda: "Error issuing restart" in self.server.log(), 60),
                                self.server.log())
                keepers.append(self.keep_heard_once_restarting(self.server.log))
                self.assert_refused_and_serving_on(self.server.process.pid, gateway, output, self.server.log, waits)
                self.assertEqual(self.server.log().count(RESTARTING), 1, self.server.log())
                small.empty()

    def refused_console_restarts(self, shapes, by_program):
        """"orrin restart" through each of `shapes` with the database's disk
        full: ERROR, the old server serving on and answering meanwhile."""
        small = self.full_disk()
        binary = self.installed_copy() if by_program else None
        for name, shape, waits in shapes:
            with self.subTest(name), self.left_clean():
                log_path = os.path.join(self.folder, "nimbra.log")
                output = os.path.join(self.folder, "new-%d.out" % (self.server.run + 1))
                self.install_script(shape, output, gated=False, binary=binary)
                console, gateway = self.start_old(console=True)
                logged = os.path.getsize(log_path)
                small.fill()
                self.assertEqual(self.restart_answer(console), b"ERROR\r\n")
                self.assertEqual(console.reply("ping"), "VDR ORRIN Server is alive\n")
                self.assert_refused_and_serving_on(self.server.process.pid, gateway, output,
                                                   lambda: harness.read_text(log_path)[logged:] + harness.read_text(output), waits)
                small.empty()

    def test_silence_restart_with_the_disk_full_is_refused_and_the_old_server_serves_on(self):
        self.refused_silence_restarts(FULL_DISK_SHAPES, by_program=False)

    def test_silence_restart_with_the_disk_full_by_program_or_skeleton_is_refused_and_the_old_server_serves_on(self):
        self.refused_silence_restarts(FULL_DISK_SHAPES_BY_PROGRAM, by_program=True)

    def test_console_restart_with_the_disk_full_answers_error_and_the_old_server_serves_on(self):
        self.refused_console_restarts(FULL_DISK_SHAPES, by_program=False)

    def test_console_restart_with_the_disk_full_by_program_or_skeleton_answers_error_and_the_old_server_serves_on(self):
        self.refused_console_restarts(FULL_DISK_SHAPES_BY_PROGRAM, by_program=True)

    def test_silence_restart_with_the_disk_full_by_pid_file_is_refused_and_the_old_server_serves_on(self):
        self.refused_silence_restarts(FULL_DISK_SHAPES_BY_PID_FILE, by_program=False)

    def test_console_restart_with_the_disk_full_by_pid_file_answers_error_and_the_old_server_serves_on(self):
        self.refused_console_restarts(FULL_DISK_SHAPES_BY_PID_FILE, by_program=False)

    def test_silence_restart_refused_with_the_disk_full_is_tried_again_and_hands_over_once_there_is_room(self):
        """The monitor tries a refused silence restart again after ten more
        minutes (here 300 ms each) while the forwarders stay silent: once
        the disk has room again, that one hands over."""
        self.server.shorten_clocks(NIMBRA_MONITOR_MINUTE_MS="300")
        small = self.full_disk()
        output = os.path.join(self.folder, "new-1.out")
        self.install_script('kill -TERM "$old"\nstart\n', output, gated=False)
        _, gateway = self.start_old(console=False)
        small.fill()
        self.assertTrue(harness.wait_until(lambda: REFUSED_UNSAVED in self.server.log(), 60), self.server.log())
        small.empty()
        pid = self.new_server(self.server.process.pid)
        lines = self.server.log().splitlines()
        stamp = lambda line: datetime.datetime.strptime(line.split("|")[0], "%Y-%m-%dT%H:%M:%S.%fZ")
        refused = [stamp(line) for line in lines if REFUSED_UNSAVED in line]
        restarts = [stamp(line) for line in lines if RESTARTING in line]
        self.assertEqual(len(restarts), len(refused) + 1, self.server.log())
        for refusal, retry in zip(refused, restarts[1:]):
            self.assertGreaterEqual((retry - refusal).total_seconds(), 3.0, self.server.log())
        # The output of the server that took over, after the one refused.
        self.assert_served(gateway, lambda: harness.read_text(output).rsplit("Nimbra started", 1)[-1])
        self.end(pid)

    def large_database(self):
        """A disk file of 20 MB before the server starts (ballast beside the
        server's tables), which a periodic save writes for some 5 s: the
        disk takes 1 ms for each 4 KiB written (a library preloaded into the
        servers, where the build has it), so that a restart sent once the
        save has begun meets it however busy the machine."""
        library = os.environ.get("NIMBRA_SLOW_DISK_LIBRARY")
        # Without it (a sanitizer build) the save may end before a restart
        # reaches it: the cases then check the hand-over alone.
        self.save_slowed = bool(library)
        if library:
            self.server.preload = library
            self.server.environment.update(NIMBRA_SLOW_DISK_FOLDER=os.path.dirname(self.config["db"]),
                                           NIMBRA_SLOW_DISK_WRITE_MS="1", NIMBRA_SLOW_DISK_SYNC_MS="0")
        connection = sqlite3.connect(self.config["db"])
        connection.execute("PRAGMA auto_vacuum = INCREMENTAL")
        connection.execute("CREATE TABLE ballast (b BLOB)")
        connection.executemany("INSERT INTO ballast VALUES (zeroblob(?))", [(1024 * 1024,)] * 20)
        connection.commit()
        connection.close()

    def periodic_save(self, moment, log, since):
        """Waits until a periodic save of the large database is under way
        after `since` bytes of `log()` (`moment` "during": its first step is
        logged after them, or one logged before them has not ended; the
        monitor's restart and the periodic save come at the same second) or
        has just ended after them ("right after")."""
        begun, ended = "DB backup 64 / ", "Database backup ok."

        def reached():
            text = log()
            if moment == "right after":
                return ended in text[since:]
            return begun in text[since:] or text.rfind(begun, 0, since) > text.rfind(ended, 0, since)

        self.assertTrue(harness.wait_until(reached, 60), log()[since:])

    def test_console_restart_during_and_right_after_a_periodic_save_of_a_large_database_hands_over(self):
        """"orrin restart" while the periodic save copies a 20 MB database,
        and right after it: the save before the stop waits for the one under
        way (as long as it takes), then hands over."""
        self.server.shorten_clocks(NIMBRA_DB_SECOND_MS="10")
        self.config["backupInterval"] = 600
        self.large_database()
        for moment in ("during", "right after"):
            with self.subTest(moment), self.left_clean():
                log_path = os.path.join(self.folder, "nimbra.log")
                output = os.path.join(self.folder, "new-%d.out" % (self.server.run + 1))
                self.install_script('kill -TERM "$old"\nstart\n', output, gated=False)
                console, gateway = self.start_old(console=True)
                log = lambda: harness.read_text(log_path)[logged:] + harness.read_text(output)
                logged = os.path.getsize(log_path)
                self.periodic_save(moment, log, 0)
                self.assertEqual(self.restart_answer(console), b"OK\r\n", log())
                pid = self.new_server(self.server.process.pid)
                self.assert_served(gateway, log)
                if moment == "during" and self.save_slowed:
                    self.assertIn(SAVE_MET, log())
                self.assertNotIn("Restart refused", log())
                self.end(pid)

    def test_silence_restart_during_and_right_after_a_periodic_save_of_a_large_database_hands_over(self):
        """The monitor's restart whose script stops the old server while the
        periodic save copies a 20 MB database, and right after it."""
        self.server.shorten_clocks(NIMBRA_DB_SECOND_MS="10", NIMBRA_MONITOR_MINUTE_MS="100")
        self.config["backupInterval"] = 600
        self.large_database()
        for moment in ("during", "right after"):
            with self.subTest(moment), self.left_clean():
                output = os.path.join(self.folder, "new-%d.out" % (self.server.run + 1))
                self.install_script('kill -TERM "$old"\nstart\n', output, gated=True)
                _, gateway = self.start_old(console=False)
                self.assertTrue(harness.wait_until(lambda: RESTARTING in self.server.log(), 30), self.server.log())
                self.periodic_save(moment, self.server.log, self.server.log().index(RESTARTING))
                open(self.go, "w").close()
                pid = self.new_server(self.server.process.pid)
                self.assert_served(gateway, lambda: harness.read_text(output))
                if moment == "during" and self.save_slowed:
                    self.assertIn(SAVE_MET, self.server.log())
                self.assertNotIn("Restart refused", self.server.log())
                self.end(pid)

    def test_restart_after_the_work_copy_folder_was_full_for_a_moment_hands_over(self):
        """A write of the work copy fails while its folder is full (a join
        is refused); with room again the saves still say that the disk file
        lacks what the failed write held, but a restart hands over: the new
        server loads all that the old one holds."""
        if os.geteuid() != 0 or not shutil.which("mount"):
            self.skipTest("needs root to mount a tmpfs")
        small = SmallFileSystem(os.path.join(self.folder, "var"), "1m")
        self.addCleanup(small.unmount)
        self.addCleanup(self.server.close)
        with self.left_clean():
            self.restart_once_the_work_copy_folder_has_room_again(small)

    def restart_once_the_work_copy_folder_has_room_again(self, small):
        output = os.path.join(self.folder, "new-1.out")
        self.install_script('kill -TERM "$old"\nstart\n', output, gated=False)
        console, gateway = self.start_old(console=True)
        log_path = os.path.join(self.folder, "nimbra.log")
        small.fill()
        # Joins of new devices until one cannot be stored (the work copy may
        # have a few free pages left).
        full = "cannot be written: database or disk is full"
        for number in range(20):
            device = EndDevice(bytes.fromhex("00800000a1%06x" % number), self.NETWORK_EUI, self.NETWORK_KEY)
            gateway.push([harness.rxpk(lorawan.join_request(device.app_key, device.join_eui, device.dev_eui,
                                                            device.dev_nonce), gateway.tmst())])
            if harness.wait_until(lambda: full in harness.read_text(log_path), 0.3):
                break
        self.assertIn(full, harness.read_text(log_path))
        small.empty()
        self.assertEqual(console.reply("database backup"), "ERROR\r\n")
        logged = os.path.getsize(log_path)
        self.assertEqual(self.restart_answer(console), b"OK\r\n", harness.read_text(log_path)[logged:])
        pid = self.new_server(self.server.process.pid)
        log = lambda: harness.read_text(log_path)[logged:] + harness.read_text(output)
        self.assert_served(gateway, log)
        self.assertNotIn("Restart refused", log())
        self.assertNotIn("Final database backup failed", log())
        self.assertIn(TAKEN_OVER, log())
        self.end(pid)

    def test_console_restart_whose_new_server_cannot_bind_its_upstream_port_answers_error(self):
        """The new server takes the run directory and then cannot bind its
        upstream port, held by another program: its configuration names a
        port that program holds, or the program takes the port the old
        server freed. No nimbra serves: the old one says so in the log and
        in "orrin restart"'s answer, and ends with status 1."""
        for case in ("the new configuration names a port another program holds",
                     "another program takes the port the old server freed"):
            with self.subTest(case), self.left_clean():
                log_path = os.path.join(self.folder, "nimbra.log")
                output = os.path.join(self.folder, "new-%d.out" % (self.server.run + 1))
                self.install_script('kill -TERM "$old"\nstart\n', output, gated=False)
                console, gateway = self.start_old(console=True)
                holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.addCleanup(holder.close)
                taken = threading.Event()
                if case.startswith("the new configuration"):
                    port = harness.free_port()
                    holder.bind(("127.0.0.1", port))
                    taken.set()
                    path = os.path.join(self.folder, "nimbra.conf")
                    with open(path) as text:
                        changed = json.load(text)
                    changed["udp"]["upstreamPort"] = port
                    with open(path, "w") as out:
                        json.dump(changed, out)
                else:
                    def take():
                        while not taken.is_set():
                            try:
                                holder.bind(("127.0.0.1", self.upstream_port))
                                taken.set()
                            except OSError:
                                time.sleep(0.001)
                    thread = threading.Thread(target=take, daemon=True)
                    thread.start()
                    self.addCleanup(taken.set)
                logged = os.path.getsize(log_path)
                log = lambda: harness.read_text(log_path)[logged:] + harness.read_text(output)
                self.assertEqual(self.restart_answer(console), b"ERROR\r\n", log())
                self.assertTrue(taken.is_set())
                self.assertEqual(self.server.process.wait(60), 1, log())
                self.server.output.close()
                self.assertIn(NONE_SERVES, log())
                self.assertIn("Cannot open Upstream UDP socket on port", log())
                self.assertTrue(harness.wait_until(lambda: not self.servers(), 60), log())
                holder.close()

    def test_guard_killed_while_it_stands_leaves_a_server_serving(self):
        """A script whose stop waits for the old server and whose start then
        fails, while the guard that stands after the old server is killed
        with SIGKILL: the watcher, which runs the script, or its second. The
        other starts the old program again: a server serves, and its log has
        the ERROR of what the script did."""
        cases = (("the watcher", "] stopped the old nimbra and ended"),
                 ("its second", "] stopped the old nimbra and ended with status 127"))
        for killed, said in cases:
            with self.subTest(killed), self.left_clean():
                if os.path.exists(self.release):
                    os.remove(self.release)
                answer, console, gateway, log = self.restart_from_console(
                    "ssd_stop_waiting\nreleased\nstart_missing\n")
                self.assertEqual(answer, b"OK\r\n")
                self.assertEqual(self.server.process.wait(60), 0, log())
                script = int(harness.read_text(self.script_pid))
                with open("/proc/%d/status" % script) as status:
                    watcher = int(next(line for line in status if line.startswith("PPid:")).split()[1])
                self.assertTrue(harness.wait_until(lambda: len(self.servers(watchers=True)) == 2, 30), log())
                [second] = [pid for pid in self.servers(watchers=True) if pid != watcher]
                target = watcher if killed == "the watcher" else second
                os.kill(target, signal.SIGKILL)
                self.assertTrue(harness.wait_until(lambda: harness.process_ended(target), 30))
                open(self.release, "w").close()
                pid = self.started_again_by_guard(self.server.process.pid, log)
                self.assertIn(said + STARTED_AGAIN, log())
                self.assert_served(gateway, log)
                self.assert_one_server(pid)
                self.stop_by_pid_file(pid)

    def test_guard_gone_before_the_old_server_ends_is_an_error_and_the_answer_says_so(self):
        """A script whose stop waits for the old server and that then starts
        nothing, while the watcher that was to stand guard after the old
        server is gone before it could: killed before the old server asks it
        to, or stopped (SIGSTOP) and killed once asked, before it answered.
        Nothing can start nimbra again should the script start none: the old
        server says so in an ERROR and in "orrin restart"'s answer before it
        ends, with status 1."""
        for case in ("killed before it is asked", "stopped, killed once asked"):
            with self.subTest(case), self.left_clean():
                console, _, log = self.old_server_with_script("ssd_stop_waiting\nexit 0\n")
                console.socket.sendto(b"orrin restart", console.address)
                self.assertTrue(harness.wait_until(lambda: STOPPING_FOR_SCRIPT in log(), 30), log())
                [watcher] = self.servers(watchers=True)
                os.kill(watcher, signal.SIGSTOP)
                if case == "stopped, killed once asked":
                    self.assertTrue(harness.wait_until(lambda: commands_waiting(watcher) > 0, 60), log())
                os.kill(watcher, signal.SIGKILL)
                console.socket.settimeout(60)
                self.assertEqual(console.socket.recvfrom(65535)[0], b"ERROR\r\n", log())
                self.assertEqual(self.server.process.wait(60), 1, log())
                self.server.output.close()
                for part in GUARD_GONE:
                    self.assertIn(part, log())
                self.assertNotIn(GUARDED, log())
                self.assertTrue(harness.wait_until(lambda: harness.process_ended(watcher), 30))
                self.assertEqual(self.servers(watchers=True), [], log())

    @contextlib.contextmanager
    def left_clean(self):
        """Around one case: once it is over, passed or not, the keepers it
        added to the list it is given stop, and its servers and its hung
        script end, so that the next case starts alone."""
        keepers = []
        try:
            yield keepers
        finally:
            for keeper in keepers:
                keeper.set()
            for pid in self.servers() + self.servers(watchers=True):
                self.end(pid, signal.SIGKILL)
            self.end_hung_script()

    def test_start_that_comes_after_the_guard_started_the_program_is_refused(self):
        """A script whose stop waits and whose start comes only after the
        guard's 30 s, once the program the guard started holds the run
        directory: the start finds it serving and is refused as a second
        nimbra; that one serves on alone."""
        answer, console, gateway, log = self.restart_from_console("ssd_stop_waiting\nheld\nstart\n")
        self.assertEqual(answer, b"OK\r\n")
        pid = self.started_again_by_guard(self.server.process.pid, log)
        self.assertIn("] stopped the old nimbra and still ran 30 s after its end" + STARTED_AGAIN, log())
        self.assertTrue(harness.wait_until(lambda: "is in use by another nimbra" in log(), 60), log())
        # The script's start names the late server in the pid file once it
        # runs, which may be after that one was refused.
        self.assertTrue(harness.wait_until(lambda: harness.read_text(self.pid_file).strip() not in ("", str(pid)), 30), log())
        late = int(harness.read_text(self.pid_file))
        self.assertTrue(harness.wait_until(lambda: harness.process_ended(late), 30))
        self.assertEqual(self.servers(), [pid])
        self.assert_one_server(pid)
        self.assert_served(gateway, log, second_refused=True)
        self.assertEqual(console.reply("ping"), "VDR ORRIN Server is alive\n")
        self.end(pid)

    def test_server_of_the_last_version_is_restarted_into_this_one(self):
        """The last version's "orrin restart" through a script whose stop only
        signals (the new server waits for the old one, which says nothing of
        its stop), and through a pid-file starter with the stop that waits,
        which the README asks of the first restart after the update."""
        last_version = os.environ.get("NIMBRA_LAST_VERSION_BINARY")
        if not last_version:
            self.skipTest("NIMBRA_LAST_VERSION_BINARY names no nimbra of the last version")
        shapes = (("stop that only signals, then start", 'kill -TERM "$old"\nstart\n',
                   "is in use by a nimbra of an earlier version"),
                  ("start-stop-daemon with a stop that waits", "ssd_stop_waiting\nssd_start\n", None))
        for name, shape, waited in shapes:
            with self.subTest(name):
                log_path = os.path.join(self.folder, "nimbra.log")
                output = os.path.join(self.folder, "new-%d.out" % (self.server.run + 1))
                self.install_script(shape, output, gated=False)
                self.server.binary = last_version
                console, gateway = self.start_old(console=True)
                logged = os.path.getsize(log_path)
                self.assertEqual(self.restart_answer(console), b"OK\r\n")
                pid = self.new_server(self.server.process.pid)
                log = lambda: harness.read_text(log_path)[logged:] + harness.read_text(output)
                self.assert_served(gateway, log)
                if waited:
                    self.assertIn(waited, log())
                self.assert_one_server(pid)
                self.assertEqual(console.reply("ping"), "VDR ORRIN Server is alive\n")
                self.end(pid)

    def servers(self, watchers=False):
        """The pids of the nimbra processes running on this test's
        configuration; the watchers of restarts' scripts (which carry the
        server's arguments as theirs to start) alone when `watchers`, else
        all but them."""
        config = os.path.join(self.folder, "nimbra.conf").encode()
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as text:
                    arguments = text.read().split(b"\0")
                with open("/proc/%s/comm" % entry) as text:
                    name = text.read().strip()
            except OSError:
                continue
            if (config in arguments or b"--start=" + config in arguments) and (name == WATCHER) == watchers \
                    and not harness.process_ended(int(entry)):
                pids.append(int(entry))
        return pids

    def test_seeded_restart_shapes_end_with_one_serving_server(self):
        """Init scripts drawn from a seed (NIMBRA_RESTART_SEEDS, "first-last"
        or such ranges and seeds joined by commas, for longer runs): a stop that signals or waits, plain or through the
        pid-file starter, or none; a start in the background, through the
        pid-file starter, one that fails, a hang, or none; either first, with
        a pause between, and an exit status. After each "orrin restart": one
        server, holding the run directory and serving the device joined
        before; ERROR, the old one serving on untouched, when the script
        neither signals it nor starts a new one; otherwise OK, a new server
        having taken over (the old one ended, or started again in place, or
        its program started again by the script's guard)."""
        # Seeds 8-10 and 21 draw a hang after a stop that signals, a stop
        # that waits then a start, and stops that wait (or the script still
        # runs after its stop) followed by no start and by a start that fails.
        for seed in seeds(os.environ.get("NIMBRA_RESTART_SEEDS", "8-10,21")):
            rng = random.Random(seed)
            stop = rng.choice(("", 'kill -TERM "$old"', "ssd_stop", WAITING_STOP, "ssd_stop_waiting"))
            start = rng.choice(("", "start", "ssd_start", "start_missing"))
            pause = rng.choice((0, 0.3, 2.5))
            stop_first = rng.random() < 0.5
            status = rng.choice((0, 1))
            # Drawn last, so that the other seeds keep their scripts; a hang
            # costs its 30 s.
            if rng.random() < 0.15:
                start = HANG
            # Starting first rewrites the pid file a pid-file stop reads.
            if not stop_first and start == "start" and stop.startswith("ssd"):
                continue
            steps = [stop, "sleep %s" % pause, start] if stop_first else [start, "sleep %s" % pause, stop]
            shape = "\n".join(step for step in steps if step) + "\nexit %d\n" % status
            # A hang or a failing start first keeps the stop from running
            # (the failing start ends the script); a pid-file starter is
            # refused while the old server runs.
            signals = bool(stop) and (stop_first or start not in (HANG, "start_missing"))
            left_alone = not signals and start != "start"
            with self.subTest(seed=seed, script=shape), self.left_clean():
                self.one_seeded_restart(seed, shape, left_alone)

    def one_seeded_restart(self, seed, shape, left_alone):
        """One restart through `shape`; `left_alone`: the script neither
        signals the old server nor starts a new one."""
        log_path = os.path.join(self.folder, "nimbra.log")
        output = os.path.join(self.folder, "new-%d.out" % (self.server.run + 1))
        self.install_script(shape, output, gated=False)
        console, gateway = self.start_old(console=True)
        old = self.server.process.pid
        logged = os.path.getsize(log_path)
        failing = "seed %d, script:\n%s" % (seed, shape)
        # Reaped once it ends, as init would: a stop that waits for it to
        # end takes a zombie for a running process.
        threading.Thread(target=self.server.process.wait, daemon=True).start()
        answer = self.restart_answer(console)
        log = lambda: harness.read_text(log_path)[logged:] + harness.read_text(output)
        if left_alone:
            self.assertEqual(answer, b"ERROR\r\n", failing + log())
            self.assertIn(SERVING_ON, log(), failing)
            self.assertEqual(self.servers(), [old], failing)
        else:
            self.assertEqual(answer, b"OK\r\n", failing + log())
            # One reading of the processes: the old one may end between two.
            def taken_over():
                pids = self.servers()
                return len(pids) == 1 and (pids != [old] or IN_PLACE in log())
            self.assertTrue(harness.wait_until(taken_over, 90), failing + log())
        self.assertTrue(harness.wait_until(lambda: harness.port_bound(self.upstream_port), 30), failing + log())
        [pid] = self.servers()
        self.addCleanup(self.end, pid, signal.SIGKILL)
        lock = os.path.join(self.folder, "var", "lora", "nimbra.db.lock")
        self.assertTrue(harness.wait_until(lambda: harness.read_text(lock)[:1] == "R", 30),
                        failing + repr(harness.read_text(lock)) + repr(lock_holders(lock)) + repr(self.servers()) + log())
        self.assert_one_server(pid)
        self.assert_served(gateway, log)
        # Still one once the script's watcher is gone, having stood guard
        # or not.
        self.assertTrue(harness.wait_until(lambda: not self.servers(watchers=True), 60), failing + log())
        self.assertEqual(self.servers(), [pid], failing + log())
        self.assert_one_server(pid)
        self.assertNotIn("in use by another nimbra", log(), failing)
        self.end(pid)
        self.server.output.close()

    def old_server_with_script(self, shape):
        """Installs a script of `shape` and starts the old server with its
        console and the device joined. Returns the console, the forwarder
        and the log from then on (the servers' file and what the script's
        start wrote)."""
        log_path = os.path.join(self.folder, "nimbra.log")
        output = os.path.join(self.folder, "new-%d.out" % (self.server.run + 1))
        self.install_script(shape, output, gated=False)
        console, gateway = self.start_old(console=True)
        logged = os.path.getsize(log_path)
        return console, gateway, lambda: harness.read_text(log_path)[logged:] + harness.read_text(output)

    def restart_from_console(self, shape):
        """Restarts the old server of old_server_with_script(`shape`) by
        "orrin restart". Returns the answer, the console, the forwarder and
        the log since the restart."""
        console, gateway, log = self.old_server_with_script(shape)
        return self.restart_answer(console), console, gateway, log

    def restart_answer(self, console):
        """The answer to "orrin restart"."""
        console.socket.sendto(b"orrin restart", console.address)
        console.socket.settimeout(60)
        return console.socket.recvfrom(65535)[0]


if __name__ == "__main__":
    unittest.main()
