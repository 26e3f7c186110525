"""udhcpc's events as its script delivers them: /tmp/dhcpc -> /sbin/rc -> dhcpc main.
(The real client against a real server runs in tests/lab/test_wan_lab.py.)"""
import json
import time

import pytest

from support.wait import wait_for as _wait_for

WAN = {"wan_proto": "dhcp", "wan_ifname": "ixp1", "lan_ifname": "br0"}
LEASE = {"interface": "ixp1", "ip": "198.18.1.50", "subnet": "255.255.255.0",
         "router": "198.18.1.1", "dns": "198.18.1.1 198.18.1.2", "domain": "isp.example",
         "lease": "120"}


@pytest.fixture
def dhcp(router):
    router.nvram_set(WAN)
    router.sh("ln -s /sbin/rc /tmp/dhcpc && ip link set ixp1 up")
    return router


def event(router, word, env):
    return router.run(["/tmp/dhcpc", word], env=env)


def uptime(router):
    return int(float(router.read_file("/proc/uptime").split()[0]))


def test_bound_configures_and_completes(dhcp):
    start = uptime(dhcp)
    assert event(dhcp, "bound", LEASE).rc == 0
    assert "198.18.1.50/24" in dhcp.sh("ip -4 -o addr show dev ixp1")
    assert (dhcp.nvram_get("wan_ipaddr"), dhcp.nvram_get("wan_gateway"),
            dhcp.nvram_get("wan_get_dns"), dhcp.nvram_get("wan_get_domain"),
            dhcp.nvram_get("wan_lease"), dhcp.nvram_get("dhcpc_done"),
            dhcp.nvram_get("wanup")) == \
        ("198.18.1.50", "198.18.1.1", "198.18.1.1 198.18.1.2", "isp.example", "120", "1", "1")
    exp = int(dhcp.read_file("/tmp/udhcpc.expires"))
    assert start + 120 - 1 <= exp <= uptime(dhcp) + 120 + 1  # the uptime at the event, plus the lease


def test_event_words(dhcp):
    assert event(dhcp, "rebound", LEASE).rc == 0
    assert dhcp.nvram_get("wan_ipaddr") == "198.18.1.50"
    assert event(dhcp, "nonsense", LEASE).rc == 22
    assert dhcp.run(["/tmp/dhcpc"], env=LEASE).rc == 22
    # renew with a changed DNS list only: stored, nothing reconfigured
    dhcp.nvram_set(dhcpc_done="x")
    assert event(dhcp, "renew", dict(LEASE, dns="198.18.1.3")).rc == 0
    assert dhcp.nvram_get("wan_get_dns") == "198.18.1.3"
    assert dhcp.nvram_get("dhcpc_done") == ""
    assert len([l for l in dhcp.log_lines("wan") if l.msg.startswith("WAN is up")]) == 1


def test_update_records_without_reconfiguring(dhcp):
    event(dhcp, "bound", LEASE)
    assert event(dhcp, "update", dict(LEASE, ip="198.18.1.77", lease="300")).rc == 0
    assert dhcp.nvram_get("wan_ipaddr") == "198.18.1.77"
    assert dhcp.nvram_get("wan_lease") == "300"
    assert "198.18.1.50/24" in dhcp.sh("ip -4 -o addr show dev ixp1")


def test_deconfig(dhcp):
    event(dhcp, "bound", LEASE)
    dhcp.sh("touch /tmp/get_lease_time /tmp/lease_time")
    assert event(dhcp, "deconfig", {"interface": "ixp1"}).rc == 0
    assert "inet " not in dhcp.sh("ip -4 -o addr show dev ixp1")
    assert (dhcp.nvram_get("wan_ipaddr"), dhcp.nvram_get("wan_netmask"),
            dhcp.nvram_get("wan_gateway"), dhcp.nvram_get("wan_get_dns"),
            dhcp.nvram_get("wan_lease")) == ("0.0.0.0", "0.0.0.0", "0.0.0.0", "", "0")
    assert not dhcp.exists("/tmp/get_lease_time") and not dhcp.exists("/tmp/lease_time")
    assert abs(int(dhcp.read_file("/tmp/udhcpc.expires")) - uptime(dhcp)) <= 1


