"""802.1Q / 802.1ad tagged devices and a bond on the real kernel, carrying traffic to a LAN
host whose own devices are made with ip link.  The tags on the wire (id, priority, TPID) are
read on the host's parent port from the kernel's packet auxiliary data."""
import json

import pytest

from support.wait import wait_for

pytestmark = pytest.mark.kmod("8021q", "bonding")

# The first tagged frame per VLAN id from one source MAC: "vid pcp tpid" lines.
SNIFF = r"""
import socket, struct, sys, time
SOL_PACKET, PACKET_AUXDATA, VLAN_VALID = 263, 8, 0x10
ifname, src, want, secs = sys.argv[1], bytes.fromhex(sys.argv[2].replace(":", "")), set(sys.argv[3].split(",")), float(sys.argv[4])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind((ifname, 0))
s.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
s.settimeout(0.5)
open("/tmp/sniff.ready", "w").close()
seen, end = {}, time.time() + secs
while want - seen.keys() and time.time() < end:
    try:
        data, anc, _, _ = s.recvmsg(2048, socket.CMSG_SPACE(32))
    except socket.timeout:
        continue
    if data[6:12] != src:
        continue
    for level, kind, d in anc:
        if level == SOL_PACKET and kind == PACKET_AUXDATA and len(d) >= 20:
            status, _, _, _, _, tci, tpid = struct.unpack("IIIHHHH", d[:20])
            if status & VLAN_VALID:
                seen.setdefault(str(tci & 0xfff), "%d %d %#06x" % (tci & 0xfff, tci >> 13, tpid))
with open("/tmp/sniff.out", "w") as f:
    f.write("\n".join(seen[k] for k in sorted(seen)) + "\n")
"""


def service(host, *args):
    res = host.run(["service", *args])
    assert res.rc == 0, res.err
    return res


def link_info(host, dev):
    return json.loads(host.sh(f"ip -d -j link show dev {dev}"))[0]


def pings(host, addr, dev=None):
    via = f"-I {dev} " if dev else ""
    return host.run(["/bin/sh", "-c", f"busybox ping -c 2 -W 3 {via}{addr}"]).rc == 0


@pytest.mark.real("vconfig")
def test_tagged_devices_carry_their_vlan_and_priority(lab):
    router, host = lab["router"], lab["lan1"]
    router.sh("ip link set ixp0 up")
    router.nvram_set({"vlan_tags": "ixp0>10>3 ixp0>20>5>1",
                      "ixp0.10_bridged": "0", "ixp0.10_ipaddr": "10.10.0.1", "ixp0.10_netmask": "255.255.255.0",
                      "ixp0.20_bridged": "0", "ixp0.20_ipaddr": "10.20.0.1", "ixp0.20_netmask": "255.255.255.0"})
    service(router, "vlantagging", "start")
    for dev, proto, vid, prio in (("ixp0.10", "802.1Q", 10, 3), ("ixp0.20", "802.1ad", 20, 5)):
        data = link_info(router, dev)["linkinfo"]["info_data"]
        assert (data["protocol"], data["id"]) == (proto, vid), data
        assert {(m["from"], m["to"]) for m in data["egress_qos"]} == {(k, prio) for k in range(8)}, data
    assert "10.10.0.1/24" in router.sh("ip -4 -o addr show dev ixp0.10")

    host.sh("ip link add link eth0 name eth0.10 type vlan id 10 && "
            "ip link add link eth0 name eth0.20 type vlan proto 802.1ad id 20 && "
            "ip addr add 10.10.0.2/24 dev eth0.10 && ip addr add 10.20.0.2/24 dev eth0.20 && "
            "ip link set eth0.10 up && ip link set eth0.20 up")
    host.write_file("/tmp/sniff.py", SNIFF)
    host.sh("rm -f /tmp/sniff.ready /tmp/sniff.out; "
            "python3 /tmp/sniff.py eth0 02:54:56:00:00:00 10,20 90 >/dev/null 2>&1 &")
    wait_for(lambda: host.exists("/tmp/sniff.ready"), "the sniffer")
    assert pings(host, "10.10.0.1"), router.sh("ip -d link show; ip addr")
    assert pings(host, "10.20.0.1")
    wait_for(lambda: host.exists("/tmp/sniff.out"), "the tagged frames", timeout=120)
    # the router's answers: VLAN 10 with priority 3 (802.1Q), VLAN 20 with 5 (802.1ad)
    assert host.read_file("/tmp/sniff.out") == "10 3 0x8100\n20 5 0x88a8\n"

    service(router, "vlantagging", "stop")
    links = router.sh("ip -o link show")
    assert "ixp0.10" not in links and "ixp0.20" not in links
    assert not pings(host, "10.10.0.1")


# The board's ifenslave; Debian's package has no program. The same request through the
# bonding driver's own sysfs control file.
IFENSLAVE = 'ip link set dev "$2" down; echo "+$2" > /sys/class/net/"$1"/bonding/slaves\n'


def test_bond_carries_traffic_and_fails_over(lab):
    router, host = lab["router"], lab["lan1"]
    lab.link("router", "lan1", "ixp2", "eth1")
    router.standin("ifenslave", script=IFENSLAVE)
    host.sh("ip link add bond0 type bond mode active-backup miimon 100 && "
            "ip link set eth0 down && ip link set eth1 down && "
            "ip link set eth0 master bond0 && ip link set eth1 master bond0 && "
            "ip addr add 192.168.1.10/24 dev bond0 && ip link set bond0 up")
    router.sh("ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up")
    router.nvram_set({"bondings": "bond0>ixp0 bond0>ixp2", "bonding_type": "active-backup",
                      "bonding_number": "1", "bonding_policy": "layer2", "bridgesif": "br0>bond0"})
    service(router, "bonding", "start")
    bonding = "/sys/class/net/bond0/bonding"
    assert router.read_file(f"{bonding}/mode").split() == ["active-backup", "1"]
    assert router.read_file(f"{bonding}/slaves").split() == ["ixp0", "ixp2"]
    assert link_info(router, "bond0").get("master") == "br0"
    assert wait_for(lambda: pings(host, "192.168.1.1"), "the LAN host reaching the router over the bond",
                    timeout=60, step=1)

    active = router.read_file(f"{bonding}/active_slave").strip()
    lab.cut("router", active)           # the active member's cable: the other one takes over
    other = {"ixp0": "ixp2", "ixp2": "ixp0"}[active]
    wait_for(lambda: router.read_file(f"{bonding}/active_slave").strip() == other,
             "the router's bond to fail over", timeout=60)
    assert wait_for(lambda: pings(host, "192.168.1.1"), "traffic over the other member", timeout=60, step=1)

    service(router, "bonding", "stop")
    info = link_info(router, "bond0")
    assert info.get("master") is None and "UP" not in info["flags"]
