"""Root acts only on files it made: another user (uid 65534) plants files, folders and links in
the world-writable /tmp first; root must neither run them, nor write through them, nor trust them."""
import shlex

import pytest

from support.wait import wait_for

NOBODY = "setpriv --reuid=65534 --regid=65534 --clear-groups"


@pytest.fixture(autouse=True)
def shared_tmp(router):
    router.sh("chmod 1777 /tmp /var/tmp")  # as on the device once mkfiles has run


def plant(router, script):
    """Runs a shell script as nobody inside the sandbox."""
    return router.sh(f"{NOBODY} sh -c {shlex.quote(script)}")


def owner_mode(router, path):
    uid, mode, kind = router.sh(f"stat -c '%u %a %F' {path}").strip().split(" ", 2)
    return int(uid), int(mode, 8), kind.replace("regular empty file", "regular file")


def wifi_radio(router):
    """An ath9k phy0 with its wlan0 (a veth) under a private sysfs root, br0 up, and stand-ins
    for the wireless daemons; returns the root to pass as TV_IEEE80211_ROOT."""
    phys = "/tmp/phys"
    router.sh(f"mkdir -p {phys}/phy0/device/net/wlan0 /tmp/drv/ath9k && "
              f"ln -sfn /tmp/drv/ath9k {phys}/phy0/device/driver && "
              f"echo 00:11:22:33:44:50 > {phys}/phy0/macaddress && "
              "ip link add wlan0 type veth peer name xwlan0 && "
              "ip link add br0 type bridge && ip link set br0 up")
    for name in ("hostapd", "wpa_supplicant"):
        router.standin(name, path="/usr/sbin/" + name)
    return phys


def assert_private_dir(router, path, mode):
    assert owner_mode(router, path) == (0, mode, "directory"), path


# ---- user scripts kept in the settings ---------------------------------------------------------

@pytest.mark.parametrize("service,setting", [
    ("run_rc_startup", "rc_startup"),
    ("run_rc_shutdown", "rc_shutdown"),
    ("run_rc_usb", "rc_usb"),
])
def test_planted_user_script_never_runs(router, service, setting):
    path = f"/tmp/.{setting}"
    plant(router, f"printf '#!/bin/sh\\ntouch /tmp/owned\\n' > {path} && chmod 755 {path}")
    assert router.run(f"service {service} start").rc == 0
    assert not router.exists("/tmp/owned")
    assert not router.exists(path)  # the empty setting removed it
    # With a setting, root's own text replaces the planted one and runs.
    plant(router, f"printf '#!/bin/sh\\ntouch /tmp/owned\\n' > {path} && chmod 755 {path}")
    router.nvram_set({setting: "echo ours > /tmp/ours"})
    assert router.run(f"service {service} start").rc == 0
    assert not router.exists("/tmp/owned")
    assert router.read_file("/tmp/ours") == "ours\n"
    assert owner_mode(router, path) == (0, 0o700, "regular file")


def test_cleared_firewall_script_stops_running(router):
    fw = {"lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
          "wan_proto": "disabled", "filter": "on", "sfe": "0", "ipv6_enable": "0",
          "rc_firewall": "touch /tmp/fw-ran"}
    router.nvram_set(fw)
    assert router.run("service firewall start").rc == 0
    assert router.exists("/tmp/fw-ran")
    router.sh("rm /tmp/fw-ran")
    router.nvram_set(rc_firewall="")
    assert router.run("service firewall start").rc == 0
    assert not router.exists("/tmp/fw-ran")
    assert not router.exists("/tmp/.rc_firewall")
    plant(router, "echo 'touch /tmp/owned' > /tmp/.rc_firewall")
    assert router.run("service firewall start").rc == 0
    assert not router.exists("/tmp/owned")


