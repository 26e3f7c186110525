"""The SMB start: its configuration read by ksmbd-tools' own parser, the users in the kernel
server's database and /etc/passwd, the module load, wsdd2 running with its arguments, and a
restart that only reloads the user-space daemon."""
import json
import shutil

import pytest

pytestmark = pytest.mark.skipif(not (shutil.which("ksmbd.adduser") and shutil.which("wsdd2")),
                                reason="needs ksmbd-tools and wsdd2")

USERS = [{"user": "alice", "pass": "alice pw", "type": 1}, {"user": "bob", "pass": "bobpw", "type": 2},
         {"user": "carol", "pass": "carolpw", "type": 3}, {"user": "ev:il", "pass": "x", "type": 1}]
SHARES = [{"mp": "/mnt", "sd": "/music", "label": "Music", "perms": "rw", "public": 0, "users": ["alice", "bob"]},
          {"mp": "/mnt", "sd": "ftp", "label": "Ftp", "perms": "rw", "public": 0, "users": ["bob"]},
          {"mp": "/mnt", "sd": "", "label": "Disk", "perms": "ro", "public": 1, "users": []}]

# Stands in for the kernel server's daemon (no ksmbd in this kernel): forks, notes its
# arguments and every SIGHUP.
MOUNTD = """#!/bin/sh
if [ -z "$MOUNTD_BG" ]; then MOUNTD_BG=1 setsid "$0" "$@" </dev/null >/dev/null 2>&1 & exit 0; fi
echo "$*" >> /tmp/mountd.args
trap 'echo hup >> /tmp/mountd.hup' HUP
while :; do sleep 1 & wait $!; done
"""


def wsdd2_argv(router):
    pids = router.pidof("wsdd2")
    assert len(pids) == 1, pids
    return pids[0], router.read_file(f"/proc/{pids[0]}/cmdline").split("\0")[:-1]


@pytest.fixture
def smb(router):
    router.sh("ip link set lo up; ip link add br0 type bridge; ip link set br0 up; "
              "ip addr add 192.168.1.1/24 dev br0; mkdir -p /mnt/music /mnt/ftp; "
              "rm /usr/sbin/ksmbd.mountd")   # a link to the tools' multi-call binary
    router.write_file("/usr/sbin/ksmbd.mountd", MOUNTD, 0o755)
    router.standin("smbpasswd", path="/usr/bin/smbpasswd")
    router.nvram_set(samba3_enable="1", router_name="tarvex", samba3_srvstr="Tarvex Router",
                     samba3_workgrp="HOME", samba3_guest="Bad User", samba3_min_proto="SMB2",
                     samba3_max_proto="SMB3_11", samba3_encrypt="off", TV_BOARD="Avila",
                     os_version="4.1", samba3_users=json.dumps(USERS), samba3_shares=json.dumps(SHARES))
    res = router.run("service samba3 start")
    assert res.rc == 0, res.err
    yield router
    router.run("service samba3 stop")


def test_configuration_passes_ksmbd_parser_and_lists_sharing_users(smb):
    conf = smb.read_file("/tmp/smb.conf")
    res = smb.run(["ksmbd.adduser", "-a", "check", "-p", "pw", "-i", "/tmp/check.db", "-c", "/tmp/smb.conf"],
                  record=False)
    assert res.rc == 0, res.out + res.err
    assert "[Music]\ncomment = Music\npath = /mnt/music\nread only = no\nguest ok = no\n" \
           "valid users = alice\nforce user = root\n" in conf
    assert "[Ftp]" not in conf
    assert "[Disk]\ncomment = Disk\npath = /mnt\nread only = yes\nguest ok = yes\n\nforce user = root\n" in conf
    assert "smb3 encryption = no\n" in conf and "ev:il" not in conf


def test_users_registered_with_accounts(smb):
    db = smb.read_file("/tmp/smb.db")
    assert sorted(l.split(":")[0] for l in db.splitlines() if l) == ["alice", "carol", "nobody"]
    assert smb.sh("stat -c %a /tmp/smb.db /var/samba/smbpasswd").split() == ["600", "600"]
    passwd = smb.read_file("/etc/passwd").splitlines()
    assert len([l for l in passwd if l.startswith("nobody:")]) == 1
    assert passwd[-2:] == ["alice:*:1000:1000:alice:/var:/bin/false", "carol:*:1001:1000:carol:/var:/bin/false"]
    guest = smb.nvram_get("samba3_guestpw")
    assert len(guest) == 16
    assert ["smbpasswd", "nobody", guest] in [c.argv for c in smb.calls("smbpasswd")]
    assert "alice pw" not in smb.log_text()   # passwords never logged


def test_kernel_server_discovery_and_daemon_started(smb):
    insmods = [c.argv for c in smb.calls("insmod")]
    assert ["insmod", "ksmbd", "connlimit=16\n"] in insmods
    assert insmods.index(["insmod", "md4"]) < insmods.index(["insmod", "ksmbd", "connlimit=16\n"])
    assert smb.nvram_get("samba3_connlimit") == "16" and smb.nvram_get("txworkq") == "1"
    node = smb.sh("uname -n").strip()
    _, argv = wsdd2_argv(smb)
    assert argv == ["wsdd2", "-d", "-N", node, "-G", "HOME", "-b", "vendor:tar-vex,model:Avila,sku:4.1"]
    assert smb.read_file("/tmp/mountd.args") == "-c /tmp/smb.conf -u /tmp/smb.db\n"


def test_restart_reloads_daemon_and_restarts_discovery(smb):
    mountd = smb.pidof("ksmbd.mountd")
    wsdd, _ = wsdd2_argv(smb)
    smb.nvram_set(samba3_workgrp="")
    assert smb.run("service samba3 restart").rc == 0
    assert smb.pidof("ksmbd.mountd") == mountd
    assert smb.read_file("/tmp/mountd.hup") == "hup\n"
    assert "config reloaded" in smb.log_text("ksmbd.mountd")
    pid, argv = wsdd2_argv(smb)
    assert pid != wsdd and argv[5] == "WORKGROUP"
    passwd = smb.read_file("/etc/passwd")
    assert passwd.count("\nalice:") == 1 and passwd.count("\nnobody:") == 1


def test_disable_stops_everything_and_clears_txworkq(smb):
    smb.nvram_set(samba3_enable="0")
    assert smb.run("service samba3 start").rc == 0
    assert smb.pidof("wsdd2") == [] and smb.pidof("ksmbd.mountd") == []
    assert smb.nvram_get("txworkq") == ""
    assert ["rmmod", "ksmbd"] in [c.argv for c in smb.calls("rmmod")]


def test_advanced_mode_uses_own_configuration(smb):
    own = "[global]\nworkgroup = LAB\n[data]\npath = /mnt\n"
    smb.nvram_set(samba3_advanced="1", samba3_conf=own)
    smb.clear_records()
    assert smb.run("service samba3 restart").rc == 0
    assert smb.read_file("/tmp/smb.conf") == own
    assert [c.argv[1] for c in smb.calls("smbpasswd")] == ["nobody"]
    assert "config reloaded" in smb.log_text("ksmbd.mountd")
