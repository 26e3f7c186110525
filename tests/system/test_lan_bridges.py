"""Extra bridges, bridge ports, network hotplug events, getbridge and setportprio."""
import json

import pytest


def link(r, name):
    out = json.loads(r.sh(f"ip -d -j link show dev {name}"))
    return out[0]


def brinfo(r, name):
    return link(r, name)["linkinfo"]["info_data"]


def brif(r, br, port, attr):
    return int(r.sh(f"cat /sys/class/net/{br}/brif/{port}/{attr}").strip())


def ifnames(r):
    return {l["ifname"] for l in json.loads(r.sh("ip -j link show"))}


def add_ports(r, *names):
    for n in names:
        r.sh(f"ip link add {n} type veth peer name x{n[:12]}")


def service(r, *args, env=None):
    res = r.run(["service", *args], env=env)
    assert res.rc == 0, res.err
    return res


@pytest.fixture
def br(router):
    add_ports(router, "eth0", "eth1", "wlan0")
    router.sh("ip link add br0 type bridge")
    router.nvram_set({"lan_ifname": "br0", "lan_hwaddr": "02:00:00:00:aa:01"})
    return router


def test_bridges_modes_priorities_times_and_mtu(br):
    br.nvram_set({"bridges": "br1>STP>4096>1400>10>25 br2>Off br3>RSTP>>>>7 br4 br5>On",
                  "br3_hwaddr": "02:00:00:00:33:03"})
    service(br, "bridging", "start")
    names = ifnames(br)
    assert {"br1", "br2", "br3"} <= names and not {"br4", "br5"} & names
    i1, i2, i3 = brinfo(br, "br1"), brinfo(br, "br2"), brinfo(br, "br3")
    assert (i1["stp_state"], i1["priority"], i1["forward_delay"], i1["max_age"]) == (1, 4096, 1000, 2500)
    assert link(br, "br1")["mtu"] == 1400 and br.nvram_get("br1_mtu") == "1400"
    assert (i2["stp_state"], i2["forward_delay"], i2["max_age"]) == (0, 1500, 2000)
    assert br.nvram_get("br2_mtu") == ""
    assert (i3["stp_state"], i3["forward_delay"], i3["max_age"]) == (1, 1500, 700)
    assert link(br, "br3")["address"] == "02:00:00:00:33:03"
    assert link(br, "br1")["address"] == "02:00:00:00:aa:01"      # no own MAC: the LAN's
    assert "UP" in link(br, "br1")["flags"]
    assert br.argvs("mstpctl") == [
        "mstpctl addbridge br1", "mstpctl setforcevers br1 stp", "mstpctl delbridge br2",
        "mstpctl addbridge br3", "mstpctl setforcevers br3 rstp"]

    service(br, "bridging", "stop")
    assert not {"br1", "br2", "br3"} & ifnames(br) and "br0" in ifnames(br)


def test_bridgesif_port_settings_placeholder_and_stop(br):
    br.nvram_set({"bridges": "br1>Off",
                  "bridgesif": "br1>eth0>5>1>0>100 EOP>eth1>9 br1>wlan0>7 br0>eth1>>>>19"})
    service(br, "bridging", "start")
    service(br, "bridgesif", "start")
    assert sorted(br.sh("ls /sys/class/net/br1/brif").split()) == ["eth0", "wlan0"]
    assert [brif(br, "br1", "eth0", a) for a in ("priority", "hairpin_mode", "path_cost")] == [5, 1, 100]
    assert brif(br, "br1", "wlan0", "priority") == 7
    assert brif(br, "br1", "wlan0", "hairpin_mode") == 0
    assert br.sh("ls /sys/class/net/br0/brif").split() == ["eth1"]
    assert brif(br, "br0", "eth1", "path_cost") == 19
    assert brif(br, "br0", "eth1", "priority") == 32               # empty fields untouched
    assert br.argvs("mstpctl")[-1] == "mstpctl delbridge br0"      # lan_stp unset: off

    service(br, "bridgesif", "stop")
    assert br.sh("ls /sys/class/net/br1/brif /sys/class/net/br0/brif").split() == [
        "/sys/class/net/br0/brif:", "/sys/class/net/br1/brif:"]


@pytest.mark.parametrize("name", ["br 9", "br$(id)", "br;ip link del eth0", "'br9'",
                                  "brbrbrbrbrbrbrbr9", "../../eth0"])
