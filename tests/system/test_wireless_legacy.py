"""Radios of the older driver family inside the router sandbox.

No such driver here: wifi0 is a veth link (the parent device the radio count finds), the
wlanconfig stand-in creates and destroys veth links under the names it is given, iwpriv and
iwconfig only record, and the driver's /proc/sys/dev/wifi0 parameter files are laid out as
plain files the way the driver would provide them."""
import json
import time

import pytest

from support.wait import wait_for as _wait_for

PARAMS = ("pollingmode", "maxvaps", "dynack_count", "distance", "csma", "intmit", "noise_immunity",
          "ofdm_weak_det", "powerfix", "diversity", "rxantenna", "txantenna")
WLANCONFIG = ('case "$2" in\n'
              '  create) /usr/lib/tarvex-sandbox/real/ip link add "$1" type veth peer name "x$1" ;;\n'
              '  destroy) /usr/lib/tarvex-sandbox/real/ip link del "$1" ;;\n'
              'esac\n')


def service(r, *args):
    res = r.run(["service", *args])
    assert res.rc == 0, res.err
    return res


def started(r, name, n):
    return _wait_for(lambda: len(r.argvs(name)) >= n and r.argvs(name), fail=False) or r.argvs(name)


def master(r, dev):
    return json.loads(r.sh(f"ip -j link show dev {dev}"))[0].get("master")


def params(r):
    return {p: r.read_file(f"/proc/sys/dev/wifi0/{p}") for p in PARAMS}


def after(seq, first, *rest):
    """The calls follow each other in this order (others may come between)."""
    i = seq.index(first)
    for c in rest:
        i = seq.index(c, i + 1)
    return True


@pytest.fixture
def legacy(router):
    for name in ("hostapd", "wpa_supplicant", "wrt-radauth"):
        router.standin(name, path="/usr/sbin/" + name)
    router.standin("wlanconfig", script=WLANCONFIG)
    router.sh("ip link add br0 type bridge && ip link set br0 up && "
              "ip link add wifi0 type veth peer name xwifi0")
    router.sh("mkdir -p /proc/sys/dev/wifi0 && cd /proc/sys/dev/wifi0 && touch " + " ".join(PARAMS))
    router.nvram_set({"lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0"})
    return router


def up(r, dev):
    return "UP" in json.loads(r.sh(f"ip -j link show dev {dev}"))[0]["flags"]


