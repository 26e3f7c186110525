"""The firewall in a router sandbox: real iptables, the lock, stop, the WAN-down ruleset."""
import re

import pytest

from support.wait import wait_for

WAN_UP = {
    "lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
    "wan_proto": "static", "wan_ifname": "ixp1", "wan_ipaddr": "198.18.0.50",
    "wan_netmask": "255.255.255.0", "wanup": "1", "filter": "on", "log_enable": "0",
    "sshd_port": "22", "http_lanport": "80", "http_wanport": "8080", "ipv6_enable": "0",
    "block_loopback": "0", "dnsmasq_enable": "1", "sfe": "0",
    "forward_spec": "web>on>tcp>8000>192.168.1.10>80",
    "forward_port": "game>on>udp>27000>27010>192.168.1.20",
}


def save(router, prog="iptables-save"):
    """Rules without counters and comments, in order."""
    out = router.sh(prog)
    return [re.sub(r"\[\d+:\d+\]", "[0:0]", l) for l in out.splitlines() if l and not l.startswith("#")]


def start(router, *extra):
    res = router.run(["service", "firewall", "start", *extra])
    assert res.rc == 0, res.err
    return res


def rules(lines, table):
    cur, out = None, []
    for l in lines:
        if l.startswith("*"):
            cur = l[1:]
        elif cur == table and l.startswith("-A "):
            out.append(l)
    return out


def test_start_loads_ruleset_and_keeps_file(router):
    router.nvram_set(WAN_UP)
    start(router)
    lines = save(router)
    nat, flt = rules(lines, "nat"), rules(lines, "filter")
    assert "-A PREROUTING -d 198.18.0.50/32 -p tcp -m tcp --dport 8000 -j DNAT --to-destination 192.168.1.10:80" in nat
    assert "-A POSTROUTING -s 192.168.1.0/24 -o ixp1 -j SNAT --to-source 198.18.0.50" in nat
    assert "-A INPUT -j DROP" in flt and "-A FORWARD -j DROP" in flt
    assert "-A FORWARD -d 192.168.1.10/32 -i ixp1 -p tcp -m tcp --dport 80 -j ACCEPT" in flt
    st = router.sh("stat -c '%a' /tmp/.ipt").strip()
    assert st == "600"
    assert router.sh("ls -a /tmp | grep -c '^.ipt\\.' || true").strip() == "0"  # no temp file left
    assert router.read_file("/proc/sys/net/ipv4/ip_forward").strip() == "1"
    assert "fw_ext TRIGGER=0" in router.read_file("/tmp/.fw_ext")
    assert any("not available here" in l.msg for l in router.log_lines("firewall"))


def test_concurrent_starts_end_with_one_copy(router):
    router.nvram_set(dict(WAN_UP, ipv6_enable="1"))
    start(router)
    single, single6 = save(router), save(router, "ip6tables-save")
    router.sh("for i in 1 2 3 4; do service firewall start & done; service firewall stop & "
              "service firewall start & wait; service firewall start")
    assert save(router) == single
    assert save(router, "ip6tables-save") == single6


def test_stop_keeps_wan_closed(router):
    router.nvram_set(WAN_UP)
    start(router)
    assert router.run(["service", "firewall", "stop"]).rc == 0
    lines = save(router)
    assert rules(lines, "nat") == []
    flt = rules(lines, "filter")
    assert "-A INPUT -i ixp1 -j DROP" in flt
    assert "-A FORWARD -i ixp1 -j DROP" in flt
    assert "-A INPUT -i ixp1 -p udp -m udp --sport 67 --dport 68 -j ACCEPT" in flt
    # the lock is free again: a start goes through at once
    start(router)
    assert "-A INPUT -j DROP" in rules(save(router), "filter")


def test_wan_down_ruleset_closed_and_untracked(router):
    router.nvram_set(dict(WAN_UP, wan_ipaddr="0.0.0.0", wanup="0", wan_proto="dhcp"))
    start(router)
    lines = save(router)
    flt = rules(lines, "filter")
    assert "-A INPUT -i ixp1 -j DROP" in flt and "-A FORWARD -i ixp1 -j DROP" in flt
    assert not any("SNAT" in l for l in rules(lines, "nat"))
    # untracked, except what reaches the router itself (its own traffic gets its answers)
    assert "-A PREROUTING -m addrtype ! --dst-type LOCAL -j NOTRACK" in router.sh("iptables -t raw -S")
    # the WAN comes up: the bypass goes, the gateway ruleset comes
    router.nvram_set({"wan_ipaddr": "198.18.0.50", "wanup": "1"})
    start(router)
    assert "NOTRACK" not in router.sh("iptables -t raw -S")


