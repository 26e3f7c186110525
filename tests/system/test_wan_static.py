"""Static and disabled WAN: bring-up from start_wan, completion, stop_wan."""
import json

import pytest

from support.wait import wait_for

STATIC = {
    "wan_proto": "static", "wan_ifname": "ixp1", "wan_ipaddr": "198.18.1.10",
    "wan_netmask": "255.255.255.0", "wan_gateway": "198.18.1.1", "wan_dns": "198.18.1.53",
    "lan_ifname": "br0", "mtu_enable": "0", "wan_mtu": "1500",
}


def addrs(router, dev):
    data = json.loads(router.sh(f"ip -j -4 addr show dev {dev}"))
    return [f"{a['local']}/{a['prefixlen']}" for d in data for a in d.get("addr_info", [])]


def routes(router, table="main"):
    return json.loads(router.sh(f"ip -j -4 route show table {table}"))


def test_static_up_and_down(router):
    router.nvram_set(STATIC)
    assert router.run("service wan_boot start").rc == 0

    assert addrs(router, "ixp1") == ["198.18.1.10/24"]
    dflt = [r for r in routes(router) if r["dst"] == "default"]
    assert [(r["gateway"], r["dev"]) for r in dflt] == [("198.18.1.1", "ixp1")]
    assert router.read_file("/tmp/resolv.dnsmasq") == "nameserver 198.18.1.53\n"
    assert "nameserver 198.18.1.53" in router.read_file("/tmp/resolv.conf")
    assert router.nvram_get("wanup") == "1"
    assert router.nvram_get("wan_iface") == "ixp1"
    assert int(router.read_file("/tmp/.wanuptime")) >= 0
    assert "WAN is up. IP: 198.18.1.10" in [l.msg for l in router.log_lines("wan")]
    # completion first, then the gratuitous ARP
    assert router.argvs("gratarp") == ["gratarp ixp1"]
    assert router.nvram_get("wan_hwaddr") != ""

    assert router.run("service wan stop").rc == 0
    assert router.nvram_get("wanup") == "0"
    assert not router.exists("/tmp/.wanuptime")
    link = json.loads(router.sh("ip -j link show dev ixp1"))[0]
    assert "UP" not in link["flags"]
    assert [r for r in routes(router) if r["dst"] == "default"] == []


def test_static_again_keeps_one_default_route(router):
    router.nvram_set(STATIC)
    router.run("service wan_boot start", check=True)
    router.run("service wan_redial start", check=True)
    dflt = [r for r in routes(router) if r["dst"] == "default"]
    assert len(dflt) == 1


def test_bad_static_address_is_refused(router):
    router.nvram_set(dict(STATIC, wan_ipaddr="198.18.1.10; reboot"))
    router.run("service wan_boot start", check=True)
    assert addrs(router, "ixp1") == []
    assert "static address refused" in router.log_text("wan")


def test_disabled_wan_prepares_device_only(router):
    router.nvram_set(dict(STATIC, wan_proto="disabled"))
    router.run("service wan_boot start", check=True)
    assert addrs(router, "ixp1") == []
    assert router.argvs("gratarp") == []
    assert router.nvram_get("wanup") == "1"
    assert "WAN is up" not in router.log_text("wan")
    assert router.nvram_get("wan_hwaddr") != ""


def test_testmode_skips_completion(router):
    router.nvram_set(dict(STATIC, wan_testmode="1"))
    res = router.run("service wan_redial start")
    assert "[SERVICE WAN] testmode" in res.err
    assert "[WAN IF] testmode: skipping wan_done" in res.err
    assert router.nvram_get("wanup") == ""
    assert [r for r in routes(router) if r["dst"] == "default"] == []


def test_mtu_clamped_and_applied(router):
    router.nvram_set(dict(STATIC, mtu_enable="1", wan_mtu="300"))
    router.run("service wan_boot start", check=True)
    assert router.nvram_get("wan_mtu") == "576"
    assert json.loads(router.sh("ip -j link show dev ixp1"))[0]["mtu"] == 576


def test_lowered_mtu_is_restored(router):
    router.nvram_set(dict(STATIC, mtu_enable="1", wan_mtu="1400"))
    router.run("service wan_boot start", check=True)
    assert json.loads(router.sh("ip -j link show dev ixp1"))[0]["mtu"] == 1400
    for settings in ({"wan_mtu": "1500"}, {"wan_mtu": "300"}, {"mtu_enable": "0"}):
        router.run("service wan stop", check=True)
        router.nvram_set(settings)
        router.run("service wan_boot start", check=True)
        want = 576 if settings.get("wan_mtu") == "300" else 1500
        assert json.loads(router.sh("ip -j link show dev ixp1"))[0]["mtu"] == want, settings


@pytest.mark.parametrize("mode", ["sta", "apsta"])
def test_wan_over_wireless_station(router, mode):
    """The LAN start leaves wan_ifname empty in station mode: the station interface carries
    the WAN, for the address, the firewall and the stop."""
    router.sh("ip link add wlan0 type veth peer name wlan0p")
    router.nvram_set(dict(STATIC, wan_ifname="", wan_ifnames="", wlan0_mode=mode,
                          lan_ipaddr="192.168.1.1", lan_netmask="255.255.255.0"))
    router.run("service wan_boot start", check=True)
    assert addrs(router, "wlan0") == ["198.18.1.10/24"]
    dflt = [r for r in routes(router) if r["dst"] == "default"]
    assert [(r["gateway"], r["dev"]) for r in dflt] == [("198.18.1.1", "wlan0")]
    assert router.argvs("gratarp") == ["gratarp wlan0"]
    assert router.nvram_get("wan_hwaddr") != ""
    nat = router.sh("iptables-save -t nat")
    assert "-A POSTROUTING -s 192.168.1.0/24 -o wlan0 -j SNAT --to-source 198.18.1.10" in nat, nat
    router.run("service wan stop", check=True)
    assert "UP" not in json.loads(router.sh("ip -j link show dev wlan0"))[0]["flags"]


