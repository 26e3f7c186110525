"""VLAN tags, bonding and the switch's /proc interface (a fixture tree: this kernel has no
802.1Q, no bonding and no switch)."""
import json

import pytest

SW = "/tmp/switch"


def ifnames(r):
    return {l["ifname"]: l for l in json.loads(r.sh("ip -j link show"))}


def add_ports(r, *names):
    for n in names:
        r.sh(f"ip link add {n} type veth peer name x{n[:12]}")


def service(r, *args, env=None):
    res = r.run(["service", *args], env=env)
    assert res.rc == 0, res.err
    return res


def test_vlantagging_passes_and_stop(router):
    add_ports(router, "eth0", "ixp0.20", "eth0.10")    # stand for the tagged devices
    router.nvram_set({"vlan_tags": "ixp0>20>5>1 eth0>10 ixp1>30>2>0 eth1 eth0>40",
                      "ixp0.20_bridged": "0", "ixp0.20_ipaddr": "10.20.0.1",
                      "ixp0.20_netmask": "255.255.255.0"})
    service(router, "vlantagging", "start")
    ip = [a for a in router.argvs("ip") if " link add" in a]
    assert ip == ["ip link add link ixp0 name ixp0.20 type vlan proto 802.1ad id 20 egress-qos-map "
                  "0:5 1:5 2:5 3:5 4:5 5:5 6:5 7:5"]
    vc = router.argvs("vconfig")
    assert vc == (["vconfig set_name_type DEV_PLUS_VID_NO_PAD", "vconfig add eth0 10"]
                  + [f"vconfig set_egress_map eth0.10 {k} 0" for k in range(8)]
                  + ["vconfig set_name_type DEV_PLUS_VID_NO_PAD", "vconfig add ixp1 30"]
                  + [f"vconfig set_egress_map ixp1.30 {k} 2" for k in range(8)])
    assert "10.20.0.1/24" in router.sh("ip -br -4 addr show dev ixp0.20")
    assert router.sh("ip -br -4 addr show dev eth0.10").split()[2:] == []
    assert "UP" in ifnames(router)["eth0.10"]["flags"]

    router.sh(": > /harness/calls.log")
    service(router, "vlantagging", "stop")
    assert router.argvs("vconfig") == ["vconfig set_name_type DEV_PLUS_VID_NO_PAD",
                                       "vconfig rem eth0.10"]          # ixp1.30 does not exist
    assert "ixp0.20" not in ifnames(router)                           # ip link delete (real)


@pytest.mark.parametrize("entry", ["eth0>10;reboot", "$(reboot)>1", "eth0>1>$(id)", "eth0>5000",
                                   "averyveryverylongname>100"])
def test_vlantagging_refuses_hostile_entries(router, entry):
    router.nvram_set({"vlan_tags": entry})
    service(router, "vlantagging", "start")
    service(router, "vlantagging", "stop")
    assert [a for a in router.argvs("vconfig") if "set_name_type" not in a] == []
    assert [a for a in router.argvs("ip") if " link " in a] == []


def test_bonding_start_and_stop(router):
    add_ports(router, "eth0", "bond0", "wlan0")
    router.sh("ip link add br1 type bridge")
    router.nvram_set({"bondings": "bond0>eth0 bond0>ixp0 bond1>wlan0", "wlan0_mode": "wdsap",
                      "bonding_type": "active-backup", "bonding_number": "2",
                      "bridgesif": "br1>bond0"})
    router.load_modules("bonding", "qca-nss-vlan")     # from an earlier start
    service(router, "bonding", "start")
    calls = [c.argv for c in router.calls() if c.name in ("insmod", "rmmod", "ifenslave", "iwpriv")]
    assert calls == [   # the second unload of bonding finds it unloaded already
        ["rmmod", "bonding"], ["rmmod", "qca-nss-vlan"],
        ["insmod", "bonding", "miimon=1000", "downdelay=200", "updelay=200", "mode=active-backup",
         "max_bonds=2", "xmit_hash_policy=layer2+3"],
        ["insmod", "qca-nss-vlan"], ["ifenslave", "bond0", "eth0"], ["ifenslave", "bond0", "ixp0"],
        ["iwpriv", "wlan0", "wdssep", "0"], ["ifenslave", "bond1", "wlan0"]]
    l = ifnames(router)
    assert l["bond0"].get("master") == "br1" and "UP" in l["bond0"]["flags"]

    router.sh(": > /harness/calls.log")
    service(router, "bonding", "stop")
    l = ifnames(router)
    assert l["bond0"].get("master") is None and "UP" not in l["bond0"]["flags"]
    assert router.argvs("rmmod") == ["rmmod bonding"]


