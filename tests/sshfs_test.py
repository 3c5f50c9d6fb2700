"""Moves on sshfs, where the two names of one file do not show as one file:
sshfs makes up an inode number for each path it is asked about, so a hard
link (which it makes on the server) and the name it was made from show two
identities. The fallback move (link, take the old name into the holding
folder, compare the two names, remove the held one) can then never tell
that its link took; the tool finds that out before its first fallback move
and moves no file on such a file system. Checked here: no file is left
under two names, none is lost, "ok" is printed for no file, a rerun
changes nothing, and a file that an earlier run left under two names stays
under both.

The mount is a real one: Debian's sshd, on 127.0.0.1 at a free port, with
a host key, a user key and a configuration made for the suite, serving a
folder of the scratch folder; sshfs mounts it as the current user. What is
on the server is read in that folder directly, where a file's two names
are one inode, without sshfs's made-up numbers and caches in between.

Takes RAWSORT_BINARY and RAWSORT_HOME_PAGE from the build, and
RAWSORT_SSHFS_SCRATCH, a folder for the keys, the served folder and the
mount (on_sshfs.sh makes it and removes it however the run ends; without
it the suite makes its own). Exits 77 with the reason where sshd or sshfs
cannot run here.
"""

import ctypes
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from rawsort_fixture import (check_every_file_once, command, end_with, fill_folder,
                             long_form_target, per_file_report, scratch_folder, script,
                             stop_on_signals, unmount_fuse)

FILES = 500
TIMEOUT = 300
SSHD = "/usr/sbin/sshd"
# The tool's own names for a move in progress are all under this folder.
PRIVATE = "RAW/.rawsort-moves"


class Unavailable(Exception):
    pass


def die_with_parent():
    """For a child that must not outlive the suite, however the suite ends:
    the kernel sends it SIGTERM when the suite's process is gone."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def wait_until(done, child, seconds, what, log):
    deadline = time.time() + seconds
    while not done():
        if child.poll() is not None or time.time() > deadline:
            with open(log, "rb") as f:
                said = f.read().decode(errors="replace").strip()
            raise Unavailable("%s: %s" % (what, said[-500:] or "it said nothing"))
        time.sleep(0.02)


class Server:
    """sshd in the foreground, listening on 127.0.0.1 only, letting in the
    current user with the suite's own key and nothing else."""

    def __init__(self, scratch):
        self.user = pwd.getpwuid(os.getuid()).pw_name
        self.keys = os.path.join(scratch, "keys")
        os.mkdir(self.keys, 0o700)
        self.user_key = os.path.join(self.keys, "user")
        for key in ("host", "user"):
            made = subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "rawsort",
                                   "-f", os.path.join(self.keys, key)],
                                  stdin=subprocess.DEVNULL, capture_output=True)
            if made.returncode != 0:
                raise Unavailable("ssh-keygen failed: %s" % made.stderr.decode(errors="replace"))
        shutil.copyfile(self.user_key + ".pub", os.path.join(self.keys, "authorized_keys"))
        # Started as root, sshd wants its empty privilege-separation folder,
        # which Debian's service makes at each start.
        if os.geteuid() == 0 and not os.path.isdir("/run/sshd"):
            try:
                os.makedirs("/run/sshd", 0o755, exist_ok=True)
            except OSError as wrong:
                raise Unavailable("sshd's folder /run/sshd cannot be made: %s" % wrong)
        self.log = os.path.join(scratch, "sshd.log")
        self.daemon = None
        # The free port is found by binding to port 0 and letting it go, so
        # another program may take it first: then sshd cannot listen, and
        # another port is tried.
        for attempt in range(5):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            config = os.path.join(self.keys, "sshd_config")
            with open(config, "w") as f:
                f.write("ListenAddress 127.0.0.1\n"
                        "Port %d\n"
                        "HostKey %s\n"
                        "AuthorizedKeysFile %s\n"
                        "AuthenticationMethods publickey\n"
                        "PasswordAuthentication no\n"
                        "KbdInteractiveAuthentication no\n"
                        "PidFile none\n"
                        "UsePAM no\n"
                        "StrictModes no\n"
                        "PermitRootLogin yes\n"
                        "AllowUsers %s\n"
                        "Subsystem sftp internal-sftp\n"
                        % (self.port, os.path.join(self.keys, "host"),
                           os.path.join(self.keys, "authorized_keys"), self.user))
            with open(self.log, "wb") as log:
                self.daemon = subprocess.Popen([SSHD, "-D", "-e", "-f", config],
                                               stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                               preexec_fn=die_with_parent)
            try:
                wait_until(self.listening, self.daemon, 20, "sshd could not start here", self.log)
                return
            except Unavailable:
                self.stop()
                with open(self.log, "rb") as f:
                    if b"Address already in use" not in f.read() or attempt == 4:
                        raise

    def listening(self):
        with open(self.log, "rb") as f:
            return b"Server listening on" in f.read()

    def stop(self):
        if self.daemon is None:
            return
        self.daemon.terminate()
        try:
            self.daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()
        self.daemon = None


