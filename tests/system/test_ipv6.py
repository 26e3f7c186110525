"""IPv6 services in the router sandbox: kernel switches, radvd (real daemon, answered
router solicitation), dhcp6c with a real prefix delegation from a DHCPv6 server on the WAN
wire, the state script, dhcp6s, and the generated files read by the real daemons."""
import json
import re
import sys
import time

import pytest
from support.wait import wait_for

BASE = {
    "lan_ifname": "br0", "wan_proto": "dhcp", "wan_ifname": "ixp1", "ipv6_enable": "1",
    "et0macaddr": "02:11:22:33:44:55", "lan_hwaddr": "02:11:22:33:44:56",
}
NOTDAD = ("sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0 "
          "net.ipv6.conf.ixp0.accept_dad=0 net.ipv6.conf.ixp1.accept_dad=0")


def service(r, *args, env=None):
    res = r.run(["service", *args], env=env)
    assert res.rc == 0, res.err
    return res


def procsys(r, key):
    return r.read_file("/proc/sys/net/ipv6/conf/" + key).strip()


def link_local(r, dev, wire_dev):
    """Wait until both ends have a usable link-local address."""
    for side, d in ((r.sh, dev), (r.wire, wire_dev)):
        wait_for(lambda: re.search(r"fe80.*scope link\s*$", side("ip -6 addr show dev " + d), re.M),
                 "link-local on " + d)


def keep_real(r, name):
    """Copy the real program aside before a stand-in takes its name; returns its path."""
    r.sh(f"cp /usr/sbin/{name} /tmp/{name}.real")
    return f"/tmp/{name}.real"


@pytest.fixture
def v6(router):
    router.sh(NOTDAD)
    router.wire(NOTDAD)
    router.sh("ip link add br0 type bridge && ip link set ixp0 master br0 && ip link set br0 up "
              "&& ip link set ixp0 up && ip link set ixp1 up")
    router.wire("ip link set ixp0 up && ip link set ixp1 up")
    router.nvram_set(BASE)
    return router


@pytest.mark.parametrize("wan_proto,dev", [("dhcp", "ixp1"), ("disabled", "br0")])
def test_ipv6_start_and_stop(v6, wan_proto, dev):
    v6.nvram_set(wan_proto=wan_proto)
    service(v6, "ipv6", "start")
    assert (procsys(v6, dev + "/accept_ra"), procsys(v6, "all/disable_ipv6")) == ("2", "0")
    loaded = [c.argv[1] for c in v6.calls("insmod")]
    assert loaded[:4] == ["ipv6", "tunnel4", "ip_tunnel", "sit"] and loaded[-1] == "ipcomp6"
    assert "ipv6: successfully started" in v6.log_text("ipv6")
    service(v6, "ipv6", "stop")
    assert (procsys(v6, dev + "/accept_ra"), procsys(v6, "all/disable_ipv6")) == ("1", "1")
    assert [c.argv[1] for c in v6.calls("rmmod")][-1] == "ipv6"
    assert "ipv6: successfully stopped" in v6.log_text("ipv6")


def test_ipv6_disabled_only_switches_off(v6):
    v6.nvram_set(ipv6_enable="0")
    service(v6, "ipv6", "start")
    assert procsys(v6, "all/disable_ipv6") == "1"
    assert v6.calls("insmod") == []


def rdisc(r):
    """Router solicitation from the far end of the LAN port."""
    return r.wire("rdisc6 -r 5 -w 1000 ixp0 2>&1", check=False)


