"""OpenVPN server and client inside one sandbox: scripts, rules and the real daemon."""
import time

import pytest
from support.wait import wait_for


# Static-key server in tap mode: starts without a peer and runs route-up at once.
STATIC_KEY = """-----BEGIN OpenVPN Static key V1-----
""" + "\n".join(["0123456789abcdef0123456789abcdef"] * 16) + """
-----END OpenVPN Static key V1-----
"""

TAP_SERVER = dict(openvpn_enable="1", openvpn_switch="0", openvpn_tuntap="tap", openvpn_tls_btn="2",
                  openvpn_static=STATIC_KEY, openvpn_blockmulticast="1", openvpn_dhcpbl="1",
                  openvpn_proxy="0", openvpn_fw="1",
                  openvpn_config="dev tap2\nport 1194\nproto udp\ncipher AES-256-CBC\nverb 3\nscript-security 2\n"
                                 "route-up /tmp/openvpn/route-up.sh\n"
                                 "route-pre-down /tmp/openvpn/route-down.sh\nwritepid /var/run/openvpnd.pid")


def test_tap_server_bridge_filter_and_firewall(router):
    router.sh("ip link add br0 type bridge && ip link set br0 up")
    router.nvram_set(TAP_SERVER)
    assert router.run("service openvpnserver start").rc == 0
    # a static-key peer over loopback: the link comes up and openvpn runs route-up
    router.sh("openvpn --secret /tmp/openvpn/static.key --dev tap9 --remote 127.0.0.1 1194 "
              "--port 1195 --cipher AES-256-CBC --daemon peer")
    wait_for(lambda: router.exists("/tmp/openvpnsrv_fw.sh"), "route-up")
    # route-up adds the three bridge rules and then the firewall's: wait for the last one
    wait_for(lambda: "-A FORWARD -i tap2 -m state --state NEW -j DROP"
             in router.sh("iptables-save -t filter"), "route-up's rules")
    nat = router.sh("ebtables -t nat -L")
    assert "-o tap2 --pkttype-type multicast -j DROP" in nat
    assert "-p IPv4 -i tap2 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP" in nat
    assert "-p IPv4 -o tap2 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP" in nat
    assert "master br0" in router.sh("ip link show dev tap2")
    assert "-A INPUT -i tap2 -m state --state NEW -j DROP" in router.sh("iptables-save -t filter")
    # the firewall's reload runs the script again: no duplicates
    router.sh("/tmp/openvpnsrv_fw.sh")
    assert router.sh("ebtables -t nat -L").count("multicast -j DROP") == 1
    assert router.run("service openvpnserver stop").rc == 0
    assert not router.pidof("openvpnserver")
    # route-pre-down removed the rules when openvpn went down
    assert "DROP" not in router.sh("ebtables -t nat -L")
    assert "tap2" not in router.sh("iptables-save -t filter")


@pytest.mark.parametrize("env", [
    {"dev": "tun2;reboot", "ifconfig_local": "10.8.0.1", "ifconfig_netmask": "255.255.255.0"},
    {"dev": "tun2", "ifconfig_local": "10.8.0.1$(reboot)", "ifconfig_netmask": "255.255.255.0"},
])
def test_route_up_refuses_unexpected_values(router, env):
    router.nvram_set(openvpn_enable="1", openvpn_switch="1", openvpn_tuntap="tun", openvpn_mit="1",
                     openvpn_net="10.8.0.0", openvpn_tunmask="255.255.255.0",
                     openvpn_config="dev null-not-used")
    router.standin("openvpn", mode="record", path="/usr/sbin/openvpn")
    router.run("service openvpnserver start")
    res = router.run(["/tmp/openvpn/route-up.sh"], env=env)
    assert res.rc == 1
    assert not router.exists("/tmp/openvpnsrv_fw.sh")
    assert router.calls("reboot") == []


QUICKAUTH_USERS = "alice=pw1 bob=p'w\"2 carol=x"


