"""Runs rawsort's benchmarks and prints their figures.

    /usr/bin/python3 bench/run.py [--reps N] [--dir /dev/shm/rawsort-bench]

Builds the `bench` preset, makes the fixtures on tmpfs, then times rawsort
against the floor program (the same listing, renames and writes with
nothing else) and against a shell loop of `mv -n`, interleaved, copying a
pristine fixture before each timed run. Every figure is a median, and every
comparison a ratio of runs made in the same round, so a machine whose speed
drifts still gives a fair figure. Instruction counts from callgrind give a
second, noise-free figure.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixtures  # noqa: E402
from fixtures import BUILD, FLOOR, RAWSORT, SOURCE  # noqa: E402
MICRO = os.path.join(BUILD, "bench", "rawsort_micro_bench")
PREVIEW = os.path.join(BUILD, "rawsort-preview")
MV_LOOP = os.path.join(SOURCE, "bench", "mv_loop.sh")
PEAK_MEMORY = os.path.join(BUILD, "rawsort_peak_memory")

MB = 1 << 20


class Result:
    def __init__(self, wall, cpu, max_rss):
        self.wall, self.cpu, self.max_rss = wall, cpu, max_rss


def run_once(command, cwd, output, work_dir, measure_memory=False, cpu=None):
    """Runs `command` in `cwd` with standard input empty and standard output
    to a file or a pipe; returns its wall time, CPU time and, when asked,
    its peak memory, measured by a small program in between: a child forked
    from this Python process would count this process's memory too."""
    reader = None
    if output == "file":
        out = open(os.path.join(work_dir, "stdout"), "wb")
        out_fd = out.fileno()
    elif output == "null":
        out = open(os.devnull, "wb")
        out_fd = out.fileno()
    else:
        read_fd, out_fd = os.pipe()

        def drain():
            while os.read(read_fd, 1 << 16):
                pass
            os.close(read_fd)

        reader = threading.Thread(target=drain)
        reader.start()
    if measure_memory:
        command = [PEAK_MEMORY] + command
    started = time.perf_counter()
    # Pinned to one processor, a run is not moved between the two in the
    # middle, which is most of the noise on this kind of machine.
    pin = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
    process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out_fd,
                               preexec_fn=pin,
                               stderr=subprocess.PIPE if measure_memory else None)
    errors = process.stderr.read() if measure_memory else b""
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    if output in ("file", "null"):
        out.close()
    else:
        os.close(out_fd)
        reader.join()
    if process.returncode != 0:
        raise SystemExit("%s ended with status %d" % (command, process.returncode))
    peak = int(errors.decode().rsplit("peak memory: ", 1)[1]) if measure_memory else None
    return Result(wall, usage.ru_utime + usage.ru_stime, peak)


def fresh_copy(pristine, work):
    subprocess.run(["rm", "-rf", work], check=True)
    subprocess.run(["cp", "-a", pristine, work], check=True)


def compare(commands, pristine, reps, output, work_dir, check=None, measure_memory=False,
            cpu=None):
    """Runs each (label, command) in turn, `reps` rounds, each on a fresh
    copy of `pristine`; returns the results by label, in round order."""
    results = {label: [] for label, _ in commands}
    work = os.path.join(work_dir, "work")
    for _ in range(reps):
        for label, command in commands:
            fresh_copy(pristine, work)
            results[label].append(run_once(command, work, output, work_dir, measure_memory,
                                           cpu))
            if check:
                check(label, work)
    shutil.rmtree(work, ignore_errors=True)
    return results


def median(results, what="wall"):
    return statistics.median(getattr(r, what) for r in results)


def ratio(results, a, b, what="wall"):
    """The median of the round-by-round ratios a/b."""
    return statistics.median(getattr(x, what) / getattr(y, what)
                             for x, y in zip(results[a], results[b]))


def instructions(command, cwd):
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                          *command], cwd=cwd, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
    for line in out.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1])
    raise SystemExit("callgrind gave no count for %s" % command)


def counted_once(command, pristine, work_dir):
    work = os.path.join(work_dir, "work")
    fresh_copy(pristine, work)
    count = instructions(command, work)
    shutil.rmtree(work, ignore_errors=True)
    return count


def moved_all(expected):
    def check(label, work):
        moved = len(os.listdir(os.path.join(work, "RAW")))
        if moved != expected:
            raise SystemExit("%s moved %d files, not %d" % (label, moved, expected))
    return check