def test_radvd_real_daemon_advertises_and_reloads(v6):
    v6.sh("ip -6 addr add 2001:db8:1:2::1/64 dev br0")
    v6.nvram_set(radvd_enable="1", ipv6_typ="ipv6pd", ipv6_prefix="2001:db8:1:2::", wan_mtu="1500",
                 ipv6_get_dns="2001:db8::53 2001:db8::54 ")
    service(v6, "radvd", "start")
    conf = v6.read_file("/tmp/radvd.conf")
    check = v6.run(["radvd", "--configtest", "-C", "/tmp/radvd.conf"], record=False)
    assert check.rc == 0, check.err + conf
    assert procsys(v6, "all/forwarding") == "1"
    wait_for(lambda: v6.pidof("radvd"), "radvd")
    pid = v6.pidof("radvd")
    link_local(v6, "br0", "ixp0")
    out = rdisc(v6)
    assert re.search(r"Prefix\s*:\s*2001:db8:1:2::/64", out), out
    assert re.search(r"MTU\s*:\s*1480", out), out            # not native: wan_mtu less 20
    assert re.search(r"Recursive DNS server\s*:\s*2001:db8::53", out), out
    assert re.search(r"Stateful address conf.*No", out), out
    # a second start reloads the running daemon with the new file instead of starting another
    v6.nvram_set(dhcp6s_enable="1", dhcp6s_seq_ips="1")
    service(v6, "radvd", "restart")
    assert v6.pidof("radvd") == pid
    assert "radvd: config reloaded" in v6.log_text("radvd")
    assert "AdvManagedFlag on;" in v6.read_file("/tmp/radvd.conf")
    wait_for(lambda: re.search(r"Stateful address conf.*Yes", rdisc(v6)), "managed flag in the RA", 20)
    service(v6, "radvd", "stop")
    assert v6.pidof("radvd") == [] and not v6.exists("/var/run/radvd.pid")


@pytest.mark.parametrize("typ,wan_mtu,ipv6_mtu,want", [
    ("ipv6in4", "1500", "", 1480), ("ipv6pd", "", "", 1480), ("ipv6pd", "1492", "", 1472),
    ("ipv6native", "1300", "", 1300), ("ipv6native", "", "", 1500),
    ("ipv6in4", "1290", "", 1280), ("ipv6pd", "1500", "1400", 1400), ("ipv6to4", "1500", "", 1480)])
def test_radvd_mtu_and_parser(v6, typ, wan_mtu, ipv6_mtu, want):
    real = keep_real(v6, "radvd")
    v6.standin("radvd", mode="daemon", path="/usr/sbin/radvd")
    v6.nvram_set(radvd_enable="1", ipv6_typ=typ, wan_mtu=wan_mtu, ipv6_mtu=ipv6_mtu,
                 ipv6_get_dns="2001:db8::53")
    service(v6, "radvd", "start")
    conf = v6.read_file("/tmp/radvd.conf")
    assert f" AdvLinkMTU {want};\n" in conf
    assert v6.argvs("radvd") == ["radvd -C /tmp/radvd.conf"]
    check = v6.run([real, "--configtest", "-C", "/tmp/radvd.conf"], record=False)
    assert check.rc == 0 and "syntax ok" in check.err, check.err + conf


def test_radvd_disabled_stops_it(v6):
    v6.start_daemon("radvd")
    v6.write_file("/var/run/radvd.pid", "1\n")
    v6.nvram_set(radvd_enable="0")
    service(v6, "radvd", "start")
    assert v6.pidof("radvd") == [] and not v6.exists("/var/run/radvd.pid")


def board_order(r):
    """'big' or 'little': the byte order the service binary under test is built for
    (EI_DATA of its ELF header), i.e. that of the board and of the dhcp6c built for it."""
    hdr = r.run(["od", "-An", "-tx1", "-N6", "/sbin/service"], record=False).out.split()
    assert hdr[:4] == ["7f", "45", "4c", "46"], hdr
    return {"01": "little", "02": "big"}[hdr[5]]


def duid(r, mac):
    """The DUID file: dhcp6c and dhcp6s read its 16-bit length with fread() into a u_int16_t,
    so it is in the board's byte order (little-endian on ARM, big-endian on a big-endian
    board); the DUID-LL itself (type 3, hardware type 1, MAC) is big-endian network data."""
    return ((10).to_bytes(2, board_order(r)) + bytes([0, 3, 0, 1])
            + bytes.fromhex(mac.replace(":", "")))


