"""The traffic shaper in a router sandbox: the HTB tree and filters on the WAN port read back
with tc, the classification chains, the lock, stop, and the fallbacks where the kernel lacks a
discipline."""
import json

WAN_UP = {
    "lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
    "wan_proto": "static", "wan_ifname": "ixp1", "wan_ipaddr": "198.18.0.50",
    "wan_netmask": "255.255.255.0", "wanup": "1", "filter": "on", "log_enable": "0",
    "sshd_port": "22", "http_lanport": "80", "http_wanport": "8080", "ipv6_enable": "0",
    "block_loopback": "0", "dnsmasq_enable": "1", "sfe": "0",
}
SHAPER = dict(WAN_UP, wshaper_enable="1", wshaper_dev="WAN", wshaper_uplink="1000",
              wshaper_downlink="8000", qos_type="0", svqos_aqd="sfq",
              svqos_svcs="dns both 53 20 | http tcp 80 10 |", svqos_pkts="ACK | ICMP |",
              svqos_ips="192.168.1.50 500 2000 0 30 |",
              svqos_macs="00:11:22:33:44:55 100 200 user 0 30 |")


def tc_json(router, what, dev):
    out = router.sh(f"tc -j {what} show dev {dev}").strip()
    return json.loads(out) if out else []


def classes(router, dev):
    """classid -> (parent, rate text) from the text listing (this tc prints no JSON for htb)."""
    res = {}
    for l in router.sh(f"tc class show dev {dev}").splitlines():
        w = l.split()
        if len(w) > 3 and w[0] == "class":
            res[w[2]] = (w[4] if w[3] == "parent" else "root", w[w.index("rate") + 1])
    return res


def root_kind(router, dev):
    """(kind, handle) of the root discipline, from the text listing (tc prints invalid JSON
    for hfsc)."""
    for l in router.sh(f"tc qdisc show dev {dev}").splitlines():
        w = l.split()
        if len(w) > 3 and w[0] == "qdisc" and "root" in w:
            return w[1], w[2]
    return None


def kernel_has(router, qdisc):
    """Whether the kernel takes this discipline: the same tc call on a spare device."""
    res = router.run(["sh", "-c", "ip link add tvq0 type veth peer name tvq1 || exit 9; "
                      f"tc qdisc add dev tvq0 root handle 1: {qdisc}; rc=$?; ip link del tvq0; exit $rc"])
    assert res.rc != 9, res.err
    return res.rc == 0


def mark_filters(router, dev):
    """(pref, mark/mask, flowid) of the u32 mark filters, from the JSON form (a 32-bit tc
    prints marks wrongly as text)."""
    return [(f["pref"], f"{f['options']['fwmark_value']}/{f['options']['fwmark_mask']}", f["options"].get("flowid"))
            for f in tc_json(router, "filter", dev) if "fwmark_value" in f.get("options", {})]


def mangle(router, chain):
    return [l for l in router.sh(f"iptables -t mangle -S {chain}", check=False).splitlines() if l.startswith("-A ")]


def firewall_start(router):
    res = router.run(["service", "firewall", "start"], timeout=60)
    assert res.rc == 0, res.err


