"""PPPoE bring-up files and pppd's event hooks (ip-up, ip-down) driven as pppd drives them.

pppd is a recording stand-in in the sandbox, and "ppp0" is a veth device set up the way
pppd leaves its interface before it runs ip-up (local address, peer route).
"""
import json
import os
import shutil
import subprocess
import tempfile
import time

import pytest

from support import kernel
from support.wait import wait_for as _wait_for

PPPOE = {
    "wan_proto": "pppoe", "wan_ifname": "ixp1", "lan_ifname": "br0",
    "ppp_username": "alice@isp", "ppp_passwd": "it's \"sec\\ret\"", "mtu_enable": "0",
    "wan_mtu": "1400", "wan_ipaddr": "198.18.1.10",
}

OPTIONS = """plugin /usr/lib/rp-pppoe.so
nic-ixp1
noccp
nomppc
noipdefault
noauth
defaultroute
noaccomp
nobsdcomp
nodeflate
nopcomp
nomppe
usepeerdns
user 'alice@isp'
password 'it\\'s "sec\\\\ret"'
default-asyncmap
mtu 1492
mru 1492
persist
lcp-echo-interval 3
lcp-echo-failure 20
lcp-echo-adaptive
"""


def fake_ppp0(router, local="10.0.0.5", peer="10.0.0.1"):
    router.sh("ip link add ppp0 type veth peer name ppp0p && ip link set ppp0p up && "
              f"ip link set ppp0 up && ip addr add {local} peer {peer} dev ppp0")


def pppd_env(**kw):
    env = {"IFNAME": "ppp0"}
    env.update(kw)
    return env


def test_pppoe_start_files_and_pppd(router):
    router.nvram_set(PPPOE)
    router.run("service wan_boot start", check=True)
    assert router.read_file("/tmp/ppp/options.pppoe") == OPTIONS
    mode = router.sh("stat -c %a /tmp/ppp/options.pppoe").strip()
    assert mode == "600"
    assert router.sh("readlink /tmp/ppp/ip-up /tmp/ppp/ip-down") == "/sbin/rc\n/sbin/rc\n"
    assert router.argvs("pppd") == ["pppd file /tmp/ppp/options.pppoe"]
    assert (router.nvram_get("mtu_enable"), router.nvram_get("wan_mtu")) == ("1", "1492")
    # the link is not up until ip-up
    assert router.nvram_get("wanup") == ""


def test_pppoe_demand_options(router):
    router.nvram_set(dict(PPPOE, ppp_demand="1", ppp_idletime="5", ipv6_enable="1",
                          pppoe_service="isp svc", pppoe_host_uniq="0a0b"))
    # pppd in demand mode has ppp0 up with its placeholder addresses
    fake_ppp0(router, "10.112.112.112", "10.112.112.113")
    router.run("service wan_boot start", check=True)
    opts = router.read_file("/tmp/ppp/options.pppoe").splitlines()
    assert opts[0] == "connect true"
    assert opts[1] == 'plugin /usr/lib/rp-pppoe.so rp_pppoe_service "isp svc" host-uniq 0a0b'
    tail = opts[opts.index("demand"):]
    assert tail == ["demand", "idle 300", "10.112.112.112:10.112.112.113", "lcp-echo-interval 600",
                    "lcp-echo-failure 10", "lcp-echo-adaptive", "ipcp-accept-remote",
                    "ipcp-accept-local", "ktune", "+ipv6", "ipv6 ,::123"]
    # the placeholder pickup completes the WAN on ppp0
    assert (router.nvram_get("wan_ipaddr"), router.nvram_get("wan_netmask"),
            router.nvram_get("wan_gateway")) == ("10.112.112.112", "255.255.255.255",
                                                 "10.112.112.113")
    assert router.nvram_get("wanup") == "1"
    dflt = [r for r in json.loads(router.sh("ip -j -4 route show")) if r["dst"] == "default"]
    assert [(r["gateway"], r["dev"]) for r in dflt] == [("10.112.112.113", "ppp0")]