@pytest.mark.parametrize("user,password,ok", [
    ("alice", "pw1", True), ("bob", "p'w\"2", True), ("alice", "pw", False), ("alice", "pw1x", False),
    ("ali", "pw1", False), ("alice.*", "pw1", False), ("", "", False), ("carol", "x", False),
    ("a b", "pw1", False),
])
def test_quickauth_matches_users_exactly(router, user, password, ok):
    router.nvram_set(openvpn_enable="1", openvpn_switch="1", openvpn_enuserpass="1",
                     openvpn_userpassnum="2", openvpn_userpass=QUICKAUTH_USERS)
    router.standin("openvpn", mode="record", path="/usr/sbin/openvpn")
    router.run("service openvpnserver start")
    assert router.sh("stat -c %a /tmp/openvpn/openvpn-auth").strip() == "600"
    res = router.run(["/tmp/openvpn/quickAuth.sh"], env={"username": user, "password": password})
    assert (res.rc == 0) == ok


CLIENT = dict(openvpncl_enable="1", openvpncl_remoteip="127.0.0.1", openvpncl_remoteport="1194",
              openvpncl_tuntap="tun", openvpncl_route="192.168.1.10\n# note\niif br1\n10.0.0.300",
              openvpncl_spbr="1", openvpncl_killswitch="0", wan_proto="dhcp", wan_ifname="ixp1",
              wan_gateway="198.18.0.1")


def test_client_policy_entries_with_several_addresses(router):
    router.standin("openvpn", mode="record", path="/usr/sbin/openvpn")
    router.nvram_set(dict(CLIENT, openvpncl_route="192.168.1.10 to 198.51.100.7\n"
                                                  "192.168.1.0/24 to vpn.example\n192.168.1.11"))
    assert router.run("service openvpn start").rc == 0
    rules = router.sh("ip rule")
    assert "from 192.168.1.10 to 198.51.100.7 lookup 10" in rules
    assert "from 192.168.1.11 lookup 10" in rules and "vpn.example" not in rules
    assert router.read_file("/tmp/openvpncl/policy_ips") == "192.168.1.10 to 198.51.100.7\n192.168.1.11\n"
    assert "ip rule from 192.168.1.0/24 to vpn.example has NO valid IP address" in router.log_text()


def test_client_policy_rules_dns_and_gateway_file(router):
    router.standin("openvpn", mode="record", path="/usr/sbin/openvpn")
    router.nvram_set(dict(CLIENT, openvpncl_splitdns="0"))
    router.write_file("/tmp/resolv.dnsmasq", "nameserver 198.18.0.1\n", 0o644)
    assert router.run("service openvpn start").rc == 0
    assert router.argvs("openvpn") == ["openvpn --config /tmp/openvpncl/openvpn.conf --daemon"]
    rules = router.sh("ip rule")
    assert "from 192.168.1.10 lookup 10" in rules and "iif br1 [detached] lookup 10" in rules
    assert "10.0.0.300" not in rules
    assert "ip rule from 10.0.0.300 has NO valid IP address, not added to table 10" in router.log_text()
    # route-up as openvpn runs it, with pushed options of a server
    env = {"dev": "tun1", "ifconfig_local": "10.8.0.2", "ifconfig_netmask": "255.255.255.0",
           "ifconfig_remote": "", "route_vpn_gateway": "10.8.0.1",
           "foreign_option_1": "dhcp-option DNS 198.51.100.53",
           "foreign_option_2": "dhcp-option DNS $(reboot)",
           "foreign_option_3": "dhcp-option DNS 300.1.1.1",
           "foreign_option_4": "dhcp-option DNS 198.51.100.54;reboot"}
    for _ in range(2):
        assert router.run(["/tmp/openvpncl/route-up.sh"], env=env).rc == 0
    assert router.nvram_get("openvpn_get_dns") == "198.51.100.53 "
    assert router.read_file("/tmp/resolv.dnsmasq") == "nameserver 198.51.100.53\n"
    assert router.read_file("/tmp/gateway.txt") == "\n10.8.0.1\n10.8.0.2\n"
    assert router.calls("reboot") == []
    # the route-down restores the ISP's servers
    assert router.run(["/tmp/openvpncl/route-down.sh"], env=env).rc == 0
    assert router.read_file("/tmp/resolv.dnsmasq") == "nameserver 198.18.0.1\n"
    assert router.nvram_get("openvpn_get_dns") == ""


