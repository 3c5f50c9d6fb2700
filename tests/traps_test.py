"""Traps in the holding folder: what a user, an archive or another program
may have put under RAW/.rawsort-moves, the folder where a move without
RENAME_NOREPLACE holds an old name, and which every run clears of what
killed runs left there. Symbolic links at each of its levels, pointing up
to the working folder, to RAW or to a folder outside; links named after
files sorted by an earlier run; files where folders should be; another
user's folders; a hard link to a user's file as a held name; a trap
unpacked from a tar archive.

Each row is built in a fresh folder and the tool run there once on tmpfs,
where a move is one rename, and once on bindfs, where every move takes the
fallback that holds the old name in RAW/.rawsort-moves. After the run every
entry of the fresh folder (the working folder, RAW, the trap, a folder
beside the working folder) is as it was, but for ABC.RAW, which moved to
RAW/0012 - ABC.RAW with an "ok", or, on bindfs where the trap takes the
holding folder itself, may have stayed without one. Only a held name that
another name of its file shows may go, with the folders it leaves empty.

Takes RAWSORT_BINARY and RAWSORT_HOME_PAGE from the build, like e2e_test.py.
The bindfs runs are skipped, with the reason, where this machine cannot
mount it; the rows of another user's folders, where this is not root.
"""

import collections
import io
import os
import pwd
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest

from rawsort_fixture import closing_lines, command, script

CLOSING = closing_lines()

# The fresh folder of each row: the working folder and a folder beside it,
# one level down, so that "../../.." from the holding root stays inside.
WORK = "home/work"
OUTSIDE = "home/outside"
ROOT = "RAW/.rawsort-moves"
INSTANCE = ROOT + "/1.0"
NEW_NAME = INSTANCE + "/0012 - ABC.RAW"
HELD = NEW_NAME + "/ABC.RAW"
SOUNDS = {"Sounds.rfs": script((12, "abc"), (31, "door"), (40, "step")),
          "ABC.RAW": b"RIFF abc"}
# Beside the sounds: the user's own files, an empty folder, two files
# sorted by an earlier run; and outside, an empty folder named as the
# tool names its own, and a file.
WORK_FILES = dict(SOUNDS, **{"notes.txt": b"notes", "thesis.odt": b"PK thesis",
                             "RAW/0031 - DOOR.RAW": b"RIFF door", "RAW/0040.RAW": b"RIFF step"})
WORK_FOLDERS = ("drafts",)
OUTSIDE_FILES = {"keep.txt": b"kept"}
OUTSIDE_FOLDERS = ("1.0",)
MOVED_FROM, MOVED_TO = "ABC.RAW", "RAW/0012 - ABC.RAW"

# An entry of a trap: its path in the working folder, its kind ("link",
# "file", "dir", "hardlink") and what it holds: a link's target ({work}
# and {outside} stand for those folders' paths), a file's content, the
# user owning a folder, the file of the working folder that a hard link is
# another name of. Any entry at the holding root itself leaves no folder
# there for the moves to hold names in.
Entry = collections.namedtuple("Entry", "path kind value")
# `unpacked`: the trap and the sounds come from a tar archive, unpacked
# into the working folder with tar.
Trap = collections.namedtuple("Trap", "name entries unpacked", defaults=(False,))


def link(path, target):
    return Entry(path, "link", target)


LEVELS = (("holding root", ROOT), ("instance folder", INSTANCE),
          ("new-name folder", NEW_NAME), ("held name", HELD))
FOLDER_LEVELS = LEVELS[:3]

TRAPS = (
    [Trap("%s links to %s" % (level, shown), [link(path, target)])
     for level, path in LEVELS
     for target, shown in (("../../..", "../../.."), ("{work}", "the working folder"))]
    + [Trap("holding root links to ..", [link(ROOT, "..")]),
       Trap("holding root links to RAW itself", [link(ROOT, ".")]),
       Trap("holding root links to a folder outside", [link(ROOT, "{outside}")]),
       Trap("new-name folders named after sorted files link to RAW",
            [link(INSTANCE + "/0031 - DOOR.RAW", "../.."), link(INSTANCE + "/0040.RAW", "../..")])]
    + [Trap("a file as the %s" % level, [Entry(path, "file", b"the user's own")])
       for level, path in FOLDER_LEVELS]
    + [Trap("another user's %s" % level, [Entry(path, "dir", "nobody")])
       for level, path in FOLDER_LEVELS]
    + [Trap("a hard link to notes.txt as a held name",
            [Entry(INSTANCE + "/0012.RAW/notes.txt", "hardlink", "notes.txt")]),
       Trap("unpacked from a tar archive",
            [link(NEW_NAME, "../../.."), link(INSTANCE + "/0031 - DOOR.RAW", "../..")],
            unpacked=True)]
)


