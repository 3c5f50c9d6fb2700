"""rawsort under the conditions its users meet on Linux: a folder deeper
than PATH_MAX, a folder renamed while the tool runs, stop signals at any
moment and during the closing wait, and a terminal.

Takes RAWSORT_BINARY and RAWSORT_HOME_PAGE from the build. Each test runs
the real binary in a fresh temporary folder (under TMPDIR, so that the
whole file can be run again on another file system) and checks the exact
bytes it prints, how it ended, and the tree it left.
"""

import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from rawsort_fixture import (binary, blocked_pipe, check_every_file_once, closing_lines, drain,
                             filled_folder, per_file_report, read_until_closing, split_by_time,
                             wait_for_raw)

BINARY = binary()
CLOSING = closing_lines()
SEED = int(os.environ.get("RAWSORT_SEED", random.randrange(1 << 30)))


def default_signals():
    """Run in the child before the tool starts: the stop signals as an
    interactive shell hands them over. A test started from a background job
    has SIGINT ignored, and the tool rightly keeps an ignored signal so."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


def ids(names):
    """The IDs of fill_folder's names S<id>.RAW, given as text or bytes."""
    found = []
    for name in names:
        name = os.fsdecode(name)
        assert name.startswith("S") and name.endswith(".RAW"), name
        found.append(int(name[1:-4]))
    return found


def moved_ids(test, path, contents):
    """The IDs whose file is in RAW under 0000.RAW; fails unless every file
    is in exactly one of its two places, with its content."""
    return set(ids(check_every_file_once(test, path, contents)))


def report(test, output, stopped=True):
    """The IDs printed, in order, and the IDs followed by "ok", of a run
    that may have been stopped (or of one that must have ended by itself)."""
    pairs = per_file_report(test, output, stopped=stopped)
    return ids(name for name, _ in pairs), set(ids(name for name, moved in pairs if moved))


