"""dnsmasq and inadyn services run for real in the router sandbox."""
import re
import time

import pytest

from support.wait import wait_for as _wait_for

LAN = {
    "lan_proto": "dhcp", "lan_ifname": "br0", "lan_ipaddr": "192.168.1.1",
    "lan_netmask": "255.255.255.0", "dhcp_start": "192.168.1.100", "dhcp_num": "50",
    "dhcp_lease": "1440", "dnsmasq_enable": "1", "dhcpfwd_enable": "0", "dns_dnsmasq": "1",
    "lan_domain": "lan.example", "router_name": "tarvex", "wan_hostname": "",
    "static_leasenum": "1", "static_leases": "00:11:22:33:44:55=printer=192.168.1.20=",
}


def lan_up(router, values=None):
    router.sh("ip link add br0 type bridge 2>/dev/null; ip addr replace 192.168.1.1/24 dev br0;"
              " ip link set br0 up; ip link set lo up")
    router.nvram_set(dict(LAN, **(values or {})))


def wait_for(cond):
    return _wait_for(cond, fail=False)


def lookup(router, name):
    out = router.sh(f"busybox nslookup {name} 192.168.1.1 2>&1", check=False)
    # busybox prints the server first, then the answers
    return re.findall(r"Address:\s*([0-9.]+)$", out.split(name, 1)[-1], re.M)


def test_dnsmasq_start_serves_names_of_hosts_file(router):
    lan_up(router)
    router.run("service dnsmasq start", check=True)
    assert router.pidof("dnsmasq")
    conf = router.read_file("/tmp/dnsmasq.conf")
    assert "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m\n" in conf
    assert "dhcp-host=00:11:22:33:44:55,printer,192.168.1.20,infinite\n" in conf
    # the firmware's own included files are in place and accepted by the daemon
    check = router.run("dnsmasq --test -C /tmp/dnsmasq.conf")
    assert check.rc == 0, check.err
    hosts = router.read_file("/tmp/hosts")
    assert "192.168.1.20\tprinter\n" in hosts and "192.168.1.1\ttarvex\n" in hosts
    assert wait_for(lambda: lookup(router, "printer") == ["192.168.1.20"])
    assert lookup(router, "tarvex.lan.example") == ["192.168.1.1"]
    assert (router.run("stat -c %a /etc/lease_update.sh").out.strip()) == "700"


def test_stop_removes_upstream_list_only_when_running(router):
    lan_up(router)
    router.write_file("/tmp/resolv.dnsmasq", "nameserver 198.51.100.53\n")
    router.run("service dnsmasq stop", check=True)
    assert router.exists("/tmp/resolv.dnsmasq")
    router.run("service dnsmasq start", check=True)
    assert router.pidof("dnsmasq")
    router.run("service dnsmasq stop", check=True)
    assert not router.pidof("dnsmasq")
    assert not router.exists("/tmp/resolv.dnsmasq")
    assert "dnsmasq: daemon successfully stopped" in router.log_text("dnsmasq")


def test_restart_replaces_daemon_and_failed_write_keeps_it(router):
    lan_up(router)
    router.run("service dnsmasq start", check=True)
    old = router.pidof("dnsmasq")
    assert router.run("service restart_dns main").rc == 0
    new = router.pidof("dnsmasq")
    assert new and new != old
    # the new file cannot be written: the running daemon and its file stay
    before = router.read_file("/tmp/dnsmasq.conf")
    router.sh("mkdir -p /tmp/dnsmasq.conf.new/x")
    router.nvram_set({"dhcp_num": "20"})
    router.run("service dnsmasq restart")
    assert router.pidof("dnsmasq") == new
    assert router.read_file("/tmp/dnsmasq.conf") == before


def test_pool_end_clamped_and_logged(router):
    lan_up(router, {"dhcp_start": "192.168.1.250", "dhcp_num": "10"})
    router.run("service dnsmasq start", check=True)
    assert "dhcp-range=br0,192.168.1.250,192.168.1.254," in router.read_file("/tmp/dnsmasq.conf")
    assert router.pidof("dnsmasq")
    assert "clamped to 192.168.1.254" in router.log_text("dnsmasq")


def test_disabled_and_forced_on(router):
    lan_up(router)
    router.run("service dnsmasq start", check=True)
    router.nvram_set({"lan_proto": "static", "dnsmasq_enable": "0"})
    router.run("service dnsmasq start", check=True)
    assert not router.pidof("dnsmasq")
    router.nvram_set({"lan_proto": "dhcp"})
    router.run("service dnsmasq start", check=True)
    assert router.nvram_get("dnsmasq_enable") == "1"
    assert router.pidof("dnsmasq")


