#!/usr/bin/env python3
"""Instructions and system calls per uplink in process, counted by callgrind.

Runs nimbra_hot_path_count under callgrind and reads the profile of its counted
uplinks (CountedUplinks: the road, the time thread's ticks and the packet
records' batches, the event consumer), and prints per uplink:

- the instructions in all, on the road (HotPathServer::ReceiveUplink) and in
  the packet records' batches (SqlDb::WriteDeferred);
- the system calls in all and by call. Clock reads (gettimeofday,
  clock_gettime) are left out: under valgrind they are system calls, on the
  gateway they never enter the kernel (vDSO).

Both counts are deterministic: the runner is single-threaded on a simulated
clock. With --check README it compares them with the last row of the table
under "## Uplink cost per head" in that file (bench/README.md: its columns
"instructions per uplink" and "system calls per uplink, in process") and
exits 1 when instructions grow by more than INSTRUCTION_MARGIN of that row's
figure or system calls by more than SYSTEM_CALL_MARGIN per uplink.

    bench/uplink_count.py --runner build/bench/nimbra_hot_path_count [--check bench/README.md]
        [--profile FILE]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The table's in-process figures (bench/README.md, "Uplink cost per head") use these: a
# device's uplinks 1.33 s apart, so that each plans its answer, as under the load tool.
RUNNER_OPTIONS = ["--uplinks", "3000", "--devices", "2000", "--rate", "1500"]
UPLINKS = 3000
CLOCK_READS = re.compile(r"gettimeofday|clock_gettime|\btime\b")
# How far the counts may rise over the table's last row before the check fails.
# The counts are the same from run to run; one more log line per uplink costs
# about 2,500 instructions (0.9 %) and a write, one more SQLite statement
# tens of thousands and several system calls.
INSTRUCTION_MARGIN = 0.005
SYSTEM_CALL_MARGIN = 0.5
COST_TABLE = "## Uplink cost per head"
INSTRUCTION_COLUMN = "instructions per uplink"
SYSTEM_CALL_COLUMN = "system calls per uplink, in process"
ROAD = "HotPathServer::ReceiveUplink("
BATCHES = "SqlDb::WriteDeferred()"


def run_callgrind(runner, out):
    """The counted uplinks' profile: the part between the dumps before and after CountedUplinks.

    (System calls are counted whether collection is on or not; a dump resets every count.
    Each dump needs a pattern of its own.)"""
    command = ["valgrind", "--tool=callgrind", "--collect-systime=nsec", "--dump-before=CountedUplinks*",
               "--dump-after=CountedUplinks(*", "--callgrind-out-file=" + out, runner] + RUNNER_OPTIONS
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("the runner failed under callgrind:\n" + done.stderr[-4000:])
    return out + ".2"


def annotate(out, inclusive):
    command = ["callgrind_annotate", "--threshold=100", "--inclusive=" + ("yes" if inclusive else "no"), out]
    text = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    events = None
    rows = []
    for line in text.splitlines():
        if line.startswith("Events shown:"):
            events = line.split(":", 1)[1].split()
            continue
        # "Ir sysCount ... file:function", each figure with an optional "(share)".
        match = re.match(r"^\s*((?:[\d,]+(?: \([^)]*\))?\s+|\.\s+)+)(\S.*)$", line)
        if not match or events is None or match.group(2).startswith("=>"):
            continue
        figures = re.findall(r"([\d,]+|\.)(?: \([^)]*\))?", match.group(1))
        if len(figures) != len(events):
            continue
        values = {e: int(f.replace(",", "")) if f != "." else 0 for e, f in zip(events, figures)}
        rows.append((match.group(2), values))
    return rows


def measure(runner, keep):
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "callgrind.out")
        out = run_callgrind(runner, out)
        exclusive = annotate(out, False)
        inclusive = annotate(out, True)
        if keep:
            shutil.copyfile(out, keep)
    total = {}
    for name, values in exclusive:
        if name == "PROGRAM TOTALS":
            total = values
    calls = {}
    for name, values in exclusive:
        # The C library's system call wrappers.
        if "sysdeps/unix/sysv/linux" not in name or values.get("sysCount", 0) == 0:
            continue
        function = name.split(":", 1)[-1].split(" [")[0]
        calls[function] = calls.get(function, 0) + values["sysCount"]

    def inclusive_of(key):
        return max((v["Ir"] for n, v in inclusive if key in n), default=0)

    clock_reads = sum(count for function, count in calls.items() if CLOCK_READS.search(function))
    return {
        "instructions": total.get("Ir", 0) / UPLINKS,
        "road": inclusive_of(ROAD) / UPLINKS,
        "batches": inclusive_of(BATCHES) / UPLINKS,
        "system_calls": (total.get("sysCount", 0) - clock_reads) / UPLINKS,
        "calls": {f: c / UPLINKS for f, c in calls.items() if not CLOCK_READS.search(f)},
    }


def table_cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def first_number(cell):
    match = re.search(r"\d[\d,]*(?:\.\d+)?", cell)
    return float(match.group(0).replace(",", "")) if match else None


def read_reference(path):
    """The instructions and system calls per uplink of the last row of the cost table in `path`."""
    with open(path) as text:
        lines = text.read().splitlines()
    if COST_TABLE not in lines:
        sys.exit(f"{path}: no section '{COST_TABLE}'")
    table = []
    for line in lines[lines.index(COST_TABLE) + 1:]:
        if line.startswith("|"):
            table.append(table_cells(line))
        elif table or line.startswith("#"):
            break
    if len(table) < 3:
        sys.exit(f"{path}: no table with a row under '{COST_TABLE}'")
    header, last = table[0], table[-1]

    def column(title):
        for index, cell in enumerate(header):
            if cell.lower().startswith(title):
                value = first_number(last[index]) if index < len(last) else None
                if value is None:
                    sys.exit(f"{path}: the last row of '{COST_TABLE}' has no figure under '{cell}'")
                return value
        sys.exit(f"{path}: the table under '{COST_TABLE}' has no column '{title}'")

    return {"head": last[0], "instructions": column(INSTRUCTION_COLUMN), "system_calls": column(SYSTEM_CALL_COLUMN)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runner", required=True, help="the nimbra_hot_path_count binary")
    parser.add_argument("--check", metavar="README", help="the file whose cost table's last row to compare with")
    parser.add_argument("--profile", metavar="FILE",
                        help="keep the counted uplinks' callgrind profile there (callgrind_annotate reads it)")
    options = parser.parse_args()

    figures = measure(options.runner, options.profile)
    print(f"instructions per uplink  {figures['instructions']:,.0f} "
          f"(road {figures['road']:,.0f}, packet record batches {figures['batches']:,.0f})")
    print(f"system calls per uplink  {figures['system_calls']:.2f} "
          + ", ".join(f"{f} {c:.2f}" for f, c in sorted(figures["calls"].items(), key=lambda i: -i[1])))
    if not options.check:
        return 0
    reference = read_reference(options.check)
    failures = []
    most = reference["instructions"] * (1 + INSTRUCTION_MARGIN)
    if figures["instructions"] > most:
        failures.append(f"instructions per uplink {figures['instructions']:,.0f} above {most:,.0f} "
                        f"({reference['head']}: {reference['instructions']:,.0f} + {INSTRUCTION_MARGIN:.1%})")
    most = reference["system_calls"] + SYSTEM_CALL_MARGIN
    if figures["system_calls"] > most:
        failures.append(f"system calls per uplink {figures['system_calls']:.2f} above {most:.2f} "
                        f"({reference['head']}: {reference['system_calls']:.2f} + {SYSTEM_CALL_MARGIN:.2f})")
    for failure in failures:
        print("FAIL: " + failure)
    if not failures:
        print(f"within the last row of {options.check} ({reference['head']})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
