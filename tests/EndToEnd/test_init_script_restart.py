"""A restart through the gateway's init script, the monitor's for silent
forwarders and the console's "orrin restart", whatever the order of events in
the script's restart, ends with one serving server that knows every stored
device: the old server ends once its final save is done, and the one the
script starts waits for that before it loads the database."""

import os
import shlex
import signal
import threading
import time
import unittest

import harness
from harness import EndDevice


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
RESTARTING = "Packet forwarder not seen in 10 minutes, restarting all lora services"
WAITING = "is in use by a nimbra that is stopping"


def read(path):
    with open(path, errors="replace") as text:
        return text.read()


def process_ended(pid):
    """Whether the process `pid` is gone or a zombie its parent has not reaped."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class InitScriptRestartTest(harness.EndToEndCase):
    """A restart through the gateway's init script, the monitor's for silent
    forwarders and the console's "orrin restart", whatever the shape of the
    script's restart: the old server ends with status 0 once its final save is
    done, and the one the script starts serves the forwarder and knows the
    device joined just before."""

    def setUp(self):
        super().setUp()
        self.script = os.path.join(self.folder, "etc", "init.d", "nimbra")
        self.pid_file = os.path.join(self.folder, "nimbra.pid")
        self.go = os.path.join(self.folder, "go")
        self.gateway_eui = bytes.fromhex("00800000a0000001")
        self.device = EndDevice(bytes.fromhex("00800000a0000401"), self.NETWORK_EUI, self.NETWORK_KEY)

    def install_script(self, shape, output, gated):
        """The init script of `shape`; it writes the new server's output to
        `output` and, when `gated`, acts only once the test makes its go file
        (at most 30 s later)."""
        command = shlex.split(os.environ.get("NIMBRA_EMULATOR", "")) + [
            os.environ["NIMBRA_BINARY"], "-c", os.path.join(self.folder, "nimbra.conf"),
            "--var-run", os.path.join(self.folder, "var")]
        gate = "i=0\nwhile [ ! -e {go} ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n" if gated else ""
        text = ("#!/bin/sh\n"
                "[ \"$1\" = restart ] || exit 1\n"
                "old=$(cat {pids})\n" + gate +
                "start() {{\n"
                "  env -u NIMBRA_MONITOR_MINUTE_MS {command} </dev/null >>{output} 2>&1 &\n"
                "  echo $! >{pids}.new\n"
                "  mv {pids}.new {pids}\n"
                "}}\n")
        os.makedirs(os.path.dirname(self.script), exist_ok=True)
        with open(self.script, "w") as out:
            out.write(text.format(pids=shlex.quote(self.pid_file), go=shlex.quote(self.go),
                                  command=shlex.join(command), output=shlex.quote(output)) + shape)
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
        self.assertTrue(harness.wait_until(lambda: read(self.pid_file).strip() not in ("", str(old_pid)), 30))
        pid = int(read(self.pid_file))
        self.addCleanup(self.end, pid, signal.SIGKILL)
        self.assertTrue(harness.wait_until(lambda: harness.port_bound(self.upstream_port) or process_ended(pid),
                                           30))
        self.assertFalse(process_ended(pid), "the new server ended")
        return pid

    def assert_served(self, gateway, new_log):
        """The device joined through the old server is served by the new one."""
        events = len(self.mqtt.received("lora/%s/up" % self.device.text))
        gateway.pull()
        self.uplink(self.device, gateway, b"after")
        self.assertIsNotNone(self.mqtt.wait("lora/%s/up" % self.device.text, events + 1), new_log())
        log = new_log()
        self.assertLessEqual(log.count(WAITING), 1, log)
        self.assertNotIn("in use by another nimbra", log)

    def end(self, pid, number=signal.SIGTERM):
        """Stops a server the script started and waits until it has ended."""
        if process_ended(pid):
            return
        os.kill(pid, number)
        self.assertTrue(harness.wait_until(lambda: process_ended(pid), 30))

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
                self.assert_served(gateway, lambda: read(output))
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
                # while another operator asks.
                console.socket.sendto(b"orrin restart", console.address)
                other = harness.Console(self.server.command_port)
                self.addCleanup(other.close)
                asked = time.monotonic()
                self.assertEqual(other.reply("ping"), "VDR ORRIN Server is alive\n")
                self.assertLess(time.monotonic() - asked, 1.0)
                open(self.go, "w").close()
                console.socket.settimeout(30)
                self.assertEqual(console.socket.recvfrom(65535)[0], b"OK\r\n")
                pid = self.new_server(self.server.process.pid)

                self.assert_served(gateway, lambda: read(log_path)[logged:])
                self.assertEqual(other.reply("ping"), "VDR ORRIN Server is alive\n")
                self.end(pid)



if __name__ == "__main__":
    unittest.main()
