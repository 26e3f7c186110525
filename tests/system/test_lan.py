"""LAN bridge br0: `service lan start|stop` on veth ports named as on the board."""
import json

import pytest

FACTORY = {
    "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0", "lan_gateway": "0.0.0.0",
    "lan_domain": "", "router_name": "tarvex", "wan_proto": "dhcp", "lan_stp": "0",
}


def links(r):
    return {l["ifname"]: l for l in json.loads(r.sh("ip -d -j link show"))}


def master(r, port):
    return links(r)[port].get("master")


def addrs(r, dev):
    return [f'{a["local"]}/{a["prefixlen"]}' for i in json.loads(r.sh(f"ip -j -4 addr show dev {dev}"))
            for a in i["addr_info"]]


def routes(r, args=""):
    return json.loads(r.sh(f"ip -j -4 route show {args}"))


def add_ports(r, *names):
    for n in names:
        r.sh(f"ip link add {n} type veth peer name x{n[:12]}")


def service(r, *args, env=None):
    res = r.run(["service", *args], env=env)
    assert res.rc == 0, res.err
    return res


@pytest.fixture
def lan(router):
    router.standin("ead", path="/usr/sbin/ead")
    add_ports(router, "eth0")
    router.nvram_set(FACTORY)
    return router


def test_start_builds_br0_and_stop_takes_it_apart(lan):
    service(lan, "lan", "start")
    l = links(lan)
    assert l["br0"]["linkinfo"]["info_kind"] == "bridge"
    assert sorted(lan.sh("ls /sys/class/net/br0/brif").split()) == ["eth0", "ixp0"]
    assert master(lan, "ixp1") is None                          # the WAN port stays out
    assert "PROMISC" in l["br0"]["flags"] and "UP" in l["br0"]["flags"]
    assert l["br0"]["linkinfo"]["info_data"]["stp_state"] == 0
    assert addrs(lan, "br0") == ["192.168.1.1/24"]
    assert l["br0"]["address"] == lan.nvram_get("lan_hwaddr").lower()
    assert lan.nvram_get("et0macaddr").lower() == l["ixp0"]["address"]
    assert routes(lan, "default") == []
    assert any(x["dst"] == "127.0.0.0/8" and x["dev"] == "lo" for x in routes(lan, "table main"))
    assert addrs(lan, "lo") == ["127.0.0.1/8"]
    assert lan.read_file("/tmp/hosts") == "127.0.0.1\tlocalhost\n192.168.1.1\ttarvex\n"
    assert [lan.nvram_get(k) for k in ("lan_ifname", "wan_ifname", "wan_ifnames", "lan_ifnames")] == [
        "br0", "ixp1", "ixp1", "ixp0 ixp1 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm"]
    assert lan.argvs("ead") == ["ead -d ixp0 -d ixp1 -d eth0 -B"]
    assert lan.argvs("gratarp") == ["gratarp br0"]

    service(lan, "lan", "stop")
    l = links(lan)
    assert "br0" not in l
    assert "UP" not in l["ixp0"]["flags"] and l["ixp0"].get("master") is None


def test_gateway_stp_and_own_address_port(lan):
    lan.nvram_set({"lan_gateway": "192.168.1.254", "lan_stp": "1", "eth0_bridged": "0",
                   "eth0_ipaddr": "10.7.0.1", "eth0_netmask": "255.255.0.0",
                   "lan_domain": "home.lan", "wan_hostname": "gw"})
    service(lan, "lan", "start")
    assert [(x["gateway"], x["dev"]) for x in routes(lan, "default")] == [("192.168.1.254", "br0")]
    assert links(lan)["br0"]["linkinfo"]["info_data"]["stp_state"] == 1
    assert master(lan, "eth0") is None and addrs(lan, "eth0") == ["10.7.0.1/16"]
    assert "gratarp eth0" in lan.argvs("gratarp")
    assert lan.read_file("/tmp/hosts") == (
        "127.0.0.1\tlocalhost\n192.168.1.1\tgw\n192.168.1.1\tgw.home.lan\n")


def test_station_mode_leaves_wan_empty(lan):
    add_ports(lan, "wlan0")
    lan.nvram_set({"wlan0_mode": "sta", "et0macaddr_safe": "02:00:00:00:10:00", "wan_ifname": "ixp1"})
    service(lan, "lan", "start")
    assert lan.nvram_get("wan_ifname") == "" and lan.nvram_get("wan_ifnames") == ""
    assert lan.nvram_get("sta_ifname") == "wlan0"
    assert lan.nvram_get("wan_hwaddr").upper() == "02:00:00:00:10:01"
    assert master(lan, "ixp1") == "br0"                          # no WAN port to keep out
    assert master(lan, "wlan0") == "br0"


@pytest.mark.parametrize("proto", ["disabled", "3g"])
def test_no_wired_wan_bridges_every_port(lan, proto):
    lan.nvram_set({"wan_proto": proto})
    service(lan, "lan", "start")
    assert lan.nvram_get("wan_ifname") == ""
    assert master(lan, "ixp1") == "br0"


@pytest.mark.parametrize("hostile", [
    "ixp0 x", "ixp0;ip link del ixp1", "$(ip link del ixp1)", "'ixp0'", "ixp0ixp0ixp0ixp0ixp0"])
def test_hostile_values_never_reach_a_shell(lan, hostile):
    lan.nvram_set({"wan_ifname2": hostile, "ixp0_hwaddr": hostile, "lan_gateway": hostile,
                   "router_name": hostile, "eth0_bridged": "0", "eth0_ipaddr": hostile,
                   "net.ipv4.neigh.default.gc_interval": hostile})
    service(lan, "lan", "start")
    l = links(lan)
    assert "ixp1" in l and master(lan, "ixp1") is None       # default WAN kept, nothing deleted
    assert master(lan, "ixp0") == "br0"
    hosts = lan.read_file("/tmp/hosts").splitlines()
    assert hosts[0] == "127.0.0.1\tlocalhost"
    # a name is data in the hosts file: only one that would break its line is left out
    assert all(l == f"192.168.1.1\t{hostile}" and " " not in hostile for l in hosts[1:])
    assert routes(lan, "default") == []
    assert addrs(lan, "eth0") == []


def test_board_10511_uses_ixp0_as_wan(lan):
    lan.write_file("/etc/board", "id=10511\nmodel=test\n")
    service(lan, "lan", "start")
    assert lan.nvram_get("wan_ifname") == "ixp0"
    assert lan.nvram_get("lan_ifnames") == "ixp0 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm"
    assert lan.sh("ls /sys/class/net/br0/brif").split() == ["eth0"]
    assert master(lan, "ixp0") is None and master(lan, "ixp1") is None


def test_user_wan_choice(lan):
    lan.nvram_set({"wan_ifname2": "eth0"})
    service(lan, "lan", "start")
    assert lan.nvram_get("wan_ifname") == "eth0"
    assert sorted(lan.sh("ls /sys/class/net/br0/brif").split()) == ["ixp0", "ixp1"]
