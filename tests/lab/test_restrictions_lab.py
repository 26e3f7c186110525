"""Access restrictions in the lab: a MAC restriction cuts one LAN client off from the isp while
another passes; `filter del` lifts it and `filter add` puts it back."""
import pytest

from support import lab as L
from support.lab import Lab

ROUTER = {
    "lan_ifname": "ixp0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
    "wan_proto": "static", "wan_ifname": "ixp1", "wan_ipaddr": "198.18.0.50",
    "wan_netmask": "255.255.255.0", "wan_gateway": L.ISP_ADDR, "wanup": "1", "filter": "on",
    "log_enable": "0", "sshd_port": "22", "http_lanport": "80", "http_wanport": "8080",
    "ipv6_enable": "0", "block_loopback": "0", "dnsmasq_enable": "0", "sfe": "0",
}


@pytest.fixture
def lab2(sandbox_session):
    lb = Lab(sandbox_session)
    try:
        lb.standard(lan_clients=2)
        r = lb["router"]
        r.sh("ip link set ixp0 up && ip link set ixp1 up && ip addr add 192.168.1.1/24 dev ixp0 && "
             f"ip addr add 198.18.0.50/24 dev ixp1 && ip route add default via {L.ISP_ADDR}")
        for i in (1, 2):
            lb[f"lan{i}"].sh(f"ip addr add 192.168.1.{9 + i}/24 dev eth0 && ip route add default via 192.168.1.1")
        yield lb
    finally:
        lb.close()


def reaches_isp(lab, host, limit=3):
    """A blocked client's request is dropped and takes the whole limit: the short default
    serves the checks that expect no answer, the others pass a generous limit."""
    return lab.run(host, ["curl", "-s", "--max-time", str(limit), f"http://{L.ISP_ADDR}/"]).out == "isp ok\n"


def test_mac_restriction_blocks_one_client(lab2):
    router = lab2["router"]
    mac1 = lab2["lan1"].sh("cat /sys/class/net/eth0/address").strip().upper()
    router.nvram_set(dict(ROUTER, filter_rule1="$STAT:1$NAME:kid$$", filter_mac_grp1=mac1))
    assert router.run(["service", "firewall", "start"]).rc == 0
    assert not reaches_isp(lab2, "lan1")
    assert reaches_isp(lab2, "lan2", 20)
    assert router.run(["/sbin/filter", "del", "1"]).rc == 0
    assert reaches_isp(lab2, "lan1", 20)
    assert router.run(["/sbin/filter", "add", "1"]).rc == 0
    assert not reaches_isp(lab2, "lan1")
    assert reaches_isp(lab2, "lan2", 20)
