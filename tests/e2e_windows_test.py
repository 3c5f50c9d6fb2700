"""End-to-end tests of what only the Windows build does, run under Wine:
folder and file names beyond the ANSI code page, best-fit look-alikes, a
folder near MAX_PATH, entries named like devices, names Windows reserves,
an entry another program holds open, RAW on another drive, Ctrl-C, the
console, and the manifest embedded in the exe.

Each test runs the built rawsort.exe in a fresh temporary folder and checks
the exact bytes it prints, its exit status and the tree it leaves. Wine
shows the tool this machine's UTF-8 names as the Unicode names they are;
the tool runs with the locale C.UTF-8, in which Wine's ANSI code page is
Windows-1252: "É" is the byte 0xC9 there, and Cyrillic and CJK letters
have no ANSI form at all.

What Wine cannot show is tested in platform_win32_test.cpp instead: that
Windows refuses plain paths past MAX_PATH, a close of the console window,
a console of Windows' own, a link that leads nowhere (Wine hides it) and
an open that the system denies (Wine denies root none).

The closing lines, command, script, Folder and per_file_report are the
shared ones of rawsort_fixture.py, as in e2e_test.py.
"""

import os
import re
import select
import shlex
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

from rawsort_fixture import Folder, closing_lines, command, companion, per_file_report, script

BINARY = os.environ["RAWSORT_BINARY"]
# The program that holds a file open as another program would (hold_open.cpp).
HOLD_OPEN = os.environ["RAWSORT_HOLD_OPEN"]
# Wine takes its ANSI code page from the locale: every run of the tool here,
# under `script` too, has the one named above.
os.environ["LC_ALL"] = "C.UTF-8"

CLOSING = closing_lines()
# Windows ends a process stopped by Ctrl-C with STATUS_CONTROL_C_EXIT,
# 0xC000013A; Wine hands its lowest byte on as the exit status.
STOPPED = 0xC000013A & 0xFF


def end(process):
    """Cleans up after a test of a running tool, whatever its outcome."""
    if process.poll() is None:
        process.kill()
    process.wait()
    for stream in (process.stdin, process.stdout):
        if stream:
            stream.close()


def unless_wine_killed(run):
    """What `run()` gives, its last item the status, taken again where that
    status says Wine's server killed the process: it sends SIGKILL to a
    process that has ended on its Windows side (its exit code handed over)
    and still runs half a second after it closed its connection, which on a
    loaded machine a tool that ended as it should can do. At most three
    runs in all; each makes its own folder."""
    for _ in range(3):
        result = run()
        if result[-1] != -signal.SIGKILL:
            break
    return result


class FolderNames(unittest.TestCase):
    def test_a_folder_named_beyond_the_code_page(self):
        # None of these folder names has an ANSI form: the tool is handed
        # "?" for their letters, and must still reach the folder.
        for folder_name in ("Иван", "音声ファイル", "🎵 sounds"):
            for arguments, new_name in (((), "0012 - ABC.RAW"), (("-n",), "0012.RAW")):
                with self.subTest(folder=folder_name, arguments=arguments):
                    folder = Folder(self, folder_name)
                    folder.put("Sounds.rfs", script((12, "abc")))
                    folder.put("ABC.RAW", b"abc sound")
                    self.assertEqual(folder.run(*arguments), (b"ABC.RAW\r\nok\r\n" + CLOSING, 0))
                    self.assertEqual(folder.tree(), {"Sounds.rfs": script((12, "abc")),
                                                     "RAW": ("dir",),
                                                     "RAW/" + new_name: b"abc sound"})