def test_script_folder_in_tmp_runs_only_when_root_made_it(router):
    plant(router, "mkdir -p /tmp/etc/config && echo 'touch /tmp/owned' > /tmp/etc/config/x.startup")
    assert router.run("service modules start").rc == 0
    assert not router.exists("/tmp/owned")
    assert "/tmp/etc is not root's own folder" in router.log_text("userscripts")
    router.sh("rm -rf /tmp/etc && mkdir -p /tmp/etc/config && echo 'touch /tmp/ours' > /tmp/etc/config/x.startup")
    assert router.run("service modules start").rc == 0
    assert router.exists("/tmp/ours")


# ---- folders for keys and root-run scripts ------------------------------------------------------

CHILLI = {"chilli_enable": "1", "chilli_interface": "ixp0", "chilli_radius": "10.0.0.5",
          "chilli_pass": "rad secret", "chilli_url": "https://login.example.net/",
          "chilli_net": "192.168.182.0/24", "wan_proto": "disabled", "lan_ifname": "br0"}
OVPN_SRV = {"openvpn_enable": "1", "openvpn_switch": "0", "openvpn_tuntap": "tun", "openvpn_ca": "ca"}
OVPN_CL = {"openvpncl_enable": "1", "openvpncl_remoteip": "127.0.0.1", "openvpncl_tuntap": "tun",
           "openvpncl_ca": "ca"}

DIR_CASES = [
    # folder, its mode, settings, command, stand-ins
    ("/tmp/cron.d", 0o700, {"cron_enable": "1"}, "service cron start", {"cron": "daemon"}),
    ("/tmp/openvpn", 0o700, OVPN_SRV, "service openvpnserver start", {"openvpn": "record"}),
    ("/tmp/openvpncl", 0o700, OVPN_CL, "service openvpn start", {"openvpn": "record"}),
    ("/tmp/chilli", 0o700, CHILLI, "service chilli start", {"chilli": "record"}),
    ("/tmp/pppoeserver", 0o755, {"pppoeserver_enabled": "1"}, "service pppoeserver start",
     {"pppoe-server": "record"}),
    ("/tmp/ppp", 0o755, {"wan_proto": "pppoe", "wan_ifname": "ixp1", "ppp_username": "u",
                         "ppp_passwd": "p"}, "service wan_redial start", {"pppd": "record"}),
    ("/tmp/tor", 0o700, {"tor_enable": "1"}, "service tor start", {"tor": "record"}),
    ("/tmp/root", 0o700, {"sshd_enable": "1", "http_username": "x", "http_passwd": "y"},
     "service sshd start", {"dropbear": "record", "dropbearkey": "record", "dropbearconvert": "record"}),
]


@pytest.mark.parametrize("how", ["world-writable", "link"])
@pytest.mark.parametrize("folder,mode,settings,command,standins", DIR_CASES,
                         ids=[c[0] for c in DIR_CASES])
def test_planted_folder_is_moved_aside_and_made_anew(router, folder, mode, settings, command,
                                                     standins, how):
    for name, m in standins.items():
        router.standin(name, mode=m)
    parent = folder.rsplit("/", 1)[0]
    if parent != "/tmp":
        router.sh(f"mkdir -p {parent}")
    if how == "link":
        # a link to a folder of nobody's, as if root's folder were there
        plant(router, f"mkdir /tmp/nobodys && ln -s /tmp/nobodys {folder}")
    else:
        plant(router, f"mkdir {folder} && chmod 777 {folder} && touch {folder}/planted")
    router.nvram_set(settings)
    router.run(command)
    assert_private_dir(router, folder, mode)
    assert not router.exists(f"{folder}/planted")
    aside = folder + ".untrusted.0"
    assert router.sh(f"stat -c %u {aside}").strip() == "65534"
    assert f"{folder} was not a private directory of ours" in router.log_text("files")
    if how == "link":
        assert router.sh("ls -A /tmp/nobodys").strip() == ""  # nothing written through it


def test_root_made_folder_is_kept(router):
    router.standin("cron", mode="daemon")
    router.sh("mkdir -m 755 /tmp/cron.d && echo '1 * * * * root true' > /tmp/cron.d/mine")
    router.nvram_set(cron_enable="1")
    assert router.run("service cron start").rc == 0
    assert_private_dir(router, "/tmp/cron.d", 0o700)
    assert router.exists("/tmp/cron.d/mine")
    assert not router.exists("/tmp/cron.d.untrusted.0")


