"""Every save of a database that fills half the gateway's memory: the server
in a memory group of 256 MB (root, the memory controller of cgroup v1), its
run directory on a RAM file system as /var/run is on the gateway, a database
of 10,000 devices padded with packet records to 125 MB. A console `database
backup`, a periodic save, the save before the stop of an `orrin restart`, the
old server's final save and the new one's each end with a server serving (or,
for a final save, the server ended), nothing is lost and the group is never
out of memory; so do listings of the whole database to a file, each whole.
The figures are printed."""

import os
import shutil
import signal
import subprocess
import unittest

import harness
import stored_rows

MEMORY_GROUP_BYTES = 256 * 1024 * 1024
DISK_FILE_BYTES = 125 * 1000 * 1000
RUN_FOLDER_SIZE = "300m"
DEVICES = 10000
# The database thread's shortened second: a periodic save every 600 of them.
DB_SECOND_MS = 20
# A save or a load of the database on a busy machine, with room.
SAVE_S = 300
SAVE_OK = "Database backup ok."
# The console's listings to a file, with the rows each lists: every object
# of them has one "deveui" member.
LISTINGS = (
    ("device list", "SELECT count(*) FROM end_devices"),
    ("session list", "SELECT count(*) FROM sessions"),
    ("packet up", "SELECT count(*) FROM uplink_packets WHERE message_type != 0"),
    ("packet list", "SELECT (SELECT count(*) FROM uplink_packets) + (SELECT count(*) FROM downlink_packets)"),
)


def member_count(path, member):
    """How often `member` occurs in the file at `path`, read in pieces."""
    count = 0
    tail = b""
    with open(path, "rb") as text:
        for piece in iter(lambda: text.read(1 << 20), b""):
            # A member cut by the piece's end is whole in the next one; the
            # bytes kept are too few to hold one already counted.
            piece = tail + piece
            count += piece.count(member)
            tail = piece[1 - len(member):]
    return count


class MemoryGroup:
    """A memory group of cgroup v1 with a limit; commands run in it through
    `command()`."""

    ROOT = "/sys/fs/cgroup/memory"

    def __init__(self, name, limit):
        self.path = os.path.join(self.ROOT, name)
        os.mkdir(self.path)
        self.write("memory.limit_in_bytes", str(limit))

    def write(self, name, value):
        with open(os.path.join(self.path, name), "w") as out:
            out.write(value)

    def read(self, name):
        with open(os.path.join(self.path, name)) as text:
            return text.read()

    def command(self):
        """A prefix that moves the command into the group before it runs."""
        return ["sh", "-c", 'echo $$ >"$0/cgroup.procs" && exec "$@"', self.path]

    def oom_kills(self):
        for line in self.read("memory.oom_control").splitlines():
            if line.startswith("oom_kill "):
                return int(line.split()[1])
        return 0

    def failures(self):
        return int(self.read("memory.failcnt"))

    def peak(self):
        return int(self.read("memory.max_usage_in_bytes"))

    def remove(self):
        """Removes the group once no process is left in it."""
        harness.wait_until(lambda: not self.read("cgroup.procs").strip(), 30)
        harness.wait_until(lambda: subprocess.run(["rmdir", self.path], stderr=subprocess.DEVNULL).returncode == 0,
                           10)


@unittest.skipUnless(os.geteuid() == 0 and os.path.isdir(MemoryGroup.ROOT) and shutil.which("mount"),
                     "needs root, a memory group of cgroup v1 and mount")