def test_hostile_bridge_and_port_names(br, name):
    before = ifnames(br)
    br.nvram_set({"bridges": f"br1>Off {name}>STP>1",
                  "bridgesif": f"br1>eth1 {name}>eth0 br1>{name}"})
    service(br, "bridging", "start")
    service(br, "bridgesif", "start")
    assert ifnames(br) == before | {"br1"}
    assert br.sh("ls /sys/class/net/br1/brif").split() == ["eth1"]
    assert link(br, "eth0").get("master") is None
    service(br, "bridgesif", "stop")
    service(br, "bridging", "stop")
    assert ifnames(br) == before


def test_hotplug_station_interface(br):
    br.sh("ip link add br1 type bridge")
    add_ports(br, "wlan0.sta1")
    br.nvram_set({"wlan0_bridged": "1", "bridgesif": "br1>wlan0>12>1>1>33"})
    env = {"INTERFACE": "wlan0.sta1", "ACTION": "add"}
    service(br, "hotplug_net", "start", env=env)
    assert link(br, "wlan0.sta1").get("master") == "br1"
    assert "UP" in link(br, "wlan0.sta1")["flags"]
    assert [brif(br, "br1", "wlan0.sta1", a) for a in ("priority", "hairpin_mode", "path_cost")] == [12, 1, 33]
    rps = br.sh("cat /sys/class/net/wlan0.sta1/queues/rx-0/rps_cpus").strip()
    ncpu = int(br.sh("getconf _NPROCESSORS_ONLN"))
    assert int(rps.replace(",", ""), 16) == (1 if ncpu > 1 else 0)

    service(br, "hotplug_net", "start", env={"INTERFACE": "wlan0.sta1", "ACTION": "remove"})
    assert link(br, "wlan0.sta1").get("master") is None
    assert "UP" not in link(br, "wlan0.sta1")["flags"]


def test_hotplug_unbridged_radio_and_other_events(br):
    add_ports(br, "wlan0.sta2")
    service(br, "hotplug_net", "start", env={"INTERFACE": "wlan0.sta2", "ACTION": "add"})
    assert "UP" in link(br, "wlan0.sta2")["flags"] and link(br, "wlan0.sta2").get("master") is None
    for env in ({"INTERFACE": "wlan0.sta2"}, {"ACTION": "add"},
                {"INTERFACE": "wlan0.sta2;ip link del eth0", "ACTION": "add"}):
        service(br, "hotplug_net", "start", env=env)
    assert "eth0" in ifnames(br)


def test_getbridge_and_setportprio(br):
    br.sh("ip link add br1 type bridge; ip link set eth0 master br1")
    br.nvram_set({"bridgesif": "br1>eth0>9>1>1>44 br1>eth1"})
    assert br.run(["getbridge", "eth0"]).out == "br1\n"
    assert br.run(["getbridge", "wlan0"]).out == "br0\n"
    res = br.run(["getbridge"])
    assert (res.rc, res.err) == (255, "syntax: getbridge [ifname]\n")
    res = br.run(["setportprio", "br1"])
    assert (res.rc, res.err) == (255, "syntax: setportprio [bridge] [ifname]\n")
    assert br.run(["setportprio", "br1", "eth0"]).rc == 0
    assert [brif(br, "br1", "eth0", a) for a in ("priority", "hairpin_mode", "path_cost")] == [9, 1, 44]


def test_over_long_names_never_act_on_the_cut_name(br):
    add_ports(br, "eth0aaaaaaaaaaa")                         # 15 characters: the kernel's limit
    br.sh("ip link add bridgexxxxxxxxx type bridge")
    br.nvram_set({"bridges": "bridgexxxxxxxxxY>STP>7",
                  "bridgesif": "bridgexxxxxxxxx>eth0aaaaaaaaaaaZ bridgexxxxxxxxxY>eth0",
                  "eth0aaaaaaaaaaaZ_bridged": "1", "wlan0_bridged": "1"})
    service(br, "bridging", "start")
    service(br, "bridgesif", "start")
    assert brinfo(br, "bridgexxxxxxxxx")["priority"] == 32768 and brinfo(br, "bridgexxxxxxxxx")["stp_state"] == 0
    assert br.sh("ls /sys/class/net/bridgexxxxxxxxx/brif").split() == []
    service(br, "hotplug_net", "start", env={"INTERFACE": "eth0aaaaaaaaaaaZ", "ACTION": "add"})
    service(br, "bridging", "stop")
    assert "bridgexxxxxxxxx" in ifnames(br) and "eth0aaaaaaaaaaa" in ifnames(br)
