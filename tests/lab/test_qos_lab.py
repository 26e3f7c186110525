"""The shaper in the lab: a bulk upload from a LAN client to the isp is held near the
configured uplink rate by the HTB tree on the WAN port, and a download near the downlink rate
on imq0 (an ifb standing in for the board's IMQ device)."""
import pytest

from support import lab as L
from support.wait import wait_for

ROUTER = {
    "lan_ifname": "ixp0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
    "wan_proto": "static", "wan_ifname": "ixp1", "wan_ipaddr": "198.18.0.50",
    "wan_netmask": "255.255.255.0", "wan_gateway": L.ISP_ADDR, "wanup": "1", "filter": "on",
    "log_enable": "0", "sshd_port": "22", "http_lanport": "80", "http_wanport": "8080",
    "ipv6_enable": "0", "block_loopback": "0", "dnsmasq_enable": "0", "sfe": "0",
    "wshaper_enable": "1", "wshaper_dev": "WAN", "wshaper_uplink": "2000", "wshaper_downlink": "3000",
    "qos_type": "0", "svqos_aqd": "sfq", "svqos_pkts": "ACK |",
}
UPLINK_BITS = 2000 * 1000
DOWNLINK_BITS = 3000 * 1000
SIZE = 600_000  # bytes: 2.4 s at the uplink rate, milliseconds unshaped


@pytest.fixture
def shaped(lab):
    r = lab["router"]
    r.sh("ip link add imq0 type ifb && ip link set ixp0 up && ip link set ixp1 up && "
         "ip addr add 192.168.1.1/24 dev ixp0 && "
         f"ip addr add 198.18.0.50/24 dev ixp1 && ip route add default via {L.ISP_ADDR}")
    lab["lan1"].sh("ip addr add 192.168.1.10/24 dev eth0 && ip route add default via 192.168.1.1")
    r.nvram_set(ROUTER)
    assert r.run(["service", "firewall", "start"]).rc == 0
    return lab


def listening(lab, port):
    wait_for(lambda: f":{port} " in lab.sh("isp", "ss -Hltn"), f"the isp listening on {port}")


def upload_seconds(lab):
    # the sink keeps its input open, so it reads until the sender closes
    lab.sh("isp", "rm -f /tmp/sink; (sleep 30 | busybox nc -l -p 9000 >/tmp/sink 2>/dev/null) &")
    listening(lab, 9000)
    out = lab.sh("lan1", f"s=$(date +%s%N); head -c {SIZE} /dev/zero | "
                         f"nc -N -w 20 {L.ISP_ADDR} 9000; e=$(date +%s%N); echo $((e - s))")
    # the sender is done once its data is sent; the sink may still be writing it out
    wait_for(lambda: lab.sh("isp", "stat -c %s /tmp/sink").strip() == str(SIZE), "the sink's data")
    return int(out.strip()) / 1e9


def download_seconds(lab):
    lab.sh("isp", f"(head -c {SIZE} /dev/zero | busybox nc -l -p 9001) >/dev/null 2>&1 &")
    listening(lab, 9001)
    out = lab.sh("lan1", f"s=$(date +%s%N); nc -w 20 {L.ISP_ADDR} 9001 </dev/null >/tmp/got; "
                         "e=$(date +%s%N); echo $((e - s))")
    assert lab.sh("lan1", "stat -c %s /tmp/got").strip() == str(SIZE)
    return int(out.strip()) / 1e9


def test_bulk_download_held_near_the_downlink_rate(shaped):
    router = shaped["router"]
    assert "class htb 1:1 root rate 3Mbit" in router.sh("tc class show dev imq0")
    rate = SIZE * 8 / download_seconds(shaped)
    assert 0.5 * DOWNLINK_BITS < rate < 1.2 * DOWNLINK_BITS, rate


def test_bulk_upload_held_near_the_uplink_rate(shaped):
    router = shaped["router"]
    assert "class htb 1:1 root rate 2Mbit" in router.sh("tc class show dev ixp1")
    rate = SIZE * 8 / upload_seconds(shaped)
    assert 0.5 * UPLINK_BITS < rate < 1.2 * UPLINK_BITS, rate
    sent = [l for l in router.sh("tc -s class show dev ixp1 classid 1:1").splitlines() if "Sent" in l]
    assert sent and int(sent[0].split()[1]) >= SIZE
    # without the shaper the same upload is far faster
    assert router.run(["service", "qos", "stop"]).rc == 0
    assert SIZE * 8 / upload_seconds(shaped) > 2 * UPLINK_BITS
