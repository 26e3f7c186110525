"""Hooks that daemons run with a bare environment (no PATH) still find every program."""
import pytest

from support.wait import wait_for

from test_dns import lan_up
from test_vpn_openvpn import STATIC_KEY
from test_vpn_ppp import PPPOE, PPTPD


def dnsmasq_pids(router):
    return router.pidof("dnsmasq")


def test_bare_environment_call_starts_a_daemon(router):
    lan_up(router)
    res = router.run(["/usr/bin/env", "-i", "/sbin/service", "dnsmasq", "start"])
    assert res.rc == 0, res.err
    assert wait_for(lambda: dnsmasq_pids(router), "dnsmasq")
    assert "failed to start" not in router.log_text()


def test_tun_server_route_up_from_openvpn_keeps_dnsmasq(router):
    """openvpn runs route-up with its own variables only; the dnsmasq restart in it must
    bring the daemon back."""
    lan_up(router)
    router.run("service dnsmasq start", check=True)
    old = wait_for(lambda: dnsmasq_pids(router), "dnsmasq")
    router.nvram_set(openvpn_enable="1", openvpn_switch="0", openvpn_tuntap="tun", openvpn_tls_btn="2",
                     openvpn_static=STATIC_KEY, openvpn_fw="0",
                     openvpn_config="dev tun2\nport 1194\nproto udp\ncipher AES-256-CBC\nverb 3\n"
                                    "ifconfig 10.8.0.1 10.8.0.2\nscript-security 2\n"
                                    "route-up /tmp/openvpn/route-up.sh\nwritepid /var/run/openvpnd.pid")
    assert router.run("service openvpnserver start").rc == 0
    router.sh("openvpn --secret /tmp/openvpn/static.key --dev tun9 --remote 127.0.0.1 1194 "
              "--port 1195 --cipher AES-256-CBC --ifconfig 10.8.0.2 10.8.0.1 --daemon peer")
    wait_for(lambda: router.nvram_get("dnsmasq_addifvpn") == "tun2", "route-up")
    wait_for(lambda: (p := dnsmasq_pids(router)) and p != old, "dnsmasq restarted by route-up")
    assert "failed to start" not in router.log_text()
    router.run("service openvpnserver stop")


@pytest.mark.parametrize("server", ["pptpd", "pppoeserver"])
def test_server_session_scripts_with_a_bare_environment(router, server):
    """pppd's ip-up and ip-down of the PPTP and PPPoE servers, run without PATH."""
    router.nvram_set(dict(PPPOE, **PPTPD))
    router.standin("pptpd", mode="record", path="/usr/sbin/pptpd")
    router.standin("pppoe-server", mode="record")
    router.run(f"service {server} start")
    up, down, listed = {"pptpd": ("/tmp/pptpd/ip-up", "/tmp/pptpd/ip-down", "/tmp/pptp_connected"),
                        "pppoeserver": ("/tmp/pppoeserver/ip-up.sh", "/tmp/pppoeserver/ip-down.sh",
                                        "/tmp/pppoe_connected")}[server]
    bare = ["/usr/bin/env", "-i", "PPPD_PID=77", "PEERNAME=bob", "CONNECT_TIME=3"]
    res = router.run(bare + [up, "ppp0", "eth0", "0", "192.168.1.1", "192.168.1.100"])
    assert res.rc == 0, res.err
    assert "77" in router.read_file(listed)
    assert "-A INPUT -i ppp0 -j ACCEPT" in router.sh("iptables-save -t filter")
    res = router.run(bare + [down, "ppp0"])
    assert res.rc == 0, res.err
    assert "77" not in router.read_file(listed)
    assert "-A INPUT -i ppp0 -j ACCEPT" not in router.sh("iptables-save -t filter")
