"""The lab: several sandboxes wired with veth pairs into a small network.

Standard layout (Lab.standard()):

    isp  eth0 198.18.0.1/24 ----- ixp1 (WAN)  router  ixp0 (LAN) ----- eth0  lan1
         dnsmasq: DHCP 198.18.0.100-149, DNS for isp.test
         TCP echo on port 7, HTTP on port 80 ("isp ok")

The router is a firmware sandbox (stand-ins, `service`); isp and LAN clients are plain
hosts with the real tools (dnsmasq, udhcpc, curl, nc).  Everything dies with the sandboxes.
"""
import subprocess

from . import sandbox as S
from .sandbox import SandboxError, _child_setup

ISP_ADDR = "198.18.0.1"
ISP_NET = "198.18.0.0/24"
ISP_DOMAIN = "isp.test"
ISP_POOL = ("198.18.0.100", "198.18.0.149")
# Board port addresses as the router fixture uses them (ixp0 LAN, ixp1 WAN).
ROUTER_MACS = {"ixp0": "02:54:56:00:00:00", "ixp1": "02:54:56:00:00:01"}

ISP_DNSMASQ = f"""\
interface=eth0
bind-interfaces
except-interface=lo
no-resolv
no-hosts
domain={ISP_DOMAIN}
local=/{ISP_DOMAIN}/
host-record={ISP_DOMAIN},{ISP_ADDR}
host-record=www.{ISP_DOMAIN},{ISP_ADDR}
dhcp-range={ISP_POOL[0]},{ISP_POOL[1]},255.255.255.0,10m
dhcp-option=option:router,{ISP_ADDR}
dhcp-option=option:dns-server,{ISP_ADDR}
dhcp-option=option:domain-name,{ISP_DOMAIN}
dhcp-authoritative
no-ping
dhcp-leasefile=/var/lib/misc/isp.leases
log-facility=/var/log/dnsmasq.log
log-dhcp
pid-file=/run/dnsmasq-isp.pid
"""


class Link:
    """One veth pair: a.ifa <-> b.ifb."""

    def __init__(self, lab, a, ifa, b, ifb):
        self.lab, self.a, self.ifa, self.b, self.ifb = lab, a, ifa, b, ifb

    def cut(self):
        """Pull the cable: both ends lose carrier, addresses and routes stay."""
        self.lab.hosts[self.b].sh(f"ip link set dev {self.ifb} down")

    def restore(self):
        self.lab.hosts[self.b].sh(f"ip link set dev {self.ifb} up")

    def __repr__(self):
        return f"Link({self.a}.{self.ifa} <-> {self.b}.{self.ifb})"


class Lab:
    def __init__(self, session):
        self.session = session
        self.hosts = {}
        self.links = []
        self._macs = 0

    # ---- building -------------------------------------------------------------------
    def add_host(self, name, firmware=False, drop=()):
        if S.ROOTLESS:
            raise SandboxError("the lab needs root: a veth pair cannot join two sandboxes "
                               "that each have their own user namespace")
        if name in self.hosts:
            raise SandboxError(f"host {name} exists")
        self.hosts[name] = self.session.sandbox(name, firmware=firmware, ports=(), drop=drop)
        return self.hosts[name]

    def __getitem__(self, name):
        return self.hosts[name]

    def _mac(self, host, ifname):
        if self.hosts[host].firmware and ifname in ROUTER_MACS:
            return ROUTER_MACS[ifname]
        self._macs += 1
        return "02:54:58:00:%02x:%02x" % (self._macs >> 8, self._macs & 0xff)

    def link(self, a, b, ifa, ifb):
        """Wire a.ifa to b.ifb.  Plain hosts' ends come up at once; a firmware end stays
        down until the firmware (or the test) brings it up, as a board's port."""
        ha, hb = self.hosts[a], self.hosts[b]
        # Runs in a's network namespace only; the peer goes straight into b's.
        argv = ["/usr/bin/nsenter", "-t", str(ha.pid), "-n", "/usr/bin/ip", "link", "add",
                ifa, "address", self._mac(a, ifa), "type", "veth", "peer", "name", ifb,
                "address", self._mac(b, ifb), "netns", str(hb.pid)]
        p = subprocess.run(argv, capture_output=True, text=True, preexec_fn=_child_setup,
                           env={"PATH": "/usr/sbin:/usr/bin"}, cwd="/")
        if p.returncode != 0:
            raise SandboxError(f"link {a}.{ifa} - {b}.{ifb}: {p.stderr.strip()}")
        for h, ifn in ((ha, ifa), (hb, ifb)):
            if not h.firmware:
                h.sh(f"ip link set dev {ifn} up")
        lk = Link(self, a, ifa, b, ifb)
        self.links.append(lk)
        return lk

    def cut(self, a, ifa):
        """Cut the link at a.ifa (see Link.cut)."""
        for lk in self.links:
            if (lk.a, lk.ifa) == (a, ifa) or (lk.b, lk.ifb) == (a, ifa):
                return lk.cut()
        raise SandboxError(f"no link at {a}.{ifa}")

    def run(self, host, cmd, **kw):
        return self.hosts[host].run(cmd, **kw)

    def sh(self, host, script, **kw):
        return self.hosts[host].sh(script, **kw)

    # ---- the standard network -------------------------------------------------------
    def standard(self, lan_clients=1, router_drop=()):
        self.add_host("isp")
        self.add_host("router", firmware=True, drop=router_drop)
        self.link("router", "isp", "ixp1", "eth0")
        for i in range(1, lan_clients + 1):
            self.add_host(f"lan{i}")
        if lan_clients == 1:
            self.link("router", "lan1", "ixp0", "eth0")
        elif lan_clients > 1:
            # several clients share the LAN port through a switch (a bridge in a host)
            sw = self.add_host("switch")
            self.link("router", "switch", "ixp0", "up")
            sw.sh("ip link add br0 type bridge && ip link set up master br0 dev up")
            for i in range(1, lan_clients + 1):
                self.link("switch", f"lan{i}", f"p{i}", "eth0")
                sw.sh(f"ip link set dev p{i} master br0")
            sw.sh("ip link set br0 up")
        self.start_isp()
        return self

    def start_isp(self):
        isp = self.hosts["isp"]
        isp.sh(f"ip addr add {ISP_ADDR}/24 dev eth0")
        isp.sh("mkdir -p /etc/isp /srv/www /var/lib/misc /var/log")
        isp.write_file("/etc/isp/dnsmasq.conf", ISP_DNSMASQ)
        isp.write_file("/srv/www/index.html", "isp ok\n")
        # dnsmasq reports start-up errors before its parent returns
        isp.sh("dnsmasq -u root -g root -C /etc/isp/dnsmasq.conf")
        isp.sh(f"busybox httpd -p {ISP_ADDR}:80 -h /srv/www")
        isp.sh("busybox nc -ll -p 7 -e /bin/cat </dev/null >/dev/null 2>&1 &")

    def isp_leases(self):
        """dnsmasq's lease lines on the isp: [(expiry, mac, ip, hostname, client id)]."""
        text = self.hosts["isp"].sh("cat /var/lib/misc/isp.leases 2>/dev/null; true")
        return [tuple(l.split()) for l in text.splitlines() if l.strip()]

    def close(self):
        for h in list(self.hosts.values()):
            h.close()
        self.hosts.clear()
        self.links.clear()