@pytest.mark.parametrize("proto", ["dhcp", "dhcp_auth"])
def test_dhcp6c_start_file_duid_and_parser(v6, proto):
    real = keep_real(v6, "dhcp6c")
    v6.standin("dhcp6c", mode="daemon", path="/usr/sbin/dhcp6c")
    v6.nvram_set(ipv6_typ="ipv6pd", ipv6_pf_len="56", dhcp6c_custom="0", dhcp6c_norelease="1",
                 ipv6_prefix="2001:db8:9::", ipv6_rtr_addr="2001:db8:9::1", ipv6_get_dns="2001:db8::1",
                 wan_proto=proto, dhcp6c_vendorclass="abc", dhcp6c_userclass="u", dhcp6c_clientid="0001")
    service(v6, "dhcp6c", "start")
    assert v6.argvs("dhcp6c") == ["dhcp6c -n -c /tmp/dhcp6c.conf -T LL ixp1"]
    assert all(v6.run(["nvram", "get", k]).rc != 0 or v6.nvram_get(k) == ""
               for k in ("ipv6_prefix", "ipv6_rtr_addr", "ipv6_get_dns"))
    raw = v6.run(["od", "-An", "-tx1", "/var/dhcp6c_duid"], record=False).out.split()
    assert bytes.fromhex("".join(raw)) == duid(v6, "02:11:22:33:44:55")
    conf = v6.read_file("/tmp/dhcp6c.conf")
    assert " prefix-interface br0 {\n  sla-id 0;\n  sla-len 8;\n };\n" in conf
    assert ("send raw-option 16 00:00:04:0e:00:03:61:62:63;" in conf) == (proto == "dhcp_auth")
    # Debian's dhcp6c reads the same file (still running at the time limit = parsed); it lacks
    # the firmware's raw-option
    v6.sh("mkdir -p /var/lib/dhcpv6 && sed -i 's/send raw-option [^;]*;//g' /tmp/dhcp6c.conf")
    res = v6.run(["timeout", "1", real, "-f", "-c", "/tmp/dhcp6c.conf", "ixp1"], record=False)
    assert res.rc == 124, res.err
    # a second start replaces the running client
    service(v6, "dhcp6c", "start")
    assert len(v6.pidof("dhcp6c")) == 1
    assert "dhcp6c: daemon successfully stopped" in v6.log_text("dhcp6c")


def test_dhcp6c_not_for_other_types(v6):
    v6.standin("dhcp6c", mode="daemon", path="/usr/sbin/dhcp6c")
    v6.nvram_set(ipv6_typ="ipv6native")
    service(v6, "dhcp6c", "start")
    assert v6.calls("dhcp6c") == [] and not v6.exists("/tmp/dhcp6c.conf")


def test_dhcp6c_custom_file_is_the_one_started(v6):
    v6.standin("dhcp6c", mode="daemon", path="/usr/sbin/dhcp6c")
    own = "interface ixp1 { send ia-pd 0; };\nid-assoc pd 0 { };\n"
    v6.nvram_set(ipv6_typ="ipv6pd", dhcp6c_custom="1", dhcp6c_conf=own)
    service(v6, "dhcp6c", "start")
    assert v6.read_file("/tmp/dhcp6c.conf") == own
    assert v6.calls("dhcp6c")[0].argv[1:3] == ["-c", "/tmp/dhcp6c.conf"]


def isp_dhcp6s(r, real):
    """A DHCPv6 server on the far end of the WAN wire delegating 2001:db8:100::/56."""
    r.sh("mkdir -p /tmp/isp /var/lib/dhcpv6")
    r.write_file("/tmp/isp/dhcp6s.conf",
                 "option domain-name-servers 2001:db8:ffff::53;\n"
                 "option domain-name \"isp.example\";\n"
                 "interface ixp1 { allow rapid-commit; };\n"
                 "host rtr { duid 00:03:00:01:02:11:22:33:44:55; prefix 2001:db8:100::/56 infinity; };\n")
    r.wire("ip -6 addr add 2001:db8:ffff::1/64 dev ixp1")
    r.wire(f"{real} -c /tmp/isp/dhcp6s.conf -P /tmp/isp/dhcp6s.pid ixp1")


