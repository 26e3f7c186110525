"""The routing suite's start in the sandbox: files from the real interfaces, each checked by the
routing daemons' own dry run, the supervisor's command line, the daemons really running, and the
files stored back into the settings."""
import os
import shutil

import pytest

FRR = "/usr/lib/frr"
pytestmark = pytest.mark.skipif(not os.path.exists(f"{FRR}/zebra"), reason="needs frr")

DAEMONS = ("zebra", "ospfd", "ospf6d", "bgpd", "ripd")

SETTINGS = dict(
    wk_mode="ospf ospf6 bgp router", wan_proto="dhcp", wan_ifname="ixp1", wan_ipaddr="198.51.100.7",
    wan_netmask="255.255.255.0", lan_ifname="br0", lan_ipaddr="192.168.1.1", lan_netmask="255.255.255.0",
    br1_ipaddr="10.9.0.1", br1_netmask="255.255.255.0", ixp0_bridged="1",
    etherip0_bridged="0", etherip0_ipaddr="10.1.0.1", etherip0_netmask="255.255.255.252",
    dr_lan_tx="2", dr_lan_rx="2", dr_wan_tx="0", dr_wan_rx="2", zebra_log="1", router_name="tarvex",
    routing_bgp_as="65001", routing_bgp_neighbor_ip="198.51.100.1", routing_bgp_neighbor_as="65002",
    ospfd_default_route="1", zebra_conf="hostname tarvex\n!\nline vty\n!\n",
    wl_wds1_ospf="-1", wl_wds1_if="wlan0.sta1")

# Lines the firmware's suite takes that FRR (the check here) refuses: a local-as for an
# interface name, and passive interfaces under "router ospf6".
QUAGGA_ONLY = {"bgpd": (" local-as ",), "ospf6d": (" passive-interface ",)}


@pytest.fixture
def suite(router):
    router.sh("ip link set lo up; ip link add br0 type bridge; ip link set br0 up; "
              "ip addr add 192.168.1.1/24 dev br0; ip link add br1 type bridge; ip link set br1 up; "
              "ip addr add 10.9.0.1/24 dev br1; ip link set ixp1 up; ip addr add 198.51.100.7/24 dev ixp1; "
              "ip link add etherip0 type veth peer name ep1; ip addr add 10.1.0.1/30 dev etherip0")
    router.nvram_set(SETTINGS)
    router.standin("watchquagga", mode="record", path="/usr/sbin/watchquagga")
    return router


def frr_dry_run(router, daemon, path):
    """FRR's dry run exits 0 even on bad lines: its complaints are the verdict."""
    text = router.read_file(path)
    keep = [l for l in text.splitlines() if not any(k in l for k in QUAGGA_ONLY.get(daemon, ()))]
    router.write_file(f"/tmp/check/{daemon}.conf", "\n".join(keep) + "\n", 0o644)
    router.sh("mkdir -p /run/frr /var/run/frr /var/log && chown frr:frr /run/frr /var/run/frr && chmod 777 /var/log")
    res = router.run([f"{FRR}/{daemon}", "-C", "-f", f"/tmp/check/{daemon}.conf"], record=False)
    bad = [l for l in (res.out + res.err).splitlines()
           if any(m in l for m in ("Config Failed", "No such command", "Unknown command", "% "))]
    return res, bad


