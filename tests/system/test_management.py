"""Management daemons started for real from the settings: dropbear, busybox telnetd, mactelnetd;
the firmware's web server through a stand-in."""
import os
import shutil
import subprocess
import tempfile

import pytest

FACTORY = {"http_username": "$1$tvfactry$nSGZTImKBrhfwqygfrlcb/",
           "http_passwd": "$1$tvfactry$y/PPvesuG1YVHus3vE9uc/"}
CHANGED = dict(FACTORY, http_passwd="$1$abcdefgh$AbCdEfGhIjKlMnOpQrStU.")
KEY = "/tmp/root/.ssh/ssh_host_ed25519_key"


def listening(router, proto="t"):
    """Local ports with a listening socket (ss -l<proto>n)."""
    ports = set()
    for line in router.sh(f"ss -Hl{proto}n").splitlines():
        local = line.split()[3]
        ports.add(int(local.rsplit(":", 1)[1]))
    return ports


def mode(router, path):
    return int(router.sh(f"stat -c %a {path}").strip(), 8)


def test_ssh_server_from_settings(router):
    router.write_file("/tmp/loginprompt", "Tarvex router\n")
    router.nvram_set(CHANGED, sshd_enable="1", sshd_port="2222", sshd_rw="65536",
                     sshd_passwd_auth="0", sshd_forwarding="1",
                     sshd_authorized_keys="ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFakeKeyForTest me@pc\n",
                     sshd_rsa_host_key="old", sshd_dss_host_key="old")
    res = router.run("service sshd start")
    assert res.rc == 0, res.err
    pid = router.pidof("dropbear")
    assert pid, router.log_text()
    assert 2222 in listening(router)
    cmd = router.sh(f"tr '\\0' ' ' < /proc/{pid[0]}/cmdline").split()
    assert cmd == ["dropbear", "-b", "/tmp/loginprompt", "-r", KEY, "-p", "2222",
                   "-W", "65536", "-s", "-a"]
    # a key was made, stored in OpenSSH form and committed; the obsolete keys are gone
    stored = router.nvram_get("sshd_ed25519_host_key")
    assert stored.startswith("-----BEGIN OPENSSH PRIVATE KEY-----"), stored[:60]
    show = router.nvram_show()
    assert "sshd_rsa_host_key" not in show and "sshd_dss_host_key" not in show
    assert not router.exists("/tmp/tmp_host_key")
    for path, want in ((KEY, 0o600), ("/tmp/root/.ssh/authorized_keys", 0o600),
                       ("/tmp/root/.ssh", 0o700)):
        assert mode(router, path) == want, path
    assert router.read_file("/tmp/root/.ssh/authorized_keys") == \
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFakeKeyForTest me@pc\n"
    # the server presents the stored key
    scanned = router.sh("ssh-keyscan -t ed25519 -p 2222 127.0.0.1 2>/dev/null").split()
    with tempfile.TemporaryDirectory() as d:
        kf = os.path.join(d, "k")
        with open(kf, "w") as f:
            f.write(stored if stored.endswith("\n") else stored + "\n")
        os.chmod(kf, 0o600)
        pub = subprocess.run(["ssh-keygen", "-y", "-f", kf], capture_output=True, text=True,
                             check=True).stdout.split()
    assert scanned[1:3] == pub[0:2]
    assert router.sh("ssh-keyscan -p 2222 127.0.0.1 2>&1 >/dev/null; true") is not None
    # the second start reuses the stored key
    router.run("service sshd stop")
    assert router.pidof("dropbear") == []
    router.run("service sshd start")
    assert router.nvram_get("sshd_ed25519_host_key") == stored
    assert router.sh("ssh-keyscan -t ed25519 -p 2222 127.0.0.1 2>/dev/null").split()[1:3] == pub[0:2]


def test_ssh_key_log_in(router):
    # root's home is /tmp/root on the device
    router.sh("sed -i 's|^root:\\([^:]*\\):0:0:\\([^:]*\\):/root:|root:\\1:0:0:\\2:/tmp/root:|' /etc/passwd")
    assert ":/tmp/root:" in router.sh("grep ^root: /etc/passwd")
    with tempfile.TemporaryDirectory() as d:
        kf = os.path.join(d, "id")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", kf], check=True)
        with open(kf) as f:
            private = f.read()
        with open(kf + ".pub") as f:
            public = f.read()
    router.write_file("/root/id", private, mode=0o600)
    router.nvram_set(CHANGED, sshd_enable="1", sshd_port="22", sshd_rw="65536",
                     sshd_passwd_auth="0", sshd_authorized_keys=public.strip())
    router.run("service sshd start")
    res = router.run(["ssh", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                      "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-i", "/root/id",
                      "root@127.0.0.1", "echo key-login-ok $HOME"], record=False, timeout=20)
    assert res.out.strip() == "key-login-ok /tmp/root", res.err + router.log_text()


