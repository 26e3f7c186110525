"""The JFFS2 start on a fixture flash table and partition contents (a plain file, so every
mount fails and the erase decision is what is tested). Where the kernel has no MTD layer the
program reads the table from /etc/mtd; where it has one (loaded by the first JFFS2 mount
attempt), the fixture is bound over the kernel's /proc/mtd inside the sandbox."""
import os

import pytest

ERASED = b"\xff" * 65536
JFFS2 = b"\x85\x19\x03\x20" + b"\xff" * 65532     # a clean marker: the partition holds JFFS2


def flash(router, content):
    router.write_file("/etc/mtd", 'dev:    size   erasesize  name\nmtd3: 00100000 00020000 "tarvex"\n')
    router.run("mount -t jffs2 none /mnt", record=False)  # fails; loads JFFS2 and MTD where the kernel has them
    if os.path.exists("/proc/mtd"):
        router.sh("mount --bind /etc/mtd /proc/mtd")
    router.sh("mkdir -p /dev/mtdblock")
    router.run(["/bin/sh", "-c", "cat > /dev/mtdblock/3"], input=content, record=False, check=True)
    router.standin("flash_erase", mode="record")


def erases(router):
    return [c.argv for c in router.calls() if c.argv[:2] in (["mtd", "erase"], ["flash_erase", "/dev/mtd3"])]


@pytest.mark.parametrize("content,clean,erased", [
    (ERASED, "0", True),     # nothing on it: erased and mounted clean
    (JFFS2, "0", False),     # data that does not mount is kept
    (JFFS2, "1", True),      # the admin asked for the erase
])
def test_erase_only_when_asked_or_empty(router, content, clean, erased):
    flash(router, content)
    router.nvram_set(enable_jffs2="1", clean_jffs2=clean)
    assert router.run("service jffs2 start").rc == 0
    expect = [["mtd", "erase", "tarvex"], ["flash_erase", "/dev/mtd3", "0", "0"]] if erased else []
    assert erases(router) == expect
    assert router.nvram_get("jffs_mounted") == "0"
    assert router.nvram_get("clean_jffs2") == ("0" if erased else clean)
    if not erased:
        assert "holds JFFS2 data but does not mount" in router.log_text("jffs2")


def test_unmount_before_erase_targets_jffs(router):
    flash(router, ERASED)
    router.sh("mkdir -p /jffs && mount -t tmpfs old /jffs")
    router.nvram_set(enable_jffs2="1", clean_jffs2="1")
    router.run("service jffs2 start")
    assert " /jffs " not in router.read_file("/proc/mounts")


def test_disabled_unmounts_and_stops(router):
    flash(router, JFFS2)
    router.sh("mkdir -p /jffs && mount -t tmpfs old /jffs")
    router.nvram_set(enable_jffs2="0")
    router.run("service jffs2 start")
    assert " /jffs " not in router.read_file("/proc/mounts")
    assert erases(router) == [] and router.calls("insmod") == []
    router.sh("mount -t tmpfs old /jffs")
    router.load_modules("jffs2")
    router.run("service jffs2 stop")
    assert " /jffs " not in router.read_file("/proc/mounts")
    assert ["rmmod", "jffs2"] in [c.argv for c in router.calls("rmmod")]
