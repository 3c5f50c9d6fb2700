"""The record the tool prints when its standard output fails part of the
time: standard output is a file on a tmpfs of 64 KiB that another thread
keeps filling up and emptying at random moments while the tool runs, so
that some lines go out whole, some in part and some not at all. Whatever is
lost, what is there must be true: whole lines, each a listed name, "ok" or
a closing line, in their order; each "ok" right under the name of a file
that moved; no name twice. Only the very last bytes may be a line cut
short, since a cut line is finished before any other goes out.

Needs root, to mount the tmpfs; skipped, with the reason, where mounting is
not allowed. Takes RAWSORT_BINARY and RAWSORT_HOME_PAGE from the build, like
e2e_test.py. Each run names its seed; RAWSORT_SEED=<seed> makes it the
first run's, so that the filler follows the same schedule again (how the
tool's writes fall against it is the machine's timing).
"""

import errno
import os
import random
import subprocess
import tempfile
import threading
import unittest

from rawsort_fixture import (Folder, check_every_file_once, closing_lines, command, fill_folder,
                             long_form_target, number_only_target, script)

FILES = 2000
RUNS = 6
# The longest the filler keeps the file system full, and the longest it
# leaves it room, in seconds. A run of 2000 files writes its 3004 lines, 25
# KB, in some tens of milliseconds, and its writes can fail only where they
# need a new page of 4 KiB, some seven times a run: the file system is full
# most of the time, so that nearly every one of those fails, and has room
# for short spells, in which the tool takes a page and goes on.
FULL_FOR = 0.003
ROOM_FOR = 0.0005
CLOSING = closing_lines().split(b"\r\n")[:-1]
# The runs take turns: long names, then -n; each with where it moves a file.
FORMS = (((), long_form_target), (("-n",), number_only_target))


def seed():
    """The first run's seed: RAWSORT_SEED when set, else a fresh one."""
    if "RAWSORT_SEED" in os.environ:
        return int(os.environ["RAWSORT_SEED"])
    return random.randrange(1 << 32)


class Filler(threading.Thread):
    """Fills the file system of the folder `point` up with a file of its own
    until a write fails with ENOSPC, waits, frees part or all of it (the
    file cut shorter, emptied or removed), waits, and so on until stopped;
    the waits and the cuts are drawn from `rng`."""

    def __init__(self, point, rng):
        super().__init__(daemon=True)
        self.path = os.path.join(point, "filler")
        self.rng = rng
        self.stopping = threading.Event()
        self.fills = 0
        self.error = None

    def run(self):
        try:
            while not self.stopping.is_set():
                self.fill()
                self.stopping.wait(self.rng.uniform(0, FULL_FOR))
                self.free()
                self.stopping.wait(self.rng.uniform(0, ROOM_FOR))
        except BaseException as error:  # handed to stop(), in the test's thread
            self.error = error

    def fill(self):
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        try:
            while True:
                os.write(fd, b"f" * 65536)
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise
        finally:
            os.close(fd)
        self.fills += 1

    def free(self):
        way = self.rng.randrange(3)
        if way == 0:
            os.remove(self.path)
        else:
            size = os.path.getsize(self.path)
            os.truncate(self.path, self.rng.randrange(size) if way == 1 and size else 0)

    def stop(self):
        self.stopping.set()
        self.join()
        if self.error is not None:
            raise self.error


def mount_small_tmpfs(test):
    """A tmpfs of 64 KiB mounted in a fresh folder, unmounted and removed at
    the end of `test`; skips `test` where this machine cannot mount one."""
    point = tempfile.mkdtemp(prefix="rawsort-record-")
    test.addCleanup(os.rmdir, point)
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", point],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except OSError as error:
        test.skipTest("cannot run mount: %s" % error)
    if done.returncode != 0:
        test.skipTest("cannot mount a tmpfs here: %s"
                      % " ".join(done.stdout.decode(errors="replace").split()))
    test.addCleanup(subprocess.run, ["umount", point], check=True)
    return point


