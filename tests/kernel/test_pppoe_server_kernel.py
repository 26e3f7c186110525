"""The router's PPPoE server on its WAN port (Debian's pppoe-server from the generated command,
Debian's pppd per session with the generated options) with a real client on the isp host:
Debian's pppd with the rp-pppoe plugin, MS-CHAPv2 against the router's local users."""
import shlex

import pytest

from support.wait import wait_for

pytestmark = [pytest.mark.kmod("ppp_generic", "ppp_async", "pppoe", "pppox"),
              pytest.mark.real("pppd")]

ROUTER_WAN = "198.18.0.50"
POOL = "10.0.77.100"
LAN_HOST = "192.168.1.10"
SETTINGS = {
    "lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
    "wan_proto": "static", "wan_ifname": "ixp1", "wan_ipaddr": ROUTER_WAN,
    "wan_netmask": "255.255.255.0", "wan_gateway": "198.18.0.1", "wan_dns": "198.18.0.1",
    "filter": "on", "log_enable": "0", "ipv6_enable": "0", "dnsmasq_enable": "0",
    "pppoeserver_enabled": "1", "pppoeradius_enabled": "0", "pppoeserver_interface": "ixp1",
    "ixp1_ipaddr": ROUTER_WAN, "pppoeserver_pool": POOL, "pppoeserver_clcount": "4",
    "pppoeserver_sessionlimit": "1", "pppoeserver_mtu": "1492", "pppoeserver_mru": "1492",
    "pppoeserver_lcpechoint": "10", "pppoeserver_lcpechofail": "5", "pppoeserver_idle": "0",
    "pppoeserver_chaps": "bob>b0b-pass>0.0.0.0>on carol>c-pass>0.0.0.0>off",
}


def dial(isp, user, password):
    """The isp's PPPoE client on its port to the router, in the background; its log to syslog."""
    isp.sh(f"pppd plugin rp-pppoe.so nic-eth0 user {user} password {shlex.quote(password)} "
           "noauth nodefaultroute noipdefault refuse-eap refuse-pap refuse-chap refuse-mschap "
           "nodetach </dev/null >/dev/null 2>&1 &")


def connected(router):
    try:
        return [l.split("\t") for l in router.read_file("/tmp/pppoe_connected").splitlines()
                if l.strip()]
    except FileNotFoundError:
        return []


@pytest.fixture
def pppoe_server(lab):
    router, lan1 = lab["router"], lab["lan1"]
    router.nvram_set(SETTINGS)
    assert router.run("service lan start").rc == 0
    assert router.run("service wan_boot start").rc == 0
    wait_for(lambda: router.nvram_get("wanup") == "1", "the static WAN up")
    lan1.sh(f"ip addr add {LAN_HOST}/24 dev eth0; ip route add default via 192.168.1.1")
    assert router.run("service pppoeserver start").rc == 0
    wait_for(lambda: router.pidof("pppoe-server"), "pppoe-server running")
    return lab


def test_pppoe_client_session_scripts_lan_and_hangup(pppoe_server):
    router, isp = pppoe_server["router"], pppoe_server["isp"]
    dial(isp, "bob", "b0b-pass")
    wait_for(lambda: connected(router), "the router's ip-up recording the session", timeout=90)
    # ip-up's record: the session pppd, its interface, the client's address, its login
    [(pid, iface, remote, peer)] = connected(router)
    assert (remote, peer) == (POOL, "bob")
    assert int(pid) in router.pidof("pppd")
    assert f"-A INPUT -i {iface} -j ACCEPT" in router.sh("iptables -S INPUT")
    assert "Session 1 created for client" in router.log_text("pppoe-server")
    # the client's end: the pool's first address, the router's as the peer
    wait_for(lambda: f"inet {POOL} peer {ROUTER_WAN}/32" in isp.sh("ip -4 addr show dev ppp0",
                                                                   check=False),
             "the client's ppp0 addressed", timeout=60)
    # the client reaches a LAN host through the session (the server's FORWARD rules for ppp+)
    isp.sh("ip route add 192.168.1.0/24 dev ppp0")
    ping = isp.run(["busybox", "ping", "-c", "2", "-W", "5", LAN_HOST])
    assert ping.rc == 0, ping.out
    # the client hangs up: ip-down drops the record and keeps bob's totals
    isp.sh("kill " + " ".join(str(p) for p in isp.pidof("pppd")))
    wait_for(lambda: not connected(router), "ip-down removing the session", timeout=60)
    wait_for(lambda: router.exists("/tmp/pppoe_peer.db") and
             router.read_file("/tmp/pppoe_peer.db").strip(), "ip-down storing the totals")
    [totals] = router.read_file("/tmp/pppoe_peer.db").splitlines()
    t, sent, rcvd, user = totals.split("\t\t")
    assert user == "bob" and int(sent) > 0 and int(rcvd) > 0 and int(t) >= 0
    assert f"-i {iface} -j ACCEPT" not in router.sh("iptables -S INPUT")


@pytest.mark.parametrize("user,password", [("bob", "not-bobs"), ("carol", "c-pass")])
def test_pppoe_refused_login_gets_no_session(pppoe_server, user, password):
    """A wrong password, and a user whose entry is not "on", get no session."""
    router, isp = pppoe_server["router"], pppoe_server["isp"]
    dial(isp, user, password)
    wait_for(lambda: "CHAP authentication failed" in isp.log_text("pppd"),
             "the client told its login failed", timeout=90)
    wait_for(lambda: not isp.pidof("pppd"), "the client's pppd giving up", timeout=60)
    assert f"failed CHAP authentication" in router.log_text("pppd")
    assert connected(router) == []
    assert not router.exists("/tmp/pppoe_peer.db") or \
        user not in router.read_file("/tmp/pppoe_peer.db")
