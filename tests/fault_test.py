"""Fault tests of the real binary: killed part way, two instances at once,
a target that appears after the listing, hostile scripts and huge folders.
After each, every file must exist exactly once, in place or at its target,
with its content, and the tool must have ended with status 0 (or by the
signal it was sent).

Takes RAWSORT_BINARY and RAWSORT_HOME_PAGE from the build, like e2e_test.py,
RAWSORT_PEAK_MEMORY, the program that measures a run's peak memory,
and RAWSORT_SANITIZED=1 for a binary built with sanitizers, whose memory use
is the sanitizers' more than its own: its peaks are printed, not checked.

The random tests name their seed when they fail; RAWSORT_SEED=<seed> runs
them again with it.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import time
import unittest

from rawsort_fixture import (binary, blocked_pipe, check_every_file_once, closing_lines, drain,
                             filled_folder, number_only_target, per_file_report, split_by_time,
                             wait_for_raw)

BINARY = binary()
PEAK_MEMORY = os.environ["RAWSORT_PEAK_MEMORY"]
CLOSING = closing_lines()
MB = 1 << 20
SANITIZED = os.environ.get("RAWSORT_SANITIZED") == "1"


def seed(default=None):
    """The seed of a random test: RAWSORT_SEED when set, so that a failure
    can be replayed, else `default`, else a fresh one."""
    if "RAWSORT_SEED" in os.environ:
        return int(os.environ["RAWSORT_SEED"])
    return random.randrange(1 << 32) if default is None else default


# What the sweeper runs: it waits for the end of the process that started
# it, when its standard input closes, and removes the folders written to it,
# one a line.
SWEEPER = """
import shutil, sys
for path in sys.stdin.buffer.read().split(b"\\n"):
    if path:
        shutil.rmtree(path, ignore_errors=True)
