"""A commit of the settings killed at each of its steps (strace injects SIGKILL at the n-th
call of each file operation it makes): the flash image is whole and holds the old or the new
settings, and the next commit leaves exactly the image and one previous copy, the image the
new settings."""
import struct
import zlib

import pytest

FLASH = "/etc/nvram/nvram.bin"
SAVED = "/isp-flash"         # the starting images, outside the flash folder
CALLS = ("openat", "write", "fsync", "link", "linkat", "rename", "renameat", "renameat2",
         "unlink", "unlinkat", "close")


def decode(data):
    """Pairs of a whole image (16-byte header: magic, version, length, CRC32; big-endian), or
    None when it is not whole."""
    if len(data) < 16 or data[:4] != b"TVNV":
        return None
    _, length, crc = struct.unpack(">III", data[4:16])
    body = data[16:]
    if len(body) != length or zlib.crc32(body) != crc:
        return None
    words = body.split(b"\0")[:-1]
    return dict(zip(words[0::2], words[1::2]))


def flash_files(router):
    """{name: (inode, bytes)} of the flash folder."""
    out = {}
    for line in router.sh("cd /etc/nvram && for f in * .[!.]*; do [ -f \"$f\" ] && "
                          "echo \"$(stat -c %i \"$f\") $f\"; done; true").splitlines():
        ino, name = line.split(" ", 1)
        out[name] = (ino, router.read_file("/etc/nvram/" + name).encode("utf-8", "surrogateescape"))
    return out


@pytest.fixture
def store(router):
    """Flash with an older and a current image (A0 as .prev, A), the live store holding B."""
    if router.run(["strace", "-o", "/dev/null", "true"], record=False).rc != 0:
        pytest.fail("strace cannot trace inside the sandbox")
    router.nvram_set(gen="a0", keep="x")
    router.run(["nvram", "commit"], check=True)
    router.nvram_set(gen="a")
    router.run(["nvram", "commit"], check=True)
    router.sh(f"mkdir -p {SAVED} && cp -a /etc/nvram/. {SAVED}/")
    router.nvram_set(gen="b", more="y" * 3000)
    return router


def reset_flash(router):
    router.sh(f"rm -rf /etc/nvram && mkdir -m 700 /etc/nvram && cp -a {SAVED}/. /etc/nvram/")


def commit_calls(router):
    """How often the commit makes each of CALLS."""
    reset_flash(router)
    router.run(["strace", "-f", "-qq", "-o", "/tmp/commit.trace", "-e", "trace=" + ",".join(CALLS),
                "nvram", "commit"], record=False, check=True)
    counts = {}
    for line in router.read_file("/tmp/commit.trace").splitlines():
        name = line.split(None, 1)[-1].split("(", 1)[0].strip()
        if name in CALLS:
            counts[name] = counts.get(name, 0) + 1
    return counts


def test_commit_killed_at_each_step(store):
    r = store
    old = {b"gen": b"a", b"keep": b"x"}
    new = {b"gen": b"b", b"keep": b"x", b"more": b"y" * 3000}
    counts = commit_calls(r)
    for name in ("rename", "fsync", "openat", "write"):
        assert counts.get(name) or counts.get(name + "at") or counts.get(name + "at2"), counts
    steps = [(name, n) for name, c in sorted(counts.items()) for n in range(1, c + 1)]
    failures = []
    for name, n in steps:
        what = f"SIGKILL at {name} #{n}"
        reset_flash(r)
        res = r.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + name,
                     "-e", f"inject={name}:signal=KILL:when={n}", "nvram", "commit"], record=False)
        if res.rc == 0:
            failures.append(f"{what}: the commit was not cut short")
            continue
        files = flash_files(r)
        image = decode(files.get("nvram.bin", (0, b""))[1])
        if image not in (old, new):
            failures.append(f"{what}: the image holds {image}")
        # Copies of an image besides the one in place (the new one being written aside): at
        # most one previous copy.
        olds = {ino for f, (ino, data) in files.items()
                if f != "nvram.bin" and decode(data) not in (None, new)
                and ino != files["nvram.bin"][0]}
        if len(olds) > 1:
            failures.append(f"{what}: {len(olds)} old copies besides the image: {sorted(files)}")
        if r.run(["nvram", "commit"], record=False).rc != 0:
            failures.append(f"{what}: the next commit failed")
            continue
        files = flash_files(r)
        if sorted(files) != ["nvram.bin", "nvram.bin.prev"]:
            failures.append(f"{what}: after the next commit the folder holds {sorted(files)}")
        elif decode(files["nvram.bin"][1]) != new or decode(files["nvram.bin.prev"][1]) not in (old, new):
            failures.append(f"{what}: after the next commit image and copy hold "
                            f"{decode(files['nvram.bin'][1])} / {decode(files['nvram.bin.prev'][1])}")
    assert not failures, "\n".join(failures)
