"""The folders of raw files that the tests and the benchmark run the tool
on, and the sound script builder they are made with.

The folders follow one naming rule, which the benchmark's floor program
knows without reading a script: a matched file is S<id>.RAW and named in
the script as "s<id>"; a file that is listed but matches nothing is
n<k>.raw.
"""

import os


def script(*entries):
    """A Sounds.rfs with a "data " line for each (id, name), in order, and
    lines of other kinds: two at the head, and two more before every tenth
    "data " line. A name may be text (taken as UTF-8) or bytes."""
    lines = [b"; sound script", b"sound header"]
    for n, (sound_id, name) in enumerate(entries):
        if isinstance(name, str):
            name = name.encode()
        if n % 10 == 0:
            lines.append(b"; group %d" % n)
            lines.append(b"sound " + name + b" as %d" % sound_id)
        lines.append(b"data snd as %d: \"" % sound_id + name + b'"')
    return b"\r\n".join(lines) + b"\r\n"



def fill_folder(path, matched, unmatched=0, unmatched_content=True):
    """Fills `path` (made if missing) with S1.RAW to S<matched>.RAW, each
    named in its Sounds.rfs, and n0.raw to n<unmatched - 1>.raw, which match
    nothing. Every file holds its own content, except that the unmatched
    ones are empty without `unmatched_content` (so that a million of them
    take no pages on tmpfs). Returns the content of every raw file by name."""
    os.makedirs(path, exist_ok=True)
    ids = range(1, matched + 1)
    with open(os.path.join(path, "Sounds.rfs"), "wb") as f:
        f.write(script(*((i, "s%d" % i) for i in ids)))
    contents = {}
    for i in ids:
        contents["S%d.RAW" % i] = b"sound %d" % i
    for k in range(unmatched):
        contents["n%d.raw" % k] = b"other %d" % k if unmatched_content else b""
    for name, content in contents.items():
        fd = os.open(os.path.join(path, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        if content:
            os.write(fd, content)
        os.close(fd)
    return contents