@pytest.mark.parametrize("mode,wan", [("apsta", "wlan0"), ("sta", "wlan0"), ("wet", "ixp1")])
def test_pptp_without_server_address_uses_station_interface(router, mode, wan):
    router.sh("ip link add wlan0 type veth peer name wlan0p")
    router.nvram_set(dict(WAN_UP, wan_proto="pptp", pptp_get_ip="", wlan0_mode=mode))
    start(router)
    flt = rules(save(router), "filter")
    assert f"-A INPUT -i {wan} -p tcp -m tcp --dport 1723 -j ACCEPT" in flt
    assert f"-A INPUT -i {wan} -p gre -j ACCEPT" in flt


def test_failed_restore_is_logged(router):
    router.nvram_set(WAN_UP)
    router.standin("iptables-restore", rc=1, mode="record")
    start(router)
    assert any("iptables-restore /tmp/.ipt failed" in l.msg for l in router.log_lines("firewall"))


def test_user_firewall_scripts_run(router):
    router.nvram_set(dict(WAN_UP, rc_firewall="iptables -A INPUT -i lo -p tcp --dport 9 -j ACCEPT\r\n"))
    router.sh("mkdir -p /tmp/etc/config && echo 'touch /tmp/fw-script-ran' > /tmp/etc/config/a.firewall && "
              "echo 'touch /tmp/wanup-script-ran' > /tmp/etc/config/b.wanup")
    start(router)
    assert router.exists("/tmp/fw-script-ran")
    assert router.exists("/tmp/wanup-script-ran")
    assert "-A INPUT -i lo -p tcp -m tcp --dport 9 -j ACCEPT" in rules(save(router), "filter")
    assert "\r" not in router.read_file("/tmp/.rc_firewall")


@pytest.mark.parametrize("sfe,call", [
    ("3", "insmod ecm front_end_selection=1"),
    ("4", "insmod ecm front_end_selection=2"),
    ("1", "insmod fast-classifier"),
])
def test_fast_path_engines(router, sfe, call):
    router.nvram_set({"sfe": sfe})
    assert router.run(["service", "sfe", "start"]).rc == 0
    assert call in router.argvs("insmod")


def test_ndpi_probe_lists_missing_protocols(router):
    res = router.run(["service", "test_ndpi", "start"])
    assert "error in http" in res.err
    assert "testchain" not in router.sh("iptables -S")


def test_start_proceeds_when_the_lock_stays_held(router):
    """A run holding the firewall lock for ever delays another start by ten seconds, no more."""
    router.nvram_set(WAN_UP)
    router.sh("(exec 9>/tmp/.fw_lock; flock 9; exec sleep 1000) >/dev/null 2>&1 &")
    wait_for(lambda: router.run(["flock", "-n", "/tmp/.fw_lock", "true"]).rc != 0, "the lock held")
    res = router.run(["service", "firewall", "start"], timeout=60)
    assert res.rc == 0, res.err
    assert "/tmp/.fw_lock still held after 10 s: proceeding without the lock" in router.log_text("firewall")
    assert "-A INPUT" in router.sh("iptables-save -t filter")


@pytest.mark.parametrize("pptp_pass", ["1", "0"])
def test_repeated_start_runs_no_module_tool(router, pptp_pass):
    router.nvram_set(dict(WAN_UP, pptp_pass=pptp_pass))
    start(router)
    first = [c.argv for c in router.calls() if c.name in ("insmod", "rmmod", "modprobe")]
    assert ["insmod", "xt_state"] in first
    assert (["insmod", "nf_conntrack_pptp"] in first) == (pptp_pass == "1")
    router.clear_records()
    start(router)       # nothing changed: every module is loaded, the VPN set unchanged
    assert [c.argv for c in router.calls() if c.name in ("insmod", "rmmod", "modprobe")] == []
    assert router.calls("iptables-restore")
    router.clear_records()
    router.nvram_set(pptp_pass="0" if pptp_pass == "1" else "1")
    start(router)       # a changed switch reloads the VPN set
    mods = [c.argv for c in router.calls() if c.name in ("insmod", "rmmod")]
    assert (["insmod", "nf_conntrack_pptp"] in mods) == (pptp_pass == "0")
    assert (["rmmod", "nf_conntrack_pptp"] in mods) == (pptp_pass == "1")
