"""Radio bring-up and daemon supervision inside the router sandbox.

This kernel has no cfg80211: a stand-in phy tree ($TV_IEEE80211_ROOT) names the radios and
their drivers, dummy links play the radio interfaces, iw/iwconfig record their calls, and the
generated files are handed to the real hostapd / wpa_supplicant parsers."""
import json
import subprocess
import tempfile
import time

import pytest

from support import kernel
from support.wait import wait_for as _wait_for

PHYS = "/tmp/phys"
ENV = {"TV_IEEE80211_ROOT": PHYS}
DROP_AP = {"apup", "dynamic_ht40", "frequency", "no_country_ie", "noscan", "signal_connect",
           "signal_poll_time", "signal_stay", "signal_strikes", "ssid_protection",
           "vht_oper_centr_freq_seg0_idx_freq", "vht_oper_centr_freq_seg1_idx_freq"}


def add_phy(r, n, driver, ifname):
    r.sh(f"mkdir -p {PHYS}/phy{n}/device/net/{ifname} /tmp/drv/{driver} && "
         f"ln -sfn /tmp/drv/{driver} {PHYS}/phy{n}/device/driver && "
         f"echo 00:11:22:33:44:5{n} > {PHYS}/phy{n}/macaddress")
    r.sh(f"ip link add {ifname} type veth peer name x{ifname}")


def service(r, *args):
    res = r.run(["service", *args], env=ENV)
    assert res.rc == 0, res.err
    return res


def started(r, name, n):
    """Calls of a program started in the background, once n of them are recorded."""
    return _wait_for(lambda: len(r.argvs(name)) >= n and r.argvs(name), fail=False) or r.argvs(name)


def master(r, dev):
    return json.loads(r.sh(f"ip -j link show dev {dev}"))[0].get("master")


def hostapd_parses(text):
    kept = "".join(l + "\n" for l in text.splitlines() if l.split("=", 1)[0] not in DROP_AP)
    with tempfile.NamedTemporaryFile("w", suffix=".conf") as f:
        f.write(kept.replace("/var/run/hostapd", "/nonexistent/hostapd"))
        f.flush()
        out = subprocess.run(["unshare", "-n", "hostapd", f.name], capture_output=True, text=True,
                             timeout=20)
    text = out.stdout + out.stderr
    return hostapd_driver_failure() in text and "errors found" not in text, text


def hostapd_driver_failure():
    """What hostapd says once the file is read: without nl80211 in the kernel the driver's
    global set-up fails; with it, the interface missing from the fresh namespace does."""
    if kernel.has_nl80211():
        return "nl80211 driver initialization failed."
    return "Failed to initialize driver 'nl80211'"


@pytest.fixture
def radio(router):
    for name in ("hostapd", "wpa_supplicant"):
        router.standin(name, path="/usr/sbin/" + name)
    router.sh("ip link add br0 type bridge && ip link set br0 up")
    router.nvram_set({"lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
                      "wlan0_regdomain": "GERMANY"})
    return router


def test_access_point_radio_gets_interface_file_daemon_and_bridge(radio):
    add_phy(radio, 0, "ath9k", "wlan0")
    radio.nvram_set({"wlan0_mode": "ap", "wlan0_net_mode": "ng-only", "wlan0_channel": "2412",
                     "wlan0_channelbw": "20", "wlan0_ssid": "home", "wlan0_akm": "psk2",
                     "wlan0_wpa_psk": "correct horse", "wlan0_ccmp": "1", "wlan0_distance": "0",
                     "wlan0_bridged": "1", "wlan0_txpwrdbm": "20"})
    service(radio, "configurewifi", "start")
    iw = radio.argvs("iw")
    assert iw.index("iw reg set 00") < iw.index("iw reg set DE")
    assert "iw phy0 interface add wlan0 type managed" in iw
    assert "iw phy phy0 set distance auto" in iw
    assert "iw phy phy0 set txpower fixed 2000" in iw
    assert started(radio, "hostapd", 1) == ["hostapd -B -P /var/run/global_hostapd.pid /tmp/wlan0_hostap.conf"]
    assert radio.argvs("wpa_supplicant") == []
    assert radio.sh("stat -c %a /tmp/wlan0_hostap.conf").strip() == "600"
    ok, out = hostapd_parses(radio.read_file("/tmp/wlan0_hostap.conf"))
    assert ok, out
    assert "correct horse" not in radio.log_text()
    assert radio.exists("/tmp/wlan0_configured")
    assert master(radio, "wlan0") == "br0"
    assert radio.nvram_get("wlan0_hwaddr") != ""

    service(radio, "deconfigurewifi", "start")
    assert "iw dev wlan0 del" in radio.argvs("iw")
    assert not radio.exists("/tmp/wlan0_hostap.conf")
    assert not radio.exists("/tmp/wlan0_configured")