def test_pppd_parses_the_options_file(router, tmp_path):
    """Debian's pppd reads the generated file; without PPP in the kernel it stops only at the
    missing /dev/ppp, with PPP `dryrun` checks every option and exits 0 before the link."""
    pppd = shutil.which("pppd")
    plugin = [os.path.join(r, "rp-pppoe.so") for r, _, f in os.walk("/usr/lib/pppd")
              if "rp-pppoe.so" in f]
    if not pppd or not plugin:
        pytest.skip("Debian's ppp package is not installed")
    router.nvram_set(dict(PPPOE, ppp_demand="1", ppp_idletime="5", pppoe_service="isp svc"))
    fake_ppp0(router, "10.112.112.112", "10.112.112.113")
    router.run("service wan_boot start", check=True)
    text = router.read_file("/tmp/ppp/options.pppoe")
    # the firmware pppd's keywords Debian's pppd lacks, and its plugin path
    lines = [l for l in text.splitlines() if l not in ("nomppc", "nomppe", "mppc")]
    lines = [l.replace("/usr/lib/rp-pppoe.so", plugin[0]) for l in lines]
    if not any(l.startswith(("+ipv6", "ipv6 ")) for l in lines):
        lines.append("noipv6")  # the firmware's pppd runs IPv6CP only when asked; Debian's by default
    f = tmp_path / "options"
    f.write_text("\n".join(lines) + "\n")
    ppp = kernel.has_ppp()
    script = ("mount -t tmpfs none /etc/ppp && : > /etc/ppp/options && "
              "ip link add ixp1 type veth peer name p1 && ip link set ixp1 up && "
              f"exec {pppd} file {f} nodetach" + (" dryrun" if ppp else ""))
    p = subprocess.run(["unshare", "-m", "-n", "sh", "-c", script], capture_output=True,
                       text=True, timeout=20)
    if ppp:
        assert p.returncode == 0, p.stderr + p.stdout
    else:
        assert p.returncode in (1, 4), p.stderr + p.stdout
        assert "does not support PPPoE" in p.stdout + p.stderr or p.returncode == 4


def test_ipup_pppoe(router):
    router.nvram_set(PPPOE)
    fake_ppp0(router)
    env = pppd_env(IPLOCAL="10.0.0.5", IPREMOTE="10.0.0.1", DNS2="9.9.9.9", AC_NAME="ac-1",
                   SRV_NAME="svc", MTU="1492")
    res = router.run(["ipup", "ppp0", "/dev/ppp", "0", "10.0.0.5", "10.0.0.1"], env=env)
    assert res.rc == 0, res.err
    got = {k: router.nvram_get(k) for k in (
        "wan_ipaddr_buf", "wan_ipaddr", "wan_netmask", "wan_gateway", "wan_get_dns",
        "ppp_get_ac", "ppp_get_srv", "wan_run_mtu", "pppd_pppifname", "pppoe_ifname", "wanup")}
    assert got == {"wan_ipaddr_buf": "198.18.1.10", "wan_ipaddr": "10.0.0.5",
                   "wan_netmask": "255.255.255.255", "wan_gateway": "10.0.0.1",
                   "wan_get_dns": "9.9.9.9", "ppp_get_ac": "ac-1", "ppp_get_srv": "svc",
                   "wan_run_mtu": "1492", "pppd_pppifname": "ppp0", "pppoe_ifname": "ppp0",
                   "wanup": "1"}
    assert router.read_file("/tmp/ppp/link") == "ppp0"
    dflt = [r for r in json.loads(router.sh("ip -j -4 route show")) if r["dst"] == "default"]
    assert [(r["gateway"], r["dev"]) for r in dflt] == [("10.0.0.1", "ppp0")]
    assert router.read_file("/tmp/resolv.dnsmasq") == "nameserver 9.9.9.9\n"
    assert "WAN is up. IP: 10.0.0.5" in router.log_text("wan")