def test_dhcp_wan_over_wireless_station(router):
    router.sh("ip link add wlan0 type veth peer name wlan0p")
    router.nvram_set(dict(STATIC, wan_proto="dhcp", wan_ifname="", wlan0_mode="sta"))
    router.standin("udhcpc", mode="record")
    router.run("service wan_boot start", check=True)
    wait_for(lambda: router.calls("udhcpc"), "the DHCP client's start")  # started in the background
    argv = [c.argv for c in router.calls("udhcpc")]
    assert len(argv) == 1 and argv[0][argv[0].index("-i") + 1] == "wlan0", argv


def test_checkwanip(router):
    router.nvram_set(STATIC)
    router.run("service wan_boot start", check=True)
    res = router.run("checkwanip")
    assert (res.rc, res.out) == (0, "198.18.1.10\n")
    router.nvram_set(wan_ipaddr="0.0.0.0")
    res = router.run("service checkwanip main")
    assert res.out == "" and res.rc != 0
    router.nvram_set(wan_proto="disabled", wan_ipaddr="198.18.1.10")
    res = router.run("checkwanip")
    assert res.out == "" and res.rc != 0


@pytest.mark.parametrize("how", [["service", "checkwanip", "main", "ipv6"], ["checkwanip"]])
def test_checkwanip_ipv6_for_the_ipv6_section(router, how):
    """inadyn's IPv6 section asks with the argument (INADYN_PROVIDER names only the plugin);
    the board's own IPv6 identifiers still say it in the provider name."""
    router.nvram_set(dict(STATIC, ipv6_enable="1", ipv6_typ="ipv6native"))
    router.run("service wan_boot start", check=True)
    router.sh("ip link set ixp1 up && ip -6 addr add 2001:db8:5::2/64 dev ixp1 nodad")
    env = {"INADYN_PROVIDER": "default@freedns.afraid.org" if len(how) > 1 else "ipv6@dynv6.com"}
    res = router.run(how, env=env)
    assert (res.rc, res.out) == (0, "2001:db8:5::2\n"), res.err
    res = router.run("service checkwanip main", env={"INADYN_PROVIDER": "default@freedns.afraid.org"})
    assert (res.rc, res.out) == (0, "198.18.1.10\n")


def test_ipv6_native_on_completion(router):
    router.nvram_set(dict(STATIC, ipv6_enable="1", ipv6_typ="ipv6native", lan_ifname="ixp0",
                          ipv6_prefix="2001:db8:1:0::", ipv6_pf_len="0"))
    router.sh("ip link set ixp0 up")
    router.run("service wan_boot start", check=True)
    assert router.read_file("/proc/sys/net/ipv6/conf/ixp1/accept_ra").strip() == "2"
    lan6 = json.loads(router.sh("ip -j -6 addr show dev ixp0 scope global"))
    assert [(a["local"], a["prefixlen"]) for d in lan6 for a in d["addr_info"] if "local" in a] == \
        [("2001:db8:1::1", 64)]
    r6 = [r for r in json.loads(router.sh("ip -j -6 route show")) if r["dst"] == "default"]
    assert [(r["dev"], r["metric"]) for r in r6] == [("ixp1", 2048)]


# a WAN link without a stored mask is still compared under the LAN mask
@pytest.mark.parametrize("wan_mask", ["255.255.255.0", ""])
def test_address_conflict_indicator_before_ipup_scripts(router, wan_mask):
    router.nvram_set(dict(STATIC, wan_ipaddr="192.168.1.10", wan_gateway="192.168.1.254",
                          wan_netmask=wan_mask, lan_ipaddr="192.168.1.1",
                          lan_netmask="255.255.255.0"))
    router.sh("mkdir -p /tmp/etc/config && printf '#!/bin/sh\\nledtool from-ipup\\n' > "
              "/tmp/etc/config/a.ipup && chmod +x /tmp/etc/config/a.ipup && "
              "printf 'ledtool from-wanup\\n' > /tmp/etc/config/b.wanup")
    router.run("service wan_boot start", check=True)
    calls = router.argvs("ledtool")
    assert [c for c in calls if c != "ledtool from-wanup"] == ["ledtool 5", "ledtool from-ipup"]
    # the wanup service runs the .wanup scripts (this one without the execute bit)
    n = len(calls)
    router.run("service wanup start", check=True)
    assert router.argvs("ledtool")[n:] == ["ledtool from-wanup"]


def test_dual_access_static_underlay(router):
    router.nvram_set(dict(STATIC, wan_proto="pppoe_dual", wan_iface="ixp1", wan_ipaddr="",
                          wan_ipaddr_static="198.18.2.10", wan_netmask_static="255.255.255.0",
                          pptp_wan_gateway_static="198.18.2.1", wan_dns="198.18.2.53"))
    router.sh("ip link set ixp1 up && ip addr add 198.18.2.99/24 dev ixp1 && "
              "ip route add default via 198.18.2.1 dev ixp1")
    router.run("service wan_boot start", check=True)
    assert "198.18.2.10/24" in addrs(router, "ixp1")
    got = {(r["dst"], r.get("gateway")) for r in routes(router)}
    assert ("198.18.2.53", "198.18.2.1") in got
    assert not [d for d, _ in got if d == "default"]
    assert "nameserver 198.18.2.53" in router.read_file("/tmp/resolv.conf")
