"""The database file as the server keeps it: a save that fails at shutdown
is reported as a failure. The full-disk case mounts a small tmpfs and needs
root; it is skipped otherwise."""

import os
import shutil
import subprocess
import unittest

import harness
from harness import EndDevice


def file_bytes(path):
    with open(path, "rb") as stored:
        return stored.read()


class SmallFileSystem:
    """A tmpfs of `size` mounted at `folder`; raises OSError when it cannot be mounted."""

    def __init__(self, folder, size):
        self.folder = folder
        os.makedirs(folder)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", folder],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)
        if result.returncode != 0:
            raise OSError(result.stderr.decode(errors="replace"))

    def fill(self):
        """Writes a filler file until the file system is full."""
        with open(os.path.join(self.folder, "filler"), "wb") as filler:
            try:
                while True:
                    filler.write(bytes(65536))
                    filler.flush()
            except OSError:
                pass

    def empty(self):
        os.remove(os.path.join(self.folder, "filler"))

    def unmount(self):
        subprocess.run(["umount", self.folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)


class StoredDatabaseTest(harness.EndToEndCase):

    DEVICE_EUI = bytes.fromhex("00800000c0000001")
    GATEWAY_EUI = bytes.fromhex("00800000c0000100")

    def run_with_one_join(self, device):
        """One run of the server in which `device` joins; ends with SIGTERM."""
        self.server.start()
        gateway = self.forwarder(self.GATEWAY_EUI)
        self.join(device, gateway)
        gateway.close()
        self.assertEqual(self.server.stop(), 0, self.server.log())

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount"), "needs root to mount a tmpfs")
    def test_shutdown_save_on_a_full_file_system_fails_with_status_1(self):
        try:
            small = SmallFileSystem(os.path.join(self.folder, "small"), "2m")
        except OSError as error:
            self.skipTest("cannot mount a tmpfs: %s" % error)
        # Runs before the server's own clean-up: nothing may hold the mount.
        self.addCleanup(small.unmount)
        self.addCleanup(self.server.close)
        self.config["db"] = os.path.join(small.folder, "nimbra.db")
        device = EndDevice(self.DEVICE_EUI, self.NETWORK_EUI, self.NETWORK_KEY)
        self.run_with_one_join(device)
        saved = file_bytes(self.config["db"])

        self.server.start()
        gateway = self.forwarder(self.GATEWAY_EUI)
        self.uplink(device, gateway, b"unsaved")
        self.up_event(device)
        small.fill()
        self.assertEqual(self.server.stop(), 1, self.server.log())
        log = self.server.log()
        self.assertIn("ERROR", log)
        self.assertIn("DB backup to [%s] failed: " % self.config["db"], log)
        self.assertIn("Final database backup failed", log)
        self.assertNotIn("DB Backup complete", log)
        self.assertNotRegex(log, r"DB backup \d+ / \d+ complete")
        self.assertEqual(file_bytes(self.config["db"]), saved)

        # With room again the same shutdown succeeds.
        small.empty()
        gateway.close()
        self.server.start()
        gateway = self.forwarder(self.GATEWAY_EUI)
        self.uplink(device, gateway, b"saved")
        self.up_event(device, 2)
        self.assertEqual(self.server.stop(), 0, self.server.log())
        self.assertIn("DB Backup complete", self.server.log())
        self.assertNotEqual(file_bytes(self.config["db"]), saved)
