"""Moves on FUSE file systems, which refuse RENAME_NOREPLACE, so that every
move of a file takes the link-and-remove fallback, while others work in the
same folder: two and four instances of the tool at once, a program that
replaces each file or appends to it the moment its name is printed, and
kills at random moments followed by a rerun. Each case runs on bindfs and
on ntfs-3g (an image made with mkntfs), on 2000 files; and, as a control,
on the scratch folder's own file system, where every move is one rename.

After each run every byte of every file is accounted for. A file may be
under its old name F, its target RAW/T, or a name of the tool's own under
RAW/.rawsort-moves, where a move cut short or a file that could not be put
back at F is kept; nowhere else. Counted, and each must be 0:
  lost            a file of the folder whose content is whole nowhere;
  doubled with ok F and RAW/T are one file, and "ok" was printed for F;
  ok, no target   "ok" printed for F, and nothing at RAW/T;
  others' lost    a file of the other program removed or altered: the file
                  it moved aside, the new one it wrote, the bytes it added;
  strays          anything else in the tree; each is shown with its path,
                  its kind and size, whose bytes it holds, its other names
                  and what the folder it is in holds.
After every run but a killed one, also 0:
  probes left     the empty file with which an instance finds out, at its
                  first move, whether two names of one file show as one:
                  link-test.1, linked as link-test.2, in the instance's
                  folder under RAW/.rawsort-moves, and removed a few steps
                  later. A kill in those steps leaves it, holding no byte
                  of anyone's; the next run removes it.
After a clean rerun, also 0: files under two names, names of the tool's own
that are the same file as F or RAW/T, and empty folders of its own. Kept
under a name of its own are only files that could not be put back at F,
counted as "kept"; with no other program at work there are none, and the
tree is exactly the script and the 2000 targets.

The tree is read where no FUSE cache stands between: bindfs's folder
underneath, and ntfs-3g's volume mounted afresh (both cache attributes per
name, so that one file seen under two names can show two sizes).

Takes RAWSORT_BINARY and RAWSORT_HOME_PAGE from the build, and
RAWSORT_FUSE_SCRATCH, a folder for the mounts (fuse_race.sh makes it and
removes it however the run ends; without it the suite makes its own).
RAWSORT_SEED=<seed> replays the random kills. Exits 77 with the reason
where this machine cannot mount both file systems.
"""

import os
import random
import re
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from rawsort_fixture import (MountFailed, end_with, fill_folder, held_pipe, long_form_target,
                             number_only_target, per_file_report, scratch_folder, start_fuse,
                             stop_on_signals, unmount_fuse)

BINARY = os.environ["RAWSORT_BINARY"]
FILES = 2000
SEED = int(os.environ.get("RAWSORT_SEED", random.randrange(1 << 30)))
# The tool's own names for a move in progress are all under this folder.
PRIVATE = "RAW/.rawsort-moves"
FORMS = {"-n": (["-n"], number_only_target), "long": ([], long_form_target)}
TIMEOUT = 300
# The counts of the module's docstring: those that must be 0 after every
# run, those that must be 0 after every run that was not killed, and those
# that must be 0 after a clean rerun as well.
COUNTED = ("lost", "doubled with ok", "ok, no target", "others' lost", "strays")
UNLESS_KILLED = ("probes left",)
AFTER_RERUN = ("under two names", "own names left", "own folders left")
# The strays shown of each check, each on a line of its own; the count
# has them all.
SHOWN_STRAYS = 20


