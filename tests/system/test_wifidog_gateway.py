"""The wifidog gateway from the settings (a stand-in daemon: wifidog is not packaged here): the file,
the modules, the argument vector and the forward rule to the authentication server in real iptables."""
import pytest

WD = {"wd_enable": "1", "router_name": "gw1", "wan_proto": "disabled", "wd_extiface": "ixp1",
      "wd_iface": "ixp0", "wd_gwport": "2060", "wd_httpdcon": "10", "wd_httpdname": "WiFiDog",
      "wd_interval": "60", "wd_timeout": "5", "wd_maclist": "00:11:22:33:44:55", "wd_hostname": "198.18.0.1",
      "wd_sslavailable": "0", "wd_sslport": "443", "wd_httpport": "80", "wd_path": "/", "wd_auth": "1",
      "wd_username": "admin", "wd_password": "s3cret"}


@pytest.fixture
def wifidog(router):
    router.standin("wifidog", mode="daemon", path="/usr/bin/wifidog")
    return router


def test_gateway_start(wifidog):
    r = wifidog
    r.nvram_set(WD)
    assert r.run("service wifidog start").rc == 0
    assert r.run("service wifidog start").rc == 0
    assert [c.argv for c in r.calls("wifidog")][0] == ["wifidog", "-c", "/tmp/wifidog/wifidog.conf"]
    assert ["insmod", "ipt_mark"] in [c.argv for c in r.calls("insmod")]
    conf = r.read_file("/tmp/wifidog/wifidog.conf")
    assert conf.startswith("GatewayID gw1\nExternalInterface ixp1\nGatewayInterface ixp0\n")
    assert "HTTPDPassword s3cret\n" in conf and conf.endswith("FirewallRule block to 0.0.0.0/0\n}\n")
    assert r.sh("stat -c %a /tmp/wifidog/wifidog.conf").strip() == "600"
    # delete before insert: one rule after two starts
    assert r.sh("iptables-save").count("-A FORWARD -d 198.18.0.1/32 -i ixp0 -j ACCEPT") == 1
    assert r.run("service wifidog stop").rc == 0 and r.pidof("wifidog") == []


def test_gateway_off_or_unusable_host(wifidog):
    r = wifidog
    r.nvram_set(WD, wd_enable="0")
    assert r.run("service wifidog start").rc == 0
    assert r.calls("wifidog") == [] and not r.exists("/tmp/wifidog/wifidog.conf")
    r.nvram_set(wd_enable="1", wd_hostname="1.2.3.4 -j DROP")
    assert r.run("service wifidog start").rc == 0
    assert "FORWARD" not in r.sh("iptables-save | grep -- '-A FORWARD' || true")
    assert "Hostname" not in r.read_file("/tmp/wifidog/wifidog.conf")