def test_8021x_key_folder_of_the_interface(router):
    phys = wifi_radio(router)
    plant(router, "mkdir /tmp/nobodys && ln -s /tmp/nobodys /tmp/wlan0")
    router.nvram_set({"lan_ifname": "br0", "wlan0_mode": "sta", "wlan0_net_mode": "ng-only",
                      "wlan0_channel": "2437", "wlan0_ssid": "corp", "wlan0_akm": "wpa2 tls",
                      "wlan0_tls8021xuser": "me", "wlan0_tls8021xca": "CA",
                      "wlan0_tls8021xpem": "PEM", "wlan0_tls8021xprv": "PRIVATE KEY",
                      "wlan0_bridged": "0"})
    res = router.run(["service", "configurewifi", "start"], env={"TV_IEEE80211_ROOT": phys})
    assert res.rc == 0, res.err
    assert_private_dir(router, "/tmp/wlan0", 0o700)
    assert router.read_file("/tmp/wlan0/user.prv") == "PRIVATE KEY"
    assert router.sh("ls -A /tmp/nobodys").strip() == ""
    assert owner_mode(router, "/tmp/wlan0_wpa_supplicant.conf") == (0, 0o600, "regular file")


def test_mesh_interface_names_are_checked_before_they_name_files(router):
    phys = wifi_radio(router)
    router.sh("mkdir -p /tmp/x")
    bad = "../tmp/x/evil"
    router.nvram_set({"lan_ifname": "br0", "wlan0_mode": "ap", "wlan0_net_mode": "ng-only",
                      "wlan0_channel": "2437", "wlan0_ssid": "home", "wlan0_vifs": f"{bad} wlan0.1",
                      f"{bad}_mode": "mesh", f"{bad}_ssid": "m", "wlan0.1_mode": "mesh",
                      "wlan0.1_ssid": "m"})
    res = router.run(["service", "configurewifi", "start"], env={"TV_IEEE80211_ROOT": phys})
    assert res.rc == 0, res.err
    assert router.sh("ls -A /tmp/x").strip() == ""
    assert not any(bad in a for a in router.argvs("iw") + router.argvs("wpa_supplicant"))
    assert router.exists("/tmp/wlan0.1_wpa_supplicant.conf")
    assert f'"{bad}" is no interface name' in router.log_text("wireless")


# ---- files written, appended and redirected into /tmp ---------------------------------------------

def test_generated_files_replace_planted_links(router):
    """The write helper (hostapd file, ddns cache...) and the durable writer never write through."""
    phys = wifi_radio(router)
    router.sh("echo precious > /root-file && chmod 644 /root-file")
    plant(router, "ln -s /root-file /tmp/wlan0_hostap.conf")
    router.nvram_set({"lan_ifname": "br0", "wlan0_mode": "ap", "wlan0_net_mode": "ng-only",
                      "wlan0_channel": "2437", "wlan0_ssid": "home", "wlan0_akm": "psk2",
                      "wlan0_wpa_psk": "correct horse", "wlan0_ccmp": "1"})
    res = router.run(["service", "configurewifi", "start"], env={"TV_IEEE80211_ROOT": phys})
    assert res.rc == 0, res.err
    assert router.read_file("/root-file") == "precious\n"
    assert owner_mode(router, "/tmp/wlan0_hostap.conf") == (0, 0o600, "regular file")
    assert "correct horse" in router.read_file("/tmp/wlan0_hostap.conf")
    # the plain write helper
    plant(router, "ln -s /root-file /tmp/resolv.conf")
    assert router.run("service dns_clear_resolv start").rc == 0
    assert router.read_file("/root-file") == "precious\n"
    assert owner_mode(router, "/tmp/resolv.conf") == (0, 0o644, "regular file")


