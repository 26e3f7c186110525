"""Wi-Fi on mac80211_hwsim radios: the router's own hostapd and wpa_supplicant files met by
real peers.  Each sandbox gets a simulated radio of its own (`iw phy ... set netns`); the
radios share one simulated medium, so a station in one namespace hears an access point in
another.  The peers' daemons run from files the test writes, as a customer's device would.

    isp (eth0 198.18.0.1, upstream AP)  ---  router (ixp1 WAN, br0 = ixp0 + wlan0 ...)
                                                  )))  station (lan1, its own radio)
"""
import os
import re
import subprocess

import pytest

from support import lab as L
from support.wait import wait_for

pytestmark = [pytest.mark.kmod("mac80211_hwsim"), pytest.mark.real("iw")]

IEEE80211 = "/sys/class/ieee80211"
PSK = "correct horse battery"
SAE = "staple-sae-secret"
ROUTER = {
    "lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
    "lan_proto": "dhcp", "dhcp_start": "100", "dhcp_num": "50", "dhcp_lease": "60",
    "lan_stp": "0", "wan_proto": "dhcp", "wan_ifname": "ixp1", "router_name": "tarvex",
    "wlan0_regdomain": "GERMANY", "wlan0_net_mode": "ng-only", "wlan0_channel": "2437",
    "wlan0_channelbw": "20", "wlan0_bridged": "1", "wlan0_txpwrdbm": "10",
}
# The router's access points: WPA2-PSK on the radio's own interface, WPA3-SAE on a
# virtual one.
ACCESS_POINTS = {
    "wlan0_mode": "ap", "wlan0_ssid": "tarvex-psk", "wlan0_akm": "psk2", "wlan0_wpa_psk": PSK,
    "wlan0_ccmp": "1",
    "wlan0_vifs": "wlan0.1", "wlan0.1_mode": "ap", "wlan0.1_ssid": "tarvex-sae",
    "wlan0.1_akm": "psk3", "wlan0.1_sae_key": SAE, "wlan0.1_ccmp": "1", "wlan0.1_bridged": "1",
    "wlan0.1_net_mode": "ng-only",
}
STATION_NETWORKS = {
    "psk": f'\tssid="tarvex-psk"\n\tkey_mgmt=WPA-PSK\n\tpsk="{PSK}"\n',
    "sae": f'\tssid="tarvex-sae"\n\tkey_mgmt=SAE\n\tsae_password="{SAE}"\n\tieee80211w=2\n',
    "wrong": '\tssid="tarvex-psk"\n\tkey_mgmt=WPA-PSK\n\tpsk="not the key at all"\n',
}
LEASE_SCRIPT = """#!/bin/sh
case "$1" in
deconfig) ip addr flush dev "$interface"; ip link set "$interface" up ;;
bound|renew)
  env | LC_ALL=C sort > /tmp/lease.env
  ip addr replace "$ip/${mask:-24}" dev "$interface"
  for r in $router; do ip route replace default via "$r" dev "$interface"; break; done ;;
esac
exit 0
"""


# Fields the board's own hostapd and wpa_supplicant builds take and Debian's refuse (its
# hostapd reports each as an unknown item and starts nothing; wpa_supplicant likewise).
BOARD_ONLY = {
    "hostapd": ("noscan", "dynamic_ht40", "frequency", "no_country_ie", "signal_connect",
                "signal_stay", "signal_poll_time", "signal_strikes", "ssid_protection", "apup",
                "vht_oper_centr_freq_seg0_idx_freq", "vht_oper_centr_freq_seg1_idx_freq"),
    "wpa_supplicant": ("smps",),
}


def debian_daemons(router):
    """The router's hostapd and wpa_supplicant are Debian's real daemons; each reads a copy
    of the generated file without the board-only fields (nothing else is changed)."""
    for name, fields in BOARD_ONLY.items():
        pattern = "|".join(fields)
        script = ('_d=/tmp/.lab-%s; mkdir -p $_d\n'
                  'for _a; do shift; case $_a in /tmp/*.conf) _c=$_d/${_a##*/}\n'
                  '  grep -Ev "^[[:space:]]*(%s)=" "$_a" > "$_c"; set -- "$@" "$_c" ;;\n'
                  '  -c/tmp/*.conf) _c=$_d/${_a##*/}\n'
                  '  grep -Ev "^[[:space:]]*(%s)=" "${_a#-c}" > "$_c"; set -- "$@" "-c$_c" ;;\n'
                  '  *) set -- "$@" "$_a" ;; esac; done\n') % (name, pattern, pattern)
        router.standin(name, mode="pass", script=script, path="/usr/sbin/" + name)


