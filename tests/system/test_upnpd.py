"""The UPnP daemon's start: launched on the WAN interface, or a running one signalled.
The firmware's upnpd has no Debian counterpart with its command line: a stand-in plays it."""
import re
import time
from support.wait import wait_for as _wait_for

WAN = {"wan_proto": "dhcp", "wan_ifname": "ixp1", "upnp_enable": "1"}


def wait_for(cond):
    return _wait_for(cond, fail=False)


def starts(router):
    return [c.argv for c in router.calls("upnpd") if c.argv[1:2] == ["-D"]]


def test_start_launches_on_wan_then_signals(router):
    router.standin("upnpd", mode="daemon")
    router.nvram_set(WAN)
    router.run("service upnpd start", check=True)
    assert starts(router) == [["upnpd", "-D", "-W", "ixp1"]]
    assert wait_for(lambda: router.pidof("upnpd"))
    assert "upnpd: start upnpd -D -W ixp1" in router.log_text("upnpd"), router.log_text()

    # a running daemon is only signalled (SIGUSR1 ends the sleeping stand-in), not restarted,
    # even when the WAN interface changed
    router.nvram_set(wan_ifname="ixp0")
    router.run("service upnpd start", check=True)
    assert starts(router) == [["upnpd", "-D", "-W", "ixp1"]]
    assert wait_for(lambda: not router.pidof("upnpd"))


def test_disabled_or_no_wan(router):
    router.standin("upnpd", mode="daemon")
    router.sh("upnpd")
    router.nvram_set(dict(WAN, wan_proto="disabled", upnp_enable="0"))
    router.run("service upnpd start", check=True)
    assert router.pidof("upnpd")            # no WAN: nothing at all is done
    router.nvram_set(wan_proto="dhcp")
    router.write_file("/var/run/upnpd.pid", "1234\n")
    router.run("service upnpd start", check=True)
    assert wait_for(lambda: not router.pidof("upnpd"))
    assert not router.exists("/var/run/upnpd.pid")
    assert starts(router) == []


def test_unusable_wan_interface_is_refused(router):
    router.standin("upnpd")
    router.nvram_set(dict(WAN, wan_ifname="eth0 -x;"))
    router.run("service upnpd start", check=True)
    assert starts(router) == []


# The firmware's daemon is played by miniupnpd (its own command line differs): the wrapper
# takes the WAN interface from the start's "-W" and uses the firewall's "upnp" chains.
MINIUPNPD = r'''
[ "$1 $2" = "-D -W" ] || exit 2
cat > /tmp/miniupnpd.conf <<EOC
ext_ifname=$3
ext_ip=11.22.33.44
listening_ip=br0
port=5000
enable_natpmp=no
enable_upnp=yes
secure_mode=no
upnp_forward_chain=upnp
upnp_nat_chain=upnp
uuid=fc4ec57e-b051-11db-88f8-0060085db3f6
allow 1024-65535 192.168.1.0/24 1-65535
deny 0-65535 0.0.0.0/0 0-65535
EOC
/usr/sbin/iptables-legacy -t nat -N MINIUPNPD-POSTROUTING 2>/dev/null
/usr/lib/tarvex-sandbox/real/upnpd-igd -f /tmp/miniupnpd.conf -P /var/run/miniupnpd.pid
exit
'''
FIREWALL = {"lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
            "wan_proto": "static", "wan_ifname": "ixp1", "wan_ipaddr": "198.51.100.7",
            "wan_netmask": "255.255.255.0", "wanup": "1", "filter": "on", "log_enable": "0",
            "http_lanport": "80", "ipv6_enable": "0", "upnp_enable": "1", "sfe": "0"}


def test_mapping_lands_in_firewall_chains(router):
    router.sh("ip link set lo up; ip link add br0 type bridge; ip link set ixp0 master br0;"
              " for l in br0 ixp0 ixp1; do ip link set $l up; done;"
              " ip addr add 192.168.1.1/24 dev br0; ip addr add 198.51.100.7/24 dev ixp1;"
              " mkdir -p /usr/lib/tarvex-sandbox/real; cp /usr/sbin/miniupnpd"
              " /usr/lib/tarvex-sandbox/real/upnpd-igd")
    router.wire("ip link set lo up; ip link set ixp0 up; ip addr add 192.168.1.10/24 dev ixp0")
    router.nvram_set(FIREWALL)
    router.run("service firewall start", check=True)
    ipt = router.read_file("/tmp/.ipt")
    assert ":upnp - [0:0]" in ipt
    # the IGD (libiptc) works on the legacy tables: the same ruleset is loaded there
    router.sh("iptables-legacy-restore < /tmp/.ipt")
    router.standin("upnpd", script=MINIUPNPD)
    router.run("service upnpd start", check=True)
    assert router.read_file("/tmp/miniupnpd.conf").startswith("ext_ifname=ixp1\n")
    assert wait_for(lambda: router.pidof("upnpd-igd"))
    assert wait_for(lambda: ":5000 " in router.sh("ss -Hlnt"))
    # a LAN host asks for a mapping
    out = router.wire("upnpc -u http://192.168.1.1:5000/rootDesc.xml -a 192.168.1.10 22 4444 TCP"
                      " 2>&1", check=False)
    assert "is redirected to internal 192.168.1.10:22" in out, out
    nat = router.sh("iptables-legacy -t nat -S upnp")
    assert re.search(r"^-A upnp -p tcp -m tcp --dport 4444 -j DNAT", nat, re.M), nat
    assert "-A upnp -d 192.168.1.10/32 -p tcp -m tcp --dport 22 -j ACCEPT" in \
        router.sh("iptables-legacy -S upnp")