def check_record(test, output, listed, moved):
    """Checks what a run printed to a failing standard output: lines that
    each end in CR LF and are a name of `listed` printed once, "ok" right
    under the name of a file of `moved`, or a closing line, the closing
    lines after every other and in their order; after the last CR LF, at
    most the start of a line that may come next."""
    *lines, tail = output.split(b"\r\n")
    printed = set()
    previous = None
    closed = 0  # how many of the closing lines can no longer come
    for at, line in enumerate(lines):
        around = "line %d of %d, %r" % (at + 1, len(lines), lines[max(0, at - 2):at + 3])
        if line in CLOSING[closed:]:
            closed = CLOSING.index(line) + 1
        else:
            test.assertEqual(closed, 0, "not a closing line where only those can come: " + around)
            if line == b"ok":
                test.assertTrue(previous in listed, '"ok" not under a name: ' + around)
                test.assertTrue(previous in moved,
                                '"ok" under a file that did not move: ' + around)
            else:
                test.assertTrue(line in listed,
                                "neither a listed name nor a line of the tool: " + around)
                test.assertFalse(line in printed, "a name printed twice: " + around)
                printed.add(line)
        previous = line
    if tail:
        following = CLOSING[closed:]
        if not closed:
            following += list(listed - printed) + ([b"ok"] if previous in moved else [])
        test.assertTrue(any((line + b"\r\n").startswith(tail) for line in following),
                        "the output ends in %r, after %r" % (tail, lines[-3:]))


class FailingOutput(unittest.TestCase):
    def setUp(self):
        self.point = mount_small_tmpfs(self)

    def record(self, run_seed, arguments, target):
        """Runs the tool on 2000 raw files, of which its script names the
        odd-numbered ones, its standard output a file on the tmpfs while a
        Filler works there; checks the files and what the run printed, and
        that lines were in fact lost."""
        folder = Folder(self)
        contents = fill_folder(folder.path, FILES)
        folder.put("Sounds.rfs", script(*((i, "s%d" % i) for i in range(1, FILES + 1, 2))))
        out_path = os.path.join(self.point, "out")
        filler = Filler(self.point, random.Random(run_seed))
        filler.start()
        try:
            with open(out_path, "wb") as out:
                done = subprocess.run(command(arguments), cwd=folder.path,
                                      stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=subprocess.PIPE, timeout=120)
        finally:
            filler.stop()
        with open(out_path, "rb") as f:
            output = f.read()
        os.remove(out_path)
        if os.path.exists(filler.path):
            os.remove(filler.path)
        *lines, tail = output.split(b"\r\n")
        every_line = FILES + FILES // 2 + len(CLOSING)
        print("\nseed %d, %s: %d of %d lines out (%d \"ok\"), %d bytes after the last line end,"
              " the file system filled %d times"
              % (run_seed, " ".join(arguments) or "long names", len(lines), every_line,
                 lines.count(b"ok"), len(tail), filler.fills))
        self.assertEqual(done.returncode, 0, done.stderr)
        moved = check_every_file_once(self, folder.path, contents, target)
        self.assertEqual(moved, {"S%d.RAW" % i for i in range(1, FILES + 1, 2)})
        check_record(self, output, {name.encode() for name in contents},
                     {name.encode() for name in moved})
        # The run met a failing output, and the check had an "ok" to look at.
        self.assertLess(len(lines), every_line, "no line was lost")
        self.assertTrue(b"ok" in lines, 'no "ok" came out')

    def test_an_output_that_fails_at_random_loses_lines_but_misplaces_none(self):
        first_seed = seed()
        for run in range(RUNS):
            arguments, target = FORMS[run % len(FORMS)]
            with self.subTest(run=run, seed=first_seed + run, arguments=arguments):
                self.record(first_seed + run, arguments, target)


if __name__ == "__main__":
    unittest.main()