def test_smb_database_link_is_replaced(router):
    router.sh("echo precious > /root-file")
    plant(router, "ln -s /root-file /tmp/smb.db")
    for name in ("ksmbd.adduser", "ksmbd.mountd", "ksmbd.control"):
        router.standin(name, mode="record", path="/usr/sbin/" + name)
    router.nvram_set(samba3_enable="1")
    router.run("service samba3 start")
    assert router.read_file("/root-file") == "precious\n"
    assert owner_mode(router, "/tmp/smb.db") == (0, 0o600, "regular file")


def test_ssh_host_key_conversion_stays_in_roots_folder(router):
    router.sh("echo precious > /root-file")
    plant(router, "ln -s /root-file /tmp/tmp_host_key")
    # the converter writes its output file like the real one does: through whatever is there
    router.standin("dropbearconvert", mode="record",
                   script='[ "$1" = dropbear ] && echo KEY > "$4"; true')
    router.standin("dropbearkey", mode="record", script='echo HOSTKEY > "$4"; true')
    router.standin("dropbear", mode="record")
    router.nvram_set(sshd_enable="1", http_username="x", http_passwd="y")
    router.run("service sshd start")
    assert router.read_file("/root-file") == "precious\n"
    assert router.nvram_get("sshd_ed25519_host_key") == "KEY\n"
    args = [c.argv for c in router.calls("dropbearconvert")]
    assert args[0][4].startswith("/tmp/root/.ssh/"), args


def test_appended_lines_and_their_lock_do_not_follow_links(router):
    router.sh("echo precious > /root-file")
    plant(router, "ln -s /root-file /tmp/pppoe_connected && "
                  "touch /tmp/.pppoe_connected.lock && chmod 666 /tmp/.pppoe_connected.lock")
    res = router.run("addpppoeconnected ppp0 u 1.2.3.4 00:11:22:33:44:55")
    assert res.rc == 0, res.err
    assert router.read_file("/root-file") == "precious\n"
    assert owner_mode(router, "/tmp/pppoe_connected") == (0, 0o644, "regular file")
    assert router.read_file("/tmp/pppoe_connected") == "ppp0\tu\t1.2.3.4\t00:11:22:33:44:55\n"
    assert owner_mode(router, "/tmp/.pppoe_connected.lock") == (0, 0o600, "regular file")


def test_user_cron_jobs_only_from_roots_own_files(router):
    router.standin("cron", mode="daemon")
    router.sh("mkdir -m 755 /tmp/mycron.d && echo '1 * * * * root true' > /tmp/mycron.d/mine && "
              "chmod 1777 /tmp/mycron.d")
    plant(router, "echo '* * * * * root touch /tmp/owned' > /tmp/mycron.d/theirs && "
                  "ln -s /tmp/mycron.d/theirs /tmp/mycron.d/link")
    router.nvram_set(cron_enable="1")
    assert router.run("service cron start").rc == 0
    assert router.sh("ls -A /tmp/cron.d").split() == ["check_ps"]  # the folder itself is shared
    router.sh("chmod 755 /tmp/mycron.d")
    assert router.run("service cron start").rc == 0
    assert sorted(router.sh("ls -A /tmp/cron.d").split()) == ["check_ps", "mine"]
    assert "/tmp/mycron.d/theirs is not root's own file" in router.log_text("cron")
    # root's own link to a folder of root's is used; one of nobody's is not
    router.sh("rm -rf /tmp/mycron.d /tmp/cron.d/mine && mkdir -m 755 /root-jobs && "
              "echo '2 * * * * root true' > /root-jobs/vialink && ln -s /root-jobs /tmp/mycron.d")
    assert router.run("service cron start").rc == 0
    assert "vialink" in router.sh("ls -A /tmp/cron.d").split()
    router.sh("rm -f /tmp/mycron.d /tmp/cron.d/vialink")
    plant(router, "ln -s /root-jobs /tmp/mycron.d")
    assert router.run("service cron start").rc == 0
    assert "vialink" not in router.sh("ls -A /tmp/cron.d").split()


