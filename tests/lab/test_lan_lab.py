"""A LAN client on ixp0 reaches the router once `service lan start` built br0."""
import json

FACTORY = {"lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0", "lan_gateway": "0.0.0.0",
           "lan_stp": "0", "wan_proto": "dhcp", "router_name": "tarvex", "lan_domain": ""}


def test_lan_client_reaches_router_and_not_the_wan_side(lab):
    router, client = lab["router"], lab["lan1"]
    router.nvram_set(FACTORY)
    client.sh("ip addr add 192.168.1.100/24 dev eth0")
    assert client.run(["busybox", "ping", "-c", "1", "-W", "1", "192.168.1.1"]).rc != 0   # nothing yet

    res = router.run(["service", "lan", "start"])
    assert res.rc == 0, res.err
    ping = client.run(["busybox", "ping", "-c", "3", "-i", "0.2", "-W", "2", "192.168.1.1"])
    assert ping.rc == 0, ping.out + ping.err
    neigh = json.loads(client.sh("ip -j neigh show 192.168.1.1 dev eth0"))
    assert neigh[0]["lladdr"] == router.nvram_get("lan_hwaddr").lower()

    # the WAN port is not bridged: a LAN client cannot reach the ISP's segment directly
    client.sh("ip addr add 198.18.0.77/24 dev eth0")
    assert client.run(["busybox", "ping", "-c", "1", "-W", "1", "198.18.0.1"]).rc != 0

    assert router.run(["service", "lan", "stop"]).rc == 0
    assert client.run(["busybox", "ping", "-c", "1", "-W", "1", "192.168.1.1"]).rc != 0