def test_prefix_delegation_end_to_end(v6):
    """dhcp6c as started by the service (Debian's build minus its missing -T LL), our DUID file,
    and the state script: prefix and name servers stored, radvd and dhcp6s restarted."""
    real6c, real6s = keep_real(v6, "dhcp6c"), keep_real(v6, "dhcp6s")
    # Debian's dhcp6c keeps its DUID under /var/lib/dhcpv6 and has no -T option. It is this
    # machine's build: for a binary of the other byte order (a cross build under emulation)
    # the file's length is turned into this machine's order, as a board's own dhcp6c reads it.
    swap = board_order(v6) != sys.byteorder
    copy = ("python3 -c 'import sys; d = open(sys.argv[1], \"rb\").read(); "
            "open(sys.argv[2], \"wb\").write(d[1::-1] + d[2:])'" if swap else "cp")
    v6.write_file("/usr/sbin/dhcp6c",
                  "#!/bin/sh\necho \"$@\" >> /tmp/dhcp6c.argv\nmkdir -p /var/lib/dhcpv6\n"
                  f"{copy} /var/dhcp6c_duid /var/lib/dhcpv6/dhcp6c_duid\n"
                  "a=; for w; do case $w in -T|LL) ;; *) a=\"$a $w\";; esac; done\n"
                  f"exec {real6c} $a\n", mode=0o755)
    # Debian's dhcp6c runs no script that is a symbolic link: the multi-call binary as a file
    v6.sh("cp --remove-destination /sbin/service /sbin/dhcp6c-state")
    v6.standin("dhcp6s", mode="daemon", path="/usr/sbin/dhcp6s")
    v6.standin("radvd", mode="daemon", path="/usr/sbin/radvd")
    isp_dhcp6s(v6, real6s)
    link_local(v6, "ixp1", "ixp1")
    v6.nvram_set(ipv6_typ="ipv6pd", ipv6_pf_len="56", dhcp6c_custom="0", radvd_enable="1",
                 dhcp6s_enable="1", dnsmasq_enable="0")
    service(v6, "dhcp6c", "start")
    assert v6.read_file("/tmp/dhcp6c.argv") == "-c /tmp/dhcp6c.conf -T LL ixp1\n"
    wait_for(lambda: v6.nvram_get("ipv6_get_dns"), "the state script", 60)
    assert v6.nvram_get("ipv6_get_dns") == "2001:db8:ffff::53"    # no trailing blank
    assert v6.nvram_get("ipv6_get_domain") == "isp.example"       # no trailing dot
    assert v6.nvram_get("ipv6_rtr_addr").startswith("2001:db8:100:")
    assert v6.nvram_get("ipv6_prefix") == "2001:db8:100::"
    wait_for(lambda: v6.calls("dhcp6s"), "dhcp6s restart")
    assert v6.argvs("radvd") == ["radvd -C /tmp/radvd.conf"]
    assert v6.argvs("dhcp6s") == ["dhcp6s -c /tmp/dhcp6s.conf br0"]
    assert " prefix 2001:db8:100::/64 \n" in v6.read_file("/tmp/radvd.conf")
    assert "option domain-name-servers 2001:db8:ffff::53;\n" in v6.read_file("/tmp/dhcp6s.conf")


