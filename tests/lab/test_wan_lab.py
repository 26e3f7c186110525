"""The router's WAN by DHCP from the isp: the real udhcpc against the isp's real dnsmasq,
through udhcpc's event script /tmp/dhcpc, /sbin/rc and the dhcpc main routine to wan_done."""
import json
import time
from support.wait import wait_for

WAN = {"wan_proto": "dhcp", "wan_ifname": "ixp1", "lan_ifname": "br0", "mtu_enable": "0",
       "wan_mtu": "1500", "wan_hostname": "tarvex"}
ISP_CONF = "/etc/isp/dnsmasq.conf"


def default_routes(router):
    return [(r.get("gateway"), r["dev"]) for r in json.loads(router.sh("ip -j -4 route show"))
            if r["dst"] == "default"]


def wan_up_lines(router):
    return [l.msg for l in router.log_lines("wan") if l.msg.startswith("WAN is up. IP: ")]


def udhcpc_pid(router):
    pids = router.pidof("udhcpc")
    assert len(pids) == 1, f"udhcpc processes: {pids}"
    return pids[0]


def mtime_ns(router, path):
    return router.sh(f"stat -c %.9Y {path}")


def firewall_loads(router):
    return len(router.argvs("iptables-restore"))


def restart_isp_dnsmasq(isp, extra):
    isp.sh("p=$(cat /run/dnsmasq-isp.pid); kill $p; i=0; "
           "while [ -e /proc/$p ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done")
    conf = isp.read_file(ISP_CONF)
    isp.write_file(ISP_CONF, conf + extra)
    isp.sh(f"dnsmasq -u root -g root -C {ISP_CONF}")


def bring_up(router):
    router.nvram_set(WAN)
    assert router.run("service wan_boot start").rc == 0
    wait_for(lambda: router.nvram_get("wanup") == "1", "wanup 1")


def test_wan_dhcp_from_isp(lab):
    router, isp = lab["router"], lab["isp"]
    bring_up(router)

    ip = router.nvram_get("wan_ipaddr")
    assert ip.startswith("198.18.0.") and 100 <= int(ip.rsplit(".", 1)[1]) <= 149
    assert router.nvram_get("wan_netmask") == "255.255.255.0"
    assert router.nvram_get("wan_gateway") == "198.18.0.1"
    assert router.nvram_get("wan_get_dns") == "198.18.0.1"
    assert router.nvram_get("wan_get_domain") == "isp.test"
    assert int(router.nvram_get("wan_lease")) == 600
    assert f"{ip}/24" in router.sh("ip -4 -o addr show dev ixp1")
    assert default_routes(router) == [("198.18.0.1", "ixp1")]
    assert router.read_file("/tmp/resolv.dnsmasq") == "nameserver 198.18.0.1\n"
    assert "search isp.test" in router.read_file("/tmp/resolv.conf")
    assert wan_up_lines(router) == [f"WAN is up. IP: {ip}"]
    assert router.sh("readlink /tmp/dhcpc") == "/sbin/rc\n"
    assert router.nvram_get("dhcpc_done") == "1"
    # the lease the isp handed out, with the host name the router sent
    assert any(l[1] == "02:54:56:00:00:01" and l[2] == ip and l[3] == "tarvex"
               for l in lab.isp_leases())
    # the WAN works: the isp's web server answers
    assert router.sh("busybox wget -q -O - http://198.18.0.1/") == "isp ok\n"
    # the command line of udhcpc
    pid = udhcpc_pid(router)
    argv = router.read_file(f"/proc/{pid}/cmdline").split("\0")[:-1]
    assert argv == ["udhcpc", "-i", "ixp1", "-p", "/var/run/udhcpc.pid", "-s", "/tmp/dhcpc",
                    "-O", "routes", "-O", "msstaticroutes", "-O", "staticroutes",
                    "-x", "hostname:tarvex"]


def test_renew_unchanged_then_changed_router(lab):
    router, isp = lab["router"], lab["isp"]
    bring_up(router)
    ip = router.nvram_get("wan_ipaddr")

    loads = firewall_loads(router)
    assert loads >= 1
    # a forced renew with the same lease: stored, nothing restarted
    before = mtime_ns(router, "/tmp/udhcpc.expires")
    router.sh(f"kill -USR1 {udhcpc_pid(router)}")
    wait_for(lambda: mtime_ns(router, "/tmp/udhcpc.expires") != before, "renew handled")
    assert router.nvram_get("dhcpc_done") == ""
    assert len(wan_up_lines(router)) == 1
    assert firewall_loads(router) == loads
    assert default_routes(router) == [("198.18.0.1", "ixp1")]

    # the isp moves its router and adds a classless route: the renew reconfigures
    restart_isp_dnsmasq(isp, "dhcp-option=option:router,198.18.0.254\n"
                             "dhcp-option=121,10.99.0.0/16,198.18.0.253,0.0.0.0/0,198.18.0.254\n")
    router.sh(f"kill -USR1 {udhcpc_pid(router)}")
    wait_for(lambda: router.nvram_get("dhcpc_done") == "1", "changed lease handled")
    assert router.nvram_get("wan_gateway") == "198.18.0.254"
    assert router.nvram_get("wan_ipaddr") == ip
    assert len(wan_up_lines(router)) == 2
    assert firewall_loads(router) > loads
    assert default_routes(router) == [("198.18.0.254", "ixp1")]
    table = json.loads(router.sh("ip -j -4 route show"))
    assert {"dst": "10.99.0.0/16", "gateway": "198.18.0.253", "dev": "ixp1"}.items() <= \
        next(r for r in table if r["dst"] == "10.99.0.0/16").items()
    assert router.read_file("/tmp/udhcpstaticroutes") == \
        "10.99.0.0/16 198.18.0.253 ixp1\n0.0.0.0/0 198.18.0.254 ixp1\n"