def test_radios_configured_from_the_highest_and_disabled_one_only_marked(radio):
    add_phy(radio, 0, "ath9k", "wlan0")
    add_phy(radio, 1, "ath9k", "wlan1")
    radio.nvram_set({"wlan0_mode": "ap", "wlan0_net_mode": "ng-only", "wlan0_channel": "2437",
                     "wlan1_mode": "ap", "wlan1_net_mode": "na-only", "wlan1_channel": "5180",
                     "wlan0_ssid": "a", "wlan1_ssid": "b"})
    service(radio, "configurewifi", "start")
    assert started(radio, "hostapd", 1) == [
        "hostapd -B -P /var/run/global_hostapd.pid /tmp/wlan1_hostap.conf /tmp/wlan0_hostap.conf"]
    radio.clear_records()
    radio.nvram_set({"wlan1_net_mode": "disabled"})
    service(radio, "configurewifi", "start")
    assert not any("wlan1" in a for a in radio.argvs("iw") if "interface add" in a)
    assert radio.exists("/tmp/wlan1_configured")
    assert started(radio, "hostapd", 1) == ["hostapd -B -P /var/run/global_hostapd.pid /tmp/wlan0_hostap.conf"]


def test_station_radio_talks_to_its_access_point_position(radio):
    add_phy(radio, 0, "ath9k", "wlan0")
    radio.sh("ip link add wlan0.2 type veth peer name xwlan0.2")
    radio.nvram_set({"wlan0_mode": "wet", "wlan0_net_mode": "ng-only", "wlan0_channel": "2437",
                     "wlan0_ssid": "upstream", "wlan0_akm": "psk2", "wlan0_wpa_psk": "password1",
                     "wlan0_ccmp": "1", "wlan0_bridged": "1", "wlan0_vifs": "wlan0.1 wlan0.2",
                     "wlan0.1_mode": "disabled", "wlan0.2_mode": "ap", "wlan0.2_ssid": "repeat",
                     "wlan0.2_akm": "disabled"})
    service(radio, "configurewifi", "start")
    assert radio.argvs("wpa_supplicant") == [
        "wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -b br0 -B -Dnl80211 -iwlan0 "
        "-H /var/run/hostapd/wlan0.2 -c /tmp/wlan0_wpa_supplicant.conf"]
    assert "iw phy0 interface add wlan0.2 type managed" in radio.argvs("iw")
    conf = radio.read_file("/tmp/wlan0_hostap.conf")
    assert "interface=wlan0.2" in conf.splitlines()
    assert radio.sh("stat -c %a /tmp/wlan0_wpa_supplicant.conf").strip() == "600"
    assert master(radio, "wlan0.2") == "br0"


@pytest.fixture
def legacy(radio):
    radio.sh(f"mkdir -p {PHYS} && ip link add wifi0 type veth peer name xwifi0")
    radio.nvram_set({"wlan0_mode": "ap", "wlan0_net_mode": "mixed"})
    radio.write_file("/tmp/wlan0_hostap.conf", "interface=wlan0\n")
    return radio


def test_supervision_modes_on_a_legacy_access_point(legacy):
    service(legacy, "checkhostapd", "start")
    assert legacy.argvs("hostapd") == []
    service(legacy, "restarthostapd_ifneeded", "start")
    assert started(legacy, "hostapd", 1) == ["hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf"]
    legacy.clear_records()
    # A live daemon is left alone; a stale pid is restarted; 0 is only restarted by force.
    pid = legacy.start_daemon("hostapd")
    legacy.write_file("/var/run/wlan0_hostapd.pid", f"{pid}\n")
    service(legacy, "checkhostapd", "start")
    assert legacy.argvs("hostapd") == []
    legacy.write_file("/var/run/wlan0_hostapd.pid", "999999\n")
    service(legacy, "checkhostapd", "start")
    assert len(started(legacy, "hostapd", 1)) == 1
    assert "died, restarting" in legacy.log_text()
    legacy.clear_records()
    legacy.write_file("/var/run/wlan0_hostapd.pid", "0\n")
    service(legacy, "checkhostapd", "start")
    service(legacy, "restarthostapd_ifneeded", "start")
    assert legacy.argvs("hostapd") == []
    service(legacy, "restarthostapd", "start")
    assert len(started(legacy, "hostapd", 1)) == 1


