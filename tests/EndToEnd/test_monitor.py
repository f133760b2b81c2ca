"""The packet-forwarder monitor when no forwarder is heard: it restarts the
server through the init script, and where that script is missing (any machine
but a gateway), cannot run (a folder, it may not be executed, or its
interpreter is missing) or starts but restarts nothing (it ends at once with a
failure, or ends and no new server comes), it says so once and the server goes
on serving. The monitor's minute is shortened to 100 ms (its 10-minute limit
to 1 s) in the test build's nimbra."""

import os
import re
import stat
import unittest

import harness

LIMIT_S = 1.0
CANNOT_RESTART = "Cannot restart the lora services"
RESTARTING = "Packet forwarder not seen in 10 minutes, restarting all lora services"


class MonitorTest(harness.EndToEndCase):

    def setUp(self):
        super().setUp()
        self.server.shorten_clocks(NIMBRA_MONITOR_MINUTE_MS="100")
        self.script = os.path.join(self.folder, "etc", "init.d", "nimbra")
        self.restarts = os.path.join(self.folder, "restarts")

    def install_script(self, mode, interpreter="/bin/sh"):
        """An init script that records its argument and the files it holds open
        (a folder in its place for mode None)."""
        os.makedirs(os.path.dirname(self.script), exist_ok=True)
        if os.path.isdir(self.script):
            os.rmdir(self.script)
        elif os.path.exists(self.script):
            os.remove(self.script)
        if mode is None:
            os.makedirs(self.script)
            return
        with open(self.script, "w") as out:
            out.write("#!%s\nls -l /proc/$$/fd > '%s.fds'\necho \"$1\" >> '%s'\n"
                      % (interpreter, self.restarts, self.restarts))
        os.chmod(self.script, mode)

    def silent_minutes(self):
        """The largest minute count of the monitor's silence lines so far."""
        counts = re.findall(r"Packet forwarder not seen in (\d+) minute", self.server.log())
        return max(map(int, counts), default=0)

    def wait_past_the_limit(self, minutes):
        # A check runs the netstat pipeline, so on a busy machine the 100 ms
        # minutes may advance by two between checks.
        self.assertTrue(harness.wait_until(lambda: self.silent_minutes() >= minutes, 10 + minutes * LIMIT_S),
                        self.server.log())

    def assert_still_serving(self):
        gateway = self.forwarder(bytes.fromhex("00800000a0000001"))
        gateway.push([])
        self.assertIsNone(self.server.process.poll())

    def test_without_init_script_the_server_says_so_once_and_keeps_serving(self):
        self.server.start()
        # Five minutes of the monitor past its limit.
        self.wait_past_the_limit(15)
        log = self.server.log()
        self.assertEqual(log.count(CANNOT_RESTART), 1, log)
        self.assertIn("[%s] not found" % self.script, log)
        self.assertNotIn(RESTARTING, log)
        self.assertNotIn("Shutdown signal", log)
        self.assert_still_serving()
        self.assertEqual(self.server.stop(), 0)

    def test_init_script_that_cannot_run_is_reported_and_the_server_keeps_serving(self):
        executable = stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH
        # (case, mode or None for a folder, interpreter line, reason, whether
        # the script is run: one that starts but restarts nothing is found
        # only then, before the server stops)
        cases = (("may not be executed", 0o644, "/bin/sh", "Cannot run [%s]: Permission denied", False),
                 ("a folder", None, "", "Cannot run [%s]: Permission denied", False),
                 ("interpreter missing", executable, "/opt/absent/sh",
                  "Cannot run [%s]: its interpreter [/opt/absent/sh]: No such file or directory", False),
                 ("interpreter's program missing", executable, "/usr/bin/env nimbra-absent-shell",
                  "Cannot run [%s]: its restart ended at once with status 127", True),
                 ("interpreter's script missing", executable, "/bin/sh /missing/rc.common",
                  "Cannot run [%s]: its restart ended at once with status ", True))
        for name, mode, interpreter, reason, run in cases:
            with self.subTest(name):
                self.install_script(mode, interpreter)
                self.server.start()
                self.wait_past_the_limit(12)
                log = self.server.log()
                self.assertEqual(log.count("Error issuing restart"), 1, log)
                self.assertIn(reason % self.script, log)
                self.assertEqual(log.count(RESTARTING), 1 if run else 0, log)
                self.assertNotIn("Shutdown signal", log)
                self.assert_still_serving()
                self.assertFalse(os.path.exists(self.restarts))
                self.assertEqual(self.server.stop(), 0)

    def test_silent_server_runs_the_init_script_and_serves_on_when_it_restarts_nothing(self):
        self.install_script(stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
        self.config["log"]["path"] = os.path.join(self.folder, "nimbra.log")
        self.server.start()
        # The script records its argument and ends: no new server comes to
        # take over, so the server says so and serves on.
        self.assertTrue(harness.wait_until(lambda: "Error issuing restart" in self.server.log(), 30),
                        self.server.log())
        log = self.server.log()
        self.assertEqual(log.count(RESTARTING), 1, log)
        self.assertIn("The restart of [%s] ended and started no new nimbra; no new nimbra took over, serving on"
                      % self.script, log)
        self.assertNotIn("Shutdown signal", log)
        self.assert_still_serving()
        with open(self.restarts) as text:
            self.assertEqual(text.read(), "restart\n")
        # The script does not inherit the server's log file.
        with open(self.restarts + ".fds") as text:
            self.assertNotIn("nimbra.log", text.read())
        self.assertEqual(self.server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