class Mount:
    """A FUSE file system mounted in a folder of its own under `scratch`,
    its daemon kept in the foreground so that an unmount can wait for it
    to have written everything; "native" is a plain folder there."""

    def __init__(self, kind, scratch):
        self.kind = kind
        self.base = tempfile.mkdtemp(prefix=kind + "-", dir=scratch)
        self.point = os.path.join(self.base, "mnt")
        os.mkdir(self.point)
        self.log = os.path.join(self.base, "daemon.log")
        self.daemon = None
        if kind == "native":
            self.command = None
            return
        if kind == "bindfs":
            self.under = os.path.join(self.base, "under")
            os.mkdir(self.under)
            self.command = ["bindfs", "-f", "--no-allow-other", self.under, self.point]
        else:
            image = os.path.join(self.base, "ntfs.img")
            with open(image, "wb") as f:
                f.truncate(256 << 20)
            mkntfs = shutil.which("mkntfs") or shutil.which("mkntfs", path="/sbin:/usr/sbin")
            if mkntfs is None:
                raise MountFailed("mkntfs (from ntfs-3g) is not installed")
            made = subprocess.run([mkntfs, "-F", "-Q", image], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
            if made.returncode != 0:
                raise MountFailed("mkntfs failed: %s" % made.stderr.decode(errors="replace"))
            self.command = ["ntfs-3g", "-o", "no_detach", image, self.point]
        self.mount()

    def mount(self):
        self.daemon = start_fuse(self.kind, self.command, self.point, self.log)

    def unmount(self):
        if self.daemon is None:
            return
        unmount_fuse(self.point, self.daemon)
        self.daemon = None

    def truth(self, path):
        """Where the files under `path`, a folder in the mount, can be read
        as they are: bindfs's own folder underneath, or the same folder on
        the ntfs-3g volume mounted afresh."""
        if self.kind == "native":
            return path
        if self.kind == "bindfs":
            return os.path.join(self.under, os.path.relpath(path, self.point))
        self.unmount()
        self.mount()
        return path

    def remove(self, path):
        shutil.rmtree(self.truth(path) if self.kind == "bindfs" else path)


def scan(root):
    """Every entry under `root` but folders, by path relative to it: its
    identity and content for a regular file, (None, None) for anything
    else; and the folders, by relative path."""
    files, folders = {}, []
    for top, folder_names, file_names in os.walk(root):
        relative_top = os.path.relpath(top, root)
        for name in folder_names:
            full = os.path.join(top, name)
            relative = os.path.normpath(os.path.join(relative_top, name))
            if os.path.islink(full):
                files[relative] = (None, None)
            else:
                folders.append(relative)
        for name in file_names:
            full = os.path.join(top, name)
            relative = os.path.normpath(os.path.join(relative_top, name))
            status = os.lstat(full)
            if stat.S_ISREG(status.st_mode):
                with open(full, "rb") as f:
                    files[relative] = ((status.st_dev, status.st_ino, stat.S_IFMT(status.st_mode)),
                                       f.read())
            else:
                files[relative] = (None, None)
    return files, folders


def is_private(path):
    return path.startswith(PRIVATE + "/")


def is_probe(path, content):
    """Whether `path`, holding `content` (None for what is not a regular
    file), is an instance's empty probe file under either of its names:
    RAW/.rawsort-moves/<process>.<n>/link-test.1 or link-test.2."""
    return content == b"" and re.fullmatch(
        re.escape(PRIVATE) + r"/[0-9]+\.[0-9]+/link-test\.[12]", path) is not None


class Folder:
    """A fresh folder of 2000 files in a mount, and what happened to it:
    which names got "ok", and what another program did to each file."""

    def __init__(self, mount, form):
        self.mount = mount
        self.path = tempfile.mkdtemp(prefix="rawsort-race-", dir=mount.point)
        self.contents = fill_folder(self.path, FILES)
        with open(os.path.join(self.path, "Sounds.rfs"), "rb") as f:
            self.script = f.read()
        self.arguments, self.target = FORMS[form]
        self.confirmed = set()
        self.failures = []
        self.aside = {}     # F -> the name the other program moved it to
        self.new = {}       # F -> the content it wrote under F after that
        self.appended = {}  # F -> the bytes it added to the file

    def note_output(self, test, output, stopped=False):
        """Takes in the names that got "ok"; a malformed output is a
        failure of its own, noted so that the files are counted all the
        same."""
        try:
            report = per_file_report(test, output, stopped=stopped)
        except AssertionError as wrong:
            self.failures.append(("output", str(wrong)[:500]))
            return
        for name, moved in report:
            if moved:
                self.confirmed.add(name.decode())

    def note_statuses(self, when, statuses, allowed=(0,)):
        if any(status not in allowed for status in statuses):
            self.failures.append(("exit statuses " + when, statuses))

    def account(self):
        """The counts of the module's docstring, from the tree as it is, and
        a line for each stray (describe_stray)."""
        root = self.mount.truth(self.path)
        tree, folders = scan(root)
        where = {}
        for path, (_, content) in tree.items():
            where.setdefault(content, []).append(path)
        counts = dict.fromkeys(COUNTED + UNLESS_KILLED + AFTER_RERUN + ("kept",), 0)
        strays = []
        legit = {"Sounds.rfs": {self.script}}  # path -> the contents it may hold
        homes = {}  # content -> (F, T) of the file that may hold it under a name of the tool's

        def identity(path):
            return tree[path][0] if path in tree else None

        def found(content, places):
            return any(p in places or is_private(p) for p in where.get(content, ()))

        for name, original in self.contents.items():
            target = self.target(name)
            content = original + self.appended.get(name, b"")
            pieces = {content}
            if not found(content, {name, target, self.aside.get(name)}):
                counts["lost"] += 1
            if name in self.appended and original in where:
                counts["others' lost"] += 1  # the bytes it added are gone
            if name in self.aside:
                if tree.get(self.aside[name], (None, None))[1] != original:
                    counts["others' lost"] += 1
                legit[self.aside[name]] = {original}
            if name in self.new:
                pieces.add(self.new[name])
                if not found(self.new[name], {name, target}):
                    counts["others' lost"] += 1
            legit[name] = legit[target] = pieces
            for piece in pieces:
                homes[piece] = (name, target)
            same = identity(name) is not None and identity(name) == identity(target)
            if same and name in self.confirmed:
                counts["doubled with ok"] += 1
            if same:
                counts["under two names"] += 1
            if name in self.confirmed and target not in tree:
                counts["ok, no target"] += 1

        for path, (ident, content) in tree.items():
            if is_private(path) and content in homes:
                if ident is not None and ident in map(identity, homes[content]):
                    counts["own names left"] += 1
                else:
                    counts["kept"] += 1
            elif is_probe(path, content):
                counts["probes left"] += 1
            elif content is None or content not in legit.get(path, ()):
                counts["strays"] += 1
                strays.append(self.describe_stray(root, path, tree))
        for folder in folders:
            if folder in ("RAW", PRIVATE):
                continue
            if not is_private(folder):
                counts["strays"] += 1
                strays.append(self.describe_stray(root, folder, tree))
            elif not any(p.startswith(folder + "/") for p in tree):
                counts["own folders left"] += 1
        return counts, tree, strays

    def describe_stray(self, root, path, tree):
        """What stands at `path` (relative to the folder read at `root`),
        for the report: its kind and size, whose file's bytes it holds,
        the other names of the same file, and what the folder it is in
        holds."""
        full = os.path.join(root, path)
        try:
            status = os.lstat(full)
        except OSError as error:
            return "%s: gone when looked at again (%s)" % (path, error.strerror)
        if stat.S_ISLNK(status.st_mode):
            kind = "symbolic link to %r" % os.readlink(full)
        elif stat.S_ISDIR(status.st_mode):
            kind = "folder holding %s" % (sorted(os.listdir(full)) or "nothing")
        elif stat.S_ISREG(status.st_mode):
            kind = "file of %d bytes" % status.st_size
        else:
            kind = "entry of mode %o" % status.st_mode
        line = "%s: %s" % (path, kind)
        ident, content = tree.get(path, (None, None))
        if content is not None:
            owners = [name for name, original in self.contents.items()
                      if content in (original, original + self.appended.get(name, b""),
                                     self.new.get(name))]
            line += ", the bytes of %s" % (", ".join(owners) or "no file of the folder")
            if len(content) <= 40:
                line += " (%r)" % content
        if ident is not None:
            others = sorted(p for p, (i, _) in tree.items() if i == ident and p != path)
            line += "; the same file as %s" % (", ".join(others) or "no other name")
        above = os.path.dirname(path)
        if above:
            try:
                line += "; %s holds %s" % (above, sorted(os.listdir(os.path.join(root, above))))
            except OSError as error:
                line += "; %s cannot be read (%s)" % (above, error.strerror)
        return line

    def exactly_moved(self, tree):
        """Whether the tree is the script and every file at its target,
        with its content, and nothing else (but an empty folder of the
        tool's own: whether it stays is the tool's affair)."""
        expected = {"Sounds.rfs": self.script}
        for name, content in self.contents.items():
            expected[self.target(name)] = content + self.appended.get(name, b"")
        return {path: content for path, (_, content) in tree.items()} == expected


def replace(folder, name):
    """As an editor's safe save does: the file moved aside, under a name the
    tool does not take, and a new one written under its name."""
    path = os.path.join(folder.path, name)
    try:
        os.rename(path, path + "~")
    except FileNotFoundError:
        return
    folder.aside[name] = name + "~"
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    except FileExistsError:
        return
    content = b"new " + name.encode()
    try:
        os.write(fd, content)
    finally:
        os.close(fd)
    folder.new[name] = content


def append(folder, name):
    """As a recorder still writing does: bytes added at the file's end, a
    few at a time, while the tool moves it."""
    try:
        fd = os.open(os.path.join(folder.path, name), os.O_WRONLY | os.O_APPEND)
    except FileNotFoundError:
        return
    added = b""
    try:
        for part in range(4):
            more = b" %s part %d" % (name.encode(), part)
            os.write(fd, more)
            added += more
    finally:
        os.close(fd)
        folder.appended[name] = added


# Each case: what runs at once with the tool, and which name form it
# moves to. "instances": that many started at once; "actor": a program
# that acts on each name the moment it is printed; "kills": runs killed at
# random moments, one after another, before the clean rerun.
CASES = (
    {"title": "two instances at once", "form": "-n", "instances": 2},
    {"title": "four instances at once", "form": "-n", "instances": 4},
    {"title": "four instances at once", "form": "long", "instances": 4},
    {"title": "a program replaces each file as printed", "form": "-n", "actor": replace},
    {"title": "a program appends to each file as printed", "form": "-n", "actor": append},
    {"title": "killed at random moments", "form": "-n", "kills": 4},
    {"title": "killed at random moments", "form": "long", "kills": 4},
)

MOUNTS = {}
RUNNING = []
SUMMARY = []


def start(folder, stdout):
    process = subprocess.Popen([BINARY, *folder.arguments], cwd=folder.path,
                               stdin=subprocess.DEVNULL, stdout=stdout)
    RUNNING.append(process)
    return process


def finish(process, timeout=TIMEOUT):
    try:
        return process.wait(timeout=timeout)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        RUNNING.remove(process)


class FuseRaces(unittest.TestCase):
    def run_instances(self, folder, instances):
        # Each writes to a file of its own, so that none waits for a reader.
        outputs = [tempfile.TemporaryFile(dir=folder.mount.base) for _ in range(instances)]
        try:
            processes = [start(folder, output) for output in outputs]
            folder.note_statuses("of the instances", [finish(process) for process in processes])
            for output in outputs:
                output.seek(0)
                folder.note_output(self, output.read())
        finally:
            for output in outputs:
                output.close()

    def run_held(self, folder, actor):
        read_end, write_end = held_pipe()
        try:
            process = start(folder, write_end)
        finally:
            os.close(write_end)
        output, line = b"", b""
        try:
            while select.select([read_end], [], [], TIMEOUT)[0]:
                chunk = os.read(read_end, 1 << 16)
                if not chunk:
                    break
                output += chunk
                line += chunk
                while b"\r\n" in line:
                    done, line = line.split(b"\r\n", 1)
                    if done.endswith(b".RAW"):
                        actor(folder, done.decode().lstrip("\0"))
        finally:
            os.close(read_end)
            folder.note_statuses("of the tool", [finish(process, 10)])
        folder.note_output(self, output[1:])  # after the byte that filled the pipe

    def run_killed(self, folder, rng, kills, check):
        for kill in range(kills):
            # Killed once it has printed a random number of the names left.
            left = sum(os.path.exists(os.path.join(folder.path, name)) for name in folder.contents)
            goal = rng.randrange(1, max(left, 1) + 1)
            with tempfile.NamedTemporaryFile(dir=folder.mount.base) as out:
                process = start(folder, out)
                while process.poll() is None:
                    with open(out.name, "rb") as f:
                        if f.read().count(b".RAW\r\n") >= goal:
                            break
                    time.sleep(0.0005)
                process.send_signal(signal.SIGKILL)
                folder.note_statuses("of a killed run", [finish(process)], (-signal.SIGKILL, 0))
                out.seek(0)
                folder.note_output(self, out.read(), stopped=True)
            check("after kill %d" % (kill + 1), killed=True)

    def run_case(self, mount, case):
        folder = Folder(mount, case["form"])
        started = time.time()
        checks, failures = [], folder.failures

        def check(when, after_rerun=False, killed=False):
            counts, tree, strays = folder.account()
            checks.append((when, counts, strays))
            wanted = (COUNTED + (() if killed else UNLESS_KILLED)
                      + (AFTER_RERUN if after_rerun else ()))
            if any(counts[key] for key in wanted):
                failures.append((when, counts, strays[:SHOWN_STRAYS]))
            return counts, tree

        try:
            if "instances" in case:
                self.run_instances(folder, case["instances"])
            elif "actor" in case:
                self.run_held(folder, case["actor"])
            else:
                # Kills of their own for each case, all replayed by one seed.
                rng = random.Random("%d %s %s %s" % (SEED, mount.kind, case["title"], case["form"]))
                self.run_killed(folder, rng, case["kills"], check)
            # After kills, the last run checked is the last one killed.
            check("after the run", killed="kills" in case)
            rerun = start(folder, subprocess.PIPE)
            output = rerun.communicate(timeout=TIMEOUT)[0]
            folder.note_statuses("of the rerun", [finish(rerun)])
            folder.note_output(self, output)
            counts, tree = check("after a clean rerun", after_rerun=True)
            self.assertEqual(failures, [])
            if not folder.aside:
                # Nothing could stand in the way of a put-back: every file
                # is at its target alone, with all its bytes.
                self.assertEqual(counts["kept"], 0)
                self.assertTrue(folder.exactly_moved(tree), "the tree after the rerun")
        finally:
            line = "%s, %s, %s (%.1f s)" % (mount.kind, case["title"], case["form"],
                                            time.time() - started)
            for when, counts, strays in checks:
                line += "\n    %-20s %s" % (when + ":", ", ".join(
                    "%s %d" % item for item in counts.items()))
                for stray in strays[:SHOWN_STRAYS]:
                    line += "\n        stray %s" % stray
                if len(strays) > SHOWN_STRAYS:
                    line += "\n        and %d strays more" % (len(strays) - SHOWN_STRAYS)
            SUMMARY.append(line)
            print("\n" + line, flush=True)
            mount.remove(folder.path)

    def run_cases_on(self, kind):
        for case in CASES:
            with self.subTest(file_system=kind, case=case["title"], form=case["form"], seed=SEED):
                self.run_case(MOUNTS[kind], case)

    def test_on_bindfs(self):
        self.run_cases_on("bindfs")

    def test_on_ntfs_3g(self):
        self.run_cases_on("ntfs-3g")

    def test_on_the_scratch_folders_own_file_system(self):
        # The control: where RENAME_NOREPLACE holds, every move is one
        # atomic rename, and the same cases count nothing.
        self.run_cases_on("native")


def main():
    if not os.path.exists("/dev/fuse"):
        print("skipped: this machine has no /dev/fuse")
        return 77
    scratch, own_scratch = scratch_folder("RAWSORT_FUSE_SCRATCH", "rawsort-fuse-race-")
    stop_on_signals()
    try:
        for kind in ("bindfs", "ntfs-3g", "native"):
            try:
                MOUNTS[kind] = Mount(kind, scratch)
            except MountFailed as failure:
                print("skipped: %s" % failure)
                return 77
        result = unittest.main(exit=False).result
        print("\nseed %d; the counts of each check:" % SEED)
        print("\n".join(SUMMARY))
        return 0 if result.wasSuccessful() else 1
    finally:
        for process in RUNNING:
            process.kill()
            process.wait()
        for mount in MOUNTS.values():
            mount.unmount()
        if own_scratch:
            shutil.rmtree(scratch, True)


if __name__ == "__main__":
    end_with(main)
