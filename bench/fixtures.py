"""Benchmark fixtures for rawsort: folders of raw files with their script.

The folders are the tests' own (support/sound_folders.py): matched files
are named S<id>.RAW and named in the script as "s<id>"; files that are
listed but never match are named n<k>.raw. The floor program knows the
same rule without reading a script.
"""

import os
import random
import sys

# The source tree, and the programs of its bench build.
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(SOURCE, "build", "bench")
RAWSORT = os.path.join(BUILD, "rawsort")
FLOOR = os.path.join(BUILD, "bench", "rawsort_floor")

sys.path.insert(0, os.path.join(SOURCE, "support"))
import sound_folders  # noqa: E402


def write_script(path, ids):
    """A Sounds.rfs with one "data " line per ID, CR LF line ends, and lines
    of other kinds among them."""
    with open(path, "wb") as f:
        f.write(sound_folders.script(*((i, "s%d" % i) for i in ids)))


def make_folder(path, matched, unmatched):
    """`matched` files S1.RAW ... (at most 8007) with their script lines,
    and `unmatched` empty listed files that match nothing. Returns the total
    bytes of the listed names."""
    os.makedirs(path)
    contents = sound_folders.fill_folder(path, matched, unmatched, unmatched_content=False)
    return sum(len(name) for name in contents)


def make_big_script(path, size):
    """A folder with a script of about `size` bytes of long lines and no raw
    files: comment lines of 1 KB to 1 MB, and now and then a "data " line
    with a long tail or a long name. Returns the longest line's length."""
    os.makedirs(path)
    rng = random.Random(2026)
    longest = 0
    written = 0
    with open(os.path.join(path, "Sounds.rfs"), "wb") as f:
        n = 0
        while written < size:
            n += 1
            length = rng.choice((1000, 10000, 100000, 1000000))
            if n % 50 == 0:
                line = b'data s as %d: "%s"' % (n % 8000 + 1, b"n" * 65536)
            elif n % 5 == 0:
                line = b'data s as %d: "s%d" ' % (n % 8000 + 1, n) + b"t" * length
            else:
                line = b"; " + b"c" * length
            f.write(line + b"\r\n")
            written += len(line) + 2
            longest = max(longest, len(line))
    return longest


def append_long_name(script, sound_id, size):
    """Appends to a script a "data " line for `sound_id` whose name is
    `size` bytes long."""
    with open(script, "ab") as f:
        f.write(b'data s as %d: "' % sound_id)
        block = b"n" * (1 << 20)
        for _ in range(size // len(block)):
            f.write(block)
        f.write(b"n" * (size % len(block)) + b'"\r\n')


def prepend_full_table(script, sizes=(1024, 1100)):
    """Puts before a script's own lines, for each of `sizes` in turn, a
    "data " line of that name length for every one of the 10000 IDs: the
    table at its largest, every slot at the longest name it keeps, reached
    by slots that already held long names."""
    with open(script, "rb") as f:
        own_lines = f.read()
    with open(script, "wb") as f:
        for size in sizes:
            name = b"n" * size
            f.write(b"".join(b'data s as %d: "%s"\r\n' % (i, name) for i in range(1, 10001)))
        f.write(own_lines)