def gate(rows, rawsort, floor, matched, base, reps, other=None):
    """The gate: CPU against the floor with standard output to /dev/null, in
    a folder one level below the fixtures' and one twenty levels below,
    both pinned to the same processor. Both move relative to RAW held
    open, so depth must cost nothing. With `other`, a second build of
    rawsort runs in the same rounds, and its ratio to this one is given
    too: the way to weigh one change against the tree without it."""
    cpu = max(os.sched_getaffinity(0))
    commands = [("rawsort", rawsort), ("floor", floor)]
    if other:
        commands.append(("other", other))
    for depth in (1, 20):
        work_dir = os.path.join(base, *("level%02d" % i for i in range(1, depth)))
        os.makedirs(work_dir, exist_ok=True)
        r = compare(commands, matched, reps * 3, "null", work_dir, moved_all(8007), cpu=cpu)
        label = ("8007 matched, stdout to /dev/null, folder %d level%s deep, one processor"
                 % (depth, "" if depth == 1 else "s"))
        rows.append((label,
                     "rawsort %.1f ms cpu, floor %.1f ms cpu" % (
                         1000 * median(r["rawsort"], "cpu"), 1000 * median(r["floor"], "cpu")),
                     "rawsort/floor cpu %.3f (wall %.3f)" % (
                         ratio(r, "rawsort", "floor", "cpu"), ratio(r, "rawsort", "floor")),
                     "<= 1.05"))
        if other:
            rows.append((label + ", against the other build",
                         "other %.1f ms cpu" % (1000 * median(r["other"], "cpu")),
                         "rawsort/other cpu %.3f (wall %.3f); other/floor cpu %.3f" % (
                             ratio(r, "rawsort", "other", "cpu"), ratio(r, "rawsort", "other"),
                             ratio(r, "other", "floor", "cpu")),
                         ""))


def instruction_rows(rows, rawsort, floor, matched, nothing, base, other=None):
    """Instruction counts, one run each under callgrind: the whole run of
    8007 matched files, and a start-up with a short script and nothing to
    move, each beside the floor's (and the other build's, when given)."""
    commands = [("rawsort", rawsort), ("floor", floor)] + ([("other", other)] if other else [])
    for label, pristine in (("8007 matched, stdout to /dev/null", matched),
                            ("start-up, nothing to do", nothing)):
        counts = {name: counted_once(command, pristine, base) for name, command in commands}
        rows.append(("instructions, " + label,
                     "rawsort %d, floor %d" % (counts["rawsort"], counts["floor"]) +
                     (", other %d" % counts["other"] if other else ""),
                     "rawsort/floor %.3f" % (counts["rawsort"] / counts["floor"]) +
                     ("; rawsort/other %.3f" % (counts["rawsort"] / counts["other"])
                      if other else ""), ""))


def output_rows(rows, rawsort, floor, quiet, matched, base, reps):
    """8007 matched files, standard output to a file and to a pipe, against
    the floor with and without its output."""
    for output in ("file", "pipe"):
        r = compare([("rawsort", rawsort), ("floor", floor), ("floor -q", quiet)],
                    matched, reps, output, base, moved_all(8007))
        rows.append(("8007 matched, stdout to a %s" % output,
                     "rawsort %.1f ms, floor %.1f ms, floor without output %.1f ms" % (
                         1000 * median(r["rawsort"]), 1000 * median(r["floor"]),
                         1000 * median(r["floor -q"])),
                     "rawsort/floor %.3f (cpu %.3f); rawsort/floor without output %.3f" % (
                         ratio(r, "rawsort", "floor"), ratio(r, "rawsort", "floor", "cpu"),
                         ratio(r, "rawsort", "floor -q")), "<= 1.10"))


def preview_row(rows, rawsort, matched, base, reps):
    """8007 matched files: the preview's CPU against that of the run it
    foretells, in the same rounds."""
    r = compare([("preview", [PREVIEW, "-n"]), ("rawsort", rawsort)], matched, reps, "file", base)
    rows.append(("rawsort-preview -n, 8007 matched",
                 "preview %.1f ms cpu, rawsort %.1f ms cpu" % (
                     1000 * median(r["preview"], "cpu"), 1000 * median(r["rawsort"], "cpu")),
                 "preview/rawsort cpu %.3f" % ratio(r, "preview", "rawsort", "cpu"), "<= 2"))