"""
sweeper = None


def sweep_when_ended(path):
    """Has `path` removed once this process has ended, however it ends. A
    run stopped by a timeout (CTest's SIGKILL, or a SIGTERM) runs no cleanup
    of its own, and a million-entry folder left in /dev/shm takes its
    inodes from every later run. The sweeper is a process of its own, in a
    session of its own, so that a kill of this process or of its group
    leaves it to do its work."""
    global sweeper
    if sweeper is None:
        sweeper = subprocess.Popen([sys.executable, "-c", SWEEPER], stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
    sweeper.stdin.write(os.fsencode(path) + b"\n")
    sweeper.stdin.flush()


def make_folder(test, matched, unmatched=0, parent=None):
    """filled_folder's folder, which the sweeper removes too if this
    process is stopped first."""
    return filled_folder(test, matched, unmatched, prefix="rawsort-fault-", parent=parent,
                         made=sweep_when_ended)


def names(report):
    """The names printed, and the names followed by "ok", as text."""
    return ([name.decode() for name, _ in report],
            {name.decode() for name, moved in report if moved})


def run(path, *arguments, stdout=subprocess.PIPE):
    """Runs the tool to its end; returns its output, status and peak memory
    (measured by a small program between, since a child forked from this
    large Python process would count its memory too)."""
    done = subprocess.run([PEAK_MEMORY, BINARY, *arguments], cwd=path,
                          stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE)
    peak = int(done.stderr.decode().rsplit("peak memory: ", 1)[1])
    return done.stdout, done.returncode, peak


class Interrupted(unittest.TestCase):
    def test_sigkill_at_a_random_moment_loses_nothing(self):
        rng_seed = seed()
        rng = random.Random(rng_seed)
        for attempt in range(4):
            delay = rng.uniform(0.0, 0.15)
            with self.subTest(attempt=attempt, seed=rng_seed, delay=delay):
                path, contents = make_folder(self, 8007, 20000 - 8007)
                out_path = os.path.join(path, "..", os.path.basename(path) + ".out")
                self.addCleanup(os.remove, out_path)
                with open(out_path, "wb") as out:
                    process = subprocess.Popen([BINARY, "-n"], cwd=path, stdout=out,
                                               stdin=subprocess.DEVNULL)
                    time.sleep(delay)
                    process.send_signal(signal.SIGKILL)
                    process.wait()
                moved = check_every_file_once(self, path, contents)
                with open(out_path, "rb") as f:
                    printed, confirmed = names(per_file_report(self, f.read(), stopped=True))
                # What was printed is an exact record: every "ok" is a file
                # that moved, and at most the last name printed moved
                # without its "ok" being out yet.
                self.assertTrue(confirmed <= moved)
                self.assertTrue(moved - confirmed <= set(printed[-1:]))
                self.assertTrue(moved <= set(printed))


class Concurrent(unittest.TestCase):
    def test_two_instances_in_one_folder(self):
        path, contents = make_folder(self, 5000, 1000)
        processes = [subprocess.Popen([BINARY, "-n"], cwd=path, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE) for _ in range(2)]
        outputs = [p.communicate(timeout=120)[0] for p in processes]
        self.assertEqual([p.returncode for p in processes], [0, 0])
        moved = check_every_file_once(self, path, contents)
        self.assertEqual(len(moved), 5000)
        first, second = (names(per_file_report(self, output))[1] for output in outputs)
        # Each file moved once, by the one instance that says so.
        self.assertEqual(first & second, set())
        self.assertEqual(first | second, moved)

    def test_a_target_made_after_the_listing_is_never_replaced(self):
        path, contents = make_folder(self, 200)
        read_end, write_end = blocked_pipe()
        process = subprocess.Popen([BINARY, "-n"], cwd=path, stdin=subprocess.DEVNULL,
                                   stdout=write_end)
        os.close(write_end)
        wait_for_raw(path)
        for name in contents:
            with open(os.path.join(path, number_only_target(name)), "wb") as f:
                f.write(b"made by another process")
        output = drain(read_end, 4096)
        self.assertEqual(process.wait(timeout=60), 0)
        printed, confirmed = names(per_file_report(self, output))
        self.assertEqual(confirmed, set())
        self.assertCountEqual(printed, contents)
        for name, content in contents.items():
            with open(os.path.join(path, name), "rb") as f:
                self.assertEqual(f.read(), content)
            with open(os.path.join(path, number_only_target(name)), "rb") as f:
                self.assertEqual(f.read(), b"made by another process")


class HostileInput(unittest.TestCase):
    def test_scripts_of_random_bytes(self):
        rng_seed = seed(5)
        rng = random.Random(rng_seed)
        pieces = [b"data ", b" as ", b":", b'"', b"\r", b"\n", b"\r\n", b"\x1a", b"$", b"+",
                  b"12", b"9999999999999999", b"S1", b"s1", b"\x00", b"\xff", b" "]
        for attempt in range(30):
            with self.subTest(attempt=attempt, seed=rng_seed):
                path, contents = make_folder(self, 3, 2)
                if attempt % 2:
                    script = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 5000)))
                else:
                    script = b"".join(rng.choice(pieces) for _ in range(rng.randrange(1, 400)))
                with open(os.path.join(path, "Sounds.rfs"), "wb") as f:
                    f.write(script)
                output, status, _ = run(path, "-n")
                self.assertEqual(status, 0)
                self.assertTrue(output.endswith(CLOSING))
                moved = check_every_file_once(self, path, contents)
                self.assertEqual(names(per_file_report(self, output))[1], moved)

    def test_a_one_gigabyte_script_of_one_line(self):
        # After 8007 short "data " lines, one line of a gigabyte: a "data "
        # line whose name is the whole gigabyte, for ID 1, or a line of
        # another kind.
        size = 1 << 30
        for kind, head in (("data line", b'data s as 1: "'), ("other line", b"; ")):
            with self.subTest(kind=kind):
                path, contents = make_folder(self, 8007)
                with open(os.path.join(path, "Sounds.rfs"), "ab") as f:
                    f.write(head)
                    block = b"S" * MB
                    for _ in range(size // MB):
                        f.write(block)
                    f.write(b'"')
                output, status, peak = run(path, "-n")
                os.remove(os.path.join(path, "Sounds.rfs"))
                print("\npeak memory with a 1 GB %s: %.1f MB" % (kind, peak / MB))
                self.assertEqual(status, 0)
                self.assertTrue(output.endswith(CLOSING))
                moved = check_every_file_once(self, path, contents)
                printed, confirmed = names(per_file_report(self, output))
                self.assertCountEqual(printed, contents)
                self.assertEqual(confirmed, moved)
                # The gigabyte name replaces slot 1's, and matches nothing.
                unmoved = {"S1.RAW"} if kind == "data line" else set()
                self.assertEqual(set(contents) - moved, unmoved)
                # Memory is bounded whatever the length of a line.
                if not SANITIZED:
                    self.assertLess(peak, 16 * MB)

    def test_every_slot_filled_twice_with_the_longest_names(self):
        # All 10000 slots get names of 1024 bytes, the longest an entry can
        # have, then names of 1100 bytes, which are kept as 1025: each slot
        # must hold its name at that size, not in a buffer grown to twice
        # it. The fixture's own short lines come last and still move.
        path, contents = make_folder(self, 300)
        script = os.path.join(path, "Sounds.rfs")
        with open(script, "rb") as f:
            own_lines = f.read()
        with open(script, "wb") as f:
            for size in (1024, 1100):
                for i in range(1, 10001):
                    f.write(b'data s as %d: "' % i + b"N" * size + b'"\r\n')
            f.write(own_lines)
        output, status, peak = run(path, "-n")
        print("\npeak memory with every slot filled twice at the bound: %.1f MB" % (peak / MB))
        self.assertEqual(status, 0)
        self.assertTrue(output.endswith(CLOSING))
        moved = check_every_file_once(self, path, contents)
        self.assertEqual(moved, set(contents))
        printed, confirmed = names(per_file_report(self, output))
        self.assertCountEqual(printed, contents)
        self.assertEqual(confirmed, moved)
        if not SANITIZED:
            self.assertLessEqual(peak, 16 * MB)

    def test_a_million_entries_of_which_few_match(self):
        path, contents = make_folder(self, 100, 1000000 - 100,
                                     parent="/dev/shm" if os.path.isdir("/dev/shm") else None)
        name_bytes = sum(len(name) for name in contents)
        output, status, peak = run(path, "-n", stdout=subprocess.DEVNULL)
        print("\npeak memory with 1,000,000 listed entries (%.1f MB of names): %.1f MB"
              % (name_bytes / MB, peak / MB))
        self.assertEqual(status, 0)
        if not SANITIZED:
            self.assertLessEqual(peak, 2 * name_bytes + 8 * MB)
        self.assertEqual(len(check_every_file_once(self, path, contents)), 100)


class Stopped(unittest.TestCase):
    def test_a_stopped_run_leaves_none_of_its_folders(self):
        # A process that makes its folder as the tests here do, stopped as
        # a timeout stops a run.
        child = ("import sys; sys.path.insert(0, %r)\n"
                 "import fault_test, rawsort_fixture, tempfile, time\n"
                 "path = tempfile.mkdtemp(prefix='rawsort-fault-')\n"
                 "fault_test.sweep_when_ended(path)\n"
                 "rawsort_fixture.fill_folder(path, 3, 2)\n"
                 "print(path, flush=True)\n"
                 "time.sleep(600)\n" % os.path.dirname(os.path.abspath(__file__)))
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                process = subprocess.Popen([sys.executable, "-B", "-c", child],
                                           stdout=subprocess.PIPE)
                self.addCleanup(process.stdout.close)
                self.addCleanup(process.kill)
                path = process.stdout.readline().decode().strip()
                self.assertTrue(path)
                self.addCleanup(shutil.rmtree, path, True)
                self.assertEqual(len(os.listdir(path)), 6)
                process.send_signal(sig)
                self.assertEqual(process.wait(timeout=30), -sig)
                deadline = time.time() + 30
                while os.path.exists(path) and time.time() < deadline:
                    time.sleep(0.01)
                self.assertFalse(os.path.exists(path), "left behind: %s" % path)


class AddressSpaceLimit(unittest.TestCase):
    """Runs the tool with far less address space than one line of its
    script holds; a normal run of 8007 files needs about 6 MB."""

    LIMIT = 64 * MB

    @unittest.skipIf(SANITIZED, "the sanitizers reserve far more address space than the limit")
    def test_a_line_larger_than_the_limit_between_good_lines(self):
        import resource

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (self.LIMIT, self.LIMIT))

        size = 300 * MB
        # Each a line of 300 MB, with the parts of a "data " line around it.
        kinds = (("name", b'data s as 9000: "', b'"'),
                 ("ID text", b"data s as ", b'9001: "x"'),
                 ("text after the name", b'data s as 9002: "x" ', b""),
                 ("line of another kind", b"; ", b""))
        shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
        for kind, head, tail in kinds:
            with self.subTest(kind=kind):
                path, contents = make_folder(self, 200, parent=shm)
                script = os.path.join(path, "Sounds.rfs")
                with open(script, "wb") as f:
                    f.write(b"".join(b'data s as %d: "s%d"\r\n' % (i, i) for i in range(1, 101)))
                    f.write(head)
                    block = b" " * MB
                    for _ in range(size // MB):
                        f.write(block)
                    f.write(tail + b"\r\n")
                    f.write(b"".join(b'data s as %d: "s%d"\r\n' % (i, i) for i in range(101, 201)))
                process = subprocess.Popen([BINARY, "-n"], cwd=path, stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, preexec_fn=limit)
                output = b""
                while not output.endswith(CLOSING):
                    chunk = process.stdout.read1(1 << 16)
                    if not chunk:
                        break
                    output += chunk
                # The closing lines are out, and the tool waits for Enter.
                time.sleep(0.2)
                waiting = process.poll() is None
                process.stdin.close()
                output += process.stdout.read()
                status = process.wait(timeout=60)
                os.remove(script)
                self.assertTrue(waiting, "ended without waiting, status %s" % process.returncode)
                self.assertEqual(status, 0)
                self.assertTrue(output.endswith(CLOSING), output[-300:])
                moved = check_every_file_once(self, path, contents)
                self.assertEqual(moved, set(contents))
                printed, confirmed = names(per_file_report(self, output))
                self.assertCountEqual(printed, contents)
                self.assertEqual(confirmed, moved)

    # What the system's loader says where the limit leaves it no room to
    # start the tool at all: then the tool never ran.
    NOT_LOADED = (b"error while loading shared libraries", b"cannot allocate TLS")

    @unittest.skipIf(SANITIZED, "the sanitizers reserve far more address space than the limit")
    def test_every_limit_at_which_it_starts_ends_with_status_0_and_nothing_on_stderr(self):
        import resource

        path, contents = make_folder(self, 30, 5)
        started = 0
        # From no room at all to room for the whole run, in steps of 16 KiB.
        for kilobytes in range(1024, 4096, 16):
            with self.subTest(limit_kib=kilobytes):
                run_in = os.path.join(path, "run-%d" % kilobytes)
                shutil.copytree(path, run_in, ignore=shutil.ignore_patterns("run-*"))
                limit = kilobytes * 1024
                done = subprocess.run(
                    [BINARY, "-n"], cwd=run_in, stdin=subprocess.DEVNULL, capture_output=True,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
                if done.returncode == 127 and any(m in done.stderr for m in self.NOT_LOADED):
                    shutil.rmtree(run_in)
                    continue
                started += 1
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stderr, b"")
                # Whatever it could do is exact: a record of what moved,
                # and every file in one place.
                moved = check_every_file_once(self, run_in, contents)
                if done.stdout:
                    self.assertTrue(done.stdout.endswith(CLOSING), done.stdout[-200:])
                    _, confirmed = names(per_file_report(self, done.stdout))
                    self.assertEqual(confirmed, moved)
                else:
                    self.assertEqual(moved, set())
                shutil.rmtree(run_in)
        self.assertGreater(started, 0)


# The cases that take seconds in a release build (and under the
# sanitizers), which CTest runs as fault_tests_slow; each of the others
# takes under a second there and runs as fault_tests, in the quick run.
load_tests = split_by_time((
    # 65 s (54 s)
    "HostileInput.test_a_million_entries_of_which_few_match",
    # 6.5 s (skipped under the sanitizers)
    "AddressSpaceLimit.test_every_limit_at_which_it_starts_ends_with_status_0_and_nothing_on_stderr",
    # 6.6 s (5.4 s)
    "Interrupted.test_sigkill_at_a_random_moment_loses_nothing",
    # 2.7 s (6.3 s)
    "HostileInput.test_a_one_gigabyte_script_of_one_line",
))

if __name__ == "__main__":
    unittest.main()