def test_access_point_with_virtual_interfaces(legacy):
    legacy.sh("ip link add wlan0.wds0 type veth peer name xwds0")
    legacy.nvram_set({
        "wlan0_mode": "ap", "wlan0_net_mode": "g-only", "wlan0_channel": "2437", "wlan0_channelbw": "20",
        "wlan0_ssid": "home", "wlan0_akm": "psk2", "wlan0_wpa_psk": "correct horse", "wlan0_ccmp": "1",
        "wlan0_vifs": "wlan0.1 wlan0.2 wlan0.3", "wlan0_distance": "2000", "wlan0_noise_immunity": "-3",
        "wlan0_chanshift": "-10", "wlan0_rts": "1", "wlan0_rtsvalue": "900", "wlan0_protmode": "RTS/CTS",
        "wlan0_minrate": "9", "wlan0_maxrate": "54", "wlan0_scanlist": "2412 2437",
        "wlan0_macmode": "deny", "wlan0_maclist": "00:11:22:33:44:55 nonsense",
        "wlan0_wds1_enable": "3", "wlan0_wds1_if": "wlan0.wds0", "wlan0_wds1_hwaddr": "02:00:00:00:00:09",
        "wlan0.1_mode": "wdsap", "wlan0.1_ssid": "guest", "wlan0.1_akm": "disabled", "wlan0.1_ap_isolate": "1",
        "wlan0.2_mode": "sta", "wlan0.2_ssid": "up", "wlan0.2_akm": "disabled",
        "wlan0.3_mode": "wdsap", "wlan0.3_ssid": "wds", "wlan0.3_akm": "disabled",
        "bondings": "bond0>wlan0.1"})
    service(legacy, "configurewifi", "start")

    assert legacy.argvs("wlanconfig") == [
        "wlanconfig wlan0 create wlandev wifi0 wlanmode ap",
        "wlanconfig wlan0.1 create wlandev wifi0 wlanmode ap",
        "wlanconfig wlan0.2 create wlandev wifi0 wlanmode sta nosbeacon",
        "wlanconfig wlan0.3 create wlandev wifi0 wlanmode ap"]
    iwpriv = legacy.argvs("iwpriv")
    iwconfig = legacy.argvs("iwconfig")
    # mode setter: first virtual interface, then the radio's; g-only is pure g
    assert after(iwpriv, "iwpriv wlan0.1 xr 0", "iwpriv wlan0.1 mode 3", "iwpriv wlan0.1 pureg 1",
                 "iwpriv wlan0.1 xr 0", "iwpriv wlan0.1 ff 0", "iwpriv wlan0 xr 0", "iwpriv wlan0 mode 3")
    assert after(iwpriv, "iwpriv wlan0 bintval 100", "iwpriv wlan0 dtim_period 2", "iwpriv wlan0 wmm 0",
                 "iwpriv wlan0 doth 0", "iwpriv wlan0 setscanlist -ALL", "iwpriv wlan0 setscanlist +2412",
                 "iwpriv wlan0 setscanlist +2437", "iwpriv wlan0 protmode 2")
    assert "iwconfig wlan0 rts 900" in iwconfig
    assert "iwpriv wlan0 channelshift 2" in iwpriv and "iwpriv wlan0.1 channelshift 2" in iwpriv
    assert "iwpriv wlan0 wdssep 0" in iwpriv
    # the wdsap virtual interface is a bond member: no separation
    assert "iwpriv wlan0.1 wds 1" in iwpriv and "iwpriv wlan0.1 wdssep 0" in iwpriv
    assert "iwpriv wlan0.3 wdssep 1" in iwpriv
    assert "iwpriv wlan0.1 ap_bridge 0" in iwpriv and "iwpriv wlan0.3 ap_bridge 0" not in iwpriv
    assert "iwconfig wlan0.1 essid -- guest" in iwconfig and "iwconfig wlan0.1 freq 2437M" in iwconfig
    assert "iwconfig wlan0 freq 2437M" in iwconfig and "iwconfig wlan0 txpower 16dBm" in iwconfig
    assert not any(c.startswith("iwconfig wlan0.2 essid") for c in iwconfig)
    # a 9 Mbit/s minimum cannot be carried at 20 MHz without XR
    assert legacy.nvram_get("wlan0_minrate") == "0"
    assert "iwpriv wlan0 maxrate 54" in iwpriv and not any("minrate" in c for c in iwpriv)
    assert after(iwpriv, "iwpriv wlan0 maccmd 3", "iwpriv wlan0 maccmd 2", "iwpriv wlan0 addmac 00:11:22:33:44:55")
    assert not any("nonsense" in c for c in iwpriv)
    assert "iwpriv wlan0.1 maccmd 3" in iwpriv
    assert after(iwpriv, "iwpriv wlan0 wds_add 02:00:00:00:00:09", "iwpriv wlan0 maxrate 54")
    assert up(legacy, "wlan0.wds0") and master(legacy, "wlan0.wds0") == "br0"
    assert params(legacy) == {"pollingmode": "0", "maxvaps": "4", "dynack_count": "0", "distance": "2000",
                              "csma": "1", "intmit": "-1", "noise_immunity": "4", "ofdm_weak_det": "1",
                              "powerfix": "", "diversity": "0", "rxantenna": "1", "txantenna": "1"}
    mac = json.loads(legacy.sh("ip -j link show dev wlan0.1"))[0]["address"]
    assert legacy.nvram_get("wlan0.1_hwaddr") == mac.upper()
    assert master(legacy, "wlan0") == "br0" and master(legacy, "wlan0.1") == "br0"
    assert master(legacy, "wlan0.2") is None
    # own hostapd for the secured radio interface, open access points get their key cleared,
    # the station gets a wireless-extensions supplicant
    assert started(legacy, "hostapd", 1) == ["hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf"]
    assert "driver=madwifi" in legacy.read_file("/tmp/wlan0_hostap.conf").splitlines()
    assert legacy.sh("stat -c %a /tmp/wlan0_hostap.conf").strip() == "600"
    assert "iwconfig wlan0.1 key off" in iwconfig
    assert started(legacy, "wpa_supplicant", 1) == [
        "wpa_supplicant -P /var/run/wlan0.2_wpa_supplicant.pid -B -Dwext -iwlan0.2 -c /tmp/wlan0.2_wpa_supplicant.conf"]
    assert legacy.exists("/tmp/wlan0_configured")

    legacy.clear_records()
    service(legacy, "deconfigurewifi", "start")
    assert legacy.argvs("wlanconfig") == ["wlanconfig wlan0 destroy", "wlanconfig wlan0.1 destroy",
                                          "wlanconfig wlan0.2 destroy", "wlanconfig wlan0.3 destroy"]
    assert not up(legacy, "wlan0.wds0") and master(legacy, "wlan0.wds0") is None
    assert "wlan0:" not in legacy.sh("ip -o link show") and "wlan0.1" not in legacy.sh("ip -o link show")
    assert not legacy.exists("/tmp/wlan0_configured")