def test_hostile_server_values(dhcp):
    dhcp.nvram_set(wan_gateway="198.18.1.1")
    env = dict(LEASE, router="$(touch /tmp/pwned)", dns="198.18.1.1 `touch /tmp/pwned` 1.2.3.4",
               domain="isp.example\nnameserver 6.6.6.6", lease="4294967295",
               staticroutes="10.0.0.0/8 198.18.1.1;touch${IFS}/tmp/pwned 10.9.0.0/16 198.18.1.1",
               hostname="$(touch /tmp/pwned)")
    start = uptime(dhcp)
    assert event(dhcp, "bound", env).rc == 0
    assert dhcp.nvram_get("wan_gateway") == "198.18.1.1"
    assert dhcp.nvram_get("wan_get_dns") == "198.18.1.1 1.2.3.4"
    assert dhcp.nvram_get("wan_get_domain") == ""
    assert dhcp.nvram_get("wan_lease") == "4294967295"
    # the expiry is summed in 64 bits
    assert int(dhcp.read_file("/tmp/udhcpc.expires")) >= 4294967295 + start - 1
    assert "6.6.6.6" not in dhcp.read_file("/tmp/resolv.conf")
    assert dhcp.read_file("/tmp/udhcpstaticroutes") == "10.9.0.0/16 198.18.1.1 ixp1\n"
    assert not dhcp.exists("/tmp/pwned")
    log = dhcp.log_text("udhcpc")
    assert "router from the server refused" in log and "domain name from the server refused" in log


@pytest.mark.parametrize("bad", [{"ip": "198.18.1.500"}, {"subnet": "255.0.255.0"},
                                 {"lease": "-1"}, {"interface": "ixp1;reboot"}])
def test_bad_lease_parts_refused(dhcp, bad):
    dhcp.nvram_set(wan_ipaddr="198.18.1.9", wan_netmask="255.255.0.0", wan_lease="60")
    event(dhcp, "bound", dict(LEASE, **bad))
    key = {"ip": "wan_ipaddr", "subnet": "wan_netmask", "lease": "wan_lease"}.get(next(iter(bad)))
    if key:
        assert dhcp.nvram_get(key) == {"wan_ipaddr": "198.18.1.9", "wan_netmask": "255.255.0.0",
                                       "wan_lease": "60"}[key]
    else:
        assert "inet " not in dhcp.sh("ip -4 -o addr show dev ixp1")


def test_event_waits_for_pending_action(dhcp):
    holder = dhcp.start_daemon("holder")
    dhcp.write_file("/tmp/.action", f"{holder}\n")
    res = dhcp.run(["/bin/sh", "-c", f"(sleep 1; kill {holder}) & exec /tmp/dhcpc bound"],
                   env=LEASE)
    assert res.rc == 0
    assert dhcp.nvram_get("wan_ipaddr") == "198.18.1.50"


def test_iptv_client_events(dhcp):
    dhcp.sh("ln -s /sbin/rc /tmp/dhcpc_tv")
    env = {"interface": "ixp0", "ip": "10.20.0.5", "subnet": "255.255.0.0",
           "staticroutes": "239.0.0.0/8 10.20.0.1"}
    dhcp.sh("ip link set ixp0 up")
    assert dhcp.run(["/tmp/dhcpc_tv", "bound"], env=env).rc == 0
    assert dhcp.nvram_get("tvnicaddr") == "10.20.0.5"
    addr = json.loads(dhcp.sh("ip -j -4 addr show dev ixp0"))[0]["addr_info"][0]
    assert (addr["local"], addr["prefixlen"], addr["broadcast"]) == ("10.20.0.5", 16, "10.20.255.255")
    assert dhcp.read_file("/tmp/tvrouting") == "239.0.0.0/8 10.20.0.1 ixp0\n"
    # option 249 alone, then a lease without routes: no stale list is kept
    ms = {k: v for k, v in env.items() if k != "staticroutes"}
    ms["msstaticroutes"] = "232.0.0.0/8 10.20.0.1"
    assert dhcp.run(["/tmp/dhcpc_tv", "renew"], env=ms).rc == 0
    assert dhcp.read_file("/tmp/tvrouting") == "232.0.0.0/8 10.20.0.1 ixp0\n"
    del ms["msstaticroutes"]
    assert dhcp.run(["/tmp/dhcpc_tv", "renew"], env=ms).rc == 0
    assert dhcp.sh("test -e /tmp/tvrouting && echo yes || echo no").strip() == "no"
    assert dhcp.run(["/tmp/dhcpc_tv", "deconfig"], env=env).rc == 0
    assert dhcp.nvram_get("tvnicaddr") == "10.20.0.5"
    assert dhcp.run(["/tmp/dhcpc_tv", "bogus"], env=env).rc == 22


def test_stop_dhcpc_follows_the_pid_rule(dhcp):
    other = dhcp.start_daemon("innocent")
    dhcp.write_file("/var/run/udhcpc.pid", f"{other}\n")
    dhcp.run("service dhcpc stop", check=True)
    assert dhcp.pidof("innocent") == [other]
    client = dhcp.start_daemon("udhcpc")
    dhcp.write_file("/var/run/udhcpc.pid", f"{client}\n")
    dhcp.run("service dhcpc stop", check=True)
    assert dhcp.pidof("udhcpc") == []
    assert "udhcp client process successfully stopped" in dhcp.log_text("udhcpc")
    assert dhcp.exists("/var/run/udhcpc.pid")


