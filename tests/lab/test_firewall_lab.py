"""The router as a closed NAT gateway, with real traffic between the isp, the router and a LAN
client.  The router's ports get their addresses here directly (as the LAN and WAN bring-up
leave them); everything else is the firewall's own work."""
import time

import pytest

from support.wait import wait_for as _wait_for

ROUTER_WAN = "198.18.0.50"
LAN_HOST = "192.168.1.10"

SETTINGS = {
    "lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
    "wan_proto": "static", "wan_ifname": "ixp1", "wan_ipaddr": ROUTER_WAN,
    "wan_netmask": "255.255.255.0", "wan_gateway": "198.18.0.1", "wanup": "1",
    "filter": "on", "log_enable": "0", "sshd_port": "22", "sshd_enable": "1",
    "http_lanport": "80", "http_wanport": "8080", "remote_management": "0",
    "ipv6_enable": "0", "block_loopback": "0", "sfe": "0",
}


def fw(router, op="start"):
    res = router.run(["service", "firewall", op])
    assert res.rc == 0, res.err


def connects(lab, host, addr, port, timeout=2):
    """A new TCP connection from host to addr:port is accepted. A refusal by DROP takes the
    whole timeout, so the short default serves the checks that expect no connection; the
    ones that expect one pass a generous timeout (an accepted connection returns at once)."""
    out = lab.sh(host, f"nc -z -w {timeout} {addr} {port} && echo open || echo closed", check=False)
    return out.strip() == "open"


def wait_file(host, path):
    return _wait_for(lambda: host.exists(path), fail=False)


@pytest.fixture
def net(lab):
    r = lab["router"]
    r.sh("ip link set lo up; ip link add br0 type bridge; ip link set ixp0 master br0; "
         "ip link set ixp0 up; ip link set br0 up; ip addr add 192.168.1.1/24 dev br0; "
         f"ip link set ixp1 up; ip addr add {ROUTER_WAN}/24 dev ixp1; "
         "ip route add default via 198.18.0.1")
    lab.sh("lan1", f"ip addr add {LAN_HOST}/24 dev eth0; ip route add default via 192.168.1.1; "
                   "mkdir -p /srv && echo 'lan ok' > /srv/index.html; "
                   "busybox httpd -p 8000 -h /srv; busybox httpd -p 8001 -h /srv")
    # management services of the router itself
    r.sh("mkdir -p /srv && echo mgmt > /srv/index.html; busybox httpd -p 80 -h /srv; "
         "busybox httpd -p 22 -h /srv; busybox httpd -p 23 -h /srv")
    # an attacker on the isp's segment routes the LAN behind the router's WAN address
    lab.sh("isp", f"ip route add 192.168.1.0/24 via {ROUTER_WAN}")
    r.nvram_set(SETTINGS)
    return lab


def test_lan_client_reaches_isp_through_nat(net):
    fw(net["router"])
    assert net.sh("lan1", "curl -s --max-time 20 http://198.18.0.1/").strip() == "isp ok"
    assert f"--to-source {ROUTER_WAN}" in net["router"].sh("iptables -t nat -S POSTROUTING")


def test_port_forward_reaches_lan_service(net):
    net["router"].nvram_set({"forward_spec": f"web>on>tcp>8080>{LAN_HOST}>8000", "http_wanport": "8088"})
    fw(net["router"])
    assert net.sh("isp", f"curl -s --max-time 20 http://{ROUTER_WAN}:8080/").strip() == "lan ok"


def test_isp_cannot_open_management_or_lan_hosts(net):
    fw(net["router"])
    for port in (22, 23, 80):
        assert not connects(net, "isp", ROUTER_WAN, port), port
        assert connects(net, "lan1", "192.168.1.1", port, timeout=20), port   # listening, closed only from outside
    assert not connects(net, "isp", LAN_HOST, 8001)
    assert connects(net, "router", LAN_HOST, 8001, timeout=20)


def test_dmz_host_gets_unforwarded_traffic(net):
    net["router"].nvram_set({"dmz_enable": "1", "dmz_ipaddr": "10"})
    fw(net["router"])
    assert net.sh("isp", f"curl -s --max-time 20 http://{ROUTER_WAN}:8001/").strip() == "lan ok"
    # port 22 goes to the DMZ host too (nothing listens there), never to the router's own
    assert not connects(net, "isp", ROUTER_WAN, 22)


ECHO_CLIENT = r"""
import os, socket, time
s = socket.create_connection(("198.18.0.1", 7), timeout=5)
s.sendall(b"one\n"); first = s.recv(16)
open("/tmp/echo.ready", "w").close()
for _ in range(300):
    if os.path.exists("/tmp/echo.go"): break
    time.sleep(0.05)
s.sendall(b"two\n"); second = s.recv(16)
open("/tmp/echo.result", "w").write(repr((first, second)))
"""


def test_established_connection_survives_restart(net):
    r, lan = net["router"], net["lan1"]
    fw(r)
    lan.write_file("/tmp/echo.py", ECHO_CLIENT)
    net.sh("lan1", "python3 /tmp/echo.py >/tmp/echo.log 2>&1 &")
    assert wait_file(lan, "/tmp/echo.ready"), lan.read_file("/tmp/echo.log")
    fw(r)   # `service firewall start` again with the connection open
    net.sh("lan1", "touch /tmp/echo.go")
    assert wait_file(lan, "/tmp/echo.result"), lan.read_file("/tmp/echo.log")
    assert lan.read_file("/tmp/echo.result") == repr((b"one\n", b"two\n"))