class Mount:
    """The server's folder `served` mounted with sshfs at `point`, with
    sshfs's own defaults, as a user would; sshfs is kept in the foreground
    so that an unmount can wait for it to end."""

    def __init__(self, server, served, point, log):
        self.point = point
        self.daemon = None
        options = ",".join(["IdentityFile=" + server.user_key, "IdentitiesOnly=yes",
                            "BatchMode=yes", "StrictHostKeyChecking=no",
                            "UserKnownHostsFile=/dev/null", "LogLevel=ERROR",
                            "port=%d" % server.port])
        with open(log, "wb") as f:
            self.daemon = subprocess.Popen(
                ["sshfs", "-f", "-F", "/dev/null", "-o", options,
                 "%s@127.0.0.1:%s" % (server.user, served), point],
                stdin=subprocess.DEVNULL, stdout=f, stderr=f, preexec_fn=die_with_parent)
        wait_until(lambda: os.path.ismount(point), self.daemon, 30,
                   "sshfs could not mount here", log)

    def unmount(self):
        if self.daemon is None:
            return
        unmount_fuse(self.point, self.daemon)
        self.daemon = None


SERVED = None  # the served folder, as it is on the local disk
MOUNTED = None  # the same folder, through sshfs


def scan(root):
    """Every regular file under `root`, by path relative to it: its
    identity and content; and everything else there, by relative path,
    as "dir" or "other"."""
    files, others = {}, {}
    for top, folder_names, file_names in os.walk(root):
        for name in folder_names + file_names:
            full = os.path.join(top, name)
            relative = os.path.relpath(full, root)
            status = os.lstat(full)
            if stat.S_ISREG(status.st_mode):
                with open(full, "rb") as f:
                    files[relative] = ((status.st_dev, status.st_ino), f.read())
            else:
                others[relative] = "dir" if stat.S_ISDIR(status.st_mode) else "other"
    return files, others


def under_two_names(files):
    """The names of each file that has more than one, sorted."""
    names = {}
    for path, (identity, _) in files.items():
        names.setdefault(identity, []).append(path)
    return sorted(sorted(group) for group in names.values() if len(group) > 1)