def test_dhcp_auth_command_line(dhcp):
    dhcp.nvram_set(wan_proto="dhcp_auth", dhcp_authentication="00010203",
                   dhcp_clientid="01021122334455", dhcp_userclass="abc",
                   dhcpc_vendorclass="tarvex", dhcpc_requestip="198.18.1.140", dhcpc_121="0")
    dhcp.standin("udhcpc", path="/usr/sbin/udhcpc")
    dhcp.run("service wan_boot start", check=True)
    # started detached: its call may land just after the start returned
    _wait_for(lambda: dhcp.argvs("udhcpc"), fail=False)
    assert dhcp.argvs("udhcpc") == [
        "udhcpc -i ixp1 -p /var/run/udhcpc.pid -s /tmp/dhcpc -O routes -x 0x5a:00010203 "
        "-x 0x3d:01021122334455 -V tarvex -x 0x4d:616263 -r 198.18.1.140"]
    # the start cleared the lease state
    assert dhcp.nvram_get("wan_ipaddr") == ""
    # the authentication value stays out of the log
    log = dhcp.log_text("udhcpc")
    assert "0x5a:****" in log and "00010203" not in log


@pytest.mark.parametrize("proto, key, default_route", [("pptp", "pptp", True),
                                                       ("l2tp", "l2tp", False)])
def test_tunnel_underlay_lease(dhcp, proto, key, default_route):
    dhcp.nvram_set(wan_proto=proto, pptp_use_dhcp="1", l2tp_use_dhcp="1",
                   **{f"{key}_server_name": "198.18.1.77"})
    dhcp.sh("ip link set ixp1 up")
    assert event(dhcp, "bound", LEASE).rc == 0
    addr = json.loads(dhcp.sh("ip -j -4 addr show dev ixp1"))[0]["addr_info"][0]
    assert (addr["local"], addr["prefixlen"]) == ("198.18.1.50", 24)
    # the underlay's mask is not the WAN's
    assert dhcp.nvram_get("wan_netmask") == ""
    assert dhcp.nvram_get("wan_gateway_buf") == "198.18.1.1"
    assert dhcp.nvram_get(f"{key}_server_ip") == "198.18.1.77"
    assert dhcp.nvram_get("dhcpc_done") == "1"
    assert dhcp.nvram_get("wanup") != "1"
    got = {(r["dst"], r.get("gateway")) for r in json.loads(dhcp.sh("ip -j -4 route show"))}
    assert {("198.18.1.77", "198.18.1.1"), ("198.18.1.2", "198.18.1.1")} <= got
    assert (("default", "198.18.1.1") in got) == default_route
    # L2TP drops the name-server host route to the gateway itself
    assert (("198.18.1.1", "198.18.1.1") in got) == default_route


@pytest.mark.parametrize("case", ["stopped_link", "other_client", "current_client"])
def test_events_of_a_stopped_link_or_a_replaced_client_are_dropped(dhcp, case):
    """An event for a stopped WAN, or from a udhcpc that is not the one in the pid file, changes
    nothing; the client named in the pid file is served."""
    current = dhcp.start_daemon("udhcpc")
    dhcp.write_file("/var/run/udhcpc.pid", f"{current}\n")
    cmd = ["/tmp/dhcpc", "bound"]
    if case == "stopped_link":
        dhcp.run("service wan stop", check=True)
        dhcp.write_file("/var/run/udhcpc.pid", f"{dhcp.start_daemon('udhcpc')}\n")
    else:
        # the event's parent is a process named udhcpc (a shell copy), as when udhcpc runs its script
        dhcp.sh("mkdir -p /tmp/x && cp /bin/dash /tmp/x/udhcpc")
        cmd = ["/tmp/x/udhcpc", "-c", "/tmp/dhcpc bound; true"]
        if case == "current_client":
            # the pid file names that shell itself
            cmd = ["/tmp/x/udhcpc", "-c", "echo $$ > /var/run/udhcpc.pid; /tmp/dhcpc bound; true"]
    assert dhcp.run(cmd, env=LEASE).rc == 0
    served = case == "current_client"
    assert (dhcp.nvram_get("wan_ipaddr") == "198.18.1.50") == served
    assert (dhcp.nvram_get("wanup") == "1") == served
    assert ("198.18.1.50/24" in dhcp.sh("ip -4 -o addr show dev ixp1")) == served
    if not served:
        assert "dropped" in dhcp.log_text("udhcpc")
