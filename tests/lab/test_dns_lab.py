"""The router's dnsmasq and inadyn against real peers: a LAN client (udhcpc, nslookup) and the
isp host (DNS for isp.test, a fake dynamic-DNS provider)."""
import re
import time
from support.wait import wait_for as _wait_for

LAN_IP = "192.168.1.1"
WAN_IP = "198.18.0.2"
ISP_IP = "198.18.0.1"
PROVIDER_IP = "198.18.0.5"  # second address of the isp: the fake update server

LAN = {
    "lan_proto": "dhcp", "lan_ifname": "br0", "lan_ipaddr": LAN_IP, "lan_netmask": "255.255.255.0",
    "dhcp_start": "192.168.1.100", "dhcp_num": "50", "dhcp_lease": "1440", "dnsmasq_enable": "1",
    "dhcpfwd_enable": "0", "dns_dnsmasq": "1", "auth_dnsmasq": "1", "lan_domain": "lan.example",
    "router_name": "tarvex", "wan_hostname": "",
    "wan_proto": "static", "wan_ifname": "ixp1", "wan_iface": "ixp1", "wan_ipaddr": WAN_IP,
    "wan_netmask": "255.255.255.0", "wan_gateway": ISP_IP, "wan_dns": "", "wan_get_dns": ISP_IP,
    "wanup": "1", "dnsmasq_no_dns_rebind": "1",
}

CLIENT_SCRIPT = """#!/bin/sh
case "$1" in
bound|renew) env | LC_ALL=C sort > /tmp/lease.env; ip addr replace "$ip/$mask" dev "$interface" ;;
esac
exit 0
"""


def wait_for(cond):
    return _wait_for(cond, fail=False)


def wire_router(router, values=None):
    """LAN bridge on ixp0 and a static WAN address, as the LAN and WAN starts leave them."""
    router.sh(f"ip link set lo up; ip link add br0 type bridge; ip link set ixp0 master br0;"
              f" ip link set ixp0 up; ip addr add {LAN_IP}/24 dev br0; ip link set br0 up;"
              f" ip link set ixp1 up; ip addr add {WAN_IP}/24 dev ixp1;"
              f" ip route add default via {ISP_IP}")
    router.nvram_set(dict(LAN, **(values or {})))
    # the hosts file as the LAN start leaves it
    router.write_file("/tmp/hosts", f"127.0.0.1\tlocalhost\n{LAN_IP}\ttarvex\n{LAN_IP}\ttarvex.lan.example\n")


def client_lease(client, timeout=15):
    client.write_file("/tmp/dhcpc", CLIENT_SCRIPT, mode=0o755)
    client.sh("rm -f /tmp/lease.env")
    # a second round, as a client keeps trying: a daemon restarted mid-handshake loses it
    for _ in range(2):
        client.run(["udhcpc", "-q", "-f", "-n", "-t", str(timeout), "-T", "1", "-i", "eth0",
                    "-x", "hostname:laptop", "-s", "/tmp/dhcpc"], timeout=timeout + 10)
        text = client.sh("cat /tmp/lease.env 2>/dev/null; true")
        if text:
            break
    env = {}
    for line in text.splitlines():
        k, _, v = line.partition("=")
        env[k] = v
    return env


def lookup(host, name, server=LAN_IP):
    out = host.sh(f"busybox nslookup -type=a {name} {server} 2>&1", check=False)
    return re.findall(r"^Address:\s*([0-9.]+)$", out.split("Name:", 1)[-1], re.M)


def test_client_lease_and_name_service_from_router(lab):
    router, client = lab["router"], lab["lan1"]
    wire_router(router)
    router.run("service dnsmasq start", check=True)
    assert router.pidof("dnsmasq"), router.log_text()
    assert router.read_file("/tmp/resolv.dnsmasq").find(ISP_IP) >= 0

    lease = client_lease(client)
    assert lease, "no lease from the router"
    n = int(lease["ip"].rsplit(".", 1)[1])
    assert lease["ip"].startswith("192.168.1.") and 100 <= n <= 149
    assert lease["router"] == LAN_IP and lease["dns"] == LAN_IP
    assert lease.get("domain") == "lan.example"

    # forwarded to the servers learnt on the WAN
    assert lookup(client, "www.isp.test") == [ISP_IP]
    # the router's own name from /tmp/hosts, plain and with the LAN domain
    assert lookup(client, "tarvex") == [LAN_IP]
    assert lookup(client, "tarvex.lan.example") == [LAN_IP]
    # the client's name is served from its lease
    assert wait_for(lambda: lookup(client, "laptop.lan.example") == [lease["ip"]])


