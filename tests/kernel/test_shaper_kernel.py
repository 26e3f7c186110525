"""The shaper on the real kernel: the HTB and HFSC trees with every leaf discipline the
settings offer, read back from tc, and an HFSC tree with sfq leaves holding transfers to the
line rates (upload on the WAN port, download on imq0, here an ifb fed by a redirect) and a
client's upload to the limit of its address record (its mark meets its class)."""
import re

import pytest

from support import lab as L
from support.wait import wait_for

# sch_fq_codel is built into Debian's kernel (no /sys/module entry)
pytestmark = pytest.mark.kmod("sch_htb", "sch_hfsc", "sch_sfq", "sch_codel", "sch_pie",
                              "sch_cake", "ifb", "act_mirred", "cls_u32")

WAN = {
    "lan_ifname": "ixp0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
    "wan_proto": "static", "wan_ifname": "ixp1", "wan_ipaddr": "198.18.0.50",
    "wan_netmask": "255.255.255.0", "wan_gateway": L.ISP_ADDR, "wanup": "1", "ipv6_enable": "0",
    "sfe": "0", "wshaper_enable": "1", "wshaper_dev": "WAN", "wshaper_uplink": "2000",
    "wshaper_downlink": "3000", "svqos_pkts": "ACK |",
}
CLASSES = ("100", "10", "20", "30", "40")


def service(host, *args):
    res = host.run(["service", *args])
    assert res.rc == 0, res.err
    return res


def ports_up(router):
    router.sh("ip link add imq0 type ifb && ip link set ixp0 up && ip link set ixp1 up && "
              "ip addr add 192.168.1.1/24 dev ixp0 && "
              f"ip addr add 198.18.0.50/24 dev ixp1 && ip route add default via {L.ISP_ADDR}")


def tree(router, dev):
    """(root kind, {class id: kind}, {parent class: leaf kind}) as tc prints them (text:
    tc's JSON for hfsc is not valid JSON)."""
    qdiscs = router.sh(f"tc qdisc show dev {dev}")
    root = re.search(r"^qdisc (\S+) 1: root", qdiscs, re.M)
    classes = dict((c, k) for k, c in re.findall(r"^class (\S+) 1:(\d+) ", router.sh(f"tc class show dev {dev}"), re.M))
    leaves = dict((p, k) for k, p in re.findall(r"^qdisc (\S+) \w+: parent 1:(\d+)", qdiscs, re.M))
    return (root.group(1) if root else None), classes, leaves


# qos_type, svqos_aqd, the leaf tc shows (fq_codel_fast is the board's own: pfifo here)
CASES = [("0", "sfq", "sfq"), ("1", "sfq", "sfq"), ("1", "codel", "codel"), ("0", "fq_codel", "fq_codel"),
         ("1", "pie", "pie"), ("0", "cake", "cake"), ("1", "fq_codel_fast", "pfifo")]


def test_trees_with_each_leaf_discipline(router):
    ports_up(router)
    router.nvram_set(WAN)
    for qos_type, aqd, leaf in CASES:
        kind = "htb" if qos_type == "0" else "hfsc"
        router.nvram_set({"qos_type": qos_type, "svqos_aqd": aqd})
        service(router, "qos", "start")
        for dev in ("ixp1", "imq0"):
            root, classes, leaves = tree(router, dev)
            case = (qos_type, aqd, dev)
            assert root == kind, (case, router.sh(f"tc qdisc show dev {dev}"), router.log_text("qos"))
            assert {c: classes.get(c) for c in ("1",) + CLASSES} == {c: kind for c in ("1",) + CLASSES}, case
            assert {c: leaves.get(c) for c in CLASSES} == {c: leaf for c in CLASSES}, (case, leaves)
        if leaf != aqd:
            assert f"leaf discipline {aqd} not available here: using pfifo" in router.log_text("qos")
        service(router, "qos", "stop")
        assert tree(router, "ixp1")[0] is None and tree(router, "imq0")[0] is None, (qos_type, aqd)


SIZE = 600_000  # bytes: 2.4 s at the uplink rate


def listening(lab, port):
    wait_for(lambda: f":{port} " in lab.sh("isp", "ss -Hltn"), f"the isp listening on {port}")


def upload_seconds(lab, size=SIZE):
    lab.sh("isp", "rm -f /tmp/sink; (sleep 60 | busybox nc -l -p 9000 >/tmp/sink 2>/dev/null) &")
    listening(lab, 9000)
    out = lab.sh("lan1", f"s=$(date +%s%N); head -c {size} /dev/zero | "
                         f"nc -N -w 40 {L.ISP_ADDR} 9000; e=$(date +%s%N); echo $((e - s))")
    wait_for(lambda: lab.sh("isp", "stat -c %s /tmp/sink").strip() == str(size), "the sink's data")
    return int(out.strip()) / 1e9


def download_seconds(lab):
    lab.sh("isp", f"(head -c {SIZE} /dev/zero | busybox nc -l -p 9001) >/dev/null 2>&1 &")
    listening(lab, 9001)
    out = lab.sh("lan1", f"s=$(date +%s%N); nc -w 40 {L.ISP_ADDR} 9001 </dev/null >/tmp/got; "
                         "e=$(date +%s%N); echo $((e - s))")
    assert lab.sh("lan1", "stat -c %s /tmp/got").strip() == str(SIZE)
    return int(out.strip()) / 1e9


def test_hfsc_with_sfq_holds_transfers_to_the_line_and_client_rates(lab):
    router = lab["router"]
    ports_up(router)
    lab["lan1"].sh("ip addr add 192.168.1.10/24 dev eth0 && ip route add default via 192.168.1.1")
    router.nvram_set({**WAN, "qos_type": "1", "svqos_aqd": "sfq", "filter": "on", "log_enable": "0",
                      "dnsmasq_enable": "0", "block_loopback": "0"})
    service(router, "firewall", "start")
    assert tree(router, "ixp1")[0] == "hfsc" and tree(router, "ixp1")[2]["30"] == "sfq"

    up = SIZE * 8 / upload_seconds(lab)
    assert 0.5 * 2_000_000 < up < 1.2 * 2_000_000, up
    # hfsc counts at its leaf classes
    sent = re.findall(r"^class hfsc 1:(\d+) .*\n Sent (\d+) bytes", router.sh("tc -s class show dev ixp1"), re.M)
    assert sum(int(n) for c, n in sent if c in CLASSES) >= SIZE, sent
    down = SIZE * 8 / download_seconds(lab)
    assert 0.5 * 3_000_000 < down < 1.2 * 3_000_000, down

    # the client's own record (uplink limit 500 kbit/s): its marked packets meet its class
    router.nvram_set({"svqos_ips": "192.168.1.10 500 500 0 0 |"})
    service(router, "qos", "stop")
    service(router, "qos", "start")
    classes = tree(router, "ixp1")[1]
    assert {c: classes.get(c) for c in ("210", "213")} == {"210": "hfsc", "213": "hfsc"}, classes
    client = 200_000 * 8 / upload_seconds(lab, 200_000)
    assert 0.5 * 500_000 < client < 1.2 * 500_000, (client, router.sh("tc -s class show dev ixp1"))

    service(router, "qos", "stop")
    assert SIZE * 8 / upload_seconds(lab) > 2 * 2_000_000