@unittest.skipIf(harness.THREAD_SANITIZER, "the sanitizer's own memory is not the gateway's")
class SaveMemoryTest(harness.EndToEndCase):

    def setUp(self):
        super().setUp()
        self.pid_file = os.path.join(self.folder, "var", "nimbra.pid")
        self.added = []

    def run_folder_in_ram(self):
        var = os.path.join(self.folder, "var")
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + RUN_FOLDER_SIZE, "tmpfs", var],
                                stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.addCleanup(subprocess.run, ["umount", var], stderr=subprocess.DEVNULL)

    def install_script(self, output):
        """An init script whose restart signals the old server and starts
        the new one, which waits for the old one's run directory."""
        harness.install_restart_script(self.folder, [self.server.binary, "-c", os.path.join(self.folder, "nimbra.conf"),
                                                     "--var-run", os.path.join(self.folder, "var")],
                                       self.pid_file, output)

    def answer(self, console, command, timeout):
        """The console's answer to `command`; a failure says whether the
        server is gone (killed by the group's limit, say) and shows its log."""
        try:
            return b"".join(console.datagrams(command, timeout)).decode()
        except AssertionError:
            status = self.server.process.poll()
            self.fail("no answer to %r within %d s; the server %s, the group's processes were killed %d times:\n%s"
                      % (command, timeout, "runs" if status is None else "ended with status %d" % status,
                         self.group.oom_kills(), self.server.log()[-5000:]))

    def add_device(self, console):
        """A device added from the console: the next save has it to write."""
        eui = "%016x" % (0x7000000000000001 + len(self.added))
        self.assertIn("success", console.reply('device add {"deveui":"%s","name":"added"}' % eui))
        self.added.append(eui)

    def test_every_save_of_a_database_half_the_memory_group_ends_and_keeps_everything(self):
        self.server.start()
        self.assertEqual(self.server.stop(), 0, self.server.log())
        size = stored_rows.fill(self.config["db"], DEVICES, DISK_FILE_BYTES, rows_per_batch=10000, data_bytes=120)
        self.run_folder_in_ram()
        group = self.group = MemoryGroup("nimbra-test-%d" % os.getpid(), MEMORY_GROUP_BYTES)
        self.addCleanup(group.remove)
        self.server.wrapper = group.command()
        self.config.update(trimRows=10 ** 8, trimInterval=10 ** 8, backupInterval=600)
        self.server.shorten_clocks(NIMBRA_DB_SECOND_MS=str(DB_SECOND_MS))
        output = os.path.join(self.folder, "new.out")
        self.install_script(output)
        console = self.start_with_console()
        log = self.server.log
        # The periodic save at start has something to write only once the
        # group is full of the work copy: each save below is one that writes.
        self.assertTrue(harness.wait_until(lambda: SAVE_OK in log(), SAVE_S), log())
        with open(self.pid_file, "w") as out:
            out.write("%d\n" % self.server.process.pid)

        self.add_device(console)
        self.assertEqual(self.answer(console, "database backup", SAVE_S), "OK\r\n", log())

        self.add_device(console)
        saves = log().count(SAVE_OK)
        self.assertTrue(harness.wait_until(lambda: log().count(SAVE_OK) > saves, SAVE_S), log())

        # Listings of the whole database to a file, each whole, the saved
        # disk file holding what the work copy holds.
        target = os.path.join(self.folder, "listing.json")
        for listing, count in LISTINGS:
            answer = self.answer(console, "%s json file %s" % (listing, target), SAVE_S)
            self.assertEqual(answer.strip(), '{"status":"success"}', listing)
            self.assertEqual(member_count(target, b'"deveui":'), self.database(count)[0][0], listing)
            os.remove(target)

        # The save before the stop and the final save of the old server; the
        # new one loads what they wrote.
        self.add_device(console)
        self.assertEqual(self.answer(console, "orrin restart", 3 * SAVE_S), "OK\r\n", log())
        self.assertEqual(self.server.process.wait(SAVE_S), 0, log())
        self.server.output.close()
        with open(self.pid_file) as text:
            new_pid = int(text.read())
        self.assertTrue(harness.wait_until(lambda: harness.port_bound(self.upstream_port), SAVE_S), log())

        # The new server's final save.
        self.add_device(console)
        closed = log().count("Program closed")
        os.kill(new_pid, signal.SIGTERM)
        self.assertTrue(harness.wait_until(lambda: log().count("Program closed") > closed, SAVE_S), log())
        self.assertNotIn("Final database backup failed", log())
        stored = {row[0] for row in self.database("SELECT device_eui FROM end_devices")}
        for eui in self.added:
            self.assertIn(eui, stored, "not in the disk file")
        self.assertEqual(group.oom_kills(), 0, "the memory group killed a process")
        print("\n%s: disk file %.1f MB, %d devices; the memory group's peak %.1f MB of %d MB (page cache included), "
              "%d allocations refused for its limit" % (self.id(), size / 1e6, DEVICES, group.peak() / 2 ** 20,
                                                        MEMORY_GROUP_BYTES // 2 ** 20, group.failures()))


if __name__ == "__main__":
    unittest.main()