def test_station_radio_routed_in_polling_mode(legacy):
    legacy.nvram_set({
        "wlan0_mode": "sta", "wlan0_net_mode": "a-only", "wlan0_channelbw": "40", "wlan0_ssid": "uplink",
        "wlan0_akm": "disabled", "wlan0_bridged": "0", "wlan0_ipaddr": "10.20.0.2",
        "wlan0_netmask": "255.255.255.0", "wlan0_pollingmode": "1", "wlan0_chanshift": "7", "wlan0_txpwrdbm": "12", "wlan0_preamble": "0"})
    service(legacy, "configurewifi", "start")
    assert legacy.argvs("wlanconfig") == ["wlanconfig wlan0 create wlandev wifi0 wlanmode sta"]
    iwpriv = legacy.argvs("iwpriv")
    assert after(iwpriv, "iwpriv wlan0 xr 0", "iwpriv wlan0 mode 1", "iwpriv wlan0 mode 5", "iwpriv wlan0 ff 0")
    assert "iwpriv wlan0 wmm 1" in iwpriv and "iwpriv wlan0 channelshift 0" in iwpriv
    assert "iwpriv wlan0 shpreamble 0" in iwpriv
    iwconfig = legacy.argvs("iwconfig")
    assert iwconfig.count("iwconfig wlan0 essid -- uplink") == 2
    assert "iwconfig wlan0 txpower 12dBm" in iwconfig
    assert not any(c.startswith("iwconfig wlan0 freq") or c.startswith("iwconfig wlan0 channel") for c in iwconfig)
    p = params(legacy)
    assert (p["pollingmode"], p["distance"], p["dynack_count"]) == ("1", "100000", "")
    assert "10.20.0.2/24" in legacy.sh("ip -4 addr show dev wlan0")
    assert master(legacy, "wlan0") is None
    assert started(legacy, "wpa_supplicant", 1) == [
        "wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -B -Dwext -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf"]
    conf = legacy.read_file("/tmp/wlan0_wpa_supplicant.conf")
    assert 'ssid="uplink"' in conf.replace("\t", "")



def test_disabled_radio_only_marked_and_vifs_get_the_mac_filter(legacy):
    legacy.nvram_set({"wlan0_net_mode": "disabled", "wlan0_vifs": "wlan0.1", "wlan0.1_macmode": "allow",
                      "wlan0.1_maclist": "02:00:00:00:00:01 02:00:00:00:00:02"})
    service(legacy, "configurewifi", "start")
    assert legacy.argvs("wlanconfig") == [] and legacy.argvs("iwpriv") == []
    assert legacy.exists("/tmp/wlan0_configured")
    legacy.sh("ip link add wlan0.1 type veth peer name xwlan0.1")
    service(legacy, "vifs", "start")
    assert legacy.argvs("iwpriv") == ["iwpriv wlan0.1 maccmd 3", "iwpriv wlan0.1 maccmd 1",
                                      "iwpriv wlan0.1 addmac 02:00:00:00:00:01",
                                      "iwpriv wlan0.1 addmac 02:00:00:00:00:02"]
    assert master(legacy, "wlan0.1") == "br0"


def test_site_survey_asks_the_driver_and_reports_a_refused_request(legacy):
    # A veth link has no legacy driver behind it: the scan-results request is refused.
    legacy.nvram_set({"wifi_display": "wifi0"})
    legacy.write_file("/tmp/site_survey", "old")
    res = legacy.run(["service", "site_survey", "main"])
    assert res.rc != 0
    assert "unable to get scan results" in res.err
    assert legacy.argvs("iwlist") == ["iwlist wifi0 scan"]
    assert legacy.read_file("/tmp/site_survey") == "old"