def tree(root):
    """Every entry under `root`, by path relative to it, without following
    a link: a file's content, ("link", target), ("dir", owner's uid), or
    ("special",)."""
    found = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(top, name)
            status = os.lstat(full)
            if stat.S_ISLNK(status.st_mode):
                entry = ("link", os.readlink(full))
            elif stat.S_ISDIR(status.st_mode):
                entry = ("dir", status.st_uid)
            elif stat.S_ISREG(status.st_mode):
                with open(full, "rb") as f:
                    entry = f.read()
            else:
                entry = ("special",)
            found[os.path.relpath(full, root)] = entry
    return found


def put_files(base, files, folders=()):
    for name in folders:
        os.makedirs(os.path.join(base, name), exist_ok=True)
    for name, content in files.items():
        os.makedirs(os.path.dirname(os.path.join(base, name)), exist_ok=True)
        with open(os.path.join(base, name), "wb") as f:
            f.write(content)


def build_trap(work, trap, paths):
    """Puts the entries of `trap` into the working folder `work`, each
    folder above them made as the user's own."""
    for entry in trap.entries:
        full = os.path.join(work, entry.path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if entry.kind == "link":
            os.symlink(entry.value.format(**paths), full)
        elif entry.kind == "file":
            with open(full, "wb") as f:
                f.write(entry.value)
        elif entry.kind == "hardlink":
            os.link(os.path.join(work, entry.value), full)
        else:
            os.mkdir(full)
            os.chown(full, pwd.getpwnam(entry.value).pw_uid, -1)


def unpack_trap(base, work, trap, paths):
    """Packs the sounds and the entries of `trap`, with the folders above
    them, into an archive in `base` with Python's tarfile, and unpacks it
    into `work` with tar."""
    archive = os.path.join(base, "trap.tar")

    def member(name, kind, **fields):
        info = tarfile.TarInfo(name)
        info.type, info.uid, info.gid, info.mode = kind, os.getuid(), os.getgid(), 0o755
        for field, value in fields.items():
            setattr(info, field, value)
        return info

    with tarfile.open(archive, "w", format=tarfile.PAX_FORMAT) as tar:
        for name, content in SOUNDS.items():
            tar.addfile(member(name, tarfile.REGTYPE, size=len(content), mode=0o644),
                        io.BytesIO(content))
        folders = set()
        for entry in trap.entries:
            above = entry.path.split("/")[:-1]
            folders.update("/".join(above[:n]) for n in range(1, len(above) + 1))
        for folder in sorted(folders):
            tar.addfile(member(folder, tarfile.DIRTYPE))
        for entry in trap.entries:
            assert entry.kind == "link", entry
            tar.addfile(member(entry.path, tarfile.SYMTYPE,
                               linkname=entry.value.format(**paths)))
    subprocess.run(["tar", "-xf", archive, "-C", work], check=True)


class FileSystem:
    """Where the rows run: `place`, a folder to make their fresh folders
    in, and `truth(path)`, where a path there is read as it is (for
    bindfs, its folder underneath, past any cache of the mount)."""

    def __init__(self, name, place, under=None):
        self.name, self.place, self.under = name, place, under

    def truth(self, path):
        if self.under is None:
            return path
        return os.path.join(self.under, os.path.relpath(path, self.place))


def unmount(point):
    for unmount_command in (["fusermount3", "-u"], ["fusermount", "-u"], ["umount"],
                            ["umount", "-l"]):
        if shutil.which(unmount_command[0]) and subprocess.run(
                unmount_command + [point], stderr=subprocess.DEVNULL).returncode == 0:
            return


def mount(test, kind):
    """A fresh folder of `kind` ("tmpfs" or "bindfs") mounted for `test`,
    unmounted and removed at its end; None with the reason where this
    machine cannot mount one."""
    scratch = tempfile.mkdtemp(prefix="rawsort-traps-")
    test.addCleanup(shutil.rmtree, scratch, True)
    point = os.path.join(scratch, "mnt")
    os.mkdir(point)
    if kind == "tmpfs":
        under = None
        mount_command = ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", point]
    else:
        if not os.path.exists("/dev/fuse"):
            return None, "this machine has no /dev/fuse"
        if shutil.which("bindfs") is None:
            return None, "bindfs is not installed"
        under = os.path.join(scratch, "under")
        os.mkdir(under)
        mount_command = ["bindfs", "--no-allow-other", under, point]
    try:
        done = subprocess.run(mount_command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except OSError as error:
        return None, "cannot run %s: %s" % (mount_command[0], error)
    if done.returncode != 0 or not os.path.ismount(point):
        return None, "%s could not mount here: %s" % (
            kind, done.stdout.decode(errors="replace").strip())
    # Run after the rows' own cleanups, which remove their folders first.
    test.addCleanup(unmount, point)
    return FileSystem(kind, point, under), None


class Traps(unittest.TestCase):
    maxDiff = None

    def run_rows(self, file_system):
        for trap in TRAPS:
            with self.subTest(file_system=file_system.name, trap=trap.name):
                self.run_row(file_system, trap)

    def run_row(self, file_system, trap):
        owners = {entry.value for entry in trap.entries if entry.kind == "dir"}
        if owners and os.getuid() != 0:
            self.skipTest("only root can give a folder to another user")
        for user in owners:
            try:
                pwd.getpwnam(user)
            except KeyError:
                self.skipTest("this machine has no user %s" % user)
        base = tempfile.mkdtemp(prefix="row-", dir=file_system.place)
        self.addCleanup(shutil.rmtree, base, True)
        work, outside = os.path.join(base, WORK), os.path.join(base, OUTSIDE)
        paths = {"work": work, "outside": outside}
        put_files(work, WORK_FILES, WORK_FOLDERS)
        put_files(outside, OUTSIDE_FILES, OUTSIDE_FOLDERS)
        if trap.unpacked:
            unpack_trap(base, work, trap, paths)
        else:
            build_trap(work, trap, paths)
        before = tree(file_system.truth(base))
        for entry in trap.entries:
            self.assertIn(os.path.join(WORK, entry.path), before)

        done = subprocess.run(command([]), cwd=work, input=b"", stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        after = tree(file_system.truth(base))

        moved = os.path.join(WORK, MOVED_FROM) not in after
        # The fallback on bindfs has nowhere to hold a name while the
        # holding root is not a folder of the user's own.
        if file_system.under is None or all(entry.path != ROOT for entry in trap.entries):
            self.assertTrue(moved, "ABC.RAW did not move")
        expected = dict(before)
        if moved:
            expected[os.path.join(WORK, MOVED_TO)] = expected.pop(os.path.join(WORK, MOVED_FROM))
        # A held name that is another name of the user's file may go, and
        # with it the folders it leaves empty.
        for entry in trap.entries:
            if entry.kind == "hardlink":
                path = entry.path
                while path != os.path.dirname(ROOT):
                    if os.path.join(WORK, path) not in after:
                        expected.pop(os.path.join(WORK, path), None)
                    path = os.path.dirname(path)
        self.assertEqual(after, expected)
        self.assertEqual(done.stdout, b"ABC.RAW\r\n" + (b"ok\r\n" if moved else b"") + CLOSING)
        self.assertEqual(done.returncode, 0)

    def test_on_tmpfs(self):
        file_system, reason = mount(self, "tmpfs")
        if file_system is None:
            # Without a tmpfs of its own, the temporary folder's file
            # system, which has RENAME_NOREPLACE too where it is tmpfs or ext4.
            print("\nno tmpfs (%s): the rows run in %s" % (reason, tempfile.gettempdir()))
            file_system = FileSystem("temporary folder", tempfile.gettempdir())
        self.run_rows(file_system)

    def test_on_bindfs(self):
        file_system, reason = mount(self, "bindfs")
        if file_system is None:
            self.skipTest(reason)
        self.run_rows(file_system)


if __name__ == "__main__":
    unittest.main()