def test_changed_static_leases_drop_stored_lease(router):
    lan_up(router, {"dhcpd_usenvram": "1", "dnsmasq_lease_192.168.1.20": "0 00:11:22:33:44:00 192.168.1.20 old *",
                    "dnsmasq_lease_192.168.1.101": "0 00:11:22:33:44:01 192.168.1.101 other *"})
    router.run("service dnsmasq start", check=True)
    assert router.nvram_get("dnsmasq_lease_192.168.1.20") == ""
    assert router.nvram_get("dnsmasq_lease_192.168.1.101") != ""
    conf = router.read_file("/tmp/dnsmasq.conf")
    assert "leasefile-ro\ndhcp-script=/etc/lease_update.sh\n" in conf
    # the lease script answers dnsmasq's init call from the store
    out = router.run(["/etc/lease_update.sh", "init"]).out
    assert "192.168.1.101 other" in out


def test_dns_clear_resolv(router):
    lan_up(router)
    router.run("service dnsmasq start", check=True)
    router.run("service dns_clear_resolv start", check=True)
    assert not router.pidof("dnsmasq")
    assert router.read_file("/tmp/resolv.conf") == " "
    assert router.run("service dns_clear_resolv stop").rc == 0


DDNS = {"ddns_enable": "3", "ddns_username_3": "user", "ddns_passwd_3": "secret",
        "ddns_hostname_3": "home.example.org", "ddns_force": "10", "ddns_wan_ip": "1"}
CACHE = "/tmp/ddns/default@zoneedit.com-home.example.org.cache"


def test_ddns_start_stop_and_caches(router):
    router.nvram_set(dict(DDNS, ddns_cache="198.51.100.7", ddns_enable_buf="3",
                          ddns_username_buf="user", ddns_passwd_buf="secret",
                          ddns_hostname_buf="home.example.org"))
    router.run("service ddns start", check=True)
    assert wait_for(lambda: router.pidof("inadyn"))
    conf = router.read_file("/tmp/ddns/inadyn.conf")
    assert conf.startswith("period = 600\nforced-update = 864000\n")
    assert 'checkip-command = "/sbin/service checkwanip main"' in conf
    assert router.run("stat -c %a /tmp/ddns/inadyn.conf").out.strip() == "600"
    check = router.run("inadyn --check-config -f /tmp/ddns/inadyn.conf")
    assert check.rc == 0 and check.out + check.err == "", check
    assert router.run("stat -c %a /tmp/ddns").out.strip() == "744"
    # unchanged account: the cached address is put back for the daemon
    assert router.read_file(CACHE) == "198.51.100.7"
    assert router.nvram_get("ddns_once") == "1"
    argv = router.run("cat /proc/%d/cmdline" % router.pidof("inadyn")[0]).out.split("\0")
    assert argv[1:12] == ["--cache-dir=/tmp/ddns", "-e", "ddns_success", "--exec-mode=compat", "-f",
                          "/tmp/ddns/inadyn.conf", "-P", "/var/run/inadyn.pid", "-l", "notice", "-t"]

    router.write_file("/tmp/ddns/ddns.log", "x")
    router.run("service ddns stop", check=True)
    assert not router.pidof("inadyn")
    assert not router.exists(CACHE) and not router.exists("/tmp/ddns/ddns.log")
    assert router.exists("/tmp/ddns/inadyn.conf")
    router.nvram_set({"ddns_enable": "0"})
    router.run("service ddns stop", check=True)
    assert not router.exists("/tmp/ddns/inadyn.conf")


def test_ddns_changed_account_registers_anew(router):
    router.nvram_set(dict(DDNS, ddns_cache="198.51.100.7", ddns_enable_buf="3",
                          ddns_username_buf="user", ddns_passwd_buf="secret",
                          ddns_hostname_buf="old.example.org", ddns_once="1"))
    router.run("service ddns start", check=True)
    assert router.nvram_get("ddns_cache") == ""
    assert not router.exists(CACHE)
    router.run("service ddns stop", check=True)


def test_ddns_success_records_address_and_account(router):
    router.nvram_set(DDNS)
    router.sh("mkdir -p /tmp/ddns")
    router.write_file(CACHE, "198.51.100.9\nrest\n")
    assert router.run("service ddns_success main").rc == 0
    store = router.nvram_show()
    assert store["ddns_cache"] == "198.51.100.9"
    assert store["ddns_enable_buf"] == "3"
    assert store["ddns_username_buf"] == "user"
    assert store["ddns_hostname_buf"] == "home.example.org"
    # the command link that inadyn runs
    assert router.run("ddns_success").rc == 0


def test_ddns_unknown_provider_does_nothing(router):
    router.nvram_set({"ddns_enable": "99"})
    router.run("service ddns start", check=True)
    assert not router.exists("/tmp/ddns/inadyn.conf")
    assert not router.pidof("inadyn")


def test_router_name_with_underscore_is_served(router):
    lan_up(router, {"router_name": "my_router"})
    router.run("service dnsmasq start", check=True)
    assert "192.168.1.1\tmy_router\n" in router.read_file("/tmp/hosts")
    assert wait_for(lambda: lookup(router, "my_router") == ["192.168.1.1"])
