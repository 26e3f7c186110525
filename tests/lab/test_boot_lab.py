"""From factory defaults to a working router: the lab router boots with an empty settings
store through its own init (devinit, sysinit, post_sysinit, init_start), the isp leases it
a WAN address, a LAN client gets its lease and name service from it, reaches the isp
through NAT, the isp cannot reach the router's management, and init_stop leaves nothing
running.  scripts/lab.sh runs the same steps for a person and prints them."""
import os
import re
import time
from support.wait import wait_for as _wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
BOOT_INIT = os.path.join(os.path.dirname(HERE), "support", "boot_init.sh")
LAN_IP = "192.168.1.1"
ISP_IP = "198.18.0.1"
ISP_NAME = "www.isp.test"
PROBE_PORT = 8099            # a listener of the test's own on the router
MGMT_PORTS = (22, 23, 80, 443, 8080)

CLIENT_SCRIPT = """#!/bin/sh
case "$1" in
deconfig) ip addr flush dev "$interface"; ip link set "$interface" up ;;
bound|renew)
  env | LC_ALL=C sort > /tmp/lease.env
  ip addr replace "$ip/${mask:-24}" dev "$interface"
  for r in $router; do ip route replace default via "$r" dev "$interface"; break; done
  : > /etc/resolv.conf; for d in $dns; do echo "nameserver $d" >> /etc/resolv.conf; done ;;
esac
exit 0
"""


def wait_for(cond):
    return _wait_for(cond, fail=False)


INIT_PATH = "/etc/boot_init.sh"   # inside the router (its /tmp is remounted at boot)


def install_init(router):
    with open(BOOT_INIT) as f:
        router.write_file(INIT_PATH, f.read(), mode=0o755)


def boot(router):
    """The router's boot steps; returns the boot console (standard error of the steps)."""
    install_init(router)
    res = router.run(["/bin/sh", INIT_PATH, "start"], timeout=180)
    if res.rc != 0:
        raise AssertionError(f"boot failed ({res.rc}):\n{res.err}")
    return res.err


def shutdown(router):
    return router.run(["/bin/sh", INIT_PATH, "stop"], timeout=120).err


def wan_address(router):
    out = router.sh("ip -4 -o addr show dev ixp1 2>/dev/null; true")
    m = re.search(r"inet ([0-9.]+)/", out)
    return m.group(1) if m else ""


def client_lease(client, timeout=20):
    """A real DHCP client on the LAN host; returns the lease environment."""
    client.write_file("/tmp/dhcpc", CLIENT_SCRIPT, mode=0o755)
    client.sh("rm -f /tmp/lease.env")
    client.run(["udhcpc", "-q", "-f", "-n", "-t", str(timeout), "-T", "1", "-i", "eth0",
                "-x", "hostname:laptop", "-s", "/tmp/dhcpc"], timeout=timeout + 10)
    env = {}
    for line in client.sh("cat /tmp/lease.env 2>/dev/null; true").splitlines():
        k, _, v = line.partition("=")
        env[k] = v
    return env


def lookup(host, name, server):
    out = host.sh(f"busybox nslookup -type=a {name} {server} 2>&1", check=False)
    return re.findall(r"^Address:\s*([0-9.]+)$", out.split("Name:", 1)[-1], re.M)


def nat_echo(client):
    """The isp's echo service from the LAN (the isp has no route back to the LAN: an answer
    means the router translated the client's address)."""
    return client.sh(f"echo through-nat | busybox nc -w 20 {ISP_IP} 7 2>/dev/null; true").strip()


def http_from_lan(client):
    return client.sh(f"curl -s -m 20 http://{ISP_IP}/ 2>/dev/null; true").strip()


def reachable(host, addr, port, wait=2):
    res = host.run(["/bin/sh", "-c", f"echo | busybox nc -w {wait} {addr} {port} >/dev/null 2>&1"],
                   record=False)
    return res.rc == 0