# ---- radios ------------------------------------------------------------------------------
def free_radios():
    """hwsim phys still in the guest's own namespace (a phy given to a sandbox comes back
    when that sandbox's network namespace ends)."""
    return sorted(p for p in os.listdir(IEEE80211)
                  if os.path.realpath(f"{IEEE80211}/{p}/device/driver").endswith("/mac80211_hwsim"))


@pytest.fixture
def radios():
    """give(host) moves one simulated radio into host's network namespace; returns its name."""
    have = wait_for(lambda: len(free_radios()) >= 2 and free_radios(),
                    "two hwsim radios back in the guest's namespace", timeout=60)
    left = list(have)

    def give(host):
        """The radio arrives without interfaces (one that comes back from an ended sandbox
        keeps those made there)."""
        phy = left.pop(0)
        for dev in os.listdir(f"{IEEE80211}/{phy}/device/net"):
            subprocess.run(["iw", "dev", dev, "del"], check=True)
        subprocess.run(["iw", "phy", phy, "set", "netns", str(host.pid)], check=True)
        return phy
    return give


# ---- the station (a plain host with its own radio and wpa_supplicant) -----------------------
def station_up(host, phy, network):
    host.sh(f"iw phy {phy} interface add sta0 type managed && ip link set sta0 up")
    connect(host, network)


def connect(host, network):
    """(Re)start the station's wpa_supplicant on network; an earlier one ends first."""
    pid = host.sh("cat /run/sta.pid 2>/dev/null; true").strip()
    if pid:
        host.sh(f"kill {pid} 2>/dev/null; true")
        wait_for(lambda: not host.exists(f"/proc/{pid}"), "the earlier wpa_supplicant to end")
    host.sh("rm -f /run/sta.pid /tmp/sta.log")
    host.write_file("/etc/sta.conf", "ctrl_interface=/run/wpa_supplicant\nsae_groups=19\n"
                    "network={\n" + STATION_NETWORKS[network] + "}\n")
    host.sh("wpa_supplicant -B -D nl80211 -i sta0 -c /etc/sta.conf -P /run/sta.pid "
            "-f /tmp/sta.log -dd")


def sta_state(host):
    out = host.sh("wpa_cli -p /run/wpa_supplicant -i sta0 status 2>/dev/null; true")
    m = re.search(r"^wpa_state=(\S+)", out, re.M)
    return m.group(1) if m else ""


def associated(host, ssid):
    def done():
        out = host.sh("wpa_cli -p /run/wpa_supplicant -i sta0 status 2>/dev/null; true")
        return "wpa_state=COMPLETED" in out and f"\nssid={ssid}\n" in out and out
    return wait_for(done, f"the station associated with {ssid}", timeout=90, step=0.3)


def lease(host, ifname="sta0", timeout=40):
    host.write_file("/tmp/dhcpc", LEASE_SCRIPT, mode=0o755)
    host.sh("rm -f /tmp/lease.env")
    host.run(["udhcpc", "-q", "-f", "-n", "-t", str(timeout), "-T", "1", "-i", ifname,
              "-s", "/tmp/dhcpc"], timeout=timeout + 20)
    env = {}
    for line in host.sh("cat /tmp/lease.env 2>/dev/null; true").splitlines():
        k, _, v = line.partition("=")
        env[k] = v
    return env


def isp_page(host):
    return host.sh(f"curl -s -m 20 http://{L.ISP_ADDR}/ 2>/dev/null; true").strip()


def service(host, *args, timeout=120):
    res = host.run(["service", *args], timeout=timeout)
    assert res.rc == 0, res.err
    return res


def router_wan_up(router):
    service(router, "wan_boot", "start")
    wait_for(lambda: router.nvram_get("wanup") == "1", "the router's WAN up", timeout=90)


