"""The README's first ten minutes, run through scripts/run.sh: its forwarder
settings, whitelist entry and mosquitto commands as written (the commands get
the test's broker port added, the server gets ports of its own), and the
script's own ways out: a signal to the script alone stops nimbra and the
broker it started, and --help needs neither a configuration nor a broker."""

import base64
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import EndDevice

SOURCE = os.environ.get("NIMBRA_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RUN_SCRIPT = os.path.join(SOURCE, "scripts", "run.sh")


def readme_blocks():
    """The indented blocks of the README's "The first ten minutes" section."""
    with open(os.path.join(SOURCE, "README.md")) as readme:
        text = readme.read()
    start = text.index("## The first ten minutes")
    end = text.find("\n## ", start + 1)
    blocks, current = [], []
    for line in text[start:end if end >= 0 else len(text)].split("\n"):
        if line.startswith("    "):
            current.append(line[4:])
        elif current and line.strip():
            blocks.append("\n".join(current))
            current = []
    if current:
        blocks.append("\n".join(current))
    return blocks


def block_starting(blocks, word):
    found = [block for block in blocks if block.lstrip().startswith(word)]
    if len(found) != 1:
        raise AssertionError("the README's first ten minutes have %d blocks starting %s" % (len(found), word))
    return found[0]


def on_broker(command, port):
    """A mosquitto client command of the README pointed at the test's broker."""
    words = shlex.split(command)
    return words[:1] + ["-h", "127.0.0.1", "-p", str(port)] + words[1:]


def children(pid):
    """(pid, name) of the processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read()
        except OSError:
            continue
        name = fields[fields.index("(") + 1:fields.rindex(")")]
        if int(fields[fields.rindex(")") + 2:].split()[1]) == pid:
            found.append((int(entry), name))
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class RunScript:
    """scripts/run.sh on a run folder of its own with `config` as its
    nimbra.conf, the binary under test (NIMBRA_BINARY) and its own session."""

    def __init__(self, folder, config=None, arguments=()):
        self.run = os.path.join(folder, "run")
        if config is not None:
            os.makedirs(self.run)
            with open(os.path.join(self.run, "nimbra.conf"), "w") as out:
                json.dump(config, out, indent=1)
        self.output_path = os.path.join(folder, "run.out")
        self.output = open(self.output_path, "w")
        self.process = subprocess.Popen([RUN_SCRIPT, *arguments], stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=subprocess.STDOUT, env=dict(os.environ, NIMBRA_RUN_DIR=self.run),
                                        start_new_session=True)

    def log(self):
        with open(self.output_path, errors="replace") as text:
            return text.read()

    def wait_serving(self, config):
        ready = harness.wait_until(lambda: ("granted_qos: 2 topic: lora/+/+\n" in self.log() and
                                            harness.port_bound(config["udp"]["upstreamPort"]))
                                   or self.process.poll() is not None, 30)
        if not ready or self.process.poll() is not None:
            raise AssertionError("run.sh does not serve:\n" + self.log())

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(5)
        self.output.close()


class LineWatch:
    """The output lines of a mosquitto_sub command, collected as they come."""

    def __init__(self, command):
        self.lines = []
        self.condition = threading.Condition()
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.condition:
                self.lines.append(line.rstrip("\n"))
                self.condition.notify_all()

    def wait(self, prefix, timeout=5.0):
        """The first line starting with `prefix`, or None."""
        deadline = time.monotonic() + timeout
        with self.condition:
            while True:
                for line in self.lines:
                    if line.startswith(prefix):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.condition.wait(left)

    def close(self):
        self.process.terminate()
        self.process.wait(5)


class FirstTenMinutesTest(unittest.TestCase):

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory(prefix="nimbra-first-")
        self.folder = self.temp.name
        self.addCleanup(self.temp.cleanup)
        self.blocks = readme_blocks()
        # run.sh's default configuration, on ports of the test's own.
        self.config = {
            "log": {"console": True, "syslog": False, "level": 60},
            "network": {"name": "nimbra-local-network", "key": "5f3c2a1b0e9d8c7b6a5f4e3d2c1b0a99"},
            "lora": {"frequencyBand": "EU868"},
            "udp": {"upstreamPort": harness.free_port(), "downstreamPort": harness.free_port(),
                    "appPortUp": harness.free_port(), "appPortDown": harness.free_port()},
            "mqtt": {"enabled": True, "host": "127.0.0.1", "port": harness.free_port(socket.SOCK_STREAM)},
            "whitelist": {"enabled": True, "devices": []},
        }

    def start(self, folder):
        """run.sh on a run folder under `folder`, serving."""
        self.config["db"] = os.path.join(folder, "run", "nimbra.db")
        script = RunScript(folder, self.config)
        self.addCleanup(script.close)
        script.wait_serving(self.config)
        return script

    def stop_with(self, script, signal_number):
        """Signals run.sh alone; it must end with status 0 and leave none of
        its nimbra and broker running."""
        started = children(script.process.pid)
        self.assertEqual(sorted(name for _, name in started), ["mosquitto", "nimbra"], script.log())
        os.kill(script.process.pid, signal_number)
        self.assertEqual(script.process.wait(30), 0, script.log())
        for pid, name in started:
            self.assertTrue(harness.wait_until(lambda: not alive(pid), 30), name)
        self.assertIn("Program closed", script.log())

    def test_readme_walk_from_forwarder_to_downlink(self):
        forwarder_settings = json.loads("{" + block_starting(self.blocks, '"server_address"') + "}")
        with open(RUN_SCRIPT) as script_text:
            defaults = re.search(r'"upstreamPort": (\d+), "downstreamPort": (\d+)', script_text.read())
        self.assertEqual((forwarder_settings["serv_port_up"], forwarder_settings["serv_port_down"]),
                         (int(defaults.group(1)), int(defaults.group(2))))
        entry = json.loads("{" + block_starting(self.blocks, '"whitelist"') + "}")["whitelist"]
        self.assertTrue(entry["enabled"])
        self.config["whitelist"] = entry
        # Duty-cycle budgets start empty; the budget test would hold the first downlink back.
        self.config["test"] = {"disableDutyCycle": True}
        script = self.start(self.folder)
        broker = self.config["mqtt"]["port"]

        watch = LineWatch(on_broker(block_starting(self.blocks, "mosquitto_sub"), broker))
        self.addCleanup(watch.close)
        def probe_heard():
            harness.publish(broker, "lora/probe/ready", "1")
            return watch.wait("lora/probe/ready", 0.1)
        self.assertIsNotNone(harness.wait_until(probe_heard, 30, step=0))

        forwarder = harness.Forwarder(bytes.fromhex("00800000a0000001"), self.config["udp"]["upstreamPort"],
                                      self.config["udp"]["downstreamPort"])
        self.addCleanup(forwarder.close)
        self.assertEqual(forwarder.upstream[0], forwarder_settings["server_address"])
        forwarder.pull()
        self.assertTrue(harness.wait_until(lambda: "|SEEN|PULL-DATA" in script.log(), 30), script.log())

        listed = entry["devices"][0]
        device = EndDevice(bytes.fromhex(listed["deveui"].replace("-", "")), bytes.fromhex(listed["appeui"]),
                           bytes.fromhex(listed["appkey"]))
        device.dev_nonce += 1
        forwarder.push([harness.rxpk(harness.lorawan.join_request(device.app_key, device.join_eui, device.dev_eui,
                                                                  device.dev_nonce), forwarder.tmst())])
        answer = forwarder.pull_resp(20)
        self.assertIsNotNone(answer, script.log())
        accept = harness.lorawan.JoinAccept(device.app_key, harness.phy_of(answer[1]))
        self.assertTrue(accept.mic_ok)
        device.session = harness.lorawan.Session(accept.dev_addr, *accept.session_keys(device.app_key,
                                                                                       device.dev_nonce))
        self.assertIsNotNone(watch.wait("lora/%s/joined " % device.text), script.log())

        forwarder.push([harness.rxpk(device.session.uplink(b"hello"), forwarder.tmst())])
        up = watch.wait("lora/%s/up " % device.text)
        self.assertIsNotNone(up, script.log())
        self.assertEqual(base64.b64decode(json.loads(up.split(" ", 1)[1])["data"]), b"hello")

        publish = block_starting(self.blocks, "mosquitto_pub")
        subprocess.run(on_broker(publish, broker), check=True, timeout=10)
        self.assertIsNotNone(watch.wait("lora/%s/down_queued " % device.text), script.log())
        sent = json.loads(shlex.split(publish)[shlex.split(publish).index("-m") + 1])

        # The next uplink, more than a second after the last one, gets the downlink.
        time.sleep(1.2)
        forwarder.push([harness.rxpk(device.session.uplink(b"again"), forwarder.tmst())])
        deadline = time.monotonic() + 5
        frame = None
        while time.monotonic() < deadline and (frame is None or frame.port != sent["port"]):
            answer = forwarder.pull_resp(max(0.0, deadline - time.monotonic()))
            frame = answer and device.session.open_downlink(harness.phy_of(answer[1]))
        self.assertIsNotNone(frame, script.log())
        self.assertTrue(frame.mic_ok)
        self.assertEqual((frame.port, frame.payload), (sent["port"], base64.b64decode(sent["data"])))

        self.stop_with(script, signal.SIGINT)

    def test_signal_to_the_script_alone_stops_nimbra_and_its_broker(self):
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signal_number.name):
                self.stop_with(self.start(os.path.join(self.folder, signal_number.name)), signal_number)

    def test_help_needs_neither_configuration_nor_broker(self):
        script = RunScript(self.folder, arguments=["--help"])
        self.addCleanup(script.close)
        self.assertEqual(script.process.wait(10), 0, script.log())
        self.assertIn("Usage: nimbra", script.log())
        self.assertFalse(os.path.exists(script.run))


if __name__ == "__main__":
    unittest.main()