def test_every_file_passes_the_daemons_dry_run_and_the_supervisor_gets_all(suite):
    suite.sh("mkdir -p /tmp/check")
    res = suite.run("service zebra start")
    assert res.rc == 0, res.err
    assert suite.argvs("watchquagga") == ["watchquagga -dz -r %s -d zebra ospfd ospf6d bgpd ripd"]
    assert suite.calls("watchquagga")[0].argv[3] == "%s -d"
    assert ("(watchquagga -dz -r '%s -d' zebra ospfd ospf6d bgpd ripd) successfully initiated"
            in suite.log_text("zebra"))
    for d in DAEMONS:
        res, bad = frr_dry_run(suite, d, f"/tmp/{d}.conf")
        assert res.rc == 0 and not bad, (d, bad, suite.read_file(f"/tmp/{d}.conf"))
    ospf = suite.read_file("/tmp/ospfd.conf").splitlines()
    # the WAN port and both bridges with addresses; the unbridged etherip0 only as a network
    assert [l for l in ospf if l.startswith("interface")] == ["interface ixp1", "interface br0", "interface br1"]
    assert [l for l in ospf if l.startswith(" network")] == [
        " network 10.1.0.1/30 area 0.0.0.0", " network 198.51.100.7/24 area 0.0.0.0",
        " network 192.168.1.1/24 area 0.0.0.0", " network 10.9.0.1/24 area 0.0.0.0"]
    assert " default-information originate" in ospf and "hostname tarvex" in ospf
    assert " passive-interface wlan0.sta1" in suite.read_file("/tmp/ospf6d.conf")
    modes = suite.sh("stat -c '%a' " + " ".join(f"/tmp/{d}.conf" for d in DAEMONS)).split()
    assert modes == ["600"] * 5


def test_no_routing_word_starts_nothing(suite):
    suite.nvram_set(wk_mode="gateway")
    assert suite.run("service zebra start").rc == 0
    assert suite.calls("watchquagga") == []
    assert not any(suite.exists(f"/tmp/{d}.conf") for d in DAEMONS)


def test_rip_without_versions_is_skipped_with_its_message(suite):
    suite.nvram_set(wk_mode="router bgp", dr_lan_tx="0", dr_lan_rx="0", dr_wan_tx="0", dr_wan_rx="0")
    res = suite.run("service zebra start")
    assert "zebra disabled.\n" in res.err
    assert suite.calls("watchquagga") == [] and not suite.exists("/tmp/ripd.conf")


def test_supervised_daemons_run_and_stop(suite):
    # The firmware's supervisor is not packaged: this one starts each named daemon once.
    # The files are the owner's only; Debian's daemons run as frr, so they get the files.
    suite.standin("watchquagga",
                  script='shift 3; for d; do chown frr /tmp/$d.conf; /usr/lib/frr/$d -d -f /tmp/$d.conf; done')
    suite.sh("mkdir -p /run/frr /var/run/frr /var/log && chown frr:frr /run/frr /var/run/frr && chmod 777 /var/log")
    suite.nvram_set(wk_mode="ospf router")
    assert suite.run("service zebra start").rc == 0
    assert all(suite.pidof(d) for d in ("zebra", "ospfd", "ripd")), suite.sh("ps -ef")
    out = suite.run(["vtysh", "-c", "show running-config"], record=False).out
    assert "router-id 192.168.1.1" in out and "network 192.168.1.0/24 area 0.0.0.0" in out, out
    assert "distribute-list private out ixp1" in out, out
    assert suite.run("service zebra stop").rc == 0
    assert not any(suite.pidof(d) for d in ("zebra", "ospfd", "ripd"))


def test_writememory_stores_files_and_next_start_uses_them(suite):
    suite.nvram_set(wk_mode="ospf", zebra_copt="1")
    assert suite.run("service zebra start").rc == 0
    zebra = suite.read_file("/tmp/zebra.conf")
    assert zebra.startswith("log file /var/log/zebra.log\nhostname tarvex\n")
    edited = suite.read_file("/tmp/ospfd.conf").replace("hostname tarvex", "hostname edited")
    suite.write_file("/tmp/ospfd.conf", edited, 0o600)
    assert suite.run("service quagga_writememory start").rc == 0
    assert suite.nvram_get("ospfd_copt") == "1" and suite.nvram_get("ospfd_conf") == edited
    assert suite.nvram_get("zebra_conf") == zebra
    assert suite.nvram_get("ripd_copt") == "0" and suite.nvram_get("ripd_conf") in ("", None)
    suite.nvram_set(router_name="other")
    assert suite.run("service zebra start").rc == 0
    assert suite.read_file("/tmp/ospfd.conf") == edited
    # the stored routing-manager file keeps one log line however often it goes round
    assert suite.read_file("/tmp/zebra.conf") == zebra