def test_client_gets_its_static_lease(lab):
    router, client = lab["router"], lab["lan1"]
    mac = client.sh("cat /sys/class/net/eth0/address").strip()
    wire_router(router, {"static_leasenum": "1", "static_leases": f"{mac}=printer=192.168.1.20=60",
                         "dhcpd_usenvram": "1"})
    router.run("service dnsmasq start", check=True)
    lease = client_lease(client)
    assert lease.get("ip") == "192.168.1.20", lease
    assert lease.get("lease") == "3600"
    assert "192.168.1.20\tprinter\n" in router.read_file("/tmp/hosts")
    assert lookup(client, "printer") == ["192.168.1.20"]
    # leases kept in the settings store by the lease script
    stored = wait_for(lambda: router.nvram_get("dnsmasq_lease_192.168.1.20"))
    assert f" {mac} 192.168.1.20 " in stored, stored


FAKE_PROVIDER = r"""
import http.server, urllib.parse
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        q = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        ip = q.get("myip", [""])[0]
        with open("/tmp/requests.log", "a") as f:
            f.write("%s %s\n" % (self.path, self.headers.get("Authorization")))
        body = ("good %s\n" % ip).encode()
        self.send_response(200); self.send_header("Content-Length", str(len(body)))
        self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
http.server.HTTPServer(("198.18.0.5", 80), H).serve_forever()
"""


def test_ddns_publishes_wan_address_to_provider(lab):
    router, isp = lab["router"], lab["isp"]
    wire_router(router)
    isp.sh(f"ip addr add {PROVIDER_IP}/24 dev eth0")
    isp.write_file("/tmp/provider.py", FAKE_PROVIDER)
    isp.sh("cd / && /usr/bin/python3 /tmp/provider.py </dev/null >/tmp/provider.out 2>&1 &")
    assert wait_for(lambda: isp.sh("ss -ltn 2>/dev/null | grep -c '198.18.0.5:80' ; true").strip() != "0")
    # the provider's update host, as the ISP's DNS would give it; the registered name itself
    # is looked up by inadyn first (answered at once instead of a resolver timeout)
    router.sh(f"printf '{PROVIDER_IP} members.dyndns.org\\n{WAN_IP} home.example.org\\n' >> /etc/hosts")

    printed = router.run("service checkwanip main")
    assert printed.rc == 0 and printed.out.strip() == WAN_IP, printed
    router.nvram_set({"ddns_enable": "1", "ddns_username": "user", "ddns_passwd": "secret",
                      "ddns_hostname": "home.example.org", "ddns_wan_ip": "1", "ddns_once": "1",
                      "ddns_force": "0", "ddns_loglevel": "debug"})
    router.run("service ddns start", check=True)
    check = router.run("inadyn --check-config -f /tmp/ddns/inadyn.conf")
    assert check.rc == 0, check
    req = wait_for(lambda: isp.sh("cat /tmp/requests.log 2>/dev/null; true"))
    assert f"hostname=home.example.org&myip={printed.out.strip()}" in req, router.log_text("inadyn")
    assert "Basic dXNlcjpzZWNyZXQ=" in req  # user:secret
    # inadyn ran ddns_success after the update: the account snapshot is recorded
    assert wait_for(lambda: router.nvram_get("ddns_hostname_buf") == "home.example.org")
    router.run("service ddns stop", check=True)
    assert not router.pidof("inadyn")


BOOT = ("devinit", "sysinit", "post_sysinit", "init_start")


def test_factory_boot_serves_lan(lab):
    """From factory defaults: the router's own boot brings up WAN (lease from the isp) and
    LAN, and the LAN client gets a lease and name service."""
    router, client = lab["router"], lab["lan1"]
    for step in BOOT:
        router.run(f"service {step} start", timeout=60)
    assert wait_for(lambda: router.pidof("dnsmasq")), router.log_text()
    # the WAN lease arrives while the boot ends; its completion restarts dnsmasq
    wan_up = wait_for(lambda: router.nvram_get("wanup") == "1")
    lan_ip = router.nvram_get("lan_ipaddr")
    lease = client_lease(client)
    assert lease and lease["router"] == lan_ip and lease["dns"] == lan_ip, lease
    name = router.nvram_get("wan_hostname") or router.nvram_get("router_name")
    if name:
        assert lookup(client, name, lan_ip) == [lan_ip]
    # the WAN lease from the isp, then names forwarded to the servers it gave
    assert wan_up and router.nvram_get("wan_ipaddr").startswith("198.18.0.")
    assert wait_for(lambda: lookup(client, "www.isp.test", lan_ip) == [ISP_IP])
