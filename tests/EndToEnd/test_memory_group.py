"""The server in a real memory group of 256 MB (root, cgroup v1), its run
directory on a RAM file system in it, as on the gateway. A disk file too large
for the group is refused before its load, with one ERROR that gives the
sizes, at each start alike, and the group never kills. An `orrin restart`
with a 219 MB disk file hands over without a kill, and leaves a server
serving when the new one is killed while it loads: the old one started again
in place. The figures are printed."""

import os
import shutil
import signal
import socket
import subprocess
import unittest

import harness
import stored_rows
from test_save_memory import MemoryGroup

MIB = 1024 * 1024
KILLED_NEW = "Restart: the new nimbra was killed before it served (for want of memory, say); starting ["
TAKEN_OVER = "Restart: this nimbra ends, a new one takes over"


@unittest.skipUnless(os.geteuid() == 0 and os.path.isdir(MemoryGroup.ROOT) and shutil.which("mount"),
                     "needs root, a memory group of cgroup v1 and mount")
@unittest.skipIf(harness.THREAD_SANITIZER, "the sanitizer's own memory is not the gateway's")
class MemoryGroupTest(harness.EndToEndCase):
    """The server in a memory group of 256 MB, its run directory on a tmpfs in
    it, as on the gateway; its platform tree shows it the machine's group
    and memory."""

    def setUp(self):
        super().setUp()
        self.work_copy = os.path.join(self.folder, "var", "lora", "nimbra.db")
        self.pid_file = os.path.join(self.folder, "var", "nimbra.pid")
        os.symlink("/proc", os.path.join(self.folder, "proc"))
        os.makedirs(os.path.join(self.folder, "sys", "fs"))
        os.symlink("/sys/fs/cgroup", os.path.join(self.folder, "sys", "fs", "cgroup"))

    def in_group(self, devices, size_bytes):
        """The database of `devices` devices padded to `size_bytes`, the run
        directory on a tmpfs and the server in a group of 256 MB."""
        self.server.start()
        self.assertEqual(self.server.stop(), 0, self.server.log())
        size = stored_rows.fill(self.config["db"], devices, size_bytes, rows_per_batch=10000, data_bytes=120)
        var = os.path.join(self.folder, "var")
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=300m", "tmpfs", var], stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.addCleanup(subprocess.run, ["umount", var], stderr=subprocess.DEVNULL)
        self.group = MemoryGroup("nimbra-test-%d" % os.getpid(), 256 * MIB)
        self.addCleanup(self.group.remove)
        self.server.wrapper = self.group.command()
        # A load of 219 MB in a group at its limit, beside busy CPUs.
        self.server.start_within_s = 300
        return size

    def test_a_disk_file_too_large_for_the_group_is_refused_at_each_start_without_a_kill(self):
        """240 MB and 10,000 devices: with the work copy in the group they
        need more than its 256 MB. Each start is refused, with the sizes,
        before the load, and the group never kills."""
        size = self.in_group(10000, 240 * 1000 * 1000)
        for start in ("first", "second"):
            with self.subTest(start):
                self.assert_load_refused(self.work_copy, ("its work copy %.1f MiB in [" % (size / MIB), "10000 devices",
                                                          "allows 256.0 MiB"))
        self.assertEqual(self.group.oom_kills(), 0)

    def install_script(self, output):
        """An init script whose restart signals the old server and starts the
        new one, which waits for the old one's run directory."""
        harness.install_restart_script(self.folder, [self.server.binary, "-c", os.path.join(self.folder, "nimbra.conf"),
                                                     "--var-run", os.path.join(self.folder, "var")],
                                       self.pid_file, output)

    def holder(self):
        """The run directory's holder as its lock file says: its mark and pid
        (None while it names none that runs)."""
        said = harness.read_text(os.path.join(self.folder, "var", "lora", "nimbra.db.lock"))
        fields = said[1:].split()
        if not said or not fields or harness.process_ended(int(fields[0])):
            return None
        return said[0], int(fields[0])

    def test_orrin_restart_with_a_219_mb_disk_file_leaves_a_server_serving(self):
        """5,000 devices and 219 MB, which one server holds in the group with
        room for its saves. The restart hands over without a kill; and when
        the new server is killed while it loads (SIGKILL, as the kernel's OOM
        killer sends it), the old one starts again in place: either way a
        server serves after it, the forwarder is answered and the console
        too."""
        self.in_group(5000, 219 * 1000 * 1000)
        saved = self.config["db"] + ".saved"
        shutil.copyfile(self.config["db"], saved)
        for case in ("handed over", "the new server killed while it loads"):
            with self.subTest(case):
                shutil.copyfile(saved, self.config["db"])
                # Each case's server waits for its own log's lines.
                log_path = os.path.join(self.folder, "nimbra.log")
                if os.path.exists(log_path):
                    os.rename(log_path, log_path + ".before")
                kills = self.group.oom_kills()
                output = os.path.join(self.folder, "new-%d.out" % self.server.run)
                self.install_script(output)
                console = self.start_with_console()
                old = self.server.process.pid
                with open(self.pid_file, "w") as out:
                    out.write("%d\n" % old)
                log = lambda: self.server.log() + harness.read_text(output)
                loads = log().count("DB loading")
                console.socket.sendto(b"orrin restart", console.address)
                if case != "handed over":
                    self.assertTrue(harness.wait_until(lambda: (self.holder() or ("", old))[1] != old
                                                       and log().count("DB loading") > loads, 300), log())
                    os.kill(self.holder()[1], signal.SIGKILL)
                self.assertTrue(harness.wait_until(lambda: self.holder() not in (None, ("R", old)), 60), log())
                self.assertTrue(harness.wait_until(lambda: (self.holder() or ("",))[0] == "R"
                                                   and harness.port_bound(self.upstream_port), 300), log())
                pid = self.holder()[1]
                # Without an answer, the old and the new server's log and the
                # group's kills (an old server killed for want of memory
                # leaves nobody to answer) say why.
                console.socket.settimeout(60)
                try:
                    answer = console.socket.recvfrom(65535)[0]
                except socket.timeout:
                    answer = None
                self.assertEqual(answer, b"OK\r\n", "the group killed %d processes since the restart; the log:\n%s"
                                 % (self.group.oom_kills() - kills,
                                    "".join(line for line in log().splitlines(True) if "load device" not in line)))
                if case == "handed over":
                    self.assertIn(TAKEN_OVER, log())
                    self.assertNotEqual(pid, old)
                else:
                    self.assertIn(KILLED_NEW, log())
                    self.assertEqual(pid, old, "the old server started again in place")
                self.assertEqual(self.group.oom_kills(), kills, "the group killed a process")
                gateway = harness.Forwarder(bytes.fromhex("00800000a0000001"), self.upstream_port,
                                            self.downstream_port)
                self.addCleanup(gateway.close)
                gateway.pull(60)
                self.assertTrue(harness.wait_until(lambda: harness.port_bound(self.server.command_port), 60))
                self.assertEqual(console.reply("ping"), "VDR ORRIN Server is alive\n")
                print("\n%s, %s: serving: pid %d; the group's peak %.1f MB of 256 MB"
                      % (self.id(), case, pid, self.group.peak() / MIB))
                os.kill(pid, signal.SIGTERM)
                self.assertTrue(harness.wait_until(lambda: harness.process_ended(pid), 120), log())
                self.assertTrue(harness.wait_until(lambda: not self.group.read("cgroup.procs").strip(), 60))
                if self.server.process.poll() is None:
                    self.server.process.wait(60)
                self.server.output.close()


if __name__ == "__main__":
    unittest.main()
