"""A start whose database cannot fit in the memory it has is refused before
its load, with one ERROR that gives the sizes, at each start alike, and
nothing is left that would have the next start killed; within the limit the
same database is served. The memory group is one of the server's own
platform tree (test_memory_group.py runs a real one, as root)."""

import os
import unittest

import harness
import stored_rows

MIB = 1024 * 1024
FITS = "] needs at least "


class MemoryLimitTest(harness.EndToEndCase):

    def setUp(self):
        super().setUp()
        self.work_copy = os.path.join(self.folder, "var", "lora", "nimbra.db")

    def stored(self, devices, size_bytes):
        """The database made by a first start, with `devices` devices with
        sessions and padded to `size_bytes`; its size."""
        self.server.start()
        self.assertEqual(self.server.stop(), 0, self.server.log())
        return stored_rows.fill(self.config["db"], devices, size_bytes, rows_per_batch=10000, data_bytes=120)

    def platform_file(self, path, text):
        target = os.path.join(self.folder, path.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w") as out:
            out.write(text)

    def test_a_database_beyond_the_groups_limit_is_refused_at_each_start_and_served_within_it(self):
        """The group of the server's own platform tree allows 16 MiB: 5,000
        devices need more, whatever the server holds. Each start is refused
        alike; with 1 GiB the same database is served."""
        self.stored(5000, 2 * 1000 * 1000)
        self.platform_file("/proc/meminfo", "MemTotal:        4194304 kB\nSwapTotal:             0 kB\n")
        self.platform_file("/proc/self/cgroup", "4:memory:/gateway/nimbra\n0::/\n")
        limit = "/sys/fs/cgroup/memory/gateway/nimbra/memory.limit_in_bytes"
        self.platform_file(limit, "%d\n" % (16 * MIB))
        for start in ("first", "second"):
            with self.subTest(start):
                self.assert_load_refused(self.work_copy, ("5000 devices", "where memory group [/gateway/nimbra] allows 16.0 MiB"))
        self.platform_file(limit, "%d\n" % (1024 * MIB))
        self.server.start()
        self.assertIn(FITS, self.server.log())
        self.assertIn(", 5000 devices ", self.server.log())
        self.assertIn("of the 1024.0 MiB memory group [/gateway/nimbra] allows", self.server.log())
        self.assertEqual(self.server.stop(), 0, self.server.log())


if __name__ == "__main__":
    unittest.main()
