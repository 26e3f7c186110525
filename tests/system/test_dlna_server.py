"""The media server start: its file read by the real minidlnad, the database place, rescan."""
import json
import shutil
import time

import pytest

from support.wait import wait_for as _wait_for

SHARES = [{"mp": "/mnt", "sd": "media", "types": 7}, {"mp": "/mnt", "sd": "/photos", "types": 4},
          {"mp": "/mnt", "sd": "none", "types": 0}]


@pytest.fixture
def dlna(router):
    router.standin("minidlna", mode="record")   # the firmware's name; Debian installs minidlnad
    router.sh("mkdir -p /mnt/media /mnt/photos")
    router.nvram_set(dlna_enable="1", router_name="Tarvex Media", dlna_shares=json.dumps(SHARES),
                     dlna_thumb="1")
    return router


@pytest.mark.skipif(not shutil.which("minidlnad"), reason="needs minidlnad")
def test_configuration_serves_with_the_real_daemon(dlna):
    assert dlna.run("service dlna start").rc == 0
    assert [c.argv for c in dlna.calls("minidlna")] == [["minidlna", "-f", "/tmp/minidlna.conf"]]
    conf = dlna.read_file("/tmp/minidlna.conf")
    assert "media_dir=VAP,/mnt/media\nmedia_dir=P,/mnt/photos\nfriendly_name=Tarvex Media\n" in conf
    assert "none" not in conf and "db_dir" not in conf
    # Debian's 1.3.0 lacks the two keep_metadata keys of the firmware's build
    dlna.sh("ip link set lo up; ip link add br0 type bridge; ip link set br0 up; "
            "ip addr add 192.168.1.1/24 dev br0; "
            "grep -v '^keep_metadata' /tmp/minidlna.conf > /tmp/check.conf; "
            "minidlnad -d -f /tmp/check.conf -P /tmp/check.pid > /tmp/check.out 2>&1 &")
    r = _wait_for(lambda: (lambda res: res.rc == 0 and res)(dlna.run(
        ["curl", "-s", "--max-time", "5", "http://192.168.1.1:8200/rootDesc.xml"], record=False)),
        "the media server's description")
    assert "<friendlyName>Tarvex Media</friendlyName>" in r.out
    assert "<modelNumber>AllShare1.0</modelNumber>" in r.out
    assert "parsing error" not in dlna.read_file("/tmp/check.out")


@pytest.mark.parametrize("size,on_flash", [("200m", True), ("128m", False)])
def test_database_on_flash_only_with_room(dlna, size, on_flash):
    dlna.sh(f"mkdir -p /jffs && mount -t tmpfs -o size={size} jf /jffs; mkdir -p /jffs/minidlna /tmp/db; "
            "echo old > /jffs/minidlna/files.db; echo old > /tmp/db/files.db")
    dlna.nvram_set(dlna_cleandb="1")
    dlna.run("service dlna start")
    conf = dlna.read_file("/tmp/minidlna.conf")
    assert ("db_dir=/jffs/minidlna\n" in conf) == on_flash
    assert dlna.exists("/jffs/minidlna/files.db") != on_flash   # clean-db removes the flash copy
    assert dlna.exists("/tmp/db/files.db") == on_flash          # the temporary one goes each start
    assert dlna.nvram_get("dlna_cleandb") == ("0" if on_flash else "1")


def test_disabled_start_only_stops_and_rescan(dlna):
    pid = dlna.start_daemon("minidlna")
    dlna.nvram_set(dlna_enable="0")
    dlna.run("service dlna start")
    assert dlna.pidof("minidlna") == [] and pid
    assert not dlna.exists("/tmp/minidlna.conf")
    dlna.run("service dlna_rescan start")
    assert dlna.calls("minidlna") == []
    dlna.nvram_set(dlna_enable="1", dlna_rescan="1")
    dlna.run("service dlna_rescan start")
    assert [c.argv for c in dlna.calls("minidlna")] == [
        ["minidlna", "-P", "/var/run/minidlna/minidlna.pid", "-U"]]
    assert "Start rescan of folders" in dlna.log_text("minidlna")