def test_firewall_start_builds_tree_filters_and_chains(router):
    sfq = kernel_has(router, "sfq")
    router.sh("ip link add imq0 type ifb")  # the board's queue device, stood in by an ifb
    router.nvram_set(SHAPER)
    firewall_start(router)  # start_firewall holds the lock and runs start_qos: no self-deadlock
    assert root_kind(router, "ixp1") == ("htb", "1:")
    c = classes(router, "ixp1")
    assert c["1:1"] == ("root", "1Mbit")
    for cls, rate in (("1:100", "300Kbit"), ("1:10", "250Kbit"), ("1:20", "200Kbit"), ("1:30", "150Kbit"),
                      ("1:40", "100Kbit")):
        assert c[cls] == ("1:1", rate)
    assert c["1:210"] == ("1:1", "100Kbit") and c["1:213"][0] == "1:210"  # the MAC client
    assert c["1:220"] == ("1:1", "500Kbit")  # the address client
    assert classes(router, "imq0")["1:1"] == ("root", "8Mbit")
    # leaves: sfq, or pfifo where the kernel lacks it
    kinds = {q["kind"] for q in tc_json(router, "qdisc", "ixp1")}
    assert kinds == {"htb", "sfq" if sfq else "pfifo", "ingress"}
    fallback = "leaf discipline sfq not available here: using pfifo" in router.log_text("qos")
    assert fallback != sfq
    filters = router.sh("tc filter show dev ixp1")
    assert "protocol ip pref 1 u32" in filters and "flowid 1:100" in filters  # small ACKs
    # marks: u32 filters where the kernel matches marks, else CLASSIFY rules
    out = mangle(router, "FILTER_OUT")
    if "u32 mark match not in this kernel" in router.log_text("qos"):
        assert "pref 3 u32" not in filters
        assert "-A FILTER_OUT -m mark --mark 0x28/0xffff -j CLASSIFY --set-class 0001:0040" in out
        assert "-A FILTER_OUT -m mark --mark 0xd5/0xffff -j CLASSIFY --set-class 0001:0213" in out
    else:
        marks = mark_filters(router, "ixp1")
        assert (3, "0x28/0xffff", "1:40") in marks and (5, "0xd5/0xffff", "1:213") in marks, marks
    assert mangle(router, "SVQOS_SVCS")[:2] == [
        "-A SVQOS_SVCS -p udp -m udp --dport 53 -j MARK --set-xmark 0x14/0xffff",
        "-A SVQOS_SVCS -p udp -m udp --sport 53 -j MARK --set-xmark 0x14/0xffff"]
    assert ("-A FILTER_IN -m mac --mac-source 00:11:22:33:44:55 -m mark --mark 0x0/0xffff "
            "-j MARK --set-xmark 0xd5/0xffff") in mangle(router, "FILTER_IN")
    assert "-A FILTER_OUT -p icmp -j CLASSIFY --set-class 0001:0100" in out
    assert "-A PREROUTING -j FILTER_IN" in mangle(router, "PREROUTING")
    assert mangle(router, "POSTROUTING").count("-A POSTROUTING -j FILTER_OUT") == 1
    # no IMQ target in this kernel: WAN ingress is redirected to the imq0 device by tc
    assert "traffic arriving on ixp1 is redirected to imq0 by tc" in router.log_text("qos")
    assert "mirred" in router.sh("tc filter show dev ixp1 ingress")
    assert not [l for l in mangle(router, "INPUT") + mangle(router, "FORWARD") if "IMQ" in l]
    link = json.loads(router.sh("ip -j link show imq0"))[0]
    assert link["mtu"] == 1500 and link["txqlen"] == 30 and "UP" in link["flags"]
    assert router.nvram_get("qos_done") == "1"
    assert "insmod sch_htb" in router.argvs("insmod")
    assert router.read_file("/tmp/aqos_ips") == "192.168.1.50\n"


def test_direct_start_stop_and_restart(router):
    router.nvram_set(SHAPER)
    firewall_start(router)
    assert router.run(["service", "qos", "stop"]).rc == 0
    assert root_kind(router, "ixp1") in (None, ("noqueue", "0:"), ("pfifo_fast", "0:"))
    assert "left out (no IMQ)" in router.log_text("qos")  # no imq0 device in this test
    assert router.nvram_get("qos_done") == "0"
    assert "rmmod sch_htb" in router.argvs("rmmod")
    # a direct start (taking the lock itself), twice: one tree, one hook
    for _ in range(2):
        assert router.run(["service", "qos", "start"]).rc == 0
    assert root_kind(router, "ixp1") == ("htb", "1:")
    assert len([k for k in classes(router, "ixp1") if k.startswith("1:")]) == 1 + 5 + 6 + 6
    assert mangle(router, "PREROUTING").count("-A PREROUTING -j FILTER_IN") == 1
    # the lock was released: a firewall start goes through
    firewall_start(router)
    assert root_kind(router, "ixp1") == ("htb", "1:")