def test_ipup_through_rc_link(router):
    """pppd runs /tmp/ppp/ip-up, a link to /sbin/rc, which hands over to ipup."""
    router.nvram_set(PPPOE)
    router.run("service wan_boot start", check=True)
    fake_ppp0(router)
    res = router.run(["/tmp/ppp/ip-up", "ppp0", "/dev/ppp", "0", "10.0.0.5", "10.0.0.1"],
                     env=pppd_env(IPLOCAL="10.0.0.5", IPREMOTE="10.0.0.1", DNS1="1.1.1.1",
                                  DNS2="8.8.8.8"))
    assert res.rc == 0, res.err
    assert router.nvram_get("wan_get_dns") == "1.1.1.1 8.8.8.8"
    assert router.nvram_get("wanup") == "1"


@pytest.mark.parametrize("env", [
    {"IPLOCAL": "$(touch /tmp/pwned)", "IPREMOTE": "10.0.0.1;touch /tmp/pwned",
     "DNS1": "`touch /tmp/pwned`", "DNS2": "1.2.3.4\nnameserver 6.6.6.6",
     "AC_NAME": "ac\n$(touch /tmp/pwned)", "MTU": "1492;reboot"},
    {"IPLOCAL": "10.0.0.300", "IPREMOTE": "x", "DNS1": "1.2.3", "AC_NAME": "a'b"},
])
def test_ipup_hostile_environment(router, env):
    router.nvram_set(dict(PPPOE, wan_gateway="198.18.1.1", ppp_get_ac="old"))
    fake_ppp0(router)
    router.run(["ipup", "ppp0"], env=pppd_env(**env))
    assert router.nvram_get("wan_ipaddr") == "198.18.1.10"
    assert router.nvram_get("wan_gateway") == "198.18.1.1"
    assert router.nvram_get("wan_get_dns") == ""
    assert router.nvram_get("ppp_get_ac") == "old"
    assert router.nvram_get("wan_run_mtu") == ""
    assert not router.exists("/tmp/pwned")
    assert "6.6.6.6" not in router.read_file("/tmp/resolv.conf")
    assert "refused" in router.log_text("pppd")


def test_ipup_refuses_bad_interface_argument(router):
    router.nvram_set(PPPOE)
    res = router.run(["ipup", "../../etc/x"], env=pppd_env(IPLOCAL="10.0.0.5"))
    assert res.rc != 0
    assert not router.exists("/tmp/ppp/link")
    assert router.nvram_get("wan_ipaddr") == "198.18.1.10"


def test_ipdown_traffic_totals_64bit(router):
    router.nvram_set(dict(PPPOE, ppp_traffic="1", ppp_byte_in="5000000000",
                          ppp_byte_out="4294967296", pppoe_ifname="ppp0", pppd_pppifname="ppp0"))
    router.sh("mkdir -p /tmp/ppp && printf ppp0 > /tmp/ppp/link")
    res = router.run(["ipdown", "ppp0"],
                     env=pppd_env(BYTES_RCVD="100", BYTES_SENT="4294967296"))
    assert res.rc == 1
    assert router.nvram_get("ppp_byte_in") == "5000000100"
    assert router.nvram_get("ppp_byte_out") == "8589934592"
    assert int(router.nvram_get("ppp_byte_stamp")) > 1087818159
    assert not router.exists("/tmp/ppp/link")
    assert (router.nvram_get("pppoe_ifname"), router.nvram_get("pppd_pppifname")) == ("", "")


def test_ipdown_bad_counter_keeps_total(router):
    router.nvram_set(dict(PPPOE, ppp_traffic="1", ppp_byte_in="77"))
    router.run(["ipdown", "ppp0"], env=pppd_env(BYTES_RCVD="12;reboot", BYTES_SENT="5"))
    assert router.nvram_get("ppp_byte_in") == "77"
    assert router.nvram_get("ppp_byte_out") == "5"