def ssh_password_log_in(router, password):
    """Password-only log-in to the local server (the password comes from an askpass helper)."""
    router.write_file("/root/askpass", f"#!/bin/sh\necho '{password}'\n", mode=0o700)
    return router.run(["ssh", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                       "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1",
                       "-o", "ConnectTimeout=5", "root@127.0.0.1", "echo pw-login-ok"],
                      env={"SSH_ASKPASS": "/root/askpass", "SSH_ASKPASS_REQUIRE": "force",
                           "DISPLAY": ":0"}, record=False, timeout=20)


@pytest.mark.parametrize("passwd_auth,allowed", [("1", True), ("0", False)])
def test_ssh_password_log_in(router, passwd_auth, allowed):
    hashed = subprocess.run(["openssl", "passwd", "-6", "routerpw"], capture_output=True,
                            text=True, check=True).stdout.strip()
    router.sh(f"sed -i 's|^root:[^:]*:|root:{hashed}:|' /etc/shadow")
    router.nvram_set(CHANGED, sshd_enable="1", sshd_port="22", sshd_passwd_auth=passwd_auth)
    router.run("service sshd start")
    res = ssh_password_log_in(router, "routerpw")
    assert ("pw-login-ok" in res.out) == allowed, res.err


def test_ssh_start_skipped_while_running_and_cleared_key_is_replaced(router):
    router.nvram_set(CHANGED, sshd_enable="1", sshd_port="22")
    router.run("startservice sshd")
    pid = router.pidof("dropbear")
    key = router.nvram_get("sshd_ed25519_host_key")
    assert pid and key
    router.run("startservice sshd")            # nothing changed, server alive
    assert router.pidof("dropbear") == pid
    router.nvram_set(sshd_ed25519_host_key="")  # cleared: a new key is made and stored
    router.run("startservice sshd")
    new = router.nvram_get("sshd_ed25519_host_key")
    assert new.startswith("-----BEGIN OPENSSH PRIVATE KEY-----") and new != key
    assert router.pidof("dropbear") and router.pidof("dropbear") != pid


def test_ssh_and_telnet_stay_off_with_factory_credentials(router):
    router.nvram_set(FACTORY, sshd_enable="1", sshd_port="22", telnetd_enable="1")
    for svc in ("sshd", "telnetd"):
        assert router.run(f"service {svc} start").rc == 0
    assert router.pidof("dropbear") == [] and router.pidof("telnetd") == []
    assert not (listening(router) & {22, 23})
    # a changed password is a changed dependency: the next start runs
    router.nvram_set(http_passwd=CHANGED["http_passwd"])
    router.run("startservice sshd")
    assert 22 in listening(router), router.log_text()


def test_removed_authorized_keys_no_longer_log_in(router):
    router.nvram_set(CHANGED, sshd_enable="1", sshd_port="22", sshd_authorized_keys="ssh-ed25519 AAAA x")
    router.run("service sshd start")
    assert router.exists("/tmp/root/.ssh/authorized_keys")
    router.nvram_set(sshd_authorized_keys="")
    router.run("service sshd start")
    assert not router.exists("/tmp/root/.ssh/authorized_keys")
    assert 22 in listening(router)


def busybox_has(applet):
    try:
        out = subprocess.run(["busybox", "--list"], capture_output=True, text=True).stdout
    except OSError:
        return False
    return applet in out.split()


@pytest.fixture
def busybox_telnetd(router):
    """telnetd as the firmware has it: busybox's applet under its own name."""
    if not busybox_has("telnetd"):
        pytest.skip("this busybox has no telnetd (busybox-static has)")
    router.sh("ln -sf /bin/busybox /usr/sbin/telnetd")
    return router


def test_telnet_server(busybox_telnetd):
    r = busybox_telnetd
    r.nvram_set(CHANGED, telnetd_enable="1")
    assert r.run("service telnetd start").rc == 0
    assert r.pidof("telnetd"), r.log_text()
    assert 23 in listening(r)
    r.run("service telnetd stop")
    assert r.pidof("telnetd") == [] and 23 not in listening(r)
    r.nvram_set(telnetd_enable="0")
    r.run("service telnetd start")
    assert r.pidof("telnetd") == []


