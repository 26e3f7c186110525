"""The RADIUS server from the settings: the tree on /jffs, the certificate made once, the client
and user lists checked by the real server's parser and served to radtest."""
import json
import shutil
import time

import pytest

from support.wait import wait_for as _wait_for

pytestmark = pytest.mark.skipif(not (shutil.which("freeradius") and shutil.which("radtest")),
                                reason="needs freeradius and freeradius-utils")

ROOT = "/jffs/etc/freeradius"
CLIENTS = [{"client": "127.0.0.1", "shared": "testing123"},
           {"client": "192.168.1.0/24", "shared": "lan secret#1"},
           {"client": "2001:db8::/64", "shared": "v6"},
           {"client": "bad\n}", "shared": "x"}]
USERS = [{"user": "bob", "passwd": "bob pw", "downstream": 1000, "upstream": 200, "expiration": 0, "enabled": 1},
         {"user": "carol", "passwd": "c%{User-Name}", "downstream": 0, "upstream": 64, "expiration": 0, "enabled": 1},
         {"user": "old", "passwd": "x", "expiration": 1, "enabled": 1},
         {"user": "off", "passwd": "x", "enabled": 0},
         {"user": "odd 'name'", "passwd": "it's", "enabled": 1}]


def radtest(router, user, pw):
    res = router.run(["radtest", user, pw, "127.0.0.1", "0", "testing123", "0", "127.0.0.1"], record=False, timeout=20)
    return res.out + res.err


def wait_accept(router, user, pw):
    out = ""

    def answered():
        nonlocal out
        out = radtest(router, user, pw)
        return "Received Access-" in out
    _wait_for(answered, fail=False)
    return out


@pytest.fixture
def radius(router):
    # the firmware's stock tree and server name on top of Debian's package
    router.sh("cp -a /etc/freeradius/3.0 /etc/fr && rm -rf /etc/freeradius && mv /etc/fr /etc/freeradius && "
              "ln -s freeradius /usr/sbin/radiusd && mkdir /jffs /var/log/freeradius /var/run/freeradius && "
              # the firmware's server runs as root
              "sed -i 's/^[[:space:]]*\\(user\\|group\\) = freerad/#&/' /etc/freeradius/radiusd.conf && "
              "ip link set lo up")
    router.nvram_set(radius_enabled="1", wan_hostname="gw.example.net",
                     radius_clients=json.dumps(CLIENTS), radius_users=json.dumps(USERS))
    res = router.run("service freeradius start", timeout=120)
    assert res.rc == 0, res.err
    yield router
    router.run("service freeradius stop")


def test_tree_certificate_and_lists(radius):
    r = radius
    assert r.nvram_get("radius_port") == "1812" and r.nvram_get("radius_common") == "Tarvex FreeRadius Certificate"
    assert r.nvram_get("cert_running") == "0"
    assert r.exists(f"{ROOT}/radiusd.conf") and r.exists(f"{ROOT}/certs/server.pem")
    subject = r.sh(f"openssl x509 -noout -subject -in {ROOT}/certs/server.crt")
    assert "C = DE" in subject and "O = Tarvex" in subject and "CN = Tarvex FreeRadius Certificate" in subject
    modes = r.sh(f"stat -c '%a %n' /jffs/etc {ROOT} {ROOT}/clients.conf {ROOT}/mods-config/files/authorize "
                 f"{ROOT}/mods-available/eap").split("\n")
    assert [m.split()[0] for m in modes if m] == ["700", "700", "600", "600", "600"]
    for f in ("clients.manual", "users.manual", "mods-config/files/users.manual"):
        assert r.read_file(f"{ROOT}/{f}") == ""
    assert "port = 1812" in r.read_file(f"{ROOT}/sites-available/default")
    assert "bad" not in r.read_file(f"{ROOT}/clients.conf")
    auth = r.read_file(f"{ROOT}/mods-config/files/authorize")
    assert "off" not in auth and "old        Cleartext-Password := 'x', Expiration == " in auth
    # the real server's own check of the whole tree
    res = r.run(["freeradius", "-XC", "-d", ROOT], record=False, timeout=60)
    assert res.rc == 0 and "Configuration appears to be OK" in res.out, res.out[-3000:]


def test_users_are_served_and_restart_reloads(radius):
    r = radius
    pid = r.pidof("radiusd")
    assert len(pid) == 1, r.log_text()
    out = wait_accept(r, "bob", "bob pw")
    assert "Access-Accept" in out, out
    assert "WISPr-Bandwidth-Max-Down = 1024000" in out and "WISPr-Bandwidth-Max-Up = 204800" in out
    # a password that looks like an expansion is taken literally
    assert "Access-Accept" in radtest(r, "carol", "c%{User-Name}")
    assert "Access-Reject" in radtest(r, "carol", "ccarol")
    assert "Access-Reject" in radtest(r, "old", "x")          # expired in 1970
    assert "Access-Accept" in radtest(r, "odd 'name'", "it's")
    users = USERS + [{"user": "dave", "passwd": "davepw", "enabled": 1}]
    r.nvram_set(radius_users=json.dumps(users))
    pem = r.read_file(f"{ROOT}/certs/server.pem")
    assert r.run("service freeradius restart", timeout=60).rc == 0
    assert r.pidof("radiusd") == pid
    assert "config reloaded" in r.log_text("radiusd")
    assert r.read_file(f"{ROOT}/certs/server.pem") == pem     # made once
    assert "dave        Cleartext-Password := 'davepw'" in r.read_file(f"{ROOT}/mods-config/files/authorize")
    assert "Access-Accept" in wait_accept(r, "dave", "davepw")  # the reloaded server knows the new user
    r.run("service freeradius stop")
    assert r.pidof("radiusd") == []


def test_certificate_regenerated_on_demand(radius):
    r = radius
    before = r.sh(f"openssl x509 -noout -fingerprint -in {ROOT}/certs/server.crt")
    r.nvram_set(radius_common="Gateway 2", radius_passphrase="n3w-pass")
    assert r.run("service gen_radius_cert start", timeout=120).rc == 0
    after = r.sh(f"openssl x509 -noout -fingerprint -subject -in {ROOT}/certs/server.crt")
    assert before.split("\n")[0] not in after and "CN = Gateway 2" in after
    assert r.sh(f"openssl rsa -noout -check -in {ROOT}/certs/server.key -passin pass:n3w-pass 2>&1").startswith("RSA key ok")
    assert "private_key_password = n3w-pass" in r.read_file(f"{ROOT}/mods-available/eap")


def test_disabled_server_and_missing_flash(router):
    router.nvram_set(radius_enabled="0")
    assert router.run("service freeradius start").rc == 0
    assert not router.exists(ROOT)
    # enabled, but neither a flash file system nor room for the tree: nothing is written
    router.nvram_set(radius_enabled="1")
    assert router.run("service freeradius start").rc == 0
    assert not router.exists(ROOT) and router.pidof("radiusd") == []