class Sshfs(unittest.TestCase):
    def folder(self):
        """A fresh folder in the served one: (its path on the local disk,
        its path through the mount)."""
        served = tempfile.mkdtemp(prefix="rawsort-sshfs-", dir=SERVED)
        self.addCleanup(shutil.rmtree, served, True)
        return served, os.path.join(MOUNTED, os.path.basename(served))

    def run_tool(self, path, *arguments):
        """Runs the tool in `path` to its end; checks its status and the
        form of its output, and returns its per-file lines as a dict of
        name: whether "ok" followed it, after checking that each file it
        lists is named once."""
        done = subprocess.run(command(arguments), cwd=path, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        report = per_file_report(self, done.stdout)
        names = [name.decode() for name, _ in report]
        self.assertEqual(len(names), len(set(names)), "a name printed twice")
        return {name.decode(): moved for name, moved in report}

    def check_no_file_under_two_names(self, served, allowed=()):
        files, _ = scan(served)
        doubled = [group for group in under_two_names(files) if group not in allowed]
        self.assertEqual(doubled[:5], [], "%d files under two names" % len(doubled))
        return files

    def test_files_stay_under_their_own_names_through_a_run_and_a_rerun(self):
        served, mounted = self.folder()
        contents = fill_folder(served, FILES)
        before = None
        for run in ("run", "rerun"):
            with self.subTest(run=run):
                report = self.run_tool(mounted)
                self.assertEqual(set(report), set(contents))
                files = self.check_no_file_under_two_names(served)
                moved = check_every_file_once(self, served, contents, long_form_target)
                self.assertEqual({name for name, ok in report.items() if ok}, moved,
                                 "ok printed for a file that did not move, or none for one that did")
                # Where its links do not show as one file, the tool moves none.
                self.assertEqual(sorted(moved)[:5], [], "%d files moved" % len(moved))
                if before is not None:
                    self.assertEqual(files, before, "the rerun changed the folder")
                before = files

    def test_a_file_left_under_two_names_by_an_earlier_run_stays_so(self):
        # An earlier run, by a tool that did not see that its links do not
        # show as one file, left ABC.RAW also at its target; the other files
        # it never reached.
        served, mounted = self.folder()
        others = {"S%d.RAW" % i: b"sound %d" % i for i in range(100, 120)}
        with open(os.path.join(served, "Sounds.rfs"), "wb") as f:
            f.write(script((12, "abc"), *((int(name[1:-4]), name[:-4].lower()) for name in others)))
        for name, content in others.items():
            with open(os.path.join(served, name), "xb") as f:
                f.write(content)
        with open(os.path.join(served, "ABC.RAW"), "xb") as f:
            f.write(b"the sound abc")
        os.mkdir(os.path.join(served, "RAW"))
        os.link(os.path.join(served, "ABC.RAW"), os.path.join(served, "RAW", "0012 - ABC.RAW"))
        left = [["ABC.RAW", "RAW/0012 - ABC.RAW"]]
        self.assertEqual(under_two_names(scan(served)[0]), left)

        report = self.run_tool(mounted)
        self.assertEqual(report, dict.fromkeys(list(others) + ["ABC.RAW"], False))
        files, folders = scan(served)
        self.assertEqual(under_two_names(files), left)
        self.assertEqual({path: content for path, (_, content) in files.items()},
                         {"Sounds.rfs": files["Sounds.rfs"][1], "ABC.RAW": b"the sound abc",
                          "RAW/0012 - ABC.RAW": b"the sound abc", **others})
        self.assertEqual(folders, {"RAW": "dir"})


def shows_links_as_one_file(served, mounted):
    """Whether the mount shows a file's two names as one file, as sshfs
    does not: the case this suite is about arises only where it does not."""
    probe = tempfile.mkdtemp(prefix="probe-", dir=served)
    try:
        with open(os.path.join(probe, "a"), "xb"):
            pass
        os.link(os.path.join(probe, "a"), os.path.join(probe, "b"))
        seen = [os.stat(os.path.join(mounted, os.path.basename(probe), name))
                for name in ("a", "b")]
        return (seen[0].st_dev, seen[0].st_ino) == (seen[1].st_dev, seen[1].st_ino)
    finally:
        shutil.rmtree(probe)


def main():
    global SERVED, MOUNTED
    if not os.path.exists("/dev/fuse"):
        print("skipped: this machine has no /dev/fuse")
        return 77
    for program in (SSHD, "ssh-keygen", "ssh", "sshfs"):
        if shutil.which(program) is None:
            print("skipped: %s is not installed" % program)
            return 77
    scratch, own_scratch = scratch_folder("RAWSORT_SSHFS_SCRATCH", "rawsort-sshfs-")
    stop_on_signals()
    server = mount = None
    try:
        SERVED = os.path.join(scratch, "served")
        MOUNTED = os.path.join(scratch, "mnt")
        os.mkdir(SERVED)
        os.mkdir(MOUNTED)
        try:
            server = Server(scratch)
            mount = Mount(server, SERVED, MOUNTED, os.path.join(scratch, "sshfs.log"))
        except Unavailable as failure:
            print("skipped: %s" % failure)
            return 77
        if shows_links_as_one_file(SERVED, MOUNTED):
            print("skipped: this sshfs shows a file's two names as one file")
            return 77
        result = unittest.main(exit=False).result
        return 0 if result.wasSuccessful() else 1
    finally:
        if mount is not None:
            mount.unmount()
        if server is not None:
            server.stop()
        if own_scratch and not os.path.ismount(MOUNTED):
            shutil.rmtree(scratch, True)


if __name__ == "__main__":
    end_with(main)
