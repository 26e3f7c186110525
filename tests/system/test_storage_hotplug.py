"""Block-device hotplug with a real disk: an ext4 image on a loop device of the host, seen
inside the sandbox through a fixture sysfs entry (mmcblk0 names need no USB storage driver)."""
import base64
import hashlib
import os
import shutil
import struct
import subprocess
import uuid
import zlib

import pytest

from support.plugin import needs_root

HAVE_LOOP = (os.geteuid() == 0 and os.path.exists("/dev/loop-control")
             and shutil.which("losetup") and shutil.which("mkfs.ext4") and shutil.which("disktype"))
pytestmark = [needs_root, pytest.mark.skipif(not HAVE_LOOP, reason="needs loop devices, mkfs.ext4 and disktype")]


def gpt_image(fs, first_lba=2048):
    """A GPT disk (protective MBR, both headers and entry tables) whose partition 1 starts at
    first_lba and holds fs."""
    sectors = first_lba + len(fs) // 512 + 34
    ent = struct.pack("<16s16sQQQ72s", uuid.UUID("0FC63DAF-8483-4772-8E79-3D69D8477DE4").bytes_le,
                      uuid.uuid4().bytes_le, first_lba, first_lba + len(fs) // 512 - 1, 0,
                      "data".encode("utf-16-le"))
    entries = ent + b"\0" * (128 * 128 - len(ent))

    def header(cur, alt, ent_lba):
        h = struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x10000, 92, 0, 0, cur, alt, 34, sectors - 34,
                        uuid.uuid4().bytes_le, ent_lba, 128, 128, zlib.crc32(entries))
        h = h[:16] + struct.pack("<I", zlib.crc32(h)) + h[20:]
        return h + b"\0" * (512 - len(h))

    img = bytearray(sectors * 512)
    img[0x1BE:0x1BE + 16] = struct.pack("<B3sB3sII", 0, b"\0\x02\0", 0xEE, b"\xff" * 3, 1, sectors - 1)
    img[510:512] = b"\x55\xaa"
    img[512:1024] = header(1, sectors - 1, 2)
    img[1024:1024 + len(entries)] = entries
    img[first_lba * 512:first_lba * 512 + len(fs)] = fs
    img[(sectors - 33) * 512:(sectors - 1) * 512] = entries
    img[(sectors - 1) * 512:] = header(sectors - 1, 1, sectors - 33)
    return bytes(img)