@pytest.mark.parametrize("spbr,drop", [("0", True), ("2", True), ("1", False)])
def test_client_kill_switch(router, spbr, drop):
    router.standin("openvpn", mode="record", path="/usr/sbin/openvpn")
    router.nvram_set(dict(CLIENT, openvpncl_killswitch="1", openvpncl_spbr=spbr))
    router.run("service openvpn start")
    fwd = "-A FORWARD -o ixp1 -j DROP" in router.sh("iptables-save -t filter")
    assert fwd == drop
    table10 = router.sh("ip route show table 10", check=False)
    assert ("prohibit default" in table10) == (spbr == "1")


@pytest.mark.parametrize("onwan,sys_runs,wan_runs", [("0", True, False), ("1", False, True)])
def test_server_follows_the_system_or_the_wan(router, onwan, sys_runs, wan_runs):
    # /tmp/openvpnserver is made afresh as a link to the daemon, so the call carries that name
    router.standin("openvpn", mode="record", path="/usr/sbin/openvpn")
    router.nvram_set(openvpn_enable="1", openvpn_onwan=onwan, openvpn_switch="1")
    router.run("service openvpnserversys start")
    assert bool(router.calls("openvpnserver")) == sys_runs
    router.clear_records()
    router.run("service openvpnserverwan start")
    assert bool(router.calls("openvpnserver")) == wan_runs


def test_client_split_dns_and_wan_escape(router):
    router.standin("openvpn", mode="record", path="/usr/sbin/openvpn")
    router.nvram_set(dict(CLIENT, openvpncl_spbr="2", openvpncl_killswitch="1", openvpncl_splitdns="1",
                          openvpncl_route="192.168.1.10\niif br1\ndport 5060", wan_dns="198.18.0.53"))
    router.write_file("/tmp/resolv.dnsmasq", "nameserver 198.18.0.1\n", 0o644)
    router.run("service openvpn start")
    env = {"dev": "tun1", "ifconfig_local": "10.8.0.2", "ifconfig_netmask": "255.255.255.0",
           "route_vpn_gateway": "10.8.0.1", "foreign_option_1": "dhcp-option DNS 198.51.100.53"}
    assert router.run(["/tmp/openvpncl/route-up.sh"], env=env).rc == 0
    nat = router.sh("iptables-save -t nat")
    for rule in ("-A PREROUTING -s 192.168.1.10/32 -p udp -m udp --dport 53 -j DNAT --to-destination 198.18.0.53",
                 "-A PREROUTING -i br1 -p tcp -m tcp --dport 53 -j DNAT --to-destination 198.18.0.53"):
        assert rule in nat
    assert nat.count("--dport 53 -j DNAT") == 4
    filt = router.sh("iptables-save -t filter")
    assert "-A vpn-pbr -s 192.168.1.10/32 -j ACCEPT" in filt
    assert "-A vpn-pbr -p udp -m udp --dport 5060 -j ACCEPT" in filt
    assert "-A FORWARD -o ixp1 -j vpn-pbr" in filt
    # sources that bypass the tunnel are sent to the ISP's server, the rest use the tunnel's
    assert router.read_file("/tmp/resolv.dnsmasq") == "nameserver 198.51.100.53\n"
    assert "OpenVPN split DNS invoked" in router.log_text()
    assert router.run(["/tmp/openvpncl/route-down.sh"], env=env).rc == 0
    assert "DNAT" not in router.sh("iptables-save -t nat")
    assert "vpn-pbr" not in router.sh("iptables-save -t filter")


ALL_ON = dict(openvpn_blockmulticast="1", openvpn_dhcpbl="1", openvpn_fw="1", openvpn_mit="1",
              openvpn_allowcnwan="1", openvpn_allowcnlan="1", openvpn_v6netmask="fd00:8::/64",
              ipv6_enable="1", wshaper_enable="1", openvpn_net="10.8.0.0",
              openvpn_tunmask="255.255.255.0", openvpncl_nat="1", openvpncl_mit="1",
              openvpncl_blockmulticast="1", openvpncl_fw="0", openvpncl_bridge="1",
              openvpncl_ip="192.168.1.5", openvpncl_mask="255.255.255.0", openvpncl_killswitch="1",
              openvpncl_splitdns="1", openvpncl_route="192.168.1.10\niif br1\nsport 1000")