def mv_loop_row(rows, rawsort, matched, base, reps):
    """8007 matched files, against a shell loop of mv -n."""
    r = compare([("rawsort", rawsort), ("mv loop", [MV_LOOP])], matched,
                max(1, min(reps, 3)), "file", base, moved_all(8007))
    rows.append(("8007 matched, against mv -n in a shell loop",
                 "rawsort %.1f ms, mv loop %.0f ms" % (1000 * median(r["rawsort"]),
                                                       1000 * median(r["mv loop"])),
                 "rawsort/mv loop %.4f" % ratio(r, "rawsort", "mv loop"), ""))


def start_up_row(rows, rawsort, floor, nothing, base, reps):
    """Start-up, with a short script and nothing to move."""
    r = compare([("rawsort", rawsort), ("floor", floor)], nothing, reps * 4, "file", base)
    rows.append(("start-up, nothing to do",
                 "rawsort %.2f ms, floor %.2f ms" % (1000 * median(r["rawsort"]),
                                                    1000 * median(r["floor"])),
                 "rawsort/floor %.3f (cpu %.3f)" % (ratio(r, "rawsort", "floor"),
                                                   ratio(r, "rawsort", "floor", "cpu")), "<= 1.2"))


def script_rows(rows, rawsort, script_folder, longest_line, base, reps):
    """Reading a 200 MB script, against cat reading the same cached file,
    and the peak memory meanwhile."""
    script_path = os.path.join(script_folder, "Sounds.rfs")
    script_bytes = os.path.getsize(script_path)
    cat = ["sh", "-c", 'exec cat "$0" >/dev/null', script_path]
    r = compare([("rawsort", rawsort), ("cat", cat)], script_folder, reps, "file", base)
    script_rss = compare([("rawsort", rawsort)], script_folder, 1, "file", base,
                         measure_memory=True)["rawsort"][0].max_rss
    rows.append(("reading a %d MB script" % (script_bytes // MB),
                 "rawsort %.0f MB/s, cat %.0f MB/s" % (
                     script_bytes / MB / median(r["rawsort"]), script_bytes / MB / median(r["cat"])),
                 "rawsort throughput / cat's %.3f" % (1 / ratio(r, "rawsort", "cat")), ">= 0.5"))
    rows.append(("peak memory, %d MB script" % (script_bytes // MB),
                 "%.1f MB (longest line %.1f MB)" % (script_rss / MB, longest_line / MB),
                 "bound 16 MB, whatever the lines",
                 "met" if script_rss <= 16 * MB else "NOT MET"))


def script_memory_row(rows, rawsort, base, label, extend_script):
    """Peak memory with 8007 short names and what `extend_script` adds to
    their script; the fixture is made here and removed at once, for the
    tmpfs it takes."""
    folder = os.path.join(base, "script-memory")
    fixtures.make_folder(folder, 8007, 0)
    extend_script(os.path.join(folder, "Sounds.rfs"))
    rss = compare([("rawsort", rawsort)], folder, 1, "file", base,
                  moved_all(8007), measure_memory=True)["rawsort"][0].max_rss
    shutil.rmtree(folder)
    rows.append((label, "%.1f MB" % (rss / MB), "bound 16 MB",
                 "met" if rss <= 16 * MB else "NOT MET"))


def long_name_row(rows, rawsort, base):
    """Peak memory with a name of a gigabyte after 8007 short ones."""
    script_memory_row(rows, rawsort, base, "peak memory, a 1 GiB name and 8007 short ones",
                      lambda script: fixtures.append_long_name(script, 9000, 1 << 30))


def full_table_row(rows, rawsort, base):
    """Peak memory with the table at its largest: all 10000 slots filled
    with names of 1024 bytes, then again with names of 1100 (kept as
    1025), before the 8007 short ones."""
    script_memory_row(rows, rawsort, base,
                      "peak memory, every slot at the longest name kept, filled twice",
                      fixtures.prepend_full_table)


def per_entry_row(rows, rawsort, listed, nothing, base, reps):
    """Linear cost: time per listed entry at 1,000 and at 100,000; `listed`
    holds the two fixtures by their count."""
    per_entry = {}
    rounds = {"1000": [], "100000": [], "empty": []}
    for _ in range(reps):
        for label in ("1000", "100000", "empty"):
            pristine = nothing if label == "empty" else listed[label]
            rounds[label] += compare([(label, rawsort)], pristine, 1, "file", base)[label]
    for label in ("1000", "100000"):
        per_entry[label] = [(x.wall - e.wall) / int(label)
                            for x, e in zip(rounds[label], rounds["empty"])]
    whole = {label: [x.wall / int(label) for x in rounds[label]] for label in ("1000", "100000")}
    rows.append(("time per listed entry (8% matched)",
                 "1,000: %.2f us, 100,000: %.2f us (start-up taken off)" % (
                     1e6 * statistics.median(per_entry["1000"]),
                     1e6 * statistics.median(per_entry["100000"])),
                 "100,000/1,000 %.3f (start-up left in: %.3f)" % (
                     statistics.median(per_entry["100000"]) / statistics.median(per_entry["1000"]),
                     statistics.median(whole["100000"]) / statistics.median(whole["1000"])),
                 "<= 1.2"))


def million_row(rows, rawsort, floor, million, million_name_bytes, base):
    """Peak memory with a million listed entries."""
    r = compare([("rawsort", rawsort), ("floor", floor)], million, 1, "file", base,
                moved_all(8007), measure_memory=True)
    million_rss = r["rawsort"][0].max_rss
    bound = 2 * million_name_bytes + 8 * MB
    rows.append(("peak memory, 1,000,000 listed",
                 "rawsort %.1f MB, floor %.1f MB (names %.1f MB)" % (
                     million_rss / MB, r["floor"][0].max_rss / MB, million_name_bytes / MB),
                 "bound 2 x names + 8 MB = %.1f MB" % (bound / MB),
                 "met" if million_rss <= bound else "NOT MET"))


def print_rows(rows):
    print()
    print("| case | medians | ratio | target |")
    print("|---|---|---|---|")
    for row in rows:
        print("| %s |" % " | ".join(row))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--reps", type=int, default=7, help="timed rounds per comparison")
    parser.add_argument("--dir", default="/dev/shm/rawsort-bench-%d" % os.getpid(),
                        help="where fixtures are made: tmpfs, for the figures to mean anything")
    parser.add_argument("--no-build", action="store_true", help="use the binaries already built")
    parser.add_argument("--gate", action="store_true",
                        help="only the CPU gate against the floor, at 1 and 20 levels deep")
    parser.add_argument("--vs", metavar="RAWSORT",
                        help="another build of rawsort to run in the same rounds, for a ratio "
                             "of this build to it")
    args = parser.parse_args()

    if not args.no_build:
        subprocess.run(["cmake", "--preset", "bench"], cwd=SOURCE, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "bench"], cwd=SOURCE, check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run([PEAK_MEMORY, "/bin/true"], check=True, stderr=subprocess.DEVNULL)

    base = args.dir
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    fx = lambda name: os.path.join(base, name)  # noqa: E731
    print("making fixtures in", base, flush=True)
    fixtures.make_folder(fx("matched"), 8007, 800)
    fixtures.make_folder(fx("nothing"), 0, 0)
    fixtures.write_script(os.path.join(fx("nothing"), "Sounds.rfs"), range(1, 11))
    rows = []
    rawsort, floor, quiet = [RAWSORT, "-n"], [FLOOR], [FLOOR, "-q"]
    other = [os.path.abspath(args.vs), "-n"] if args.vs else None
    gate(rows, rawsort, floor, fx("matched"), base, args.reps, other)
    instruction_rows(rows, rawsort, floor, fx("matched"), fx("nothing"), base, other)
    if args.gate:
        print_rows(rows)
        shutil.rmtree(base, ignore_errors=True)
        return
    fixtures.make_folder(fx("listed-1000"), 80, 920)
    fixtures.make_folder(fx("listed-100000"), 8000, 92000)
    million_name_bytes = fixtures.make_folder(fx("million"), 8007, 1000000 - 8007)
    longest_line = fixtures.make_big_script(fx("script"), 200 * MB)

    output_rows(rows, rawsort, floor, quiet, fx("matched"), base, args.reps)
    mv_loop_row(rows, rawsort, fx("matched"), base, args.reps)
    preview_row(rows, rawsort, fx("matched"), base, args.reps)
    start_up_row(rows, rawsort, floor, fx("nothing"), base, args.reps)
    script_rows(rows, rawsort, fx("script"), longest_line, base, args.reps)
    long_name_row(rows, rawsort, base)
    full_table_row(rows, rawsort, base)
    per_entry_row(rows, rawsort, {"1000": fx("listed-1000"), "100000": fx("listed-100000")},
                  fx("nothing"), base, args.reps)
    million_row(rows, rawsort, floor, fx("million"), million_name_bytes, base)

    print_rows(rows)
    print("micro-benchmarks:", flush=True)
    subprocess.run([MICRO, "--benchmark_min_time=0.2"], check=True)
    shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