@pytest.fixture
def make_disk(tmp_path):
    """make_disk({name: bytes}) -> "major:minor" of a loop device holding an ext4 image."""
    loops = []

    def attach(img, *opts):
        dev = subprocess.run(["losetup", "-f", "--show", *opts, str(img)], check=True,
                             capture_output=True, text=True).stdout.strip()
        loops.append(dev)
        st = os.stat(dev)
        return f"{os.major(st.st_rdev)}:{os.minor(st.st_rdev)}"

    def make(files, partitioned=False, fs="ext4"):
        """With partitioned: an MBR disk ("gpt": a GPT disk) whose partition 1 (at 1 MiB) holds
        the file system; returns the disk's and the partition's numbers."""
        n = len(loops)
        src = tmp_path / f"src{n}"
        src.mkdir()
        for name, data in files.items():
            (src / name).write_bytes(data)
        img = tmp_path / f"disk{n}.img"
        subprocess.run(["truncate", "-s", "8M", str(img)], check=True)
        subprocess.run([f"mkfs.{fs}", "-q", "-F", "-L", "data", "-d", str(src), str(img)], check=True)
        if not partitioned:
            return attach(img)
        fs = img.read_bytes()
        if partitioned == "gpt":
            img.write_bytes(gpt_image(fs))
            return attach(img), attach(img, "-o", str(1 << 20))
        mbr = bytearray(1 << 20)
        mbr[0x1BE:0x1BE + 16] = struct.pack("<B3sB3sII", 0, b"\0" * 3, 0x83, b"\0" * 3, 2048, len(fs) // 512)
        mbr[510:512] = b"\x55\xaa"
        img.write_bytes(bytes(mbr) + fs)
        return attach(img), attach(img, "-o", str(1 << 20))

    yield make
    for dev in loops:
        subprocess.run(["losetup", "-d", dev], check=False)


def plug(router, majmin, action="add", partition=False):
    """A fixture sysfs for mmcblk0 (and its partition), then the kernel's block event."""
    router.sh("mountpoint -q /sys/firmware || mount -t tmpfs fx /sys/firmware; "
              "mountpoint -q /sys/block || mount -t tmpfs fx /sys/block; "
              "mkdir -p /sys/firmware/block/mmcblk0/mmcblk0p1 /sys/block/mmcblk0/queue; "
              f"echo {majmin} > /sys/firmware/block/mmcblk0/dev; "
              "echo 1 > /sys/firmware/block/mmcblk0/mmcblk0p1/partition; "
              "echo 128 > /sys/block/mmcblk0/queue/read_ahead_kb")
    path = "/firmware/block/mmcblk0" + ("/mmcblk0p1" if partition else "")
    return router.run("service hotplug_block start", env={"ACTION": action, "DEVPATH": path})


def mounts(router):
    return [l.split() for l in router.read_file("/proc/mounts").splitlines()
            if l.startswith("/dev/mmcblk0 ")]


def backup_image(router, **settings):
    router.nvram_set(settings)
    router.sh("nvram backup /tmp/bak.bin")
    data = base64.b64decode(router.sh("base64 /tmp/bak.bin"))
    for k in settings:
        router.run(["nvram", "unset", k])
    return data


def test_disk_is_mounted_nosuid_nodev_and_a_backup_restored_once(router, make_disk):
    bak = backup_image(router, restored_key="from the disk")
    majmin = make_disk({"nvrambak.bin": bak, "song.txt": b"la\n"})
    router.write_file("/tmp/onmount", '#!/bin/sh\necho "$1 $PATH" > /tmp/onmount.out\n', 0o755)
    router.nvram_set(usb_automnt="1", keep_me="yes", usb_runonmount="/tmp/onmount")
    res = plug(router, majmin)
    assert res.rc == 0, res.err

    [m] = mounts(router)
    assert m[1] == "/mnt/discmmcblk0" and m[2] == "ext4"
    assert {"nosuid", "nodev"} <= set(m[3].split(","))
    assert router.read_file("/mnt/discmmcblk0/song.txt") == "la\n"
    assert router.read_file("/sys/block/mmcblk0/queue/read_ahead_kb").strip() == "1024"
    dump = router.read_file("/tmp/disktype.dump")
    assert "Ext4 file system" in dump and dump.endswith("Status: <b>Mounted on /mnt</b>\n")
    assert "[USB Device] file system: Ext4 file system" in res.err
    dev, path = router.read_file("/tmp/onmount.out").split()
    assert dev == "/dev/mmcblk0" and path.endswith(":/opt/usr/bin:/opt/usr/sbin")

    # restored, logged, the replaced settings kept first on the device beside the flash image
    # (never on the removable disk), the digest recorded
    assert router.nvram_get("restored_key") == "from the disk"
    assert router.nvram_get("backup_hash") == hashlib.md5(bak).hexdigest()
    assert "settings restored from /mnt/discmmcblk0/nvrambak.bin" in router.log_text("usb")
    assert not router.exists("/mnt/discmmcblk0/nvrambak.replaced.bin")
    saved = router.sh("mode=$(stat -c %a /etc/nvram/nvrambak.replaced.bin); "
                      "nvram restore /etc/nvram/nvrambak.replaced.bin >/dev/null; "
                      "echo $mode $(nvram get keep_me)")
    assert saved.split() == ["600", "yes"]
    router.nvram_set(restored_key="changed later", backup_hash=hashlib.md5(bak).hexdigest())
    assert [c.argv for c in router.calls("event")] == [["event", "3", "1", "15"]]
    # share services stopped before and started after the mount, in their orders
    calls = [l.msg for l in router.log_lines("service") if l.msg.startswith("call ")]
    stops = [m.split()[-1] for m in calls if m.startswith("call stop for ")]
    starts = [m.split()[-1] for m in calls if m.startswith("call start for ")]
    assert stops[:3] == ["dlna", "samba3", "ftpsrv"]     # nfs, rsync: no stop in this build
    assert starts[-3:] == ["ftpsrv", "dlna", "run_rc_usb"]

    # unplug: unmounted, dump removed; plugged again: the same backup is not restored twice
    router.clear_records()
    assert plug(router, majmin, "remove").rc == 0
    assert mounts(router) == []
    assert not router.exists("/tmp/disktype.dump")
    assert plug(router, majmin).rc == 0
    assert len(mounts(router)) == 1
    assert router.nvram_get("restored_key") == "changed later"
    assert router.calls("event") == []


def test_partition_event_does_nothing_and_mntpoint_setting(router, make_disk):
    majmin = make_disk({})
    router.nvram_set(usb_automnt="1", usb_mntpoint="data")
    assert plug(router, majmin, partition=True).rc == 0
    assert mounts(router) == []
    # the read-ahead of a partition's event goes to its whole disk
    assert router.read_file("/sys/block/mmcblk0/queue/read_ahead_kb").strip() == "1024"
    assert not router.exists("/tmp/disktype.dump")
    assert plug(router, majmin).rc == 0
    [m] = mounts(router)
    assert m[1] == "/data"
    assert router.read_file("/tmp/disktype.dump").endswith("Status: <b>Mounted on /data</b>\n")


def test_automount_off_ignores_events(router, make_disk):
    majmin = make_disk({})
    assert plug(router, majmin).rc == 0
    assert mounts(router) == [] and not router.exists("/dev/mmcblk0")


def test_partitioned_disk_mounts_its_first_partition(router, make_disk):
    disk, part = make_disk({"a.txt": b"p1\n"}, partitioned=True)
    # the kernel's node of partition 1, named as the probe looks for it
    router.sh(f"mknod /dev/mmcblk01 b {part.replace(':', ' ')}")
    router.nvram_set(usb_automnt="1")
    assert plug(router, disk).rc == 0
    mnt = [l.split()[:2] for l in router.read_file("/proc/mounts").splitlines() if l.startswith("/dev/mmcblk0")]
    assert mnt == [["/dev/mmcblk01", "/mnt/mmcblk01"]]
    assert router.read_file("/mnt/mmcblk01/a.txt") == "p1\n"
    assert router.read_file("/tmp/disktype.dump").endswith("Status: <b>Mounted on /mnt</b>\n")
    # the disk's removal releases the partition's mount
    assert plug(router, disk, "remove").rc == 0
    assert not [l for l in router.read_file("/proc/mounts").splitlines() if l.startswith("/dev/mmcblk0")]


def test_over_long_mount_point_is_refused_not_cut(router, make_disk):
    majmin = make_disk({})
    router.nvram_set(usb_automnt="1", usb_mntpoint="x" * 40)
    assert plug(router, majmin).rc == 0
    assert mounts(router) == []
    assert "longer than 31 characters" in router.log_text("usb")
    assert router.read_file("/tmp/disktype.dump").endswith("Status: <b>Not mounted</b>\n")
    # a value that fits is mounted, and removed again, under the one name
    router.nvram_set(usb_mntpoint="y" * 30)
    assert plug(router, majmin).rc == 0
    assert [m[1] for m in mounts(router)] == ["/" + "y" * 30]
    assert plug(router, majmin, "remove").rc == 0
    assert mounts(router) == []


@pytest.mark.parametrize("line,fs", [("Ext2 file system", "ext2"), ("Ext3 file system", "ext3")])
def test_ext2_and_ext3_probe_lines_mount_as_ext2(router, make_disk, line, fs):
    # Debian's disktype calls every ext file system Ext4; the firmware's tool names the
    # older ones, so its lines are given here while the disk and the mount are real.
    majmin = make_disk({"f.txt": b"x\n"}, fs=fs)
    router.standin("disktype", path="/usr/sbin/disktype")   # installs; the output is set next
    router.standin("disktype", out=f"--- /dev/mmcblk0\nBlock device, size 8 MiB\n\n{line}\n")
    router.nvram_set(usb_automnt="1")
    res = plug(router, majmin)
    assert res.rc == 0
    [m] = mounts(router)
    assert m[1:3] == ["/mnt/discmmcblk0", "ext2"]
    assert router.read_file("/mnt/discmmcblk0/f.txt") == "x\n"
    assert router.read_file("/tmp/disktype.dump").endswith(f"{line}\nStatus: <b>Mounted on /mnt</b>\n")


def test_gpt_disk_mounts_its_partition_in_the_gpt_step(router, make_disk):
    disk, part = make_disk({"g.txt": b"gpt\n"}, partitioned="gpt")
    router.sh(f"mknod /dev/mmcblk01 b {part.replace(':', ' ')}")
    router.nvram_set(usb_automnt="1")
    res = plug(router, disk)
    assert res.rc == 0
    assert "EFI GPT" in router.read_file("/tmp/disktype.dump")
    # the GPT step: the partition probed on its own and mounted under "<entry>_<n>"
    assert router.exists("/tmp/parttype.dump")
    points = {m[1] for m in (l.split() for l in router.read_file("/proc/mounts").splitlines())
              if m[0] == "/dev/mmcblk01"}
    assert "/mnt/mmcblk0_1" in points
    assert router.read_file("/mnt/mmcblk0_1/g.txt") == "gpt\n"