def test_pptp_ipdown_masquerade_once(router):
    router.nvram_set({"wan_proto": "pptp", "wan_ifname": "ixp1", "pptp_ifname": "ixp1",
                      "wan_gateway_buf": "198.18.1.1", "lan_ifname": "br0"})
    router.sh("ip link set ixp1 up && ip addr add 198.18.1.10/24 dev ixp1")
    for _ in range(3):
        router.run(["ipdown", "ppp0"], env=pppd_env())
    nat = router.sh("iptables-save -t nat")
    assert nat.count("-A POSTROUTING -o ixp1 -j MASQUERADE") == 1
    assert router.nvram_get("wan_gateway") == "198.18.1.1"
    dflt = [r for r in json.loads(router.sh("ip -j -4 route show")) if r["dst"] == "default"]
    assert [r["gateway"] for r in dflt] == ["198.18.1.1"]


def test_stop_pppoe(router):
    router.nvram_set(PPPOE)
    router.sh("mkdir -p /tmp/ppp && printf ppp0 > /tmp/ppp/link")
    pid = router.start_daemon("pppd")
    router.run("service pppoe stop", check=True)
    assert router.pidof("pppd") == []
    assert not router.exists("/tmp/ppp/link")
    assert "pppoe process successfully stopped" in router.log_text("pppd")
    assert pid


def test_heartbeat_login_rule(router):
    router.nvram_set({"wan_proto": "heartbeat", "wan_ifname": "ixp1", "wan_ipaddr": "198.18.1.10",
                      "wan_gateway": "198.18.1.1", "lan_ifname": "br0"})
    router.sh("ip link set ixp1 up && ip addr add 198.18.1.10/24 dev ixp1")
    assert router.run(["hb_connect", "5050", "hb0", "198.18.1.7"]).rc == 1
    assert router.nvram_get("wanup") == "1"
    assert "The user has been logged in successfully" in router.log_text("heartbeat")
    rule = "-A INPUT -s 198.18.1.7/32 -d 198.18.1.10/32 -i ixp1 -p udp -m udp --dport 5050 -j ACCEPT"
    assert router.sh("iptables-save -t filter").count(rule) == 1
    # a second login without a firewall rebuild in between (test mode skips the
    # completion): the identical rule is replaced, not doubled
    router.nvram_set(wan_testmode="1")
    assert router.run(["hb_connect", "5050", "hb0", "198.18.1.7"]).rc == 1
    assert router.sh("iptables-save -t filter").count(rule) == 1
    assert router.read_file("/tmp/ppp/link") == "hb0hb0"
    # hostile peer values never reach the rule
    router.run(["hb_connect", "5050;x", "hb0", "198.18.1.7 -j DROP"])
    fw = router.sh("iptables-save -t filter")
    assert [l for l in fw.splitlines() if "198.18.1.7" in l] == [rule]
    # logout with "1": only the marker goes, and the login rule with it
    router.run(["hb_disconnect", "1"])
    assert not router.exists("/tmp/ppp/link")
    assert rule not in router.sh("iptables-save -t filter")
    assert router.nvram_get("wanup") == "1"
    router.run(["hb_disconnect", "0"])
    assert router.nvram_get("wanup") == "0"

def test_pptp_secrets_files(router):
    router.nvram_set({"wan_proto": "pptp", "wan_ifname": "ixp1", "lan_ifname": "br0",
                      "ppp_username": "bob", "ppp_passwd": 'p"w\\1', "pptp_server_name": "vpn.isp",
                      "wan_ipaddr": "198.18.1.10", "wan_netmask": "255.255.255.0"})
    router.run("service wan_boot start", check=True)
    for f in ("/tmp/ppp/pap-secrets", "/tmp/ppp/chap-secrets"):
        assert router.read_file(f) == '"bob" * "p\\"w\\\\1" *\n'
        assert router.sh(f"stat -c %a {f}").strip() == "600"
    assert router.read_file("/proc/sys/net/ipv4/ip_forward").strip() == "1"
    assert "pptp" in " ".join(router.argvs("insmod"))
    # a redial keeps the files of the first start
    router.sh("rm /tmp/ppp/pap-secrets")
    router.run("service wan_redial start", check=True)
    assert not router.exists("/tmp/ppp/pap-secrets")