@pytest.mark.parametrize("tuntap,spbr", [("tun", "1"), ("tun", "2"), ("tap", "0"), ("tap", "2")])
def test_generated_scripts_are_valid_shell(router, tuntap, spbr):
    router.standin("openvpn", mode="record", path="/usr/sbin/openvpn")
    # /tmp/openvpnserver is made afresh as a link to the daemon, so the call carries that name
    router.standin("openvpn", mode="record", path="/usr/sbin/openvpn")
    router.nvram_set(dict(CLIENT, **ALL_ON, openvpn_enable="1", openvpn_switch="1",
                          openvpn_tuntap=tuntap, openvpncl_tuntap=tuntap, openvpncl_spbr=spbr,
                          openvpn_enuserpass="1", openvpn_userpassnum="1", openvpn_userpass="a=b"))
    router.run("service openvpnserver start")
    router.run("service openvpn start")
    for f in ("/tmp/openvpn/route-up.sh", "/tmp/openvpn/route-down.sh", "/tmp/openvpn/quickAuth.sh",
              "/tmp/openvpncl/route-up.sh", "/tmp/openvpncl/route-down.sh"):
        for shell in (["/bin/sh"], ["busybox", "sh"]):   # dash here, ash on the device
            res = router.run(shell + ["-n", f])
            assert res.rc == 0, (shell, f, res.err)
    if tuntap == "tap":
        assert "dhcp-option" not in router.read_file("/tmp/openvpncl/route-up.sh")


TUN_ENV = {"dev": "tun1", "ifconfig_local": "10.8.0.2", "ifconfig_netmask": "255.255.255.0",
           "ifconfig_remote": "", "route_vpn_gateway": "10.8.0.1",
           "foreign_option_1": "dhcp-option DNS 198.51.100.53"}


def client_up(router, env=TUN_ENV, **settings):
    router.standin("openvpn", mode="record", path="/usr/sbin/openvpn")
    router.nvram_set(dict(CLIENT, **settings))
    assert router.run("service openvpn start").rc == 0
    res = router.run(["/tmp/openvpncl/route-up.sh"], env=env)
    assert res.rc == 0, res.err


def test_client_route_entries_that_are_no_rule_are_refused(router):
    """An entry that is no rule (a command substitution after a tab, two addresses side by side)
    is refused: nothing of it runs, reaches the firewall script or the policy list."""
    bad = "10.0.0.5\t$(reboot)"
    client_up(router, openvpncl_spbr="2", openvpncl_killswitch="1", openvpncl_splitdns="1",
              openvpncl_route=f"192.168.1.10\n{bad}\n10.0.0.6 10.0.0.7\n10.1.0.0/16\niif br1",
              wan_dns="198.18.0.53")
    assert router.calls("reboot") == []
    fw = router.read_file("/tmp/openvpncl_fw.sh")
    assert "10.0.0.5" not in fw and "reboot" not in fw and "10.0.0.6" not in fw
    filt = router.sh("iptables-save -t filter")
    assert "-A vpn-pbr -s 192.168.1.10/32 -j ACCEPT" in filt and "-A vpn-pbr -s 10.1.0.0/16 -j ACCEPT" in filt
    assert "-A vpn-pbr -i br1 -j ACCEPT" in filt
    assert router.read_file("/tmp/openvpncl/policy_ips") == "192.168.1.10\n10.1.0.0/16\niif br1\n"
    assert "10.0.0.5" not in router.read_file("/tmp/OVPNDEL")
    assert "10.0.0.5" not in router.sh("ip rule")
    assert "policy entry 10.0.0.6 10.0.0.7 refused: not a valid rule" in router.log_text("openvpn")