def test_state_script_stores_validated_values_and_restarts_on_change(v6):
    v6.standin("dhcp6s", mode="daemon", path="/usr/sbin/dhcp6s")
    v6.standin("radvd", mode="daemon", path="/usr/sbin/radvd")
    v6.sh("ip -6 addr add 2001:db8:1:2::1/64 dev br0")
    v6.nvram_set(ipv6_pf_len="56", radvd_enable="1", dhcp6s_enable="1")
    env = {"new_domain_name_servers": "2001:db8::53 ;reboot 10.0.0.1 ",
           "new_domain_name": "isp.example. bad$(name) ", "new_sip_servers": "2001:db8::5060 "}
    res = v6.run(["/sbin/dhcp6c-state"], env=env)
    assert res.rc == 0, res.err
    got = {k: v6.nvram_get(k) for k in ("ipv6_rtr_addr", "ipv6_prefix", "ipv6_get_dns", "ipv6_get_domain",
                                        "ipv6_get_sip_servers")}
    assert got == {"ipv6_rtr_addr": "2001:db8:1:2::1", "ipv6_prefix": "2001:db8:1::",
                   "ipv6_get_dns": "2001:db8::53", "ipv6_get_domain": "isp.example",
                   "ipv6_get_sip_servers": "2001:db8::5060"}
    assert v6.run(["nvram", "get", "ipv6_get_sip_name"]).out.strip() == ""
    assert len(v6.calls("radvd")) == 1 and len(v6.calls("dhcp6s")) == 1
    # the same values again: nothing restarts
    v6.clear_records()
    v6.run(["/sbin/dhcp6c-state"], env=env)
    assert v6.calls("radvd") == [] and v6.calls("dhcp6s") == []


def test_state_script_ignores_a_link_local_lan_address(v6):
    v6.standin("dhcp6s", mode="daemon", path="/usr/sbin/dhcp6s")
    v6.standin("radvd", mode="daemon", path="/usr/sbin/radvd")
    v6.sh("ip -6 addr flush dev br0 scope global; ip -6 addr add fe80::1:2/64 dev br0 nodad")
    assert "fe80::1:2" in v6.sh("ip -6 addr show dev br0")
    v6.nvram_set(ipv6_pf_len="64", radvd_enable="1", dhcp6s_enable="1")
    res = v6.run(["/sbin/dhcp6c-state"], env={"new_domain_name_servers": "2001:db8::53"})
    assert res.rc == 0, res.err
    assert v6.nvram_get("ipv6_rtr_addr") == "" and v6.nvram_get("ipv6_prefix") == ""
    assert v6.nvram_get("ipv6_get_dns") == "2001:db8::53"


def test_dhcp6s_file_parsed_by_the_real_server(v6):
    real = keep_real(v6, "dhcp6s")
    v6.standin("dhcp6s", mode="daemon", path="/usr/sbin/dhcp6s")
    v6.nvram_set(dhcp6s_enable="1", dhcp6s_seq_ips="1", ipv6_prefix="2001:db8:1:2::",
                 wan_dns="192.0.2.53", ipv6_get_dns="2001:db8::53", ipv6_get_domain="isp.example",
                 dhcp6s_hosts="host printer { duid 00:03:00:01:00:11:22:33:44:55; "
                              "address 2001:db8:1:2::20 infinity; };")
    service(v6, "dhcp6s", "start")
    assert v6.argvs("dhcp6s") == ["dhcp6s -c /tmp/dhcp6s.conf br0"]
    raw = v6.run(["od", "-An", "-tx1", "/var/dhcp6s_duid"], record=False).out.split()
    assert bytes.fromhex("".join(raw)) == duid(v6, "02:11:22:33:44:56")
    conf = v6.read_file("/tmp/dhcp6s.conf")
    assert "192.0.2.53" not in conf and "range 2001:db8:1:2::1000 to 2001:db8:1:2::ffff;" in conf
    v6.sh("mkdir -p /var/lib/dhcpv6")
    res = v6.run(["timeout", "1", real, "-f", "-c", "/tmp/dhcp6s.conf", "br0"], record=False)
    assert res.rc == 124, res.err + conf