PROBE = r"""
i=0; ok=0
while [ $i -lt 400 ] && [ ! -e /tmp/probe.stop ]; do
  nc -z -w 1 198.18.0.50 22 && ok=$((ok+1))
  nc -z -w 1 192.168.1.10 8001 && ok=$((ok+1))
  i=$((i+1))
done
echo "$i $ok" > /tmp/probe.result
"""


def test_stop_then_start_has_no_window(net):
    r = net["router"]
    fw(r)
    net["isp"].write_file("/tmp/probe.sh", PROBE)
    net.sh("isp", "sh /tmp/probe.sh >/dev/null 2>&1 &")
    for _ in range(5):
        fw(r, "stop")
        assert not connects(net, "isp", ROUTER_WAN, 22)
        fw(r, "start")
    net.sh("isp", "touch /tmp/probe.stop")
    assert wait_file(net["isp"], "/tmp/probe.result")
    tries, ok = map(int, net["isp"].read_file("/tmp/probe.result").split())
    assert tries > 0 and ok == 0


@pytest.mark.parametrize("allowed,isp_gets_in", [("203.0.113.1 5", False), ("198.18.0.1 0", True)])
def test_remote_management_only_from_allowed_sources(net, allowed, isp_gets_in):
    r = net["router"]
    r.nvram_set({"remote_management": "1", "remote_ip_any": "0", "remote_ip": allowed})
    fw(r)
    assert connects(net, "isp", ROUTER_WAN, 8080, timeout=20 if isp_gets_in else 2) == isp_gets_in
    # sent to the LAN address directly, past the source-checked DNAT rules: closed to all
    assert not connects(net, "isp", "192.168.1.1", 80)


def test_rejected_ruleset_at_boot_fails_closed(net):
    """A stale extension cache of ours makes the restore fail before any ruleset was loaded:
    the router loads the closed ruleset instead of leaving the kernel's ACCEPT policies."""
    r = net["router"]
    r.write_file("/tmp/.fw_ext", "fw_ext TRIGGER=1 IMQ=0 webstr=0 ipp2p=0 ndpi=0 mac-destination=0\n", 0o644)
    fw(r)
    msgs = [l.msg for l in r.log_lines("firewall")]
    assert any("iptables-restore /tmp/.ipt failed" in m for m in msgs), msgs
    assert any("loading the closed ruleset" in m for m in msgs), msgs
    assert r.read_file("/proc/sys/net/ipv4/ip_forward").strip() == "1"
    for port in (22, 80):
        assert not connects(net, "isp", ROUTER_WAN, port), port
        assert connects(net, "lan1", "192.168.1.1", port), port
    assert not connects(net, "isp", LAN_HOST, 8001)
    # the router's own connections out of the WAN still get their answers
    assert r.sh("curl -s --max-time 5 http://198.18.0.1/").strip() == "isp ok"


def test_foreign_extension_cache_is_probed_again(net):
    """/tmp/.fw_ext writable by others (or a link) is not believed: probed again, the ruleset loads."""
    r = net["router"]
    r.write_file("/tmp/.fw_ext", "fw_ext TRIGGER=1 IMQ=0 webstr=0 ipp2p=0 ndpi=0 mac-destination=0\n", 0o666)
    r.sh("chmod 666 /tmp/.fw_ext")
    fw(r)
    assert not any("failed" in l.msg for l in r.log_lines("firewall"))
    assert "TRIGGER=0" in r.read_file("/tmp/.fw_ext")
    assert r.sh("stat -c %a /tmp/.fw_ext").strip() == "644"
    assert not connects(net, "isp", ROUTER_WAN, 22)
    assert net.sh("lan1", "curl -s --max-time 5 http://198.18.0.1/").strip() == "isp ok"


DNS_QUERY = r"""
import socket, struct, sys
q = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
q += b"".join(bytes([len(p)]) + p.encode() for p in "www.isp.test".split(".")) + b"\0" + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(q, ("198.18.0.1", 53))
try:
    a = s.recv(512)
    print("answer" if a[:2] == b"\x12\x34" and struct.unpack(">H", a[6:8])[0] > 0 else "bad")
except socket.timeout:
    print("timeout")
"""


def test_wan_down_ruleset_lets_the_routers_own_answers_in(net):
    """The WAN is not up (no valid WAN address yet, as for a dual-access carrier), but the
    router's own DNS and TCP over the carrier get their answers; nothing new gets in."""
    r = net["router"]
    r.nvram_set({"wan_proto": "dhcp", "wan_ipaddr": "0.0.0.0", "wanup": "0"})
    fw(r)
    assert "NOTRACK" in r.sh("iptables -t raw -S")
    r.write_file("/tmp/dnsq.py", DNS_QUERY)
    assert r.sh("python3 /tmp/dnsq.py").strip() == "answer"
    assert r.sh("curl -s --max-time 5 http://198.18.0.1/").strip() == "isp ok"
    for port in (22, 80):
        assert not connects(net, "isp", ROUTER_WAN, port), port
    assert not connects(net, "isp", LAN_HOST, 8001)
