"""The router's PPPoE WAN against a real access concentrator: Debian's pppd reads the options
the WAN start generates, brings ppp0 up and runs the router's own ip-up; the LAN client then
reaches the isp through ppp0."""
import json

import pytest

import peers
from support.wait import wait_for

pytestmark = [pytest.mark.kmod("ppp_generic", "ppp_async", "pppoe", "pppox", "8021q"),
              pytest.mark.real("pppd", "vconfig")]

WAN = {"wan_proto": "pppoe", "wan_ifname": "ixp1", "lan_ifname": "br0", "lan_ipaddr": "192.168.1.1",
       "lan_netmask": "255.255.255.0", "ppp_username": peers.USER, "ppp_passwd": peers.PASSWORD,
       "mtu_enable": "0", "filter": "on", "ipv6_enable": "0", "log_enable": "0",
       "dnsmasq_enable": "1", "dns_dnsmasq": "1", "lan_proto": "dhcp", "dhcp_start": "192.168.1.100",
       "dhcp_num": "50", "dhcp_lease": "1440", "dhcpfwd_enable": "0"}
LAN_HOST = "192.168.1.10"


def default_routes(router):
    return [r["dev"] for r in json.loads(router.sh("ip -j -4 route show"))
            if r["dst"] == "default"]


@pytest.fixture
def pppoe(lab):
    router, isp, lan1 = lab["router"], lab["isp"], lab["lan1"]
    peers.pppoe_server(isp)
    peers.whoami(isp)
    router.nvram_set(WAN)
    assert router.run("service lan start").rc == 0
    lan1.sh(f"ip addr add {LAN_HOST}/24 dev eth0; ip route add default via 192.168.1.1")
    return lab


def bring_up(router):
    assert router.run("service wan_boot start").rc == 0
    wait_for(lambda: router.nvram_get("wanup") == "1", "wanup 1 (ip-up from the real pppd)",
             timeout=60)


def test_pppoe_session_up_from_generated_options(pppoe):
    router, isp = pppoe["router"], pppoe["isp"]
    bring_up(router)
    # one pppd, reading the generated file; the session is the concentrator's
    pids = router.pidof("pppd")
    assert len(pids) == 1
    assert router.sh(f"tr '\\0' ' ' < /proc/{pids[0]}/cmdline").split()[-2:] == \
        ["file", "/run/.tvpppd/_tmp_ppp_options.pppoe"]
    assert "Session 1 created for client 02:54:56:00:00:01" in isp.log_text("pppoe-server")
    addr = json.loads(router.sh("ip -j -4 addr show dev ppp0"))[0]["addr_info"][0]
    assert (addr["local"], addr.get("address")) == (peers.PPP_POOL, peers.PPP_LOCAL)
    # what pppd's ip-up handed over reached the settings
    assert router.nvram_get("wan_ipaddr") == peers.PPP_POOL
    assert router.nvram_get("wan_gateway") == peers.PPP_LOCAL
    assert peers.ISP in router.nvram_get("wan_get_dns").split()
    assert default_routes(router) == ["ppp0"]
    assert f"WAN is up. IP: {peers.PPP_POOL}" in router.log_text("wan")


def test_lan_client_through_ppp0_by_nat_and_the_routers_dns(pppoe):
    router, lan1 = pppoe["router"], pppoe["lan1"]
    bring_up(router)
    # the firewall reloaded by pppd's ip-up knows ppp0's address: source NAT to it
    nat = router.sh("iptables-save -t nat")
    assert f"-o ppp0 -j SNAT --to-source {peers.PPP_POOL}" in nat, nat
    # the isp's page names the source it saw: ppp0's address
    assert lan1.sh(f"curl -s --max-time 20 http://{peers.WEB}:8080/").strip() == peers.PPP_POOL
    # the router's forwarder got the isp's DNS server from pppd (usepeerdns)
    assert peers.ISP in router.read_file("/tmp/resolv.dnsmasq")
    lan1.write_file("/etc/resolv.conf", "nameserver 192.168.1.1\n")
    wait_for(lambda: peers.ISP in lan1.run(["busybox", "nslookup", "www.isp.test"],
                                           record=False).out,
             "the router's DNS answering the LAN with the isp's record", timeout=60)
    assert lan1.sh("curl -s --max-time 20 http://www.isp.test/").strip() == "isp ok"


def session_pppd(isp):
    """The isp's pppd of the live session (pppoe-server starts one per session)."""
    pids = isp.pidof("pppd")
    return pids[0] if len(pids) == 1 else None


def test_server_ends_session_ip_down_and_redial(pppoe):
    router, isp = pppoe["router"], pppoe["isp"]
    bring_up(router)
    client = router.pidof("pppd")
    assert router.exists("/tmp/ppp/link")
    isp.sh(f"kill {wait_for(lambda: session_pppd(isp), 'the session pppd on the isp')}")
    # pppd's ip-down reaches the router's ipdown: the link marker goes, the PPP names clear
    wait_for(lambda: not router.exists("/tmp/ppp/link"), "ip-down removing /tmp/ppp/link")
    # pppd (persist) dials again: a second session, ip-up once more
    wait_for(lambda: "Session 2 created" in isp.log_text("pppoe-server"), "a second session",
             timeout=90)
    wait_for(lambda: router.exists("/tmp/ppp/link") and router.nvram_get("pppd_pppifname") == "ppp0",
             "ip-up of the second session", timeout=60)
    assert router.pidof("pppd") == client
    assert default_routes(router) == ["ppp0"]
    # the concentrator hands the next pool address to the new session
    local = json.loads(router.sh("ip -j -4 addr show dev ppp0"))[0]["addr_info"][0]["local"]
    assert router.nvram_get("wan_ipaddr") == local
    assert [l.msg for l in router.log_lines("wan") if l.msg.startswith("WAN is up")] == \
        [f"WAN is up. IP: {peers.PPP_POOL}", f"WAN is up. IP: {local}"]


def test_wan_stop_ends_pppd_and_the_session(pppoe):
    router, isp = pppoe["router"], pppoe["isp"]
    bring_up(router)
    assert router.run("service wan stop").rc == 0
    assert router.pidof("pppd") == []
    assert router.nvram_get("wanup") == "0"
    assert "ppp0" not in router.sh("ip -o link show")
    assert default_routes(router) == []
    wait_for(lambda: session_pppd(isp) is None, "the isp's session pppd to end")


def test_vdsl_pppoe_over_a_real_vlan_7(lab):
    """wan_vdsl 1: the PPPoE link runs over VLAN 7 of the WAN port, made by the real vconfig."""
    router, isp = lab["router"], lab["isp"]
    isp.sh("ip link add link eth0 name eth0.7 type vlan id 7 && ip link set eth0.7 up")
    peers.pppoe_server(isp, iface="eth0.7")
    router.nvram_set(dict(WAN, wan_vdsl="1", dtag_vlan8="0"))
    bring_up(router)
    vlan = json.loads(router.sh("ip -j -d link show dev ixp1.0007"))[0]
    assert vlan["linkinfo"]["info_kind"] == "vlan"
    assert vlan["linkinfo"]["info_data"]["id"] == 7
    assert "on eth0.7" in isp.log_text("pppoe-server")
    assert default_routes(router) == ["ppp0"]
    assert router.run("service wan stop").rc == 0
    assert "ixp1.0007" not in router.sh("ip -o link show")