def test_dhcp6s_hosts_cannot_add_statements(v6):
    real = keep_real(v6, "dhcp6s")
    v6.standin("dhcp6s", mode="daemon", path="/usr/sbin/dhcp6s")
    v6.nvram_set(dhcp6s_enable="1", dhcp6s_seq_ips="0", ipv6_prefix="2001:db8:1:2::",
                 dhcp6s_hosts="host lab-printer { duid 00:03:00:01:00:11:22:33:44:55; "
                              "address 2001:db8:1:2::20 infinity; };\n"
                              "host evil { duid 00:01; }; interface br0 { address-pool pool2 30 60; };\n"
                              "host cam { duid 00:03:00:01:00:11:22:33:44:66;\naddress 2001:db8:1:2::21 infinity; };")
    service(v6, "dhcp6s", "start")
    conf = v6.read_file("/tmp/dhcp6s.conf")
    assert "pool2" not in conf
    assert "host cam { duid 00:03:00:01:00:11:22:33:44:66; address 2001:db8:1:2::21 infinity; };" in conf
    assert any("dhcp6s_hosts" in l.msg for l in v6.log_lines("dhcp6s"))
    v6.sh("mkdir -p /var/lib/dhcpv6")
    res = v6.run(["timeout", "1", real, "-f", "-c", "/tmp/dhcp6s.conf", "br0"], record=False)
    assert res.rc == 124, res.err + conf


def igmp_parse(r, conf="/tmp/igmpproxy.conf"):
    """igmpproxy reads the whole file before it asks the kernel for multicast routing: where
    the kernel has none it stops there, else it runs until the timeout ends it. Every phyint
    names an interface (or the LAN's alias)."""
    text = r.read_file(conf)
    names = {link["ifname"] for link in json.loads(r.sh("ip -j link show"))}
    phyints = {l.split()[1] for l in text.splitlines() if l.startswith("phyint ")}
    assert {p for p in phyints - names if not p.endswith(":0")} <= {"ppp0"}, text
    res = r.run(["timeout", "5", "igmpproxy", "-d", conf], record=False)
    if r.exists("/proc/net/ip_mr_vif"):
        assert res.rc == 124 and "Unknown token" not in res.err and "Unable to" not in res.err, res.err + text
    else:
        assert "MRT_INIT failed" in res.err, res.err + text


def test_igmprt_config_and_start(v6):
    v6.standin("igmprt", mode="daemon", path="/usr/sbin/igmprt")
    v6.sh("ip link add br1 type bridge && ip link set br1 up && ip addr add 10.9.0.1/24 dev br1 "
          "&& ip addr add 192.168.1.1/24 dev br0 && ip addr add 198.51.100.2/24 dev ixp1")
    v6.nvram_set(block_multicast="0", br1_multicast="1")
    service(v6, "igmprt", "start")
    conf = v6.read_file("/tmp/igmpproxy.conf")
    assert conf.startswith("quickleave\nphyint ixp1 upstream  ratelimit 0  threshold 1\n"
                           "phyint br0 downstream  ratelimit 0  threshold 1\n")
    assert "phyint br1 downstream  ratelimit 0  threshold 1\n" in conf
    assert "phyint ixp0 disabled\n" in conf and conf.endswith("phyint lo disabled\n")
    igmp_parse(v6)
    assert v6.argvs("igmprt") == ["igmprt /tmp/igmpproxy.conf"]
    # running: a second start writes the file but starts no second copy
    service(v6, "igmprt", "start")
    assert len(v6.calls("igmprt")) == 1


def test_igmprt_nothing_downstream_not_started(v6):
    v6.standin("igmprt", mode="daemon", path="/usr/sbin/igmprt")
    v6.nvram_set(block_multicast="1")
    service(v6, "igmprt", "start")
    assert "phyint br0 disabled\nphyint br0:0 disabled\n" in v6.read_file("/tmp/igmpproxy.conf")
    assert v6.calls("igmprt") == []
    v6.nvram_set(wan_proto="disabled")
    v6.sh("rm /tmp/igmpproxy.conf")
    service(v6, "igmprt", "start")
    assert not v6.exists("/tmp/igmpproxy.conf")


