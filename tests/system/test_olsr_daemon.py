"""The mesh routing start in the sandbox: olsrd is not packaged, so a recording stand-in takes
its place; the file, the module load, the smart-gateway IPv6 start and the stop are real."""
import pytest

SETTINGS = dict(wk_mode="olsr", lan_ipaddr="192.168.1.1", olsrd_pollsize="0.1", olsrd_redundancy="2",
                olsrd_coverage="7", olsrd_lqfisheye="1", olsrd_lqaging="0.1", olsrd_lqlevel="2",
                olsrd_hysteresis="0", olsrd_smartgw="0",
                olsrd_interfaces="ixp0>2.0>20.0>5.0>300.0>5.0>300.0>5.0>300.0>1.0")


@pytest.fixture
def mesh(router):
    router.nvram_set(SETTINGS)
    router.standin("olsrd", mode="daemon", path="/usr/sbin/olsrd")
    return router


def test_start_writes_file_loads_ipip_and_runs_olsrd(mesh):
    assert mesh.run("service olsrd start").rc == 0
    assert mesh.argvs("olsrd") == ["olsrd"]
    assert "insmod ipip" in mesh.argvs("insmod") or "modprobe ipip" in mesh.argvs("modprobe"), mesh.argvs()
    conf = mesh.read_file("/tmp/olsrd.conf")
    assert "MainIp 192.168.1.1\n" in conf and "SmartGateway no\n" in conf
    assert '\tPlParam "Net"\t"192.168.1.0 255.255.255.0"\n' in conf
    assert 'Interface "ixp0"\n{\n\tHelloInterval\t2.0\n' in conf
    assert mesh.pidof("olsrd")
    # a second start replaces the running daemon
    first = mesh.pidof("olsrd")
    assert mesh.run("service olsrd start").rc == 0
    assert mesh.pidof("olsrd") and mesh.pidof("olsrd") != first
    assert mesh.run("service olsrd stop").rc == 0
    assert mesh.pidof("olsrd") == []


def test_mode_with_more_words_starts_nothing(mesh):
    mesh.nvram_set(wk_mode="olsr ospf")
    assert mesh.run("service olsrd start").rc == 0
    assert mesh.calls("olsrd") == [] and not mesh.exists("/tmp/olsrd.conf")


def test_smart_gateway_turns_ipv6_on(mesh):
    mesh.nvram_set(olsrd_smartgw="1")
    assert mesh.run("service olsrd start").rc == 0
    assert mesh.nvram_get("ipv6_enable") == "1"
    conf = mesh.read_file("/tmp/olsrd.conf")
    assert 'SmartGateway yes\nSmartGatewayAllowNAT yes\nSmartGatewayUplink "both"\n' in conf


def test_stored_file_is_used_whole(mesh):
    mesh.nvram_set(olsrd_conf="DebugLevel 1\nInterface \"ixp0\" {}\n")
    assert mesh.run("service olsrd start").rc == 0
    assert mesh.read_file("/tmp/olsrd.conf") == "DebugLevel 1\nInterface \"ixp0\" {}\n"
    assert mesh.argvs("olsrd") == ["olsrd"]