class Folders(unittest.TestCase):
    def test_a_folder_deeper_than_path_max(self):
        # Made and entered through directory handles: no path to it can be
        # walked in one piece.
        top = tempfile.mkdtemp(prefix="rawsort-deep-")
        self.addCleanup(shutil.rmtree, top, True)
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        depth = 0
        while depth * 201 < 6000:
            try:
                os.mkdir("d" * 200, dir_fd=fd)
            except OSError as error:
                # A FUSE file system that walks paths itself cannot.
                self.skipTest("this file system holds no folder this deep: %s" % error)
            inner = os.open("d" * 200, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd, depth = inner, depth + 1
        self.addCleanup(os.close, fd)
        os.fchdir(fd)
        try:
            filled_folder(self, 2, path=".")
        finally:
            os.chdir(top)
        done = subprocess.run([BINARY, "-n"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              pass_fds=[fd], preexec_fn=lambda: os.fchdir(fd), timeout=60)
        self.assertEqual(done.returncode, 0)
        self.assertCountEqual(done.stdout[:-len(CLOSING)].split(b"\r\n")[:-1],
                              [b"S1.RAW", b"ok", b"S2.RAW", b"ok"])
        self.assertTrue(done.stdout.endswith(CLOSING))
        raw = os.open("RAW", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        self.addCleanup(os.close, raw)
        self.assertEqual(sorted(os.listdir(raw)), ["0001.RAW", "0002.RAW"])
        self.assertEqual(sorted(os.listdir(fd)), ["RAW", "Sounds.rfs"])
        with open(os.open("0002.RAW", os.O_RDONLY, dir_fd=raw), "rb") as f:
            self.assertEqual(f.read(), b"sound 2")

    def test_a_folder_renamed_during_the_run_keeps_its_files_in_its_own_raw(self):
        parent = tempfile.mkdtemp(prefix="rawsort-renamed-")
        self.addCleanup(shutil.rmtree, parent, True)
        path = os.path.join(parent, "sounds")
        os.mkdir(path)
        _, contents = filled_folder(self, 50, path=path)
        read_end, write_end = blocked_pipe()
        process = subprocess.Popen([BINARY, "-n"], cwd=path, stdin=subprocess.DEVNULL,
                                   stdout=write_end)
        os.close(write_end)
        wait_for_raw(path)
        # Renamed, and another folder with a RAW of its own in its place.
        os.rename(path, os.path.join(parent, "renamed"))
        os.makedirs(os.path.join(path, "RAW"))
        output = drain(read_end, 4096)
        self.assertEqual(process.wait(timeout=60), 0)
        printed, confirmed = report(self, output, stopped=False)
        self.assertEqual(confirmed, set(range(1, 51)))
        self.assertEqual(moved_ids(self, os.path.join(parent, "renamed"), contents), set(range(1, 51)))
        self.assertEqual(os.listdir(os.path.join(path, "RAW")), [])


class StopSignals(unittest.TestCase):
    SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

    def test_a_stop_at_a_random_moment_leaves_an_exact_record(self):
        # The entry in hand finishes, move and line: every file moved has
        # its "ok", and the tool ends by the signal it was sent.
        rng = random.Random(SEED)
        for sig in self.SIGNALS:
            for attempt in range(5):
                delay = rng.uniform(0.0, 0.08)
                with self.subTest(signal=sig.name, delay=delay, seed=SEED):
                    path, contents = filled_folder(self, 3000, prefix="rawsort-conditions-")
                    out_path = path + ".out"
                    self.addCleanup(os.remove, out_path)
                    with open(out_path, "wb") as out:
                        process = subprocess.Popen([BINARY, "-n"], cwd=path, stdout=out,
                                                   stdin=subprocess.PIPE,
                                                   preexec_fn=default_signals)
                        time.sleep(delay)
                        process.send_signal(sig)
                        status = process.wait(timeout=60)
                        process.stdin.close()
                    with open(out_path, "rb") as f:
                        output = f.read()
                    moved = moved_ids(self, path, contents)
                    if output.endswith(CLOSING):
                        # The signal came only during the closing wait.
                        output = output[:-len(CLOSING)]
                        self.assertEqual(moved, set(range(1, 3001)))
                    printed, confirmed = report(self, output)
                    self.assertEqual(status, -sig)
                    self.assertEqual(confirmed, moved)

    def test_a_stop_while_a_line_is_held_up_finishes_that_entry(self):
        for sig in self.SIGNALS:
            with self.subTest(signal=sig.name):
                path, contents = filled_folder(self, 20, prefix="rawsort-conditions-")
                read_end, write_end = blocked_pipe()
                process = subprocess.Popen([BINARY, "-n"], cwd=path, stdin=subprocess.PIPE,
                                           stdout=write_end, preexec_fn=default_signals)
                os.close(write_end)
                wait_for_raw(path)
                # The tool waits to write the first name: the signal comes
                # before its move.
                process.send_signal(sig)
                time.sleep(0.2)
                output = drain(read_end, 4096)
                self.assertEqual(process.wait(timeout=30), -sig)
                process.stdin.close()
                printed, confirmed = report(self, output)
                self.assertEqual(len(printed), 1)
                self.assertEqual(confirmed, set(printed))
                self.assertEqual(moved_ids(self, path, contents), set(printed))

    def test_a_stop_during_the_closing_wait_ends_it_at_once(self):
        for sig in self.SIGNALS:
            with self.subTest(signal=sig.name):
                path, contents = filled_folder(self, 1, prefix="rawsort-conditions-")
                process = subprocess.Popen([BINARY], cwd=path, stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, preexec_fn=default_signals)
                output = read_until_closing(self, process, CLOSING)
                time.sleep(0.1)
                self.assertIsNone(process.poll(), "the tool did not wait")
                process.send_signal(sig)
                self.assertEqual(process.wait(timeout=10), -sig)
                process.stdin.close()
                process.stdout.close()
                self.assertEqual(output, b"S1.RAW\r\nok\r\n" + CLOSING)

    def test_a_stop_ends_the_closing_wait_on_input_that_is_always_ready(self):
        # Input that never runs dry and holds no line feed: the device of
        # zeros, a file of NUL bytes larger than could be read meanwhile, and
        # a pipe that another program keeps full.
        def zeros(test):
            return open("/dev/zero", "rb")

        def nul_file(test):
            fd, path = tempfile.mkstemp(prefix="rawsort-nul-")
            test.addCleanup(os.remove, path)
            os.ftruncate(fd, 1 << 40)  # sparse: it takes no room
            return os.fdopen(fd, "rb")

        def kept_full_pipe(test):
            writer = subprocess.Popen(["cat", "/dev/zero"], stdout=subprocess.PIPE)
            test.addCleanup(writer.wait)
            test.addCleanup(writer.kill)
            return writer.stdout

        for sig in self.SIGNALS:
            for kind, make_input in (("/dev/zero", zeros), ("file of NUL bytes", nul_file),
                                     ("pipe kept full", kept_full_pipe)):
                with self.subTest(signal=sig.name, input=kind):
                    path, contents = filled_folder(self, 1, prefix="rawsort-conditions-")
                    with make_input(self) as stdin:
                        process = subprocess.Popen([BINARY, "-n"], cwd=path, stdin=stdin,
                                                   stdout=subprocess.PIPE,
                                                   preexec_fn=default_signals)
                    self.addCleanup(process.stdout.close)
                    self.addCleanup(process.kill)
                    output = read_until_closing(self, process, CLOSING)
                    time.sleep(0.1)
                    self.assertIsNone(process.poll(), "the tool did not wait")
                    process.send_signal(sig)
                    try:
                        status = process.wait(timeout=1)
                    except subprocess.TimeoutExpired:
                        status = "still running a second after the signal"
                    self.assertEqual(status, -sig)
                    self.assertEqual(output, b"S1.RAW\r\nok\r\n" + CLOSING)
                    self.assertEqual(moved_ids(self, path, contents), {1})

    def test_signals_while_a_line_is_held_up(self):
        # A second signal of the kind already sent ends the tool at once,
        # before the entry in hand is moved; of two different ones, the
        # first sent decides how the tool ends.
        cases = (
            ((signal.SIGTERM, signal.SIGTERM), -signal.SIGTERM, False),
            ((signal.SIGINT, signal.SIGINT), -signal.SIGINT, False),
            ((signal.SIGHUP, signal.SIGHUP), -signal.SIGHUP, False),
            ((signal.SIGTERM, signal.SIGINT), -signal.SIGTERM, True),
            ((signal.SIGINT, signal.SIGHUP), -signal.SIGINT, True),
            ((signal.SIGHUP, signal.SIGTERM), -signal.SIGHUP, True),
        )
        for signals, status, finishes_the_entry in cases:
            with self.subTest(signals=[s.name for s in signals]):
                path, contents = filled_folder(self, 20, prefix="rawsort-conditions-")
                read_end, write_end = blocked_pipe()
                process = subprocess.Popen([BINARY, "-n"], cwd=path, stdin=subprocess.PIPE,
                                           stdout=write_end, preexec_fn=default_signals)
                self.addCleanup(process.stdin.close)
                self.addCleanup(process.kill)
                os.close(write_end)
                wait_for_raw(path)
                for sig in signals:
                    # The tool waits to write its first name; the signal does
                    # not end it while it does.
                    self.assertIsNone(process.poll(), "ended before %s" % sig.name)
                    process.send_signal(sig)
                    time.sleep(0.2)
                if finishes_the_entry:
                    self.assertIsNone(process.poll(), "did not finish the entry in hand")
                    output = drain(read_end, 4096)
                    self.assertEqual(process.wait(timeout=30), status)
                    printed, confirmed = report(self, output)
                    self.assertEqual(len(printed), 1)
                    self.assertEqual(confirmed, set(printed))
                    self.assertEqual(moved_ids(self, path, contents), set(printed))
                else:
                    # Ended with its line still held up: nothing printed,
                    # nothing moved.
                    self.assertEqual(process.wait(timeout=5), status)
                    self.assertEqual(drain(read_end, 4096), b"")
                    self.assertEqual(moved_ids(self, path, contents), set())

    def test_a_signal_ignored_at_start_stays_ignored(self):
        # As under nohup: the hang-up changes nothing, and the run ends
        # with Enter and status 0.
        path, contents = filled_folder(self, 1, prefix="rawsort-conditions-")
        process = subprocess.Popen(
            [BINARY], cwd=path, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        output = read_until_closing(self, process, CLOSING)
        process.send_signal(signal.SIGHUP)
        time.sleep(0.3)
        self.assertIsNone(process.poll(), "an ignored hang-up ended the tool")
        process.stdin.write(b"\n")
        process.stdin.flush()
        self.assertEqual(process.wait(timeout=10), 0)
        process.stdin.close()
        process.stdout.close()


@unittest.skipIf(shutil.which("script") is None, "needs script from util-linux")
class Terminal(unittest.TestCase):
    def test_on_a_terminal_every_control_of_a_name_is_shown_as_a_question_mark(self):
        # Each name with ".RAW" after it, and how a terminal is shown it.
        # The entry moves under its exact name, unless a CR keeps every
        # script name from matching it.
        cases = (
            (b"\x1b]0;OWNED \x07\x1b[2J\x7f", b"?]0;OWNED ??[2J?"),
            (b"FAKE\r\nok\r\nZ", b"FAKE??ok??Z"),
            (b"TWO\nLINES", b"TWO?LINES"),
            # The C1 controls: the 8-bit CSI alone and in UTF-8, the bounds
            # of each form, and bytes beside them that are none.
            (b"X\x9b2J Y", b"X?2J Y"),
            (b"X\xc2\x9b2J", b"X?2J"),
            (b"\xc2\x80 \xc2\x9f \xc2\xa0", b"? ? \xc2\xa0"),
            (b"\x80 \x9f \xa0 \xe9 \xff", b"? ? \xa0 \xe9 \xff"),
            # UTF-8 letters stay whole though their later bytes are 80 to 9F.
            ("\u0100 \u015b \u20ac \U0001d11e".encode(),) * 2,
            # Not UTF-8: cut short, an encoded surrogate.
            (b"\xe2\x9bX \xed\xa0\x80", b"\xe2?X \xed\xa0?"),
        )
        for stem, shown in cases:
            with self.subTest(name=stem):
                path = os.fsencode(tempfile.mkdtemp(prefix="rawsort-terminal-"))
                self.addCleanup(shutil.rmtree, path, True)
                name = stem + b".RAW"
                moved = b"\r" not in stem
                with open(os.path.join(path, b"Sounds.rfs"), "wb") as f:
                    f.write(b'data t as 3: "' + stem + b'"\r\n')
                with open(os.path.join(path, name), "wb") as f:
                    f.write(b"sound")
                # The terminal's own line-end translation is turned off, so
                # that the bytes read back are the tool's.
                done = subprocess.run(
                    ["script", "-qec", "stty -onlcr; exec %s" % BINARY, "/dev/null"],
                    cwd=path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=60)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stdout,
                                 shown + b".RAW\r\n" + (b"ok\r\n" if moved else b"") + CLOSING)
                # The entry keeps its exact name, moved or not.
                self.assertEqual(os.listdir(os.path.join(path, b"RAW")),
                                 [b"0003 - " + name] if moved else [])
                self.assertEqual(sorted(os.listdir(path)),
                                 sorted([b"RAW", b"Sounds.rfs"] + ([] if moved else [name])))

    def test_a_pipe_gets_the_exact_bytes(self):
        path = tempfile.mkdtemp(prefix="rawsort-terminal-")
        self.addCleanup(shutil.rmtree, path, True)
        name = b"\x1b[2J\x01.RAW"
        with open(os.path.join(os.fsencode(path), name), "wb") as f:
            f.write(b"sound")
        with open(os.path.join(path, "Sounds.rfs"), "wb") as f:
            f.write(b"; nothing\r\n")
        done = subprocess.run([BINARY], cwd=path, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, timeout=60)
        self.assertEqual((done.stdout, done.returncode), (name + b"\r\n" + CLOSING, 0))


# The cases that take over a second in a release build (and under the
# sanitizers), which CTest runs as conditions_slow; the others take two
# seconds together there and run as conditions, in the quick run.
load_tests = split_by_time((
    # 4.5 s (5.8 s)
    "StopSignals.test_a_stop_at_a_random_moment_leaves_an_exact_record",
    # 3.8 s (4.3 s)
    "StopSignals.test_signals_while_a_line_is_held_up",
    # 1.3 s (1.6 s)
    "StopSignals.test_a_stop_while_a_line_is_held_up_finishes_that_entry",
    # 1.2 s (2.0 s)
    "StopSignals.test_a_stop_ends_the_closing_wait_on_input_that_is_always_ready",
))

if __name__ == "__main__":
    unittest.main()
