"""Starts of the small relay and helper daemons (none is packaged for Debian: recorded
stand-ins), the DHCP relay's file, and the VNC repeater's firewall rules."""
import pytest

DAEMONS = {"dhcpfwd": "/usr/sbin/dhcpfwd", "pppoe-relay": "/usr/sbin/pppoe-relay", "repeater": "/usr/sbin/repeater",
           "wol": "/usr/sbin/wol", "nstxd": "/usr/sbin/nstxd", "ubusd": "/sbin/ubusd",
           "gpsi.startup": "/etc/config/gpsi.startup"}


@pytest.fixture
def dev(router):
    router.sh("mkdir -p /etc/config")
    for name, path in DAEMONS.items():
        router.standin(name, path=path, mode="daemon" if name in ("repeater", "wol", "nstxd") else None)
    router.sh("ip link set lo up")
    return router


def argvs(router, name):
    return [c.argv for c in router.calls(name)]


@pytest.mark.parametrize("settings,service,name,expect", [
    ({"pppoerelay_enable": "1", "wan_ifname": "ixp1"}, "pppoerelay", "pppoe-relay",
     [["pppoe-relay", "-S", "ixp1", "-C", "br0"]]),
    ({"pppoerelay_enable": "0", "wan_ifname": "ixp1"}, "pppoerelay", "pppoe-relay", []),
    ({"wol_enable": "1"}, "wol", "wol", [["wol"]]),
    ({"wol_enable": "0"}, "wol", "wol", []),
    ({"nstxd_enable": "1"}, "nstxd", "nstxd", [["nstxd"]]),
    ({"nstxd_enable": "0"}, "nstxd", "nstxd", []),
    ({}, "ubus", "ubusd", [["ubusd"]]),
    ({}, "gps", "gpsi.startup", [["gpsi.startup"]]),
])
def test_daemon_starts(dev, settings, service, name, expect):
    if settings:
        dev.nvram_set(settings)
    assert dev.run(f"service {service} start").rc == 0
    assert argvs(dev, name) == expect


def test_restart_stops_the_running_copy_first(dev):
    dev.nvram_set(wol_enable="1", nstxd_enable="1")
    for svc in ("wol", "nstxd"):
        assert dev.run(f"service {svc} start").rc == 0
    first = dev.pidof("wol") + dev.pidof("nstxd")
    assert len(first) == 2
    assert dev.run("service wol start -f").rc == 0 and dev.run("service nstxd start").rc == 0
    now = dev.pidof("wol") + dev.pidof("nstxd")
    assert len(now) == 2 and not set(now) & set(first)


DHCPFWD_HEAD = ("user\t\troot\ngroup\t\troot\nchroot\t\t/var/run/dhcp-fwd\nlogfile\t\t/tmp/dhcp-fwd.log\n"
                "loglevel\t1\npidfile\t\t/var/run/dhcp-fwd.pid\nulimit core\t0\nulimit stack\t64K\n"
                "ulimit data\t32K\nulimit rss\t200K\nulimit nproc\t0\nulimit nofile\t0\nulimit as\t0\n")


def test_dhcp_relay_file_and_start(dev):
    dev.nvram_set(dhcpfwd_enable="1", lan_ifname="br0", wan_proto="3g", **{"3gdata": "qmi"},
                  dhcpfwd_ip="10.0.0.2", mdhcpd="br1>fwd>100>20>3600", mdhcpd_count="1", lan_proto="dhcp")
    assert dev.run("service dhcpfwd start").rc == 0
    assert dev.read_file("/tmp/dhcp-fwd/dhcp-fwd.conf") == DHCPFWD_HEAD + (
        "if\tbr0\ttrue\tfalse\ttrue\nif\tbr1\ttrue\tfalse\ttrue\nif\twwan0\tfalse\ttrue\ttrue\n"
        "name\tbr0\tws-c\nname\tbr1\tws-c\nserver\tip\t10.0.0.2\n")
    assert argvs(dev, "dhcpfwd") == [["dhcpfwd", "-c", "/tmp/dhcp-fwd/dhcp-fwd.conf"]]
    assert dev.nvram_get("lan_proto") == "static"
    assert dev.sh("stat -c %a /tmp/dhcp-fwd /var/run/dhcp-fwd").split() == ["700", "700"]


def test_dhcp_relay_on_client_bridge_only_sets_static(dev):
    dev.sh("ip link add wlan0 type bridge")     # a radio interface for the board query
    dev.nvram_set(wlan0_mode="wet", dhcpfwd_enable="1", lan_ifname="br0", dhcpfwd_ip="10.0.0.2", lan_proto="dhcp")
    assert dev.run("service dhcpfwd start").rc == 0
    assert dev.nvram_get("lan_proto") == "static"
    assert argvs(dev, "dhcpfwd") == [] and not dev.exists("/tmp/dhcp-fwd/dhcp-fwd.conf")


def test_dhcp_relay_off_without_forwarded_pool(dev):
    dev.nvram_set(dhcpfwd_enable="0", mdhcpd="br1>On>100>20>3600", mdhcpd_count="1", lan_proto="dhcp")
    assert dev.run("service dhcpfwd start").rc == 0
    assert argvs(dev, "dhcpfwd") == [] and dev.nvram_get("lan_proto") == "dhcp"


def vnc_rules(router):
    return [l for l in router.sh("iptables-save -t filter").splitlines() if "--dport 5900" in l or "--dport 5500" in l]


def test_vnc_repeater_rules_are_not_doubled(dev):
    dev.nvram_set(vncr_enable="1", wan_proto="dhcp", wan_ifname="ixp1")
    for _ in range(2):
        # the delete before the insert finds no rule the first time: nothing on the console
        res = dev.run("service vncrepeater start -f")
        assert (res.rc, res.err) == (0, "")
    assert vnc_rules(dev) == ["-A INPUT -i ixp1 -p tcp -m tcp --dport 5500 -j ACCEPT",
                              "-A INPUT -i ixp1 -p tcp -m tcp --dport 5900 -j ACCEPT"]
    ini = dev.read_file("/tmp/vncrepeater.ini")
    assert ini.startswith("[general]\nviewerport=5900\nserverport=5500\n") and ini.endswith("useeventinterface=false\n")
    assert len(dev.pidof("repeater")) == 1
    assert argvs(dev, "repeater")[-1] == ["repeater", "/tmp/vncrepeater.ini"]
    assert "daemon successfully started" in dev.log_text("vncrepeater")
    assert dev.run("service vncrepeater stop").rc == 0
    assert vnc_rules(dev) == [] and dev.pidof("repeater") == []
    res = dev.run("service vncrepeater stop")
    assert (res.rc, res.err) == (0, "")
    assert argvs(dev, "iptables")[-2:] == [
        ["iptables", "-D", "INPUT", "-p", "tcp", "-i", "ixp1", "--dport", p, "-j", "ACCEPT"]
        for p in ("5900", "5500")]