def gone(r, pid):
    for _ in range(500):
        if not r.exists(f"/proc/{pid}/comm"):
            return True
        time.sleep(0.02)
    return False


def test_supervision_kills_and_trusts_only_the_daemon_itself(legacy):
    # A reused pid of another program (hostapd_cli here) is neither alive nor killed.
    cli = legacy.start_daemon("hostapd_cli")
    legacy.write_file("/var/run/wlan0_hostapd.pid", f"{cli}\n")
    service(legacy, "checkhostapd", "start")
    assert len(started(legacy, "hostapd", 1)) == 1
    legacy.clear_records()
    service(legacy, "restarthostapd", "start")
    assert len(started(legacy, "hostapd", 1)) == 1
    assert legacy.read_file(f"/proc/{cli}/comm").strip() == "hostapd_cli"
    # The daemon itself is killed (SIGKILL: it ignores SIGTERM) and started again.
    legacy.clear_records()
    daemon = legacy.start_daemon("hostapd", ignore_term=True)
    legacy.write_file("/var/run/wlan0_hostapd.pid", f"{daemon}\n")
    service(legacy, "restarthostapd", "start")
    assert gone(legacy, daemon)
    assert len(started(legacy, "hostapd", 1)) == 1
    assert "is forced to be restarted" in legacy.log_text()


def test_mac80211_radios_are_not_supervised(radio):
    add_phy(radio, 0, "ath9k", "wlan0")
    radio.nvram_set({"wlan0_mode": "ap"})
    service(radio, "restarthostapd", "start")
    assert radio.argvs("hostapd") == []


def test_duallink_routes_and_rule_once(radio):
    for n, ip in ((0, "10.0.0.2"), (1, "10.1.0.2")):
        radio.sh(f"ip link add wlan{n} type veth peer name xwlan{n} && ip link set wlan{n} up && "
                 f"ip addr add {ip}/24 dev wlan{n}")
    radio.nvram_set({"duallink": "master", "wlan0_ipaddr": "10.0.0.2", "wlan0_netmask": "255.255.255.0",
                     "wlan1_ipaddr": "10.1.0.2", "wlan1_netmask": "255.255.255.0",
                     "wlan0_duallink_parent": "10.0.0.1", "wlan1_duallink_parent": "10.1.0.1"})
    radio.sh("iptables -t mangle -A PREROUTING -i br0 -j ACCEPT")
    service(radio, "duallink", "start")
    service(radio, "duallink", "start")
    assert radio.sh("ip rule show").count("fwmark 0x1 lookup 200") == 1
    assert "default via 10.0.0.1 dev wlan0" in radio.sh("ip route show table 100")
    assert "10.1.0.0/24 dev wlan1" in radio.sh("ip route show table 200")
    mangle = radio.sh("iptables -t mangle -S PREROUTING")
    assert mangle.count("--set-xmark 0x1/0xffffffff") == 1
    assert "-j ACCEPT" in mangle                                   # not ours: kept


def test_duallink_other_role_runs_nothing(radio):
    radio.nvram_set({"duallink": "backup"})
    service(radio, "duallink", "start")
    assert radio.argvs("ip") == [] and radio.argvs("iptables") == []


def test_site_survey_without_networks_writes_256_empty_records(radio):
    add_phy(radio, 0, "ath9k", "wlan0")
    res = service(radio, "site_survey", "main", "wlan0")
    assert "iw dev wlan0 scan" in radio.argvs("iw")
    data = bytes.fromhex(radio.sh("od -An -v -tx1 /tmp/site_survey | tr -d ' \\n'"))
    assert len(data) == 63488
    assert all(data[i * 248 + 54:i * 248 + 56] == b"\0\0" for i in range(256))
    assert "SSID[" not in res.err