# ---- tests -----------------------------------------------------------------------------
def test_access_points_admit_stations_with_the_key_only(lab, radios):
    """WPA2-PSK on wlan0 and WPA3-SAE on the virtual wlan0.1, both from the router's own
    generated file: a wrong key is refused; the right ones associate, lease from the
    router's DHCP server over br0 and reach the isp through NAT."""
    router, sta = lab["router"], lab["lan1"]
    sta.sh("ip link set eth0 down")          # the station's only way in is the radio
    debian_daemons(router)
    radios(router)
    sta_phy = radios(sta)
    router.nvram_set({**ROUTER, **ACCESS_POINTS})
    service(router, "lan", "start")
    wait_for(lambda: router.pidof("hostapd"), "hostapd running")
    conf = router.read_file("/tmp/wlan0_hostap.conf")
    assert "interface=wlan0" in conf and "bss=wlan0.1" in conf, conf
    wait_for(lambda: all("type AP" in router.sh(f"iw dev {i} info 2>/dev/null; true")
                         for i in ("wlan0", "wlan0.1")), "both access points up", timeout=60)
    for ifname in ("wlan0", "wlan0.1"):
        assert f"master br0" in router.sh(f"ip -o link show dev {ifname}"), ifname
    # the radio settings the program applied with iw
    assert "txpower 10.00 dBm" in router.sh("iw dev wlan0 info")
    assert "country DE" in router.sh("iw reg get")
    router_wan_up(router)
    if not router.pidof("dnsmasq"):
        service(router, "dnsmasq", "start")

    # a wrong passphrase: the four-way handshake fails, the station is never let in
    station_up(sta, sta_phy, "wrong")
    wait_for(lambda: "WRONG_KEY" in sta.sh("cat /tmp/sta.log 2>/dev/null; true"),
             "the station to give up on a wrong key", timeout=90, step=0.5)
    assert sta_state(sta) != "COMPLETED"
    assert "authorized:\tyes" not in router.sh("iw dev wlan0 station dump")

    for network, ssid, ap in (("psk", "tarvex-psk", "wlan0"), ("sae", "tarvex-sae", "wlan0.1")):
        connect(sta, network)
        status = associated(sta, ssid)
        mac = sta.sh("cat /sys/class/net/sta0/address").strip()
        dump = router.sh(f"iw dev {ap} station get {mac}")
        assert "authorized:\tyes" in dump, dump
        if network == "sae":
            assert "key_mgmt=SAE" in status, status
        got = lease(sta)
        assert got.get("ip", "").startswith("192.168.1."), (network, router.log_text())
        assert got["router"] == "192.168.1.1"
        assert isp_page(sta) == "isp ok", network
        sta.sh("ip addr flush dev sta0")


UPSTREAM_AP = """driver=nl80211
interface=ap0
ctrl_interface=/run/hostapd
ssid=isp-air
hw_mode=g
channel=11
ieee80211n=1
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=upstream passphrase
"""
UPSTREAM_DHCP = """interface=ap0
bind-interfaces
except-interface=lo
no-resolv
no-hosts
dhcp-range=198.18.1.100,198.18.1.149,255.255.255.0,10m
dhcp-option=option:router,198.18.1.1
dhcp-option=option:dns-server,198.18.0.1
dhcp-leasefile=/var/lib/misc/air.leases
pid-file=/run/dnsmasq-air.pid
"""
STATION = {
    "wlan0_mode": "sta", "wlan0_ssid": "isp-air", "wlan0_akm": "psk2",
    "wlan0_wpa_psk": "upstream passphrase", "wlan0_ccmp": "1", "wlan0_channel": "2462",
}


def test_wan_over_a_station_gets_the_upstream_address(lab, radios):
    """The router's radio as a station of the isp's access point carries the WAN: its
    wpa_supplicant (the generated file) associates, the WAN start leases on wlan0, the
    default route goes through it and a LAN client reaches the isp through NAT on wlan0."""
    router, isp, client = lab["router"], lab["isp"], lab["lan1"]
    debian_daemons(router)
    radios(router)
    isp_phy = radios(isp)
    # the isp is reached over the air only (with a wireless WAN the wired WAN port joins
    # the LAN bridge); its services keep their address on its loopback
    isp.sh(f"ip addr add {L.ISP_ADDR}/32 dev lo && ip link del eth0")
    isp.sh(f"iw phy {isp_phy} interface add ap0 type managed && "
           "ip addr add 198.18.1.1/24 dev ap0")
    isp.write_file("/etc/isp/ap0.conf", UPSTREAM_AP)
    isp.write_file("/etc/isp/air.conf", UPSTREAM_DHCP)
    isp.sh("hostapd -B -P /run/hostapd-air.pid /etc/isp/ap0.conf >/dev/null")
    wait_for(lambda: "type AP" in isp.sh("iw dev ap0 info"), "the upstream access point")
    isp.sh("dnsmasq -u root -g root -C /etc/isp/air.conf")

    router.nvram_set({**ROUTER, **STATION})
    service(router, "lan", "start")
    wait_for(lambda: "SSID: isp-air" in router.sh("iw dev wlan0 link; true"),
             "the router's station associated", timeout=90, step=0.3)
    router_wan_up(router)
    ip = router.nvram_get("wan_ipaddr")
    assert ip.startswith("198.18.1."), router.log_text()
    assert f"inet {ip}/24" in router.sh("ip -4 addr show dev wlan0")
    assert "default via 198.18.1.1 dev wlan0" in router.sh("ip -4 route show default")

    if not router.pidof("dnsmasq"):
        service(router, "dnsmasq", "start")
    got = lease(client, "eth0")
    assert got.get("ip", "").startswith("192.168.1."), router.log_text()
    assert isp_page(client) == "isp ok"
    nat = router.sh("iptables-save -t nat")
    assert "-o wlan0 -j SNAT" in nat or "-o wlan0 -j MASQUERADE" in nat, nat
