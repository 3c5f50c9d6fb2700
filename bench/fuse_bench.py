"""Times rawsort's moves on FUSE file systems, which reject RENAME_NOREPLACE.

    /usr/bin/python3 bench/fuse_bench.py [--files 2000] [--rounds 5]
        [--vs LABEL=BINARY ...] [--no-build] [--only bindfs|ntfs-3g]
        [--no-counts]

Builds the `bench` preset, then, on bindfs over tmpfs and on ntfs-3g over a
loop image (a plain image file where no loop device can be had), moves a
folder of `--files` matched files with `rawsort -n`, with each `--vs`
binary (an earlier build, say) and with the floor program in its unsafe
form (`rawsort_floor -r`: one plain rename per file, which replaces what
stands at the target), in turn, each round, on a fresh copy of the folder.
It prints the median wall times and the medians of the round-by-round
ratios, then, for one run of each, the file-system calls per move (strace),
what a target already taken costs (half the targets taken), and the FUSE
requests per move (the daemon's own debug log, from a second mount of the
same kind), and what a forced look (AT_STATX_FORCE_SYNC) costs against a
plain one, two of which each move makes. Needs root for ntfs-3g's loop device and for
mounting; skips a file system, saying why, where it cannot be mounted.
"""

import argparse
import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixtures  # noqa: E402
from fixtures import BUILD, FLOOR, RAWSORT, SOURCE  # noqa: E402
STATX_COST = os.path.join(BUILD, "bench", "rawsort_statx_cost")

# The calls that act on names; the rest (memory, output) are the same for
# every build and say nothing of the moves.
NAME_CALLS = ("openat", "close", "newfstatat", "statx", "fstat", "linkat", "renameat",
              "renameat2", "unlinkat", "mkdirat", "getdents64", "faccessat2", "statfs")


class Unavailable(Exception):
    pass


def unmount(point):
    for command in (["fusermount3", "-u", point], ["fusermount", "-u", point], ["umount", point]):
        if shutil.which(command[0]) and subprocess.run(
                command, stderr=subprocess.DEVNULL).returncode == 0:
            return


def wait_for_mount(point, process=None):
    for _ in range(200):
        if os.path.ismount(point):
            return
        if process is not None and process.poll() is not None:
            break
        time.sleep(0.02)
    raise Unavailable("the mount at %s did not come up" % point)