def test_firewall_lock_held_by_another_user_blocks_nothing(router):
    fw = {"lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
          "wan_proto": "disabled", "filter": "on", "sfe": "0", "ipv6_enable": "0"}
    router.nvram_set(fw)
    router.sh(f"{NOBODY} sh -c 'exec 9>/tmp/.fw_lock; chmod 666 /tmp/.fw_lock; flock 9; "
              "touch /tmp/held; exec sleep 600' >/dev/null 2>&1 &")
    wait_for(lambda: router.exists("/tmp/held"), "nobody holding the lock")
    res = router.run("service firewall start", timeout=60)
    assert res.rc == 0, res.err
    assert owner_mode(router, "/tmp/.fw_lock") == (0, 0o600, "regular file")
    assert ":lan2wan" in router.sh("iptables-save -t filter")  # the ruleset was loaded


def test_wan_event_lock_held_by_another_user_delays_no_stop(router):
    router.nvram_set({"wan_proto": "static", "wan_ifname": "ixp1", "wan_ipaddr": "198.51.100.7",
                      "wan_netmask": "255.255.255.0"})
    router.sh(f"{NOBODY} sh -c 'exec 9>/tmp/.wan_events; chmod 666 /tmp/.wan_events; flock -s 9; "
              "touch /tmp/held; exec sleep 600' >/dev/null 2>&1 &")
    wait_for(lambda: router.exists("/tmp/held"), "nobody holding the lock")
    res = router.run("service wan stop", timeout=120)
    assert res.rc == 0, res.err
    assert "events still running" not in router.log_text("wan")
    assert owner_mode(router, "/tmp/.wan_events") == (0, 0o600, "regular file")


# ---- entries root runs or trusts by their fixed name ----------------------------------------

PLANTED_SCRIPT = "printf '#!/bin/sh\\ntouch /tmp/owned\\n' > {p} && chmod 777 {p}"
FW = {"lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
      "wan_proto": "disabled", "filter": "on", "sfe": "0", "ipv6_enable": "0"}


@pytest.mark.parametrize("script,setting", [("/tmp/openvpncl_fw.sh", "openvpncl_enable"),
                                            ("/tmp/openvpnsrv_fw.sh", "openvpn_enable")])
def test_firewall_start_never_runs_a_planted_vpn_script(router, script, setting):
    router.standin("openvpn", mode="record", path="/usr/sbin/openvpn")
    plant(router, PLANTED_SCRIPT.format(p=script))
    router.nvram_set(dict(FW, **{setting: "1"}))
    router.run("service firewall start")
    assert not router.exists("/tmp/owned")
    assert not router.exists(script)
    assert f"{script} was not ours" in router.log_text("files")


def test_planted_openvpn_server_program_is_replaced_by_our_link(router):
    router.standin("openvpn", mode="record", path="/usr/sbin/openvpn")
    plant(router, PLANTED_SCRIPT.format(p="/tmp/openvpnserver"))
    router.nvram_set(OVPN_SRV)
    router.run("service openvpnserver start")
    assert not router.exists("/tmp/owned")
    assert owner_mode(router, "/tmp/openvpnserver")[::2] == (0, "symbolic link")
    assert router.sh("readlink /tmp/openvpnserver").strip() == "/usr/sbin/openvpn"
    assert router.calls("openvpnserver")


def test_planted_wan_state_folder_leaves_the_stopped_link_closed(router):
    """The WAN events of a stopped link are dropped even when another user made a folder where
    the link's state is kept (its write would fail and the guard read "never stopped")."""
    plant(router, "mkdir -m 777 /tmp/.wan_state")
    router.nvram_set({"wan_proto": "dhcp", "wan_ifname": "ixp1", "lan_ifname": "br0"})
    router.sh("ip link set ixp1 up")
    router.run("service wan stop", check=True)
    router.write_file("/var/run/udhcpc.pid", f"{router.start_daemon('udhcpc')}\n")
    router.sh("ln -sfn /sbin/rc /tmp/dhcpc")
    lease = {"interface": "ixp1", "ip": "198.18.1.50", "subnet": "255.255.255.0",
             "router": "198.18.1.1", "lease": "120"}
    assert router.run(["/tmp/dhcpc", "bound"], env=lease).rc == 0
    assert router.nvram_get("wan_ipaddr") != "198.18.1.50"
    assert "dropped" in router.log_text("udhcpc")
    assert owner_mode(router, "/tmp/.wan_state")[:1] == (0,)