def test_release_undoes_link_state(lab):
    router = lab["router"]
    bring_up(router)
    router.sh(f"kill -USR2 {udhcpc_pid(router)}")
    wait_for(lambda: router.nvram_get("wan_ipaddr") == "0.0.0.0", "deconfig handled")
    assert (router.nvram_get("wan_netmask"), router.nvram_get("wan_gateway"),
            router.nvram_get("wan_get_dns"), router.nvram_get("wan_lease")) == \
        ("0.0.0.0", "0.0.0.0", "", "0")
    assert "inet " not in router.sh("ip -4 -o addr show dev ixp1")
    assert default_routes(router) == []


def test_stop_and_start_again_leaves_nothing_behind(lab):
    router = lab["router"]
    bring_up(router)
    router.run("service wan stop", check=True)
    wait_for(lambda: router.pidof("udhcpc") == [], "udhcpc gone")
    assert router.nvram_get("wanup") == "0"
    assert default_routes(router) == []

    router.nvram_set(wanup="")
    assert router.run("service wan_boot start").rc == 0
    wait_for(lambda: router.nvram_get("wanup") == "1", "wanup 1 again")
    udhcpc_pid(router)
    assert default_routes(router) == [("198.18.0.1", "ixp1")]
    table = json.loads(router.sh("ip -j -4 route show"))
    assert sorted(r["dst"] for r in table) == ["198.18.0.0/24", "default"]
    # and once more, through a second wan_boot without a stop in between
    router.nvram_set(wanup="")
    router.run("service wan_boot start", check=True)
    wait_for(lambda: router.nvram_get("wanup") == "1", "wanup 1 a third time")
    udhcpc_pid(router)
    assert default_routes(router) == [("198.18.0.1", "ixp1")]


def settled(router, timeout=40):
    """No DHCP client and no event of it is left: nothing can change the WAN any more."""
    wait_for(lambda: router.pidof("udhcpc") == [] and router.pidof("dhcpc") == [],
             "udhcpc and its events gone", timeout)


def test_stop_wins_over_events_in_flight(lab):
    """Start/stop cycles with leases that arrive late and at varying moments, stops that land
    while the bound event is running: after each stop nothing of the WAN is up."""
    import random
    router, isp = lab["router"], lab["isp"]
    restart_isp_dnsmasq(isp, "dhcp-reply-delay=1\n")
    router.nvram_set(WAN)
    rnd = random.Random(13)
    hits = 0
    for cycle in range(8):
        assert router.run("service wan_boot start").rc == 0
        if cycle % 2 == 0:
            # stop while the bound event is being handled
            try:
                wait_for(lambda: router.pidof("dhcpc") != [], "bound event running", 10)
                hits += 1
            except AssertionError:
                pass
        else:
            time.sleep(rnd.uniform(0.2, 2.0))   # a stop at a random moment of the lease exchange
        assert router.run("service wan stop").rc == 0
        settled(router)
        assert router.nvram_get("wanup") != "1", f"cycle {cycle}"
        assert not router.exists("/tmp/.wanuptime"), f"cycle {cycle}"
        assert default_routes(router) == [], f"cycle {cycle}"
        assert "state UP" not in router.sh("ip -o link show dev ixp1"), f"cycle {cycle}"
        nat = router.sh("iptables -t nat -S POSTROUTING")
        assert "SNAT" not in nat and "MASQUERADE" not in nat, f"cycle {cycle}"
        assert "-A INPUT -i ixp1 -j DROP" in router.sh("iptables -S INPUT"), f"cycle {cycle}"
    assert hits > 0
    assert any("stopped WAN link" in l.msg or "left out" in l.msg for l in router.log_lines())
    # and the WAN still comes up normally afterwards
    assert router.run("service wan_boot start").rc == 0
    wait_for(lambda: router.nvram_get("wanup") == "1", "wanup 1", 30)
    assert default_routes(router) == [("198.18.0.1", "ixp1")]