def start_probe(router):
    """A TCP listener on the router (the management daemons are other subsystems')."""
    return int(router.sh(f"busybox nc -ll -p {PROBE_PORT} -e /bin/cat </dev/null >/dev/null 2>&1 &"
                         " echo $!").strip())


def leftover_processes(router):
    """Every process in the router's namespace except its init and this probe."""
    script = ('for d in /proc/[0-9]*; do p=${d#/proc/}; [ "$p" = 1 ] || [ "$p" = $$ ] && continue;'
              ' read -r c < "$d/comm" 2>/dev/null && echo "$p $c"; done; true')
    out = router.run(["/bin/sh", "-c", script], record=False).out
    return [l.split(" ", 1)[1] for l in out.splitlines() if l.strip()]


def firewall_checks(lab, wan_ip):
    """(description, passed) pairs: management closed from the WAN, open from the LAN."""
    isp, client = lab["isp"], lab["lan1"]
    checks = [
        (f"LAN reaches the router's port {PROBE_PORT}", reachable(client, LAN_IP, PROBE_PORT)),
        (f"isp cannot reach port {PROBE_PORT} on the WAN address", not reachable(isp, wan_ip, PROBE_PORT)),
    ]
    for port in MGMT_PORTS:
        checks.append((f"isp cannot reach management port {port}", not reachable(isp, wan_ip, port, 1)))
    return checks


NOISE = re.compile(r"^method \S+ not found$|^ip6?tables(-restore)?: ")

NEEDED = ("lan", "wan_boot", "firewall", "dnsmasq")   # the parts a router needs besides the boot


def missing_parts(router):
    """Services of NEEDED whose start is missing from this build."""
    listing = router.run(["service"], record=False).out
    have = {l.split()[0] for l in listing.splitlines() if l.startswith("\t") and "[start]" in l}
    return [n for n in NEEDED if n not in have]


def test_factory_boot_to_working_router(lab):
    router, isp, client = lab["router"], lab["isp"], lab["lan1"]
    assert missing_parts(router) == []
    console = boot(router)
    for step in ("== devinit", "starting hotplug", "== sysinit", "Read MAC Addresses from EEPROM",
                 "== post_sysinit", "== init_start"):
        assert step in console, console
    # A start's delete of a rule that is not there yet and a firmware command for a service
    # outside this registry are normal at a factory boot: neither shows on the console.
    noise = [l for l in console.splitlines() if NOISE.search(l)]
    assert not noise, console

    wan = wait_for(lambda: wan_address(router))
    assert wan.startswith("198.18.0."), router.log_text()
    assert wait_for(lambda: router.nvram_get("wanup") == "1"), router.log_text()
    assert router.nvram_get("lan_ipaddr") == LAN_IP
    assert wait_for(lambda: router.pidof("dnsmasq")), router.log_text()

    lease = client_lease(client)
    assert lease, "no lease from the router:\n" + router.log_text()
    assert lease["ip"].startswith("192.168.1.") and 100 <= int(lease["ip"].rsplit(".", 1)[1]) <= 149
    assert lease["router"] == LAN_IP and lease["dns"].split()[0] == LAN_IP

    assert wait_for(lambda: lookup(client, ISP_NAME, LAN_IP) == [ISP_IP])
    assert nat_echo(client) == "through-nat"
    assert http_from_lan(client) == "isp ok"
    nat = router.sh("iptables-save -t nat")
    assert "-o ixp1 -j SNAT" in nat or "MASQUERADE" in nat, nat

    probe = start_probe(router)
    try:
        failed = [d for d, ok in firewall_checks(lab, wan) if not ok]
        assert not failed, (failed, router.sh("iptables-save -t filter"))
    finally:
        router.sh(f"kill {probe} 2>/dev/null; true")

    shutdown(router)
    assert wait_for(lambda: not leftover_processes(router)), leftover_processes(router)
    assert not wan_address(router) or not router.pidof("udhcpc")