def test_qos_waits_for_the_firewall_lock(router):
    router.nvram_set(SHAPER)
    # a holder of the lock keeps a direct start from building until it lets go
    res = router.run(["/bin/sh", "-c",
                      "exec 9>/tmp/.fw_lock; flock 9; (exec 9>&-; service qos start; echo done >/tmp/q) & "
                      "sleep 0.5; test -e /tmp/q && echo early; exec 9>&-; wait; cat /tmp/q"])
    assert res.out.split() == ["done"], res.out
    assert root_kind(router, "ixp1") == ("htb", "1:")


def test_hfsc_tree_or_htb_where_the_kernel_lacks_it(router):
    hfsc, cake = kernel_has(router, "hfsc"), kernel_has(router, "cake")
    router.nvram_set(dict(SHAPER, qos_type="1", svqos_aqd="cake"))
    firewall_start(router)
    assert "insmod sch_cake" in router.argvs("insmod")
    assert "tc qdisc add dev ixp1 root handle 1: hfsc default 30" in router.argvs("tc")
    assert ("hfsc not available on ixp1: using htb" in router.log_text("qos")) != hfsc
    assert root_kind(router, "ixp1") == ("hfsc" if hfsc else "htb", "1:")
    shown = router.sh("tc class show dev ixp1")
    for cls in ("1:100", "1:10", "1:20", "1:30", "1:40"):
        assert f"class {'hfsc' if hfsc else 'htb'} {cls} parent 1:1 " in shown, shown
    leaf = router.sh("tc qdisc show dev ixp1 parent 1:40").split()
    assert leaf[:3] == ["qdisc", "cake" if cake else "pfifo", "40:"], leaf


def test_shaper_off_and_unbuildable(router):
    router.nvram_set(dict(SHAPER, wshaper_enable="0"))
    firewall_start(router)
    assert root_kind(router, "ixp1") != ("htb", "1:")
    router.nvram_set({"wshaper_enable": "1", "wan_proto": "disabled"})
    assert router.run(["service", "qos", "start"]).rc == 0
    assert root_kind(router, "ixp1") != ("htb", "1:")
    router.nvram_set({"wan_proto": "static", "wshaper_uplink": ""})
    assert router.run(["service", "qos", "start"]).rc == 0
    assert root_kind(router, "ixp1") != ("htb", "1:")


def test_lan_mode_bridged_interface_is_raised_again(router):
    router.sh("ip link add imq0 type ifb; ip link add imq1 type ifb; "
              "ip link add eth5 type veth peer name eth6; ip link set eth5 up")
    router.nvram_set(dict(SHAPER, wshaper_dev="LAN", ipv6_enable="1", eth5_bridged="1",
                          svqos_devs="eth5 100 200 0 30 | ixp0 0 0 0 10 ssh |"))
    res = router.run(["service", "qos", "start"])
    assert res.rc == 0 and res.err == "", res.err
    assert "UP" in json.loads(router.sh("ip -j link show eth5"))[0]["flags"]  # down during the run, up after
    assert root_kind(router, "imq1") == ("htb", "1:")
    assert "-A FILTER_IN -m physdev --physdev-in eth5 -j FILTER_eth5_IN" in mangle(router, "FILTER_IN")
    six = router.sh("ip6tables -t mangle -S FILTER_eth5_IN")
    assert "-A FILTER_eth5_IN -m mark --mark 0x0/0xffff -j MARK --set-xmark 0xe9/0xffff" in six
    assert "-A FILTER_ixp0_OUT -p tcp -m tcp --dport 22 -m mark --mark 0x0/0xffff -j MARK --set-xmark 0xf2/0xffff" \
        in mangle(router, "FILTER_ixp0_OUT")