def test_pptp_refuses_credentials_with_line_breaks(router):
    router.nvram_set({"wan_proto": "pptp", "wan_ifname": "ixp1", "ppp_username": "bob",
                      "ppp_passwd": "pw\nattacker * x *"})
    router.run("service wan_boot start", check=True)
    assert not router.exists("/tmp/ppp/chap-secrets")
    assert router.argvs("pppd") == []


def test_pppoe_bad_link_device_starts_nothing(router):
    router.nvram_set(dict(PPPOE, wan_ifname="ixp1\nplugin /tmp/evil.so"))
    router.run("service wan_boot start")
    assert not router.exists("/tmp/ppp/options.pppoe")
    assert router.argvs("pppd") == []

@pytest.mark.parametrize("ifname, parent", [("ixp1", "ixp1"), ("vlan2", "eth0")])
def test_pppoe_vdsl_vlans(router, ifname, parent):
    router.nvram_set(dict(PPPOE, wan_ifname=ifname, wan_vdsl="1", dtag_vlan8="1", dtag_bng="0"))
    router.standin("udhcpc", path="/usr/sbin/udhcpc")
    router.run("service wan_boot start", check=True)
    assert router.argvs("vconfig") == [
        "vconfig set_name_type DEV_PLUS_VID", f"vconfig add {parent} 8",
        "vconfig set_name_type DEV_PLUS_VID", f"vconfig add {parent} 7"]
    assert router.nvram_get("tvnicfrom") == f"{parent}.0008"
    assert router.sh("readlink /tmp/dhcpc_tv") == "/sbin/rc\n"
    # started detached: its call may land just after the start returned
    _wait_for(lambda: router.argvs("udhcpc"), fail=False)
    assert router.argvs("udhcpc") == [
        f"udhcpc -i {parent}.0008 -p /var/run/udhcpc_tv.pid -s /tmp/dhcpc_tv -O routes "
        "-O msstaticroutes -O staticroutes"]
    assert f"nic-{parent}.0007" in router.read_file("/tmp/ppp/options.pppoe").splitlines()


@pytest.mark.parametrize("ifname, parent, order", [("ixp1", "ixp1", ["0008", "0007"]),
                                                   ("vlan2", "eth0", ["0007", "0008"])])
def test_pppoe_without_vdsl_removes_the_vlans(router, ifname, parent, order):
    router.nvram_set(dict(PPPOE, wan_ifname=ifname, wan_vdsl="0"))
    router.sh(f"ip link add {parent}.0007 type veth peer name v7p && "
              f"ip link add {parent}.0008 type veth peer name v8p")
    router.run("service wan_boot start", check=True)
    assert router.argvs("vconfig") == [f"vconfig rem {parent}.{v}" for v in order]
    assert f"nic-{ifname}" in router.read_file("/tmp/ppp/options.pppoe").splitlines()


@pytest.mark.parametrize("script", [
    "echo \"$0 ran\" > /tmp/custom.out",                 # no interpreter line: the shell runs it
    "#!/bin/sh\necho \"$0 ran\" > /tmp/custom.out\n",
])
def test_ipup_pptp_runs_custom_script(router, script):
    router.nvram_set(dict(PPPOE, wan_proto="pptp", wan_ifname="ixp1", pptp_ifname="ixp1",
                          pptp_customipup=script))
    fake_ppp0(router)
    res = router.run(["ipup", "ppp0"], env=pppd_env(IPLOCAL="10.0.0.5", IPREMOTE="10.0.0.1"))
    assert res.rc == 0, res.err
    assert router.read_file("/tmp/ppp/sh_pptp_customipup") == script
    assert router.read_file("/tmp/custom.out") == "/tmp/ppp/sh_pptp_customipup ran\n"


