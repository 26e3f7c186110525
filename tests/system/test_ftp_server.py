"""The FTP start with the real proftpd: its own check of the file, logins over the LAN
address, the share bind mounts and their release."""
import json
import shutil

import pytest

pytestmark = pytest.mark.skipif(not shutil.which("proftpd"), reason="needs proftpd")

USERS = [{"user": "alice", "pass": "alice pw", "type": 3}, {"user": "bob", "pass": "bobpw", "type": 2},
         {"user": "carol", "pass": "carolpw", "type": 1}]
SHARES = [{"mp": "/mnt", "sd": "music", "label": "Music", "perms": "rw", "public": 0, "users": ["alice", "bob"]},
          {"mp": "/mnt", "sd": "docs", "label": "Docs", "perms": "ro", "public": 0, "users": ["alice"]},
          {"mp": "/mnt", "sd": "smb", "label": "Smb", "perms": "rw", "public": 0, "users": ["carol"]}]


def binds(router):
    return sorted(l.split()[1] for l in router.read_file("/proc/mounts").splitlines()
                  if l.split()[1].startswith("/tmp/proftpd/users/"))


def curl(router, *args):
    return router.run(["curl", "-s", "--max-time", "5", *args], record=False)


@pytest.fixture
def ftp(router):
    router.sh("ip link set lo up; ip link add br0 type bridge; ip link set br0 up; "
              "ip addr add 192.168.1.1/24 dev br0; mkdir -p /mnt/music /mnt/docs /mnt/smb; "
              "echo la > /mnt/music/song.txt; echo doc > /mnt/docs/a.txt")
    router.nvram_set(proftpd_enable="1", lan_ipaddr="192.168.1.1", proftpd_port="2121",
                     samba3_users=json.dumps(USERS), samba3_shares=json.dumps(SHARES))
    res = router.run("service ftpsrv start")
    assert res.rc == 0, res.err
    yield router
    router.run("service ftpsrv stop")


def test_files_pass_proftpd_check_and_are_owner_only(ftp):
    res = ftp.run(["proftpd", "-t", "-c", "/tmp/proftpd/etc/proftpd.conf"], record=False)
    assert res.rc == 0, res.out + res.err
    modes = ftp.sh("stat -c '%n %a' /tmp/proftpd/etc/passwd /tmp/proftpd/etc/proftpd.conf /tmp/proftpd/etc")
    assert modes.split("\n")[:3] == ["/tmp/proftpd/etc/passwd 600", "/tmp/proftpd/etc/proftpd.conf 600",
                                     "/tmp/proftpd/etc 700"]
    passwd = ftp.read_file("/tmp/proftpd/etc/passwd")
    assert [l.split(":")[0] for l in passwd.splitlines()] == ["alice", "bob"]
    assert passwd.split("\n")[0].split(":")[1].startswith("$1$")
    assert "server successfully started" in ftp.log_text("proftpd")


def test_users_reach_their_shares_and_writes_follow_access(ftp):
    assert binds(ftp) == ["/tmp/proftpd/users/alice/Docs", "/tmp/proftpd/users/alice/Music",
                          "/tmp/proftpd/users/bob/Music"]
    ftp.write_file("/tmp/up.txt", "new\n")
    # alice reads, writes to her rw share and is refused in her ro share (few connections: each costs seconds here)
    url = "ftp://alice:alice%20pw@192.168.1.1:2121"
    assert curl(ftp, f"{url}/Music/song.txt").out == "la\n"
    curl(ftp, "-T", "/tmp/up.txt", f"{url}/Music/", "-T", "/tmp/up.txt", f"{url}/Docs/")
    assert ftp.read_file("/mnt/music/up.txt") == "new\n"
    assert not ftp.exists("/mnt/docs/up.txt")
    assert curl(ftp, "ftp://bob:bobpw@192.168.1.1:2121/Docs/a.txt").rc != 0     # not bob's share


def test_restart_reloads_and_rebuilds_binds_once(ftp):
    pid = ftp.pidof("proftpd")
    assert pid
    ftp.nvram_set(samba3_shares=json.dumps(SHARES[:1]))
    assert ftp.run("service ftpsrv restart").rc == 0
    assert binds(ftp) == ["/tmp/proftpd/users/alice/Music", "/tmp/proftpd/users/bob/Music"]
    assert ftp.pidof("proftpd") == pid
    assert "config reloaded" in ftp.log_text("proftpd")
    ftp.run("service ftpsrv stop")
    assert binds(ftp) == [] and ftp.pidof("proftpd") == []
    assert not ftp.exists("/tmp/proftpd/etc/proftpd.conf")


def test_radius_and_anonymous_configuration_passes_check(ftp):
    ftp.sh("mkdir -p /mnt/pub")
    ftp.nvram_set(proftpd_rad="1", proftpd_authserverip="10.0.0.5", proftpd_authserverport="1812",
                  proftpd_acctserverport="1813", proftpd_sharedkey="s3cret", proftpd_anon="1",
                  proftpd_anon_dir="/mnt/pub")
    assert ftp.run("service ftpsrv restart").rc == 0
    conf = ftp.read_file("/tmp/proftpd/etc/proftpd.conf")
    assert "AuthUserFile" not in conf and "RadiusAuthServer\t10.0.0.5:1812\ts3cret 5\n" in conf
    assert ftp.read_file("/tmp/proftpd/etc/passwd").endswith("ftp:x:0:0:Ftp Anon,,,:/tmp/root:/bin/sh\n")
    # Debian builds mod_radius as a module; the firmware's server has it built in
    ftp.sh("{ echo 'LoadModule mod_radius.c'; cat /tmp/proftpd/etc/proftpd.conf; } > /tmp/check.conf")
    res = ftp.run(["proftpd", "-t", "-c", "/tmp/check.conf"], record=False)
    assert res.rc == 0, res.out + res.err