@pytest.mark.parametrize("how", ["link to a root file", "file of another user"])
def test_ssh_server_shows_no_planted_banner(router, how):
    """dropbear shows its banner to anyone who connects: a planted one (or a link to a root
    file) is removed and the server starts without it."""
    for name in ("dropbear", "dropbearkey", "dropbearconvert"):
        router.standin(name, mode="record")
    router.sh("echo secret > /root-file && chmod 600 /root-file")
    if how.startswith("link"):
        plant(router, "ln -s /root-file /tmp/loginprompt")
    else:
        plant(router, "echo 'log in at http://evil.example/' > /tmp/loginprompt")
    router.nvram_set({"sshd_enable": "1", "http_username": "x", "http_passwd": "y"})
    router.run("service sshd start")
    argv = [c.argv for c in router.calls("dropbear")]
    assert argv and all("/tmp/loginprompt" not in a for a in argv), argv
    assert not router.exists("/tmp/loginprompt")
    assert "/tmp/loginprompt was not ours" in router.log_text("files")


@pytest.mark.parametrize("db,daemon,service", [("/tmp/pptp_peer.db", "pptpd", "pptpd"),
                                               ("/tmp/pppoe_peer.db", "pppoe-server", "pppoeserver")])
def test_planted_peer_totals_are_not_copied_to_flash(router, db, daemon, service):
    router.sh("mkdir -p /jffs && mount -t tmpfs flash /jffs && mkdir -p /jffs/etc/" + service + " && "
              "echo secret > /root-file && chmod 600 /root-file")
    router.start_daemon(daemon)
    plant(router, f"ln -s /root-file {db}")
    router.run(f"service {service} stop")
    assert router.sh("cat /jffs/etc/*/* 2>/dev/null; true") == ""


def test_planted_ppp_link_marker_says_nothing(router):
    """/tmp/ppp/link marks a PPP link up (our ip-up writes it): one another user made leaves the
    link down for checkwanip."""
    router.nvram_set(wan_proto="pppoe", wan_ipaddr="198.51.100.9")
    plant(router, "mkdir -p /tmp/ppp && echo ppp0 > /tmp/ppp/link")
    res = router.run(["checkwanip"])
    assert res.rc != 0 and "198.51.100.9" not in res.out
    router.sh("rm -rf /tmp/ppp && mkdir /tmp/ppp && echo ppp0 > /tmp/ppp/link")  # ours: believed
    res = router.run(["checkwanip"])
    assert res.rc == 0 and res.out == "198.51.100.9\n", res


def test_hostapd_debug_log_is_our_own_file(router):
    """hostapd appends its debug log to the file it is given (following a link): the file is
    made ours before it starts, whatever another user put at the name."""
    phys = wifi_radio(router)
    router.sh("echo precious > /root-file && chmod 644 /root-file")
    plant(router, "ln -s /root-file /tmp/hostapd_debug")
    router.nvram_set({"lan_ifname": "br0", "wlan0_mode": "ap", "wlan0_net_mode": "ng-only",
                      "wlan0_channel": "2437", "wlan0_ssid": "home", "wlan0_akm": "psk2",
                      "wlan0_wpa_psk": "correct horse", "wlan0_ccmp": "1", "wpa_debug": "1"})
    res = router.run(["service", "configurewifi", "start"], env={"TV_IEEE80211_ROOT": phys})
    assert res.rc == 0, res.err
    argv = [c.argv for c in router.calls("hostapd")]
    assert any("-f" in a and "/tmp/hostapd_debug" in a for a in argv), argv
    assert owner_mode(router, "/tmp/hostapd_debug") == (0, 0o600, "regular file")
    assert router.read_file("/root-file") == "precious\n"
