"""Command-line tools run by their command names and through the dispatcher."""
import pytest


@pytest.mark.parametrize("cmd,rc,out", [
    ("ipfmt n 192.168.1.77/24", 0, "192.168.1.0\n"),
    ("service ipfmt main b 192.168.1.77 255.255.255.0", 0, "192.168.1.255\n"),
    ("ipfmt N 10.1.2.3/8", 0, "255.0.0.0\n"),
    ("ipfmt x 10.0.0.1/8", 1, ""),
    ("getmask 255.255.252.0", 0, "22"),
    ("getmask", 1, ""),
    ("gpio toggle 3", 0, ""),
    ("gpio poll", 1, ""),
    ("beep wlan0 3", 1, ""),
    ("ledtracking wlan0 3 1", 1, ""),
    ("get_nfmark QOS", 1, ""),
])
def test_tool_results(router, cmd, rc, out):
    res = router.run(cmd)
    assert (res.rc, res.out) == (rc, out), res.err


def test_usage_texts_name_the_command(router):
    assert router.run("getipmask").err == "getipmask <ifname>\n"
    assert router.run("service getmask main a b").err == "getmask <netmask>\n"
    assert router.run("gpio x").err == "gpio <poll | enable | disable> <pin>\n"


def test_interface_address(router):
    router.sh("ip addr add 10.20.30.40/22 dev ixp1")
    assert router.run("getipmask ixp1").out == "10.20.30.40/22"
    assert router.run("getipmask nosuch0").rc == 0


@pytest.mark.parametrize("settings,face,ip", [
    (dict(wan_proto="dhcp", wan_ifname="ixp1", wan_ipaddr="198.51.100.7"), "ixp1", "198.51.100.7"),
    (dict(wan_proto="pppoe", wan_ifname="ixp1", wan_iface="ixp1", pppd_pppifname="ppp0",
          wan_ipaddr="203.0.113.9"),
     "ppp0", "203.0.113.9"),
    (dict(wan_proto="disabled", wan_ifname="ixp1", wan_ipaddr="198.51.100.7"), "", "0.0.0.0"),
])
def test_wan_face_and_address(router, settings, face, ip):
    router.nvram_set(settings)
    # extra words are ignored
    assert router.run("get_wanface x y").out == face
    assert router.run("get_wanip").out == ip
