"""The router's PPTP WAN against pptpd: the pptp program under Debian's pppd, MS-CHAPv2 with
MPPE, over a static underlay on the WAN port; the LAN client reaches the isp through the
tunnel with the tunnel's own address as its source."""
import json

import pytest

import peers
from support.wait import wait_for

pytestmark = [pytest.mark.kmod("ppp_generic", "ppp_async", "ppp_mppe"), pytest.mark.real("pppd")]

UNDERLAY = "198.18.0.50"
WAN = {"wan_proto": "pptp", "wan_ifname": "ixp1", "lan_ifname": "br0", "lan_ipaddr": "192.168.1.1",
       "lan_netmask": "255.255.255.0", "ppp_username": peers.USER, "ppp_passwd": peers.PASSWORD,
       "pptp_server_name": peers.ISP, "pptp_use_dhcp": "0", "wan_ipaddr": UNDERLAY,
       "wan_netmask": "255.255.255.0", "pptp_wan_gateway": peers.ISP, "mtu_enable": "0",
       "filter": "on", "ipv6_enable": "0", "log_enable": "0"}


def test_pptp_wan_up_and_lan_client_through_the_tunnel(lab):
    router, isp, lan1 = lab["router"], lab["isp"], lab["lan1"]
    peers.pptpd(isp)
    peers.whoami(isp)
    router.nvram_set(WAN)
    assert router.run("service lan start").rc == 0
    lan1.sh("ip addr add 192.168.1.10/24 dev eth0; ip route add default via 192.168.1.1")
    assert router.run("service wan_boot start").rc == 0
    wait_for(lambda: router.nvram_get("wanup") == "1", "wanup 1 (ip-up from the real pppd)",
             timeout=90)
    addr = json.loads(router.sh("ip -j -4 addr show dev ppp0"))[0]["addr_info"][0]
    assert (addr["local"], addr.get("address")) == (peers.PPP_POOL, peers.PPP_LOCAL)
    assert router.nvram_get("pptp_get_ip") == peers.PPP_POOL
    assert "MPPE 128-bit stateless compression enabled" in router.log_text("pppd")
    # the web address beyond the isp is reached through the tunnel, NATed to its address;
    # the tunnel's GRE keeps arriving on the underlay after ip-up's firewall reload
    assert lan1.sh(f"curl -s --max-time 20 http://{peers.WEB}:8080/").strip() == peers.PPP_POOL
    assert router.run("service wan stop").rc == 0
    assert router.pidof("pppd") == [] and router.pidof("pptp") == []