class Preview(unittest.TestCase):
    def test_names_beyond_ascii_in_a_folder_named_beyond_the_code_page(self):
        # rawsort-preview.exe as it comes in the zip, beside rawsort.exe:
        # "É" is a letter of the code page, "ИВАН" has no form in it.
        folder = Folder(self, "Иван")
        folder.put("Sounds.rfs", script((3, b"caf\xc9"), (4, b"????")))
        folder.put("CAFÉ.RAW", b"cafe")
        folder.put("ИВАН.RAW", b"ivan")
        before = folder.tree()
        done = subprocess.run(command([], companion("rawsort-preview")), cwd=folder.path,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        # An entry that stays for want of an exact name makes the status 1.
        self.assertEqual(done.returncode, 1, done.stderr)
        lines = done.stdout.split(b"\r\n")
        self.assertCountEqual(lines[:2], [
            b"CAF\xc9.RAW\tRAW/0003 - CAF\xc9.RAW",
            b"????.RAW\tstays: the name has no exact form in the code page"])
        self.assertEqual(lines[-2], b"summary: 1 would move, 1 stays")
        self.assertEqual(folder.tree(), before)
        # The run does what the preview said.
        output, _ = folder.run()
        self.assertCountEqual(per_file_report(self, output),
                              [(b"CAF\xc9.RAW", True), (b"????.RAW", False)])


class Undo(unittest.TestCase):
    def test_puts_back_names_beyond_ascii_in_a_folder_named_beyond_the_code_page(self):
        # rawsort-undo.exe as it comes in the zip: both forms, an "É" of the
        # code page, and the folder's own name without an ANSI form.
        for arguments in ((), ("-n",)):
            with self.subTest(arguments=arguments):
                folder = Folder(self, "Иван")
                folder.put("Sounds.rfs", script((3, b"caf\xc9"), (12, "abc")))
                folder.put("CAFÉ.RAW", b"cafe")
                folder.put("ABC.RAW", b"abc")
                before = folder.tree()
                folder.run(*arguments)
                done = subprocess.run(command([], companion("rawsort-undo")), cwd=folder.path,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.count(b"\r\nok\r\n"), 2, done.stdout)
                self.assertEqual(folder.tree(), dict(before, RAW=("dir",)))


def preview(folder):
    """Runs rawsort-preview in `folder`; returns its lines and status."""
    done = subprocess.run(command([], companion("rawsort-preview")), cwd=folder.path,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)
    return done.stdout.split(b"\r\n"), done.returncode


class HeldOpen(unittest.TestCase):
    """Another program holds a raw file open, as an editor or a player
    does: hold_open, started under Wine beside the tool."""

    def hold(self, folder, name, share_delete):
        process = subprocess.Popen(
            command([name] + (["share-delete"] if share_delete else []), HOLD_OPEN),
            cwd=folder.path, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        self.addCleanup(end, process)
        self.assertEqual(process.stdout.readline().rstrip(), b"held")
        return process

    def test_an_entry_held_without_delete_sharing_stays_and_the_preview_says_so(self):
        # Windows moves an entry only where every handle to it shares
        # deletion; one that does keeps no move from it.
        for share_delete in (False, True):
            with self.subTest(share_delete=share_delete):
                folder = Folder(self)
                folder.put("Sounds.rfs", script((12, "abc"), (13, "def")))
                folder.put("ABC.RAW", b"abc")
                folder.put("DEF.RAW", b"def")
                holder = self.hold(folder, "ABC.RAW", share_delete)
                before = folder.tree()
                lines, status = preview(folder)
                self.assertCountEqual(lines[:2], [
                    b"ABC.RAW\tRAW/0012 - ABC.RAW" if share_delete
                    else b"ABC.RAW\tstays: another program holds it open",
                    b"DEF.RAW\tRAW/0013 - DEF.RAW"])
                self.assertEqual(status, 0 if share_delete else 1)
                self.assertEqual(folder.tree(), before)
                # The run does what the preview said, while the file is held.
                output, status = folder.run()
                self.assertEqual(status, 0)
                self.assertCountEqual(per_file_report(self, output),
                                      [(b"ABC.RAW", share_delete), (b"DEF.RAW", True)])
                holder.stdin.close()
                self.assertEqual(holder.wait(timeout=60), 0)
                tree = folder.tree()
                self.assertEqual(tree.get("RAW/0012 - ABC.RAW" if share_delete else "ABC.RAW"),
                                 b"abc")
                self.assertEqual(tree["RAW/0013 - DEF.RAW"], b"def")


class OtherDrive(unittest.TestCase):
    """RAW a link to a folder on another drive, where a move would be a
    copy. Wine shows a symbolic link made here as a link to a folder, gives
    each drive letter, and a file system without one, a serial number of
    its own, and fails a move from one Linux file system to another with
    ERROR_NOT_SAME_DEVICE, as Windows fails one between two volumes."""

    def other_file_system(self, folder):
        """A fresh folder on a file system other than `folder`'s."""
        for parent in ("/dev/shm", "/run/shm"):
            if os.path.isdir(parent) and os.stat(parent).st_dev != os.stat(folder.path).st_dev:
                path = tempfile.mkdtemp(prefix="rawsort-e2e-drive-", dir=parent)
                self.addCleanup(shutil.rmtree, path, True)
                return path
        self.skipTest("no file system here but the temporary folder's")

    def drive(self, path):
        """A drive letter of Wine's, free until now, for `path` while the
        test runs: the link in the prefix's dosdevices that makes it."""
        devices = os.path.join(os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine"),
                               "dosdevices")
        if not os.path.isdir(devices):
            self.skipTest("no Wine prefix's dosdevices at " + devices)
        for letter in "rstuvwxy":
            link = os.path.join(devices, letter + ":")
            try:
                os.symlink(path, link)
            except FileExistsError:
                continue
            self.addCleanup(os.unlink, link)
            return link
        self.skipTest("no drive letter free in " + devices)

    def test_raw_on_another_drive_takes_no_move_and_the_preview_says_so(self):
        for by_letter in (True, False):
            with self.subTest(by_letter=by_letter):
                folder = Folder(self)
                other = self.other_file_system(folder)
                folder.put("Sounds.rfs", script((12, "abc")))
                folder.put("ABC.RAW", b"abc")
                os.symlink(self.drive(other) if by_letter else other, folder.join("RAW"))
                before = folder.tree()
                lines, status = preview(folder)
                self.assertEqual(lines[0], b"ABC.RAW\tstays: RAW is on another file system or "
                                           b"drive, and a move there would be a copy")
                self.assertEqual(status, 1)
                self.assertEqual(folder.tree(), before)
                output, status = folder.run()
                self.assertEqual(status, 0)
                self.assertEqual(per_file_report(self, output), [(b"ABC.RAW", False)])
                self.assertEqual(folder.tree(), before)
                self.assertEqual(os.listdir(other), [])


def run_in(folder, arguments, locale):
    """Runs the tool in `folder` under Wine with the ANSI code page of
    `locale`; returns its output and status."""
    done = subprocess.run(command(arguments), cwd=folder.path, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                          env=dict(os.environ, LC_ALL=locale))
    return done.stdout, done.returncode


class CodePagesOfTheLocale(unittest.TestCase):
    # Each row: the locale, its code page, the script's names of sounds 1,
    # 2, ..., the files that must move with their sound's ID, and the files
    # beside them that must stay. In a double-byte code page (932, 936, 949,
    # 950) each is a name whose second byte would be a small letter's to a
    # single-byte reader, beside the name that letter's capital makes; in
    # 1251 a Cyrillic capital beside its small letter, which is no letter
    # "a" to "z" and so no case of it.
    ROWS = [
        ("ja_JP.UTF-8", "cp932", ["ッ"], {"ッ": 1}, ["ィ"]),
        ("ja_JP.UTF-8", "cp932", ["ノ", "ホ", "秒"], {"ノ": 1, "ホ": 2, "秒": 3}, ["ギ", "セ", "稗"]),
        ("ja_JP.UTF-8", "cp932", ["aッb"], {"AッB": 1}, ["AィB"]),
        # A lead byte at the very end of a name: the next line still reads.
        ("ja_JP.UTF-8", "cp932", [b"AB\x83", "ッ"], {"ッ": 2}, ["ィ"]),
        ("zh_CN.UTF-8", "gbk", ["僢"], {"僢": 1}, ["傿"]),
        ("zh_CN.UTF-8", "gbk", ["眀", "x眒y"], {"眀": 1, "X眒Y": 2}, ["盉", "X盡Y"]),
        # 949: the lead byte 0x81, and the second bytes "a" and "A".
        ("ko_KR.UTF-8", "cp949", ["갵"], {"갵": 1}, ["갂"]),
        ("ko_KR.UTF-8", "cp949", ["괶", "x쨆y"], {"괶": 1, "X쨆Y": 2}, ["괔", "X짟Y"]),
        ("ko_KR.UTF-8", "cp949", [b"AB\x81", "갶"], {"갶": 2}, ["갃"]),
        # 950: the lead bytes 0xA4 and 0xA5.
        ("zh_TW.UTF-8", "cp950", ["兀"], {"兀": 1}, ["乙"]),
        ("zh_TW.UTF-8", "cp950", ["仟", "x刃y"], {"仟": 1, "X刃Y": 2}, ["丕", "X丁Y"]),
        ("ru_RU.UTF-8", "cp1251", ["Иван"], {"Иван": 1}, ["иван"]),
        ("ru_RU.UTF-8", "cp1251", ["aЖb", "щ"], {"AЖB": 1, "щ": 2}, ["AжB", "Щ"]),
    ]

    def test_each_name_matches_its_own_file_and_no_other(self):
        # Wine takes the ANSI code page from LC_ALL, and reads the folder's
        # UTF-8 names right only where the Unix locale itself exists.
        available = subprocess.run(["locale", "-a"], stdout=subprocess.PIPE,
                                   text=True).stdout.split()
        for locale, code_page, names, moved, stayed in self.ROWS:
            with self.subTest(locale=locale, names=names):
                if locale.replace("UTF-8", "utf8") not in available:
                    self.skipTest("the locale %s is not generated here (localedef -i %s -f UTF-8 %s)"
                                  % (locale, locale.split(".")[0], locale))
                folder = Folder(self)
                folder.put("Sounds.rfs", script(*(
                    (i + 1, name if isinstance(name, bytes) else name.encode(code_page))
                    for i, name in enumerate(names))))
                for name in list(moved) + stayed:
                    folder.put(name + ".RAW", name.encode())
                output, status = run_in(folder, (), locale)
                self.assertEqual(status, 0)
                self.assertCountEqual(per_file_report(self, output),
                                      [((name + ".RAW").encode(code_page), name in moved)
                                       for name in list(moved) + stayed])
                tree = folder.tree()
                for name, sound_id in moved.items():
                    self.assertEqual(tree["RAW/%04d - %s.RAW" % (sound_id, name)], name.encode())
                for name in stayed:
                    self.assertEqual(tree[name + ".RAW"], name.encode())


class ExactArgument(unittest.TestCase):
    def test_only_the_very_characters_dash_n_count(self):
        # The C runtime's ANSI arguments would turn the fullwidth "－ｎ"
        # into "-n" by best fit; only "-n" itself is the argument.
        for argument, moved_to in (("-n", "0012.RAW"), ("－ｎ", None), ("–n", None),
                                   ("-N", None)):
            with self.subTest(argument=argument):
                folder = Folder(self)
                folder.put("Sounds.rfs", script((12, "abc")))
                folder.put("ABC.RAW", b"abc")
                output, status = folder.run(argument)
                self.assertEqual(status, 0)
                if moved_to:
                    self.assertEqual(output, b"ABC.RAW\r\nok\r\n" + CLOSING)
                    self.assertEqual(folder.tree()["RAW/" + moved_to], b"abc")
                else:
                    self.assertEqual(output, CLOSING)
                    self.assertNotIn("RAW", folder.tree())


class FileNames(unittest.TestCase):
    def test_a_letter_of_the_code_page_matches_its_byte_and_keeps_its_name(self):
        for arguments, new_name in (((), "0003 - CAFÉ.RAW"), (("-n",), "0003.RAW")):
            with self.subTest(arguments=arguments):
                folder = Folder(self)
                # "É" as the script holds it: the byte 0xC9 of Windows-1252.
                folder.put("Sounds.rfs", script((3, b"caf\xc9")))
                folder.put("CAFÉ.RAW", b"cafe")
                self.assertEqual(folder.run(*arguments), (b"CAF\xc9.RAW\r\nok\r\n" + CLOSING, 0))
                # The name on disk is exactly the Unicode one, in the same
                # UTF-8 bytes as the original's.
                self.assertEqual(folder.tree(), {"Sounds.rfs": script((3, b"caf\xc9")),
                                                 "RAW": ("dir",), "RAW/" + new_name: b"cafe"})

    def test_a_name_without_an_ansi_form_is_listed_and_never_moved(self):
        # Each is printed with "?" for the letters that have no form; the
        # script holds exactly those printed bytes as names.
        printed = {"ИВАН.RAW": b"????.RAW", "AĀ.RAW": b"A?.RAW", "音.RAW": b"?.RAW"}
        for arguments in ((), ("-n",)):
            with self.subTest(arguments=arguments):
                folder = Folder(self)
                folder.put("Sounds.rfs", script((1, b"????"), (2, b"a?"), (3, b"?")))
                for name in printed:
                    folder.put(name)
                before = folder.tree()
                output, status = folder.run(*arguments)
                self.assertEqual(status, 0)
                self.assertCountEqual(per_file_report(self, output),
                                      [(line, False) for line in printed.values()])
                self.assertEqual(folder.tree(), dict(before, RAW=("dir",)))

    def test_a_best_fit_look_alike_is_not_the_real_file(self):
        # Best fit would show "ĀBC.RAW" as "ABC.RAW", the real file's name.
        for real_too in (True, False):
            with self.subTest(real_too=real_too):
                folder = Folder(self)
                folder.put("Sounds.rfs", script((12, "abc")))
                folder.put("ĀBC.RAW", b"look-alike")
                if real_too:
                    folder.put("ABC.RAW", b"real")
                output, status = folder.run()
                self.assertEqual(status, 0)
                expected = [(b"?BC.RAW", False)] + ([(b"ABC.RAW", True)] if real_too else [])
                self.assertCountEqual(per_file_report(self, output), expected)
                tree = folder.tree()
                self.assertEqual(tree["ĀBC.RAW"], b"look-alike")
                self.assertEqual({k: v for k, v in tree.items() if k.startswith("RAW/")},
                                 {"RAW/0012 - ABC.RAW": b"real"} if real_too else {})


class DeviceNames(unittest.TestCase):
    def test_entries_named_like_devices_move_from_a_short_path(self):
        # A plain path would name the device for each of these; the tool
        # moves them from a folder of ordinary depth all the same.
        names = {"NUL.RAW": "nul", "CON.RAW": "con", "NUL .RAW": "nul ", "CON .RAW": "con ",
                 "COM1.RAW": "com1", "AUX.RAW": "aux", "LPT1.RAW": "lpt1"}
        sounds = [(i + 1, sound) for i, sound in enumerate(names.values())]
        for arguments in ((), ("-n",)):
            with self.subTest(arguments=arguments):
                folder = Folder(self)
                folder.put("Sounds.rfs", script(*sounds))
                for name in names:
                    folder.put(name)
                output, status = folder.run(*arguments)
                self.assertEqual(status, 0)
                self.assertCountEqual(per_file_report(self, output),
                                      [(name.encode(), True) for name in names])
                moved = {}
                for number, name in enumerate(names, 1):
                    new_name = "%04d.RAW" % number if arguments else "%04d - %s" % (number, name)
                    moved["RAW/" + new_name] = name.encode()
                self.assertEqual(folder.tree(), dict(moved, RAW=("dir",),
                                                     **{"Sounds.rfs": script(*sounds)}))


class ReservedNames(unittest.TestCase):
    def test_the_undo_never_gives_back_a_name_windows_reserves(self):
        # A \\?\ path would make each of these, and Explorer could not
        # open it: sound 15 is named "NUL", so RAW/0015.RAW would go back
        # to NUL.RAW, and "CON .RAW" is CON. They stay in RAW.
        folder = Folder(self)
        folder.put("Sounds.rfs", script((12, "abc"), (15, "NUL"), (16, "com1")))
        folder.put("RAW/0012 - ABC.RAW", b"abc")
        folder.put("RAW/0015.RAW", b"nul")
        folder.put("RAW/0016.RAW", b"com1")
        folder.put("RAW/0017 - CON .RAW", b"con")
        done = subprocess.run(command([], companion("rawsort-undo")), cwd=folder.path,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        # Status 1: entries stay. Each name is followed by "ok" or by why
        # it stays.
        self.assertEqual(done.returncode, 1, done.stderr)
        lines = done.stdout.split(b"\r\n")
        self.assertEqual(lines[-1], b"")
        outcomes = dict(zip(lines[0:-1:2], lines[1:-1:2]))
        self.assertEqual(len(outcomes) * 2, len(lines) - 1, done.stdout)
        reserved = b"stays: its old name is one Windows does not allow for a file"
        self.assertEqual(outcomes, {b"0012 - ABC.RAW": b"ok", b"0015.RAW": reserved,
                                    b"0016.RAW": reserved, b"0017 - CON .RAW": reserved})
        tree = folder.tree()
        self.assertEqual(tree["ABC.RAW"], b"abc")
        self.assertEqual({name: tree[name] for name in tree if name.startswith("RAW/")},
                         {"RAW/0015.RAW": b"nul", "RAW/0016.RAW": b"com1",
                          "RAW/0017 - CON .RAW": b"con"})


class LongPaths(unittest.TestCase):
    def test_a_folder_near_max_path(self):
        # Wine starts a program only in a folder whose Windows path ("Z:"
        # and this machine's path) is below MAX_PATH; in this one, of 240
        # characters, the script, RAW and the targets all pass it.
        folder = Folder(self)
        deep = folder.path
        while len("Z:" + deep) < 240:
            deep = os.path.join(deep, "d" * min(50, 240 - len("Z:" + deep) - 1))
        os.makedirs(deep)
        self.assertEqual(len("Z:" + deep), 240)
        folder.path = deep
        name = "L" * 60 + ".RAW"
        folder.put("Sounds.rfs", script((12, "l" * 60)))
        folder.put(name, b"long")
        self.assertEqual(folder.run(), (name.encode() + b"\r\nok\r\n" + CLOSING, 0))
        self.assertEqual(folder.tree(), {"Sounds.rfs": script((12, "l" * 60)), "RAW": ("dir",),
                                         "RAW/0012 - " + name: b"long"})


class CtrlC(unittest.TestCase):
    """Wine turns SIGINT into Ctrl-C for the program (CTRL_C_EVENT)."""

    def test_the_entry_in_hand_finishes_and_the_tool_ends_as_stopped(self):
        count = 3000
        folder, moved, output, status = unless_wine_killed(lambda: self.stopped_run(count))
        self.assertEqual(status, STOPPED)
        # No closing lines; every name printed was moved and has its "ok",
        # the entry in hand's included, and nothing else was moved.
        report = per_file_report(self, output, closing=b"")
        self.assertTrue(all(ok for _, ok in report), report[-3:])
        self.assertLess(len(report), count)
        self.assertGreaterEqual(len(report), moved)
        tree = folder.tree()
        in_raw = {k for k in tree if k.startswith("RAW/")}
        self.assertEqual(in_raw, {"RAW/%s.RAW" % line[len(b"SOUND NUMBER "):][:4].decode()
                                  for line, _ in report})
        self.assertEqual(len(tree), 2 + count)

    def stopped_run(self, count):
        """A run of `count` files stopped by Ctrl-C in its middle: the
        folder, how many files RAW held before the stop, the output and the
        status."""
        folder = Folder(self)
        folder.put("Sounds.rfs", script(*((i, "sound number %04d of the folder" % i)
                                          for i in range(1, count + 1))))
        for i in range(1, count + 1):
            folder.put("SOUND NUMBER %04d OF THE FOLDER.RAW" % i, b"%d" % i)
        process = folder.start("-n")
        self.addCleanup(end, process)
        # Nobody reads the output yet: once the pipe is full, the tool waits
        # in the middle of its run, and the Ctrl-C surely comes during it.
        raw = os.path.join(folder.path, "RAW")
        moved, deadline = -1, time.monotonic() + 120
        while time.monotonic() < deadline:
            time.sleep(1.0)
            now = len(os.listdir(raw)) if os.path.isdir(raw) else 0
            if now > 0 and now == moved:
                break
            moved = now
        self.assertGreater(moved, 0)
        process.send_signal(signal.SIGINT)
        output, _ = process.communicate(timeout=60)
        return folder, moved, output, process.returncode

    def test_the_closing_wait_ends_at_once(self):
        output, status = unless_wine_killed(self.stopped_wait)
        self.assertEqual((output, status), (b"ABC.RAW\r\nok\r\n" + CLOSING, STOPPED))

    def stopped_wait(self):
        """A run stopped by Ctrl-C in its closing wait: its output and
        status."""
        folder = Folder(self)
        folder.put("Sounds.rfs", script((12, "abc")))
        folder.put("ABC.RAW")
        process = folder.start()
        self.addCleanup(end, process)
        output = b""
        while not output.endswith(b"press Enter to exit\r\n"):
            line = process.stdout.readline()
            self.assertTrue(line, output)
            output += line
        time.sleep(0.5)
        self.assertIsNone(process.poll(), "the tool did not wait for Enter")
        process.send_signal(signal.SIGINT)
        # Standard input stays open: the stop alone ends the wait.
        process.wait(timeout=20)
        return output + process.stdout.read(), process.returncode


def manifest_of(path):
    """The application manifest embedded in the executable at `path`, as
    Windows finds it: the resource of type RT_MANIFEST (24) and ID 1, in
    its first language. Fails the test where the file has none, or more
    than one of that type."""
    with open(path, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
    sections, optional_size = struct.unpack_from("<2xH12xH", data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    resources_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]

    def file_offset(rva):
        for i in range(sections):
            size, address, raw_size, raw_at = struct.unpack_from(
                "<8xIIII", data, optional + optional_size + 40 * i)
            if address <= rva < address + max(size, raw_size):
                return raw_at + rva - address
        raise AssertionError("RVA %#x is in no section" % rva)

    base = file_offset(resources_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<12xHH", data, base + directory)
        return [struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
                for i in range(named + numbered)]

    def subdirectory(directory, wanted):
        found = [target for name, target in entries(directory) if name == wanted]
        assert len(found) == 1 and found[0] & 0x80000000, "no resource directory %d" % wanted
        return found[0] & 0x7FFFFFFF

    manifests = subdirectory(0, 24)
    assert [name for name, _ in entries(manifests)] == [1], entries(manifests)
    languages = entries(subdirectory(manifests, 1))
    rva, size = struct.unpack_from("<II", data, base + languages[0][1])
    at = file_offset(rva)
    return data[at:at + size]


class Manifest(unittest.TestCase):
    ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
    ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
    COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
    SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"

    def test_the_exe_declares_windows_10_and_11_long_paths_and_no_code_page(self):
        root = ElementTree.fromstring(manifest_of(BINARY))
        self.assertEqual(root.tag, self.ASM_V1 + "assembly")
        supported = root.findall("%scompatibility/%sapplication/%ssupportedOS"
                                 % (self.COMPATIBILITY, self.COMPATIBILITY, self.COMPATIBILITY))
        # Windows 10 and 11 share one ID.
        self.assertEqual([element.get("Id") for element in supported],
                         ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"])
        settings = root.findall("%sapplication/%swindowsSettings" % (self.ASM_V3, self.ASM_V3))
        self.assertEqual(len(settings), 1)
        long_paths = settings[0].findall(self.SETTINGS_2016 + "longPathAware")
        self.assertEqual([element.text.strip() for element in long_paths], ["true"])
        # The script and the names are compared as bytes of the ANSI code
        # page: no activeCodePage, in any namespace.
        self.assertEqual([element.tag for element in root.iter()
                          if element.tag.endswith("}activeCodePage")], [])
        levels = root.findall("%strustInfo/%ssecurity/%srequestedPrivileges/"
                              "%srequestedExecutionLevel" % ((self.ASM_V3,) * 4))
        self.assertEqual([element.get("level") for element in levels], ["asInvoker"])


@unittest.skipUnless(shutil.which("script"), "needs script from util-linux for a terminal")
class Console(unittest.TestCase):
    def test_a_console_shows_the_letters_of_the_names(self):
        # On a terminal, Wine gives the program a console of its own, which
        # shows what is written to it in the terminal's UTF-8, with escape
        # sequences of its own around it. Written as ANSI bytes, the console
        # would show 0xC9 as its OEM code page (437) has it: "╔".
        folder = Folder(self)
        folder.put("Sounds.rfs", script((3, b"caf\xc9")))
        folder.put("CAFÉ.RAW", b"cafe")
        process = subprocess.Popen(["script", "-q", "-e", "-c", shlex.join(command([])),
                                    "/dev/null"],
                                   cwd=folder.path, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(end, process)
        shown = b""
        deadline = time.monotonic() + 60
        while b"press Enter to exit" not in shown and time.monotonic() < deadline:
            if select.select([process.stdout], [], [], 1.0)[0]:
                got = os.read(process.stdout.fileno(), 4096)
                self.assertTrue(got, shown)
                shown = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", shown + got)
        # Wine's console takes a key only once a read waits for it, so
        # Enter is pressed until the tool has ended.
        while process.poll() is None and time.monotonic() < deadline:
            process.stdin.write(b"\r")
            process.stdin.flush()
            time.sleep(0.5)
        self.assertEqual(process.wait(timeout=10), 0)
        # The terminal turns each line end into CR CR LF.
        self.assertTrue(shown.replace(b"\r\r\n", b"\r\n").startswith(
            "CAFÉ.RAW\r\nok\r\n".encode() + CLOSING), shown)
        self.assertNotIn("╔".encode(), shown)
        self.assertEqual(folder.tree(), {"Sounds.rfs": script((3, b"caf\xc9")), "RAW": ("dir",),
                                         "RAW/0003 - CAFÉ.RAW": b"cafe"})


if __name__ == "__main__":
    unittest.main()