def test_client_firewall_scripts_are_renamed_into_place(router):
    """The scripts root runs later are never written through what lies at their names."""
    router.sh("ln -s /tmp/victim-fw /tmp/openvpncl_fw.sh; ln -s /tmp/victim-del /tmp/OVPNDEL")
    client_up(router, openvpncl_spbr="2", openvpncl_killswitch="1", openvpncl_splitdns="1",
              wan_dns="198.18.0.53", openvpncl_nat="1")
    assert not router.exists("/tmp/victim-fw") and not router.exists("/tmp/victim-del")
    for f in ("/tmp/openvpncl_fw.sh", "/tmp/OVPNDEL"):
        assert router.sh(f"stat -c %F {f}").strip() == "regular file", f
    assert router.sh("stat -c %a /tmp/openvpncl_fw.sh").strip() == "700"
    assert "-A POSTROUTING -o tun1 -j MASQUERADE" in router.sh("iptables-save -t nat")
    assert router.sh("ls /tmp | grep -c 'XXXX\\|openvpncl_fw.sh.\\|OVPNDEL.' || true").strip() == "0"


def test_server_firewall_script_renamed_into_place(router):
    # /tmp/openvpnserver is made afresh as a link to the daemon, so the call carries that name
    router.standin("openvpn", mode="record", path="/usr/sbin/openvpn")
    router.sh("ln -s /tmp/victim-srv /tmp/openvpnsrv_fw.sh")
    router.nvram_set(openvpn_enable="1", openvpn_switch="1", openvpn_tuntap="tun", openvpn_fw="1",
                     openvpn_net="10.8.0.0", openvpn_tunmask="255.255.255.0")
    assert router.run("service openvpnserver start").rc == 0
    res = router.run(["/tmp/openvpn/route-up.sh"], env={"dev": "tun2", "ifconfig_local": "10.8.0.1",
                                                       "ifconfig_netmask": "255.255.255.0"})
    assert res.rc == 0, res.err
    assert not router.exists("/tmp/victim-srv")
    assert router.sh("stat -c %F /tmp/openvpnsrv_fw.sh").strip() == "regular file"
    assert "-A INPUT -i tun2 -m state --state NEW -j DROP" in router.sh("iptables-save -t filter")


def test_client_wan_escape_only_for_tun(router):
    client_up(router, env=dict(TUN_ENV, dev="tap1"), openvpncl_tuntap="tap", openvpncl_spbr="2",
              openvpncl_killswitch="1")
    assert "vpn-pbr" not in router.sh("iptables-save -t filter")
    assert "vpn-pbr" not in router.read_file("/tmp/openvpncl_fw.sh")


def test_client_keeps_pushed_ipv6_name_servers(router):
    router.write_file("/tmp/resolv.dnsmasq", "nameserver 198.18.0.1\n", 0o644)
    env = dict(TUN_ENV, foreign_option_2="dhcp-option DNS6 2001:db8::53",
               foreign_option_3="dhcp-option DNS 2001:db8::54", foreign_option_4="dhcp-option DNS6 2001:db8::$(reboot)")
    client_up(router, env=env, openvpncl_splitdns="0")
    assert router.read_file("/tmp/resolv.dnsmasq") == \
        "nameserver 198.51.100.53\nnameserver 2001:db8::53\nnameserver 2001:db8::54\n"
    assert router.calls("reboot") == []


@pytest.mark.parametrize("case", ["renewed_while_up", "stale_copy_from_before"])
def test_client_never_brings_back_a_stale_isp_resolver(router, case):
    router.write_file("/tmp/resolv.dnsmasq", "nameserver 198.18.0.1\n", 0o644)
    if case == "stale_copy_from_before":
        # left by a client that ended without its route-down
        router.write_file("/tmp/resolv.dnsmasq_isp", "nameserver 203.0.113.9\n", 0o644)
    client_up(router, openvpncl_splitdns="0")
    assert router.read_file("/tmp/resolv.dnsmasq") == "nameserver 198.51.100.53\n"
    if case == "renewed_while_up":
        # the WAN lease is renewed with other servers while the tunnel is up
        router.write_file("/tmp/resolv.dnsmasq", "nameserver 198.18.0.2\n", 0o644)
        want = "nameserver 198.18.0.2\n"
    else:
        want = "nameserver 198.18.0.1\n"
    assert router.run(["/tmp/openvpncl/route-down.sh"], env=TUN_ENV).rc == 0
    assert router.read_file("/tmp/resolv.dnsmasq") == want
    assert not router.exists("/tmp/resolv.dnsmasq_isp")
