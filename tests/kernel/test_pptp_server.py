"""The router's PPTP server (pptpd from its generated files, Debian's pppd per session) with a
real client on the WAN side: pptp-linux under the isp's pppd, MS-CHAPv2 with MPPE."""
import shlex

import pytest

from support.wait import wait_for

pytestmark = [pytest.mark.kmod("ppp_generic", "ppp_async", "ppp_mppe"), pytest.mark.real("pppd")]

ROUTER_WAN = "198.18.0.50"
SETTINGS = {
    "lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
    "wan_proto": "static", "wan_ifname": "ixp1", "wan_ipaddr": ROUTER_WAN,
    "wan_netmask": "255.255.255.0", "wan_gateway": "198.18.0.1", "wan_dns": "198.18.0.1",
    "filter": "on", "log_enable": "0", "ipv6_enable": "0", "dnsmasq_enable": "0",
    "pptpd_enable": "1", "pptpd_lip": "192.168.1.1", "pptpd_rip": "192.168.1.200-209",
    "pptpd_conn": "4", "pptpd_forcemppe": "1", "pptpd_auth": 'bob * "bob pass" *',
}
CLIENT_IP = "192.168.1.200"


def dial(isp, password, extra=""):
    """The isp's PPTP client, in the foreground of a background shell; its log to syslog."""
    isp.sh(f"pppd pty 'pptp {ROUTER_WAN} --nolaunchpppd' name bob user bob "
           f"password {shlex.quote(password)} remotename pptpd require-mppe-128 refuse-eap refuse-pap "
           f"refuse-chap refuse-mschap noauth nodefaultroute nodetach {extra} "
           "</dev/null >/dev/null 2>&1 &")


@pytest.fixture
def pptp_server(lab):
    router, lan1 = lab["router"], lab["lan1"]
    router.nvram_set(SETTINGS)
    assert router.run("service lan start").rc == 0
    assert router.run("service wan_boot start").rc == 0
    wait_for(lambda: router.nvram_get("wanup") == "1", "the static WAN up")
    lan1.sh("ip addr add 192.168.1.10/24 dev eth0")
    assert router.run("service pptpd start").rc == 0
    wait_for(lambda: router.pidof("pptpd"), "pptpd running")
    return lab


def connected(router):
    try:
        return [l.split() for l in router.read_file("/tmp/pptp_connected").splitlines() if l.strip()]
    except FileNotFoundError:
        return []


def test_pptp_client_session_up_reaches_the_lan_and_ends(pptp_server):
    router, isp, lan1 = pptp_server["router"], pptp_server["isp"], pptp_server["lan1"]
    dial(isp, "bob pass")
    wait_for(lambda: connected(router), "the router's ip-up recording the session", timeout=60)
    # ip-up's record from pppd's arguments and environment: pid, interface, the client's
    # tunnel address, its ipparam (pptpd: the client's own address) and its login
    [(pid, iface, remote, param, peer)] = connected(router)
    assert (remote, param, peer) == (CLIENT_IP, "198.18.0.1", "bob")
    assert int(pid) in router.pidof("pppd")
    # ip-up opened the session's interface in the firewall
    assert f"-A INPUT -i {iface} -j ACCEPT" in router.sh("iptables -S INPUT")
    assert "MPPE 128-bit stateless compression enabled" in isp.log_text("pppd")
    # the client reaches a LAN host through the tunnel (proxy ARP for its LAN address)
    isp.sh("ip route add 192.168.1.0/24 dev ppp0")
    ping = isp.run(["busybox", "ping", "-c", "2", "-W", "5", "192.168.1.10"])
    assert ping.rc == 0, ping.out
    # the client hangs up: ip-down drops the session and keeps the totals of bob
    isp.sh("kill " + " ".join(str(p) for p in isp.pidof("pppd")))
    wait_for(lambda: not connected(router), "ip-down removing the session", timeout=60)
    totals = router.read_file("/tmp/pptp_peer.db").split()
    assert totals[0] == "bob" and len(totals) == 4
    assert f"-i {iface} -j ACCEPT" not in router.sh("iptables -S INPUT")


def test_pptp_wrong_password_gets_no_session(pptp_server):
    router, isp = pptp_server["router"], pptp_server["isp"]
    dial(isp, "not bob's")
    wait_for(lambda: "CHAP authentication failed" in isp.log_text("pppd"),
             "the client told its login failed", timeout=60)
    assert "failed CHAP authentication" in router.log_text("pppd")
    assert connected(router) == []