@pytest.mark.parametrize("bondings", ["", "bond0>$(reboot) bond0>eth0;id 'bond0'>eth0 bond0>ixp0ixp0ixp0ixp0x"])
def test_bonding_without_usable_entries_leaves_module_unloaded(router, bondings):
    add_ports(router, "bond7")
    router.sh("ip link set bond7 up")
    router.nvram_set({"bondings": bondings, "bonding_number": "1"})
    router.load_modules("bonding")
    service(router, "bonding", "start")
    assert router.argvs("insmod") == [] and router.argvs("rmmod") == ["rmmod bonding"]
    assert router.argvs("ifenslave") == []
    assert "UP" not in ifnames(router)["bond7"]["flags"]      # all ten bond devices are stopped


def make_switch(r, eth="eth1"):
    r.sh(f"""set -e; b={SW}/{eth}; mkdir -p $b; : > $b/enable; : > $b/reset; : > $b/enable_vlan
for p in 0 1 2 3 4 5; do mkdir -p $b/port/$p; echo x > $b/port/$p/enable; echo x > $b/port/$p/media; done
for v in 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do mkdir -p $b/vlan/$v; echo x > $b/vlan/$v/ports; done""")


def switch_files(r):
    out = r.sh(f"cd {SW} && for f in $(find . -type f | sort); do printf '%s=%s\\n' $f \"$(cat $f)\"; done")
    return dict(l.split("=", 1) for l in out.splitlines())


def test_setup_vlans_writes_ports_media_and_vlans(router):
    make_switch(router)
    router.sh("ip link add br0 type bridge")
    router.nvram_set({"vlans": "1", "port0vlans": "1 16000", "port1vlans": "0 17000 18000 19000",
                      "port2vlans": "0 17000", "port3vlans": "0 21000", "port5vlans": "0 1 16000",
                      "portvlanlist": "1 2", "portvlan_count": "2", "lan_ifnames": "vlan1",
                      "vlan1ports": "1 2 3 5*"})
    res = service(router, "setup_vlans", "start", env={"TV_SWITCH_ROOT": SW})
    f = switch_files(router)
    assert f["./eth1/vlan/1/ports"] == "1 2 3 5*" and f["./eth1/vlan/2/ports"] == "0t 5*"
    assert f["./eth1/port/0/media"] == "AUTO" and f["./eth1/port/1/media"] == "10FD"
    assert f["./eth1/port/2/media"] == "1000FD"
    assert f["./eth1/port/3/enable"] == "0" and f["./eth1/port/0/enable"] == "1"
    assert f["./eth1/port/5/enable"] == "1" and f["./eth1/port/5/media"] == "x"
    assert f["./eth1/port/4/enable"] == "x" and f["./eth1/vlan/3/ports"] == "x"
    assert router.argvs("vconfig") == ["vconfig set_name_type VLAN_PLUS_VID_NO_PAD", "vconfig add eth1 1",
                                       "vconfig set_name_type VLAN_PLUS_VID_NO_PAD", "vconfig add eth1 2"]
    assert "configure vlan ports to 1 2 3 5*\n" in res.err and "set port 0 to AUTO\n" in res.err


@pytest.mark.parametrize("settings", [{"vlans": "0", "port5vlans": "0"}, {"port1vlans": "0"},
                                      {"port5vlans": "0", "wan_vdsl": "1"}])
def test_setup_vlans_leaves_switch_untouched(router, settings):
    make_switch(router)
    before = switch_files(router)
    router.nvram_set(settings)
    service(router, "setup_vlans", "start", env={"TV_SWITCH_ROOT": SW})
    assert switch_files(router) == before and router.argvs("vconfig") == []
    if "wan_vdsl" in settings:
        assert router.nvram_get("vdsl_state") == "0"


def test_config_vlan(router):
    make_switch(router, "eth0")
    mac = ifnames(router)["ixp1"]["address"]
    router.sh("ip link set ixp1 down")
    router.nvram_set({"vlan1ports": "0 1 2 5*", "vlan2ports": "4 5", "vlan2hwname": "et1",
                      "et1macaddr": mac.upper(), "vlan3hwname": "et9", "vlan4hwname": "et0"})
    service(router, "config_vlan", "start", env={"TV_SWITCH_ROOT": SW})
    f = switch_files(router)
    assert (f["./eth0/reset"], f["./eth0/enable_vlan"]) == ("1", "1")
    assert f["./eth0/vlan/1/ports"] == "0 1 2 5*" and f["./eth0/vlan/2/ports"] == "4 5"
    assert f["./eth0/vlan/0/ports"] == "x"
    assert router.argvs("vconfig") == ["vconfig set_name_type VLAN_PLUS_VID_NO_PAD", "vconfig add ixp1 2"]
    assert "UP" in ifnames(router)["ixp1"]["flags"]