TELNET_CLIENT = """
import telnetlib
t = telnetlib.Telnet("127.0.0.1", 23, 5)
t.read_until(b"login: ", 5); t.write(b"root\\n")
t.read_until(b"assword: ", 5); t.write(b"routerpw\\n")
t.read_until(b"# ", 5); t.write(b"echo telnet-$((40+2))-ok; exit\\n")
print(t.read_all().decode(errors="replace"))
"""


def test_telnet_log_in(busybox_telnetd):
    r = busybox_telnetd
    hashed = subprocess.run(["openssl", "passwd", "-6", "routerpw"], capture_output=True,
                            text=True, check=True).stdout.strip()
    r.sh(f"sed -i 's|^root:[^:]*:|root:{hashed}:|' /etc/shadow")
    r.nvram_set(CHANGED, telnetd_enable="1")
    r.run("service telnetd start")
    res = r.run(["/usr/bin/python3", "-W", "ignore", "-c", TELNET_CLIENT], record=False, timeout=20)
    assert "telnet-42-ok" in res.out, res.out + res.err


def test_mactelnet_server(router):
    # Debian's server reads /etc/mactelnetd.users; the firmware's reads the file in /tmp
    router.sh("ln -sf /tmp/mactelnetd.users /etc/mactelnetd.users; ip link set ixp0 up; "
              "ip addr add 192.168.1.1/24 dev ixp0")
    router.nvram_set(mactelnetd_enable="1", mactelnetd_passwd="")
    router.run("service mactelnetd start")
    assert router.pidof("mactelnetd") == [] and not router.exists("/tmp/mactelnetd.users")
    router.nvram_set(mactelnetd_passwd="s3cret pw")
    assert router.run("service mactelnetd start").rc == 0
    assert router.read_file("/tmp/mactelnetd.users") == "root:s3cret pw\n"
    assert mode(router, "/tmp/mactelnetd.users") == 0o600
    assert router.pidof("mactelnetd"), router.log_text()
    assert 20561 in listening(router, "u")
    # a line break would add a user line: refused, nothing started
    router.nvram_set(mactelnetd_passwd="pw\nadmin:x")
    router.run("service mactelnetd start")
    assert router.pidof("mactelnetd") == []
    assert "admin" not in router.read_file("/tmp/mactelnetd.users")


@pytest.mark.parametrize("settings,argv", [
    (dict(http_enable="1", http_lanport="", https_enable="0"), ["httpd", "-n"]),
    (dict(http_enable="1", http_lanport="80", https_enable="1", https_lanport="443"),
     ["httpd", "-n", "-S", "-p", "80", "-m", "443"]),
    (dict(http_enable="0", https_enable="1", https_lanport="8443"), ["httpd", "-S", "-m", "8443"]),
    (dict(http_enable="0", https_enable="0"), None),
])
def test_web_server(router, settings, argv):
    router.standin("httpd", mode="daemon")
    router.sh("mkdir -p /www")
    old = router.start_daemon("httpd")
    router.write_file("/var/run/httpd.pid", f"{old}\n")
    router.nvram_set(settings)
    assert router.run("service httpd start").rc == 0
    calls = router.calls("httpd")
    if argv is None:
        assert calls == [] and router.pidof("httpd") == []
    else:
        assert [c.argv for c in calls] == [argv]
        assert calls[0].cwd == "/www"
        assert router.pidof("httpd") and old not in router.pidof("httpd")
    assert not router.exists("/var/run/httpd.pid")


@pytest.mark.parametrize("svc,daemon,settings", [
    ("sshd", "dropbear", {"sshd_enable": "1", "sshd_port": "22"}),
    ("telnetd", "telnetd", {"telnetd_enable": "1"}),
    ("mactelnetd", "mactelnetd", {"mactelnetd_enable": "1", "mactelnetd_passwd": "pw"}),
])
def test_daemons_start_in_the_configured_time_zone(router, svc, daemon, settings):
    tz = "CET-1CEST,M3.5.0,M10.5.0/3"
    router.standin(daemon, mode="record")
    router.nvram_set(CHANGED, time_zone=tz, **settings)
    assert router.run(["service", svc, "start"]).rc == 0
    calls = router.calls(daemon)
    assert len(calls) == 1, router.log_text()
    assert calls[0].env.get("TZ") == tz
    assert router.read_file("/tmp/TZ") == tz + "\n"
