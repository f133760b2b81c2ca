"""The installed nimbra keeps its real clocks: the environment variables with
which tests shorten the database thread's second and the monitor's minute act
in the test build's nimbra only."""

import copy
import os
import re
import time
import unittest

import harness

CLOCKS = {"NIMBRA_DB_SECOND_MS": "2", "NIMBRA_MONITOR_MINUTE_MS": "50"}
SAVED = "Database backup ok."
SILENT = "Packet forwarder not seen in"


class InstalledServerTest(harness.EndToEndCase):

    def server_beside(self, name):
        """A second server in a folder of its own, on ports of its own."""
        folder = os.path.join(self.folder, name)
        os.makedirs(os.path.join(folder, "data"))
        config = copy.deepcopy(self.config)
        config["db"] = os.path.join(folder, "data", "nimbra.db")
        config["udp"] = {"upstreamPort": harness.free_port(), "downstreamPort": harness.free_port(),
                         "appPortUp": harness.free_port(), "appPortDown": harness.free_port()}
        server = harness.Server(folder, config)
        self.addCleanup(server.close)
        return server

    def test_clock_variables_of_the_test_build_change_nothing_in_the_installed_server(self):
        # Each saves every 600 of its seconds; neither hears a packet forwarder.
        self.config["backupInterval"] = 600
        self.config["mqtt"] = {"enabled": False}
        installed = self.server
        installed.environment.update(CLOCKS)
        installed.start()
        started = time.monotonic()
        test_build = self.server_beside("test-build")
        test_build.shorten_clocks(**CLOCKS)
        test_build.start()

        # The test build's server saves every 1.2 s and counts minutes of 50 ms.
        self.assertTrue(harness.wait_until(lambda: test_build.log().count(SAVED) >= 2
                                           and "Cannot restart the lora services" in test_build.log(), 60),
                        test_build.log())
        # The installed one, started first, goes by real seconds and minutes.
        log = installed.log()
        elapsed = time.monotonic() - started
        self.assertLessEqual(log.count(SAVED), int(elapsed / 600), log)
        self.assertLessEqual(len(re.findall(SILENT, log)), int(elapsed / 60), log)
        self.assertIn("Database backup interval every 600000 ms", log)
        self.assertEqual(installed.stop(), 0)
        self.assertEqual(test_build.stop(), 0)


if __name__ == "__main__":
    unittest.main()