class Mount:
    """A FUSE mount of one kind in `base`; with `debug_log`, its daemon runs
    in the foreground, writing each request it is sent to that file."""

    def __init__(self, kind, base, debug_log=None):
        self.kind, self.point, self.daemon, self.loop, self.log = kind, None, None, None, None
        if not os.path.exists("/dev/fuse"):
            raise Unavailable("this machine has no /dev/fuse")
        if shutil.which(kind) is None:
            raise Unavailable("%s is not installed" % kind)
        self.point = tempfile.mkdtemp(prefix=kind + "-", dir=base)
        if debug_log:
            self.log = open(debug_log, "wb")
        if kind == "bindfs":
            under = tempfile.mkdtemp(prefix="under-", dir=base)
            command = ["bindfs", "--no-allow-other", under, self.point]
            if debug_log:
                command.insert(1, "-d")
        else:
            device = self.image(base)
            options = "debug,no_detach" if debug_log else "defaults"
            command = ["ntfs-3g", "-o", options, device, self.point]
        if debug_log:
            self.daemon = subprocess.Popen(command, stdout=self.log, stderr=self.log)
        elif subprocess.run(command, stderr=subprocess.PIPE).returncode != 0:
            raise Unavailable("%s could not mount here" % kind)
        wait_for_mount(self.point, self.daemon)

    def image(self, base):
        mkntfs = shutil.which("mkntfs") or shutil.which("mkntfs", path="/sbin:/usr/sbin")
        if mkntfs is None:
            raise Unavailable("mkntfs (from ntfs-3g) is not installed")
        image = os.path.join(base, "ntfs-%d.img" % len(os.listdir(base)))
        with open(image, "wb") as f:
            f.truncate(512 << 20)
        if subprocess.run([mkntfs, "-F", "-Q", image], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            raise Unavailable("mkntfs failed")
        if os.geteuid() == 0 and shutil.which("losetup"):
            found = subprocess.run(["losetup", "-f", "--show", image], capture_output=True,
                                   text=True)
            if found.returncode == 0:
                self.loop = found.stdout.strip()
                return self.loop
        return image

    def requests(self):
        """The requests logged so far, by name."""
        self.log.flush()
        with open(self.log.name, "rb") as f:
            text = f.read().decode(errors="replace")
        return collections.Counter(re.findall(r"opcode: (\w+)", text))

    def close(self):
        if self.point and os.path.ismount(self.point):
            unmount(self.point)
        if self.daemon is not None:
            try:
                self.daemon.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
        if self.loop:
            subprocess.run(["losetup", "-d", self.loop])
        if self.log:
            self.log.close()


def fresh_copy(pristine, work):
    subprocess.run(["rm", "-rf", work], check=True)
    subprocess.run(["cp", "-r", pristine, work], check=True)


def run_once(command, work, out_dir):
    with open(os.path.join(out_dir, "stdout"), "wb") as out:
        started = time.perf_counter()
        status = subprocess.run(command, cwd=work, stdin=subprocess.DEVNULL, stdout=out).returncode
        wall = time.perf_counter() - started
    if status != 0:
        raise SystemExit("%s ended with status %d" % (command, status))
    return wall


def check_moved(label, work, files, faults):
    """Every file moved, and none left under its old name: this build must,
    and what another leaves undone is counted and shown."""
    left = [n for n in os.listdir(work) if n.startswith("S") and n.endswith(".RAW")]
    moved = len(os.listdir(os.path.join(work, "RAW")))
    if left or moved != files:
        if label == "rawsort":
            raise SystemExit("%s left %d files and moved %d of %d" % (label, len(left), moved,
                                                                      files))
        faults[label].append("%d left, %d in RAW" % (len(left), moved))


def strace_counts(command, work, out_dir):
    trace = os.path.join(out_dir, "strace")
    with open(os.path.join(out_dir, "stdout"), "wb") as out:
        subprocess.run(["strace", "-f", "-c", "-o", trace, *command], cwd=work,
                       stdin=subprocess.DEVNULL, stdout=out, check=True)
    counts = collections.Counter()
    with open(trace) as f:
        for line in f:
            fields = line.split()
            # "% time seconds usecs/call calls [errors] syscall"
            if len(fields) >= 5 and fields[-1] in NAME_CALLS and fields[3].isdigit():
                counts[fields[-1]] = int(fields[3])
    return counts


def per_move(counter, files):
    total = sum(counter.values()) / files
    parts = ", ".join("%s %.1f" % (name, n / files)
                      for name, n in counter.most_common() if n / files >= 0.05)
    return "%.1f (%s)" % (total, parts)


def bench_kind(kind, base, contenders, pristine, args):
    try:
        mount = Mount(kind, base)
    except Unavailable as reason:
        print("%s: skipped: %s" % (kind, reason))
        return
    try:
        work = os.path.join(mount.point, "work")
        walls = {label: [] for label, _ in contenders}
        faults = {label: [] for label, _ in contenders}
        for round_number in range(args.rounds):
            # Each round in another order, so that no contender always
            # follows the same one.
            shift = round_number % len(contenders)
            for label, command in contenders[shift:] + contenders[:shift]:
                fresh_copy(pristine, work)
                walls[label].append(run_once(command, work, base))
                check_moved(label, work, args.files, faults)
        print("%s, %d files, %d rounds:" % (kind, args.files, args.rounds))
        first = contenders[0][0]
        for label, _ in contenders:
            ratios = [a / b for a, b in zip(walls[first], walls[label])]
            print("  %-12s wall %.3f s   %s/%s %.3f   (rounds: %s)" % (
                label, statistics.median(walls[label]), first, label,
                statistics.median(ratios), " ".join("%.2f" % w for w in walls[label])))
            if faults[label]:
                print("  %-12s did not move every file: %s" % (label, "; ".join(faults[label])))
        if args.no_counts:
            return
        # The identity rule's looks on their own: forced against plain.
        fresh_copy(pristine, work)
        looks = subprocess.run([STATX_COST, work], capture_output=True, text=True, check=True)
        print("  statx of %s" % looks.stdout.strip())
        for label, command in contenders:
            fresh_copy(pristine, work)
            counts = strace_counts(command, work, base)
            print("  %-12s file-system calls per move: %s" % (label, per_move(counts, args.files)))
            if label == "rename":
                continue
            # Half the targets taken by files of their own: what each of
            # those costs beyond the moves of the other half.
            fresh_copy(pristine + "-taken", work)
            taken = strace_counts(command, work, base)
            taken_count = args.files // 2
            moves_cost = sum(counts.values()) / args.files * (args.files - taken_count)
            print("  %-12s with %d targets taken: %d calls, %.2f per taken target" % (
                label, taken_count, sum(taken.values()),
                (sum(taken.values()) - moves_cost) / taken_count))
    finally:
        mount.close()
    if args.no_counts:
        return
    try:
        debug = Mount(kind, base, debug_log=os.path.join(base, kind + ".log"))
    except Unavailable as reason:
        print("  FUSE requests: skipped: %s" % reason)
        return
    try:
        work = os.path.join(debug.point, "work")
        for label, command in contenders:
            fresh_copy(pristine, work)
            before = debug.requests()
            run_once(command, work, base)
            requests = debug.requests() - before
            del requests["FORGET"], requests["BATCH_FORGET"]
            print("  %-12s FUSE requests per move (FORGETs aside): %s" % (
                label, per_move(requests, args.files)))
    finally:
        debug.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--vs", action="append", default=[], metavar="LABEL=BINARY")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--no-counts", action="store_true")
    parser.add_argument("--only", choices=("bindfs", "ntfs-3g"))
    parser.add_argument("--dir", default="/dev/shm")
    args = parser.parse_args()
    if not args.no_build:
        subprocess.run(["cmake", "--preset", "bench"], cwd=SOURCE, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "bench", "-j2"], cwd=SOURCE, check=True,
                       stdout=subprocess.DEVNULL)
    contenders = [("rawsort", [RAWSORT, "-n"])]
    for other in args.vs:
        label, _, binary = other.rpartition("=")
        contenders.append((label or "other", [os.path.abspath(binary), "-n"]))
    contenders.append(("rename", [FLOOR, "-r"]))
    base = tempfile.mkdtemp(prefix="rawsort-fuse-bench-", dir=args.dir)
    try:
        pristine = os.path.join(base, "pristine")
        fixtures.make_folder(pristine, args.files, 0)
        # The same folder with the second half's targets taken.
        shutil.copytree(pristine, pristine + "-taken")
        os.mkdir(os.path.join(pristine + "-taken", "RAW"))
        for sound in range(args.files // 2 + 1, args.files + 1):
            with open(os.path.join(pristine + "-taken", "RAW", "%04d.RAW" % sound), "wb") as f:
                f.write(b"theirs")
        for kind in ("bindfs", "ntfs-3g"):
            if args.only in (None, kind):
                bench_kind(kind, base, contenders, pristine, args)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