def test_ipup_pptp_keeps_underlay_address(router):
    router.nvram_set(dict(PPPOE, wan_proto="pptp", wan_ifname="ixp1", pptp_ifname="ixp1"))
    router.sh("ip link set ixp1 up && ip addr add 198.18.1.10/24 dev ixp1 && "
              "ip route add default via 198.18.1.1 dev ixp1")
    fake_ppp0(router)
    res = router.run(["ipup", "ppp0"], env=pppd_env(IPLOCAL="10.0.0.5", IPREMOTE="10.0.0.1"))
    assert res.rc == 0, res.err
    got = {k: router.nvram_get(k) for k in ("wan_ipaddr", "wan_ipaddr_buf", "pptp_get_ip",
                                            "wan_gateway", "pppoe_ifname")}
    assert got == {"wan_ipaddr": "198.18.1.10", "wan_ipaddr_buf": "198.18.1.10",
                   "pptp_get_ip": "10.0.0.5", "wan_gateway": "10.0.0.1", "pppoe_ifname": ""}
    dflt = [r for r in json.loads(router.sh("ip -j -4 route show")) if r["dst"] == "default"]
    assert [r["dev"] for r in dflt] == ["ppp0"]


@pytest.mark.parametrize("proto", ["pptp", "l2tp"])
def test_ipup_tunnel_nat_uses_the_tunnel_address(router, proto):
    """Source NAT, forwards and the log name the tunnel's address, not the underlay's."""
    router.nvram_set(dict(PPPOE, wan_proto=proto, wan_ifname="ixp1", pptp_ifname="ixp1",
                          lan_ipaddr="192.168.1.1", lan_netmask="255.255.255.0",
                          forward_spec="web>on>tcp>8080>192.168.1.20>80"))
    router.sh("ip link set ixp1 up && ip addr add 198.18.1.10/24 dev ixp1 && "
              "ip route add default via 198.18.1.1 dev ixp1")
    fake_ppp0(router)
    res = router.run(["ipup", "ppp0"], env=pppd_env(IPLOCAL="10.0.0.5", IPREMOTE="10.0.0.1"))
    assert res.rc == 0, res.err
    nat = router.sh("iptables-save -t nat")
    assert "-j SNAT --to-source 10.0.0.5" in nat
    assert "198.18.1.10" not in nat
    assert "-d 10.0.0.5/32 -p tcp -m tcp --dport 8080 -j DNAT --to-destination 192.168.1.20:80" in nat
    assert "WAN is up. IP: 10.0.0.5" in router.log_text("wan")


@pytest.mark.parametrize("event", ["ip-up", "hb_connect", "pptp ip-down"])
def test_events_after_a_wan_stop_bring_nothing_up(router, event):
    """A stopped WAN link stays down whatever pppd or the heartbeat client still report."""
    router.nvram_set(dict(PPPOE, wan_proto="pptp" if event == "pptp ip-down" else "pppoe",
                          pptp_ifname="ixp1", wan_gateway_buf="198.18.1.1"))
    router.sh("ip link set ixp1 up && ip addr add 198.18.1.10/24 dev ixp1")
    fake_ppp0(router)
    router.run("service wan stop", check=True)
    router.sh("ip link set ppp0 up && ip link set ixp1 up")
    if event == "ip-up":
        res = router.run(["ipup", "ppp0", "/dev/ppp", "0", "10.0.0.5", "10.0.0.1"],
                         env=pppd_env(IPLOCAL="10.0.0.5", IPREMOTE="10.0.0.1"))
        assert res.rc == 0
        assert router.nvram_get("wan_ipaddr") != "10.0.0.5"
    elif event == "hb_connect":
        router.run(["hb_connect", "5050", "hb0", "198.18.1.7"])
        assert "5050" not in router.sh("iptables-save -t filter")
    else:
        router.run(["ipdown", "ppp0"], env=pppd_env())
        assert "MASQUERADE" not in router.sh("iptables-save -t nat")
    assert router.nvram_get("wanup") != "1"
    assert not router.exists("/tmp/.wanuptime")
    assert [r for r in json.loads(router.sh("ip -j -4 route show")) if r["dst"] == "default"] == []
    assert "stopped WAN link" in router.log_text()
