"""The chilli captive portal from the settings (a stand-in daemon: chilli is not packaged here):
its files, argument vector and environment, the interface scripts run against the real iptables,
the reload of a running daemon, the mode switches and the hosted hotspot's registration."""
import re

import pytest

PLAIN = {"chilli_enable": "1", "chilli_interface": "ixp0", "chilli_radius": "10.0.0.5",
         "chilli_backup": "10.0.0.6", "chilli_pass": "rad secret", "chilli_url": "https://login.example.net/",
         "chilli_net": "192.168.182.0/24", "fon_userlist": "bob=pw1", "wan_proto": "disabled",
         "lan_ifname": "br0"}
HOTSS = {"hotss_enable": "1", "hotss_interface": "ixp0", "hotss_operatorid": "op7", "hotss_locationid": "12",
         "wl0_hwaddr": "00:11:22:33:44:55", "et0macaddr_safe": "00:11:22:33:44:55", "wan_proto": "disabled"}


@pytest.fixture
def portal(router):
    # a daemon that survives the reload signal, as chilli does
    router.standin("chilli", mode="daemon", path="/usr/sbin/chilli", script="trap '' HUP\n")
    router.standin("wget", path="/usr/bin/wget")
    return router


def mode(router, path):
    return int(router.sh(f"stat -c %a {path}").strip(), 8)


def chilli_calls(router):
    return [c for c in router.calls("chilli")]


def test_plain_portal_files_launch_and_reload(portal):
    r = portal
    r.nvram_set(PLAIN)
    assert r.run("service chilli start").rc == 0
    calls = chilli_calls(r)
    assert [c.argv for c in calls] == [["chilli", "--statedir=/var/run/chilli1", "--pidfile=/var/run/chilli1/chilli.pid",
                                        "-c", "/tmp/chilli/chilli.conf"]]
    assert calls[0].env.get("CHILLISTATEDIR") == "/var/run/chilli1"
    assert ["insmod", "tun"] in [c.argv for c in r.calls("insmod")]
    for path, want in (("/tmp/chilli", 0o700), ("/tmp/chilli/ip-up.sh", 0o700), ("/tmp/chilli/ip-down.sh", 0o700),
                       ("/tmp/chilli/chilli.conf", 0o600), ("/tmp/chilli/fonusers.local", 0o600),
                       ("/var/run/chilli1", 0o700)):
        assert mode(r, path) == want, path
    conf = r.read_file("/tmp/chilli/chilli.conf")
    assert "radiussecret rad secret\n" in conf and "dhcpif ixp0\n" in conf and "localusers /tmp/chilli/fonusers.local\n" in conf
    assert r.read_file("/tmp/chilli/fonusers.local") == "bob:pw1\n"
    assert "chillispot successfully started" in r.log_text("chillispot")
    assert r.nvram_get("chilli_def_enable") == ""

    # a second start rewrites the files and only signals the running daemon
    pid = r.pidof("chilli")
    r.nvram_set(chilli_net="192.168.183.0/24")
    assert r.run("service chilli restart").rc == 0
    assert len(chilli_calls(r)) == 1 and r.pidof("chilli") == pid
    assert "config reloaded" in r.log_text("chilli")
    assert "net 192.168.183.0/24\n" in r.read_file("/tmp/chilli/chilli.conf")

    # the stop removes the generated files
    assert r.run("service chilli stop").rc == 0
    assert r.pidof("chilli") == []
    for f in ("chilli.conf", "ip-up.sh", "ip-down.sh"):
        assert not r.exists(f"/tmp/chilli/{f}")


def test_interface_scripts_drive_real_iptables(portal):
    r = portal
    r.nvram_set(PLAIN)
    assert r.run("service chilli start").rc == 0
    env = "DEV=tun0 NET=192.168.182.0 MASK=255.255.255.0"
    r.sh(f"{env} sh /tmp/chilli/ip-up.sh; {env} sh /tmp/chilli/ip-up.sh")   # twice: no duplicates
    rules = r.sh("iptables-save")
    assert rules.count("-A INPUT -i tun0 -j ACCEPT") == 1
    assert rules.count("-A FORWARD -o tun0 -j ACCEPT") == 1
    assert rules.count("-A INPUT ! -s 192.168.182.0/24 -i ixp0 -j DROP") == 1
    assert rules.count("-A POSTROUTING -s 192.168.182.0/24 -j MASQUERADE") == 1
    assert r.read_file("/proc/sys/net/ipv4/conf/ixp0/rp_filter").strip() == "1"
    r.sh(f"{env} sh /tmp/chilli/ip-down.sh")
    rules = r.sh("iptables-save")
    assert "tun0" not in rules and "192.168.182.0" not in rules


def test_portal_switched_off_by_hotspot_mode_record(portal):
    r = portal
    r.nvram_set(PLAIN, chilli_def_enable="0")
    r.start_daemon("chilli")
    r.sh("mkdir -p /tmp/chilli")
    r.write_file("/tmp/chilli/chilli.conf", "old\n", 0o600)
    assert r.run("service chilli start").rc == 0
    assert r.nvram_get("chilli_enable") == "0" and "chilli_def_enable" not in r.nvram_show()
    assert r.pidof("chilli") == [] and not r.exists("/tmp/chilli/chilli.conf")
    assert chilli_calls(r) == []


def test_hotspot_registers_once_and_starts_with_its_file(portal):
    r = portal
    r.nvram_set(HOTSS)
    assert r.run("service chilli start").rc == 0
    key = r.nvram_get("hotss_remotekey")
    assert re.fullmatch(r"\d{12}", key)
    assert r.nvram_get("chilli_enable") == "1" and r.nvram_get("chilli_def_enable") == "0"
    assert r.nvram_get("hotss_preconfig") == "1" and r.nvram_get("wl0_ssid") == "hotspot.invalid-op7_12"
    assert [c.argv for c in r.calls("wget")] == [
        ["wget", f"http://checkin.hotspot.invalid/up.php?mac=00-11-22-33-44-55&operator=op7&location=12&remotekey={key}"]]
    assert [c.argv[-1] for c in chilli_calls(r)] == ["/tmp/chilli/hotss.conf"]
    assert mode(r, "/tmp/chilli/hotss.conf") == 0o600
    conf = r.read_file("/tmp/chilli/hotss.conf")
    assert "radiusnasid op7_12\n" in conf and conf.endswith("interval 300\n")
    assert "hotspotsystem successfully started" in r.log_text("hotspotsystem")
    assert r.exists("/tmp/cron.d/hotss_checkalive")

    # the key is kept: no second registration; switching the hotspot off switches the portal off
    r.run("service chilli stop")
    r.clear_records()
    assert r.run("service chilli start").rc == 0
    assert r.calls("wget") == [] and r.nvram_get("hotss_remotekey") == key
    r.nvram_set(hotss_enable="0")
    assert r.run("service chilli start").rc == 0
    assert r.nvram_get("chilli_enable") == "0" and r.pidof("chilli") == []