def test_igmprt_iptv_upstream_parsed(v6):
    v6.standin("igmprt", mode="daemon", path="/usr/sbin/igmprt")
    v6.sh("ip link add vlan8 type veth peer name xvlan8 && ip link set vlan8 up && "
          "ip addr add 10.8.0.2/24 dev vlan8 && ip addr add 192.168.1.1/24 dev br0")
    v6.nvram_set(wan_proto="pppoe", wan_iface="ppp0", dtag_vlan8="1", wan_vdsl="1", tvnicfrom="vlan8",
                 block_multicast="0")
    service(v6, "igmprt", "start")
    conf = v6.read_file("/tmp/igmpproxy.conf")
    assert conf.startswith("quickleave\nphyint vlan8 upstream  ratelimit 0  threshold 1 altnet 0.0.0.0/0\n"
                           "phyint ppp0 disabled\n")
    igmp_parse(v6)


TUNNEL = {"wan_proto": "dhcp", "ipv6_typ": "ipv6in4", "ipv6_tun_end_ipv4": "192.0.2.1",
          "ipv6_tun_client_addr": "2001:db8:f::2", "ipv6_tun_client_addr_pref": "64",
          "ipv6_prefix": "2001:db8:1::", "ipv6_pf_len": "48", "wan_mtu": "1492"}


def test_wan_stop_tears_the_6in4_tunnel_down(v6):
    v6.nvram_set(TUNNEL)
    res = v6.run(["service", "wan", "stop"])
    assert res.rc == 0, res.err
    assert "ip tunnel del ip6tun" in v6.argvs("ip")


def test_wan_completion_builds_the_6in4_tunnel(v6):
    """This kernel has no sit devices: the commands are checked in the call log."""
    v6.nvram_set(TUNNEL)
    v6.clear_records()
    env = {"interface": "ixp1", "ip": "198.51.100.7", "subnet": "255.255.255.0",
           "router": "198.51.100.1", "dns": "198.51.100.1", "lease": "3600"}
    res = v6.run(["service", "dhcpc", "main", "bound"], env=env, timeout=60)
    assert res.rc == 0, res.err
    ip = v6.argvs("ip")
    add = "ip tunnel add ip6tun mode sit ttl 64 local 198.51.100.7 remote 192.0.2.1"
    assert add in ip, ip
    k = ip.index(add)
    assert ip[k - 1:k + 6] == [
        "ip tunnel del ip6tun", add,
        "ip link set ip6tun mtu 1472",
        "ip link set ip6tun up",
        "ip -6 addr add 2001:db8:f::2/64 dev ip6tun",
        "ip -6 addr add 2001:db8:1::/48 dev br0",
        "ip -6 route add 2000::/3 dev ip6tun",
    ], ip


def test_tunnel_update_answer_is_never_written_through_a_planted_link(v6):
    """The tunnel broker's answer lands in /tmp/tunnelstat: a link another user put there
    first (to a path only root could make) is replaced, not written through."""
    # curl as it behaves: -o FILE opens FILE for writing, following a link
    v6.standin("curl", path="/usr/bin/curl", script=(
        'while [ $# -gt 0 ]; do [ "$1" = -o ] && { echo updated > "$2"; exit 0; }; shift; done\n'
        "echo updated; exit 0\n"))
    v6.sh("mkdir -m 755 /root-only && chmod 1777 /tmp && "
          "setpriv --reuid=65534 --regid=65534 --clear-groups ln -s /root-only/new /tmp/tunnelstat")
    v6.nvram_set(TUNNEL, ipv6_tun_upd_url="https://tb.example/update?key=k")
    env = {"interface": "ixp1", "ip": "198.51.100.7", "subnet": "255.255.255.0",
           "router": "198.51.100.1", "dns": "198.51.100.1", "lease": "3600"}
    res = v6.run(["service", "dhcpc", "main", "bound"], env=env, timeout=60)
    assert res.rc == 0, res.err
    assert v6.calls("curl")
    assert v6.sh("ls -A /root-only").strip() == ""
    assert v6.sh("stat -c '%u %F' /tmp/tunnelstat").strip() == "0 regular file"
    assert v6.read_file("/tmp/tunnelstat") == "updated\n"
