// Fixed paths in shared folders, and the one guard every use of them goes through.
#include "lib/shutils/shutils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
using K = path_kind;
using O = path_owner;
}  // namespace

// Every fixed path under /tmp, /var and /etc that the program writes, runs, reads back, hands
// to a daemon or locks, sorted. "%..." and "*" stand for names made at run time. A path in
// src/ missing here fails the unit tests (tests/unit/lib/paths_test.cpp).
const fixed_path fixed_paths[] = {
    {"/etc/board", K::file, O::root},
    {"/etc/comgt/atcommand.comgt", K::script, O::root},
    {"/etc/comgt/cgatt.comgt", K::script, O::root},
    {"/etc/comgt/dial-dip.comgt", K::script, O::root},
    {"/etc/comgt/dial.comgt", K::script, O::root},
    {"/etc/comgt/dip-apn.comgt", K::script, O::root},
    {"/etc/comgt/dip-auth-chap.comgt", K::script, O::root},
    {"/etc/comgt/dip-auth.comgt", K::script, O::root},
    {"/etc/comgt/dip-prof.comgt", K::script, O::root},
    {"/etc/comgt/hangup-dip.comgt", K::script, O::root},
    {"/etc/comgt/netmode.comgt", K::script, O::root},
    {"/etc/comgt/sierrastatus.sh", K::script, O::root},
    {"/etc/config", K::folder, O::root},
    {"/etc/config/gpsi.startup", K::script, O::root},
    {"/etc/dictionary", K::file, O::root},
    {"/etc/dnscrypt/dnscrypt-resolvers.csv", K::file, O::root},
    {"/etc/freeradius", K::folder, O::root},
    {"/etc/host.pem", K::file, O::root},
    {"/etc/hotplug2.startup", K::script, O::root},
    {"/etc/init.d/rcS", K::script, O::root},
    {"/etc/lease_update.sh", K::script, O::root},
    {"/etc/mtd", K::file, O::root},
    {"/etc/nologin", K::file, O::root},
    {"/etc/nvram", K::folder, O::root},
    {"/etc/nvram/.lock", K::lock, O::root},
    {"/etc/nvram/nvram.bin", K::file, O::root},
    {"/etc/passwd", K::file, O::root},
    {"/etc/port-id-map", K::file, O::root},
    {"/etc/privoxy", K::folder, O::root},
    {"/etc/privoxy/user.action", K::file, O::root},
    {"/etc/rfc6761.conf", K::file, O::root},
    {"/etc/trust-anchors.conf", K::file, O::root},
    {"/etc/wl_snmpd.sh", K::script, O::root},
    {"/tmp", K::folder, O::root},
    {"/tmp/%.*s", K::folder, O::root},
    {"/tmp/%.*s_%s", K::file, O::root},
    {"/tmp/%.*s_bgscan.db", K::file, O::daemon},
    {"/tmp/%.*s_debug", K::file, O::daemon},
    {"/tmp/%.*s_hostap.conf", K::file, O::root},
    {"/tmp/%.*s_wpa_supplicant.conf", K::file, O::root},
    {"/tmp/%s/ca.pem", K::file, O::root},
    {"/tmp/%s/openvpn.conf", K::file, O::root},
    {"/tmp/%s/user.pem", K::file, O::root},
    {"/tmp/%s/user.prv", K::file, O::root},
    {"/tmp/.", K::file, O::root},
    {"/tmp/.action", K::file, O::root},
    {"/tmp/.fw_ext", K::file, O::root},
    {"/tmp/.fw_lock", K::lock, O::root},
    {"/tmp/.ipt", K::file, O::root},
    {"/tmp/.ipt_stopped", K::file, O::root},
    {"/tmp/.pidof", K::folder, O::root},
    {"/tmp/.pppoe_connected.lock", K::lock, O::root},
    {"/tmp/.pppoe_peer.db.lock", K::lock, O::root},
    {"/tmp/.pppoe_peer.lock", K::lock, O::root},
    {"/tmp/.pptp_peer.lock", K::lock, O::root},
    {"/tmp/.rc_custom", K::script, O::root},
    {"/tmp/.rc_firewall", K::script, O::root},
    {"/tmp/.rc_shutdown", K::script, O::root},
    {"/tmp/.rc_startup", K::script, O::root},
    {"/tmp/.rc_usb", K::script, O::root},
    {"/tmp/.wan_events", K::lock, O::root},
    {"/tmp/.wan_state", K::file, O::root},
    {"/tmp/.wanuptime", K::file, O::root},
    {"/tmp/OVPNDEL", K::script, O::root},
    {"/tmp/OVPNDEL.XXXXXX", K::file, O::root},
    {"/tmp/TZ", K::file, O::root},
    {"/tmp/aqos_ips", K::file, O::root},
    {"/tmp/aqos_macs", K::file, O::root},
    {"/tmp/bgpd.conf", K::file, O::root},
    {"/tmp/bpalogin.conf", K::file, O::root},
    {"/tmp/bw.db", K::file, O::daemon},
    {"/tmp/chilli", K::folder, O::root},
    {"/tmp/chilli/chilli.conf", K::file, O::root},
    {"/tmp/chilli/fonusers.local", K::file, O::root},
    {"/tmp/chilli/hotss.conf", K::file, O::root},
    {"/tmp/chilli/ip-down.sh", K::script, O::root},
    {"/tmp/chilli/ip-up.sh", K::script, O::root},
    {"/tmp/comgt-dial.out", K::file, O::daemon},
    {"/tmp/comgt-netmode.out", K::file, O::daemon},
    {"/tmp/comgt.out", K::file, O::daemon},
    {"/tmp/cron.d", K::folder, O::root},
    {"/tmp/cron.d/check_schedules", K::script, O::root},
    {"/tmp/cron.d/cron_jobs", K::script, O::root},
    {"/tmp/cron.d/hotss_checkalive", K::script, O::root},
    {"/tmp/cron.d/ppp_peer_backup", K::script, O::root},
    {"/tmp/cron.d/pppoe_reconnect", K::script, O::root},
    {"/tmp/db", K::folder, O::root},
    {"/tmp/db/files.db", K::file, O::daemon},
    {"/tmp/ddns", K::folder, O::root},
    {"/tmp/ddns/ddns.log", K::file, O::daemon},
    {"/tmp/ddns/inadyn.conf", K::file, O::root},
    {"/tmp/dhcp-fwd", K::folder, O::root},
    {"/tmp/dhcp-fwd/dhcp-fwd.conf", K::file, O::root},
    {"/tmp/dhcp6c.conf", K::file, O::root},
    {"/tmp/dhcp6s.conf", K::file, O::root},
    {"/tmp/dhcpc", K::link, O::root},
    {"/tmp/dhcpc_tv", K::link, O::root},
    {"/tmp/disktype.dump", K::file, O::root},
    {"/tmp/dnsmasq.conf", K::file, O::root},
    {"/tmp/dnsmasq.leases", K::file, O::root},
    {"/tmp/eap_identities", K::file, O::root},
    {"/tmp/etc", K::folder, O::root},
    {"/tmp/etc/config", K::folder, O::root},
    {"/tmp/etc/group", K::file, O::root},
    {"/tmp/etc/passwd", K::file, O::root},
    {"/tmp/gateway.txt", K::file, O::root},
    {"/tmp/get_lease_time", K::script, O::root},
    {"/tmp/hb_connect_success", K::file, O::root},
    {"/tmp/hostapd_debug", K::file, O::daemon},
    {"/tmp/hosts", K::file, O::root},
    {"/tmp/id_ed25519_ssh", K::file, O::root},
    {"/tmp/igmpproxy.conf", K::file, O::root},
    {"/tmp/ksmbd.lock", K::lock, O::root},
    {"/tmp/lastup.html", K::file, O::root},
    {"/tmp/lease_time", K::file, O::root},
    {"/tmp/lighttpd.conf", K::file, O::root},
    {"/tmp/lighttpd/cache/compress", K::folder, O::daemon},
    {"/tmp/lighttpd/lighttpd.htpasswd", K::file, O::root},
    {"/tmp/lighttpd/lighttpd.user", K::file, O::root},
    {"/tmp/lighttpd/logs", K::folder, O::daemon},
    {"/tmp/lighttpd/logs/lighttpd.access.log", K::file, O::daemon},
    {"/tmp/lighttpd/logs/lighttpd.breakage.log", K::file, O::daemon},
    {"/tmp/lighttpd/logs/lighttpd.error.log", K::file, O::daemon},
    {"/tmp/loginprompt", K::file, O::root},
    {"/tmp/mactelnetd.users", K::file, O::root},
    {"/tmp/minidlna.conf", K::file, O::root},
    {"/tmp/mnt", K::folder, O::root},
    {"/tmp/mycron.d", K::folder, O::root},
    {"/tmp/nodogsplash.conf", K::file, O::root},
    {"/tmp/nvram", K::folder, O::root},
    {"/tmp/nvram/.lock", K::lock, O::root},
    {"/tmp/nvram/nvram.db", K::file, O::root},
    {"/tmp/nvram/nvram.db.converted", K::file, O::root},
    {"/tmp/nvram/store.lock", K::lock, O::root},
    {"/tmp/nvrambak.replaced.bin", K::file, O::root},
    {"/tmp/olsrd.conf", K::file, O::root},
    {"/tmp/openvpn", K::folder, O::root},
    {"/tmp/openvpn/ca.crl", K::file, O::root},
    {"/tmp/openvpn/ca.crt", K::file, O::root},
    {"/tmp/openvpn/ccd", K::folder, O::root},
    {"/tmp/openvpn/ccd/DEFAULT", K::file, O::root},
    {"/tmp/openvpn/cert.p12", K::file, O::root},
    {"/tmp/openvpn/cert.pem", K::file, O::root},
    {"/tmp/openvpn/clcon.sh", K::script, O::root},
    {"/tmp/openvpn/cldiscon.sh", K::script, O::root},
    {"/tmp/openvpn/dh.pem", K::file, O::root},
    {"/tmp/openvpn/ip-pool", K::file, O::root},
    {"/tmp/openvpn/key.pem", K::file, O::root},
    {"/tmp/openvpn/openvpn-auth", K::file, O::root},
    {"/tmp/openvpn/openvpn.conf", K::file, O::root},
    {"/tmp/openvpn/quickAuth.sh", K::script, O::root},
    {"/tmp/openvpn/route-down.sh", K::script, O::root},
    {"/tmp/openvpn/route-up.sh", K::script, O::root},
    {"/tmp/openvpn/static.key", K::file, O::root},
    {"/tmp/openvpn/ta.key", K::file, O::root},
    {"/tmp/openvpncl", K::folder, O::root},
    {"/tmp/openvpncl/ca.crt", K::file, O::root},
    {"/tmp/openvpncl/cert.p12", K::file, O::root},
    {"/tmp/openvpncl/client.crt", K::file, O::root},
    {"/tmp/openvpncl/client.key", K::file, O::root},
    {"/tmp/openvpncl/credentials", K::file, O::root},
    {"/tmp/openvpncl/openvpn.conf", K::file, O::root},
    {"/tmp/openvpncl/policy_ips", K::file, O::root},
    {"/tmp/openvpncl/route-down.sh", K::script, O::root},
    {"/tmp/openvpncl/route-up.sh", K::script, O::root},
    {"/tmp/openvpncl/static.key", K::file, O::root},
    {"/tmp/openvpncl/ta.key", K::file, O::root},
    {"/tmp/openvpncl_fw.sh", K::script, O::root},
    {"/tmp/openvpncl_fw.sh.XXXXXX", K::file, O::root},
    {"/tmp/openvpnserver", K::link, O::root},
    {"/tmp/openvpnsrv_fw.sh", K::script, O::root},
    {"/tmp/openvpnsrv_fw.sh.XXXXXX", K::file, O::root},
    {"/tmp/ospf6d.conf", K::file, O::root},
    {"/tmp/ospfd.conf", K::file, O::root},
    {"/tmp/parttype.dump", K::file, O::root},
    {"/tmp/pbr_old", K::file, O::root},
    {"/tmp/php-fcgi.sock", K::fifo, O::daemon},
    {"/tmp/ppp", K::folder, O::root},
    {"/tmp/ppp/chap-secrets", K::file, O::root},
    {"/tmp/ppp/connect-errors", K::file, O::daemon},
    {"/tmp/ppp/connect-log", K::file, O::daemon},
    {"/tmp/ppp/hb_rule", K::file, O::root},
    {"/tmp/ppp/ip-down", K::script, O::root},
    {"/tmp/ppp/ip-up", K::script, O::root},
    {"/tmp/ppp/link", K::file, O::root},
    {"/tmp/ppp/link_1", K::file, O::root},
    {"/tmp/ppp/log", K::file, O::daemon},
    {"/tmp/ppp/options.l2tp", K::file, O::root},
    {"/tmp/ppp/options.pppoe", K::file, O::root},
    {"/tmp/ppp/options.pptp", K::file, O::root},
    {"/tmp/ppp/pap-secrets", K::file, O::root},
    {"/tmp/ppp/redial", K::script, O::root},
    {"/tmp/ppp/set-pppoepid", K::script, O::root},
    {"/tmp/ppp/sh_pptp_customipup", K::script, O::root},
    {"/tmp/pppoe_connected", K::file, O::root},
    {"/tmp/pppoe_peer.db", K::file, O::root},
    {"/tmp/pppoe_uptime", K::file, O::root},
    {"/tmp/pppoeserver", K::folder, O::root},
    {"/tmp/pppoeserver/chap-secrets", K::file, O::root},
    {"/tmp/pppoeserver/ip-down.sh", K::script, O::root},
    {"/tmp/pppoeserver/ip-up.sh", K::script, O::root},
    {"/tmp/pppoeserver/pppoe-server-options", K::file, O::root},
    {"/tmp/pppoeserver/radius", K::folder, O::root},
    {"/tmp/pppoeserver/radius/radiusclient.conf", K::file, O::root},
    {"/tmp/pppoeserver/radius/servers", K::file, O::root},
    {"/tmp/pptp_connected", K::file, O::root},
    {"/tmp/pptp_peer.db", K::file, O::root},
    {"/tmp/pptp_peer.db.tmp", K::file, O::root},
    {"/tmp/pptpd", K::folder, O::root},
    {"/tmp/pptpd/chap-secrets", K::file, O::root},
    {"/tmp/pptpd/ip-down", K::script, O::root},
    {"/tmp/pptpd/ip-up", K::script, O::root},
    {"/tmp/pptpd/options.pptpd", K::file, O::root},
    {"/tmp/pptpd/pptpd.conf", K::file, O::root},
    {"/tmp/pptpd/radius", K::folder, O::root},
    {"/tmp/pptpd/radius/radiusclient.conf", K::file, O::root},
    {"/tmp/pptpd/radius/servers", K::file, O::root},
    {"/tmp/privoxy.conf", K::file, O::root},
    {"/tmp/proftpd", K::folder, O::root},
    {"/tmp/proftpd/etc", K::folder, O::root},
    {"/tmp/proftpd/etc/passwd", K::file, O::root},
    {"/tmp/proftpd/etc/proftpd.conf", K::file, O::root},
    {"/tmp/proftpd/etc/proftpd.scoreboard", K::file, O::daemon},
    {"/tmp/proftpd/users", K::file, O::root},
    {"/tmp/proftpd/var", K::folder, O::daemon},
    {"/tmp/qmi-clientid", K::file, O::daemon},
    {"/tmp/qmi-connect.out", K::file, O::daemon},
    {"/tmp/qmi-connect.sh", K::script, O::root},
    {"/tmp/qmiping.log", K::file, O::daemon},
    {"/tmp/qmistatus", K::file, O::daemon},
    {"/tmp/radvd.conf", K::file, O::root},
    {"/tmp/resolv.conf", K::file, O::root},
    {"/tmp/resolv.dnsmasq", K::file, O::root},
    {"/tmp/resolv.dnsmasq.XXXXXX", K::file, O::root},
    {"/tmp/resolv.dnsmasq_isp", K::file, O::root},
    {"/tmp/resolv.dnsmasq_vpn", K::file, O::root},
    {"/tmp/ripd.conf", K::file, O::root},
    {"/tmp/root", K::folder, O::root},
    {"/tmp/root/.ssh", K::folder, O::root},
    {"/tmp/root/.ssh/.host_key.tmp", K::file, O::root},
    {"/tmp/root/.ssh/authorized_keys", K::file, O::root},
    {"/tmp/root/.ssh/ssh_host_ed25519_key", K::file, O::root},
    {"/tmp/services", K::file, O::root},
    {"/tmp/site_survey", K::file, O::root},
    {"/tmp/smb.conf", K::file, O::root},
    {"/tmp/smb.db", K::file, O::daemon},
    {"/tmp/snmpd.conf", K::file, O::root},
    {"/tmp/tor", K::folder, O::daemon},
    {"/tmp/torrc", K::file, O::root},
    {"/tmp/tunnelstat", K::file, O::daemon},
    {"/tmp/tvrouting", K::file, O::root},
    {"/tmp/udhcpc.expires", K::file, O::root},
    {"/tmp/udhcpstaticroutes", K::file, O::root},
    {"/tmp/user.action", K::file, O::root},
    {"/tmp/usteer.json", K::file, O::daemon},
    {"/tmp/var", K::folder, O::root},
    {"/tmp/vncrepeater.ini", K::file, O::root},
    {"/tmp/wifidog", K::folder, O::root},
    {"/tmp/wifidog/wifidog.conf", K::file, O::root},
    {"/tmp/wlan%d_configured", K::file, O::root},
    {"/tmp/www", K::folder, O::root},
    {"/tmp/xl2tpd", K::folder, O::root},
    {"/tmp/xl2tpd/xl2tpd.conf", K::file, O::root},
    {"/tmp/zebra.conf", K::file, O::root},
    {"/var", K::folder, O::root},
    {"/var/cache", K::folder, O::root},
    {"/var/cache/samba", K::folder, O::daemon},
    {"/var/dhcp6c_duid", K::file, O::daemon},
    {"/var/dhcp6s_duid", K::file, O::daemon},
    {"/var/lib", K::folder, O::root},
    {"/var/lib/misc", K::folder, O::root},
    {"/var/lock", K::folder, O::root},
    {"/var/lock/subsys", K::folder, O::root},
    {"/var/log", K::folder, O::root},
    {"/var/log/messages", K::file, O::daemon},
    {"/var/log/ospf.log", K::file, O::daemon},
    {"/var/log/ospf6.log", K::file, O::daemon},
    {"/var/log/privoxy", K::folder, O::daemon},
    {"/var/log/zebra.log", K::file, O::daemon},
    {"/var/run", K::folder, O::root},
    {"/var/run/%.*s_hostapd.pid", K::file, O::daemon},
    {"/var/run/%.*s_wpa_supplicant.pid", K::file, O::daemon},
    {"/var/run/ath*", K::file, O::daemon},
    {"/var/run/chilli1", K::folder, O::daemon},
    {"/var/run/chilli1/chilli.pid", K::file, O::daemon},
    {"/var/run/dhcp-fwd", K::folder, O::daemon},
    {"/var/run/global_hostapd.pid", K::file, O::daemon},
    {"/var/run/hostapd", K::folder, O::daemon},
    {"/var/run/hostapd/%s.%d", K::file, O::daemon},
    {"/var/run/httpd.pid", K::file, O::daemon},
    {"/var/run/inadyn.pid", K::file, O::daemon},
    {"/var/run/minidlna/minidlna.pid", K::file, O::daemon},
    {"/var/run/openvpncl.pid", K::file, O::daemon},
    {"/var/run/openvpnd.pid", K::file, O::daemon},
    {"/var/run/pppoeserver.pid", K::file, O::daemon},
    {"/var/run/radattr.", K::file, O::daemon},
    {"/var/run/radius.seq", K::file, O::daemon},
    {"/var/run/radvd.pid", K::file, O::daemon},
    {"/var/run/samba", K::folder, O::daemon},
    {"/var/run/udhcpc.pid", K::file, O::daemon},
    {"/var/run/udhcpc_tv.pid", K::file, O::daemon},
    {"/var/run/upnpd.pid", K::file, O::daemon},
    {"/var/run/wpa_supplicant", K::folder, O::daemon},
    {"/var/run/xl2tpd", K::folder, O::daemon},
    {"/var/run/xl2tpd/l2tp-control", K::fifo, O::daemon},
    {"/var/samba", K::folder, O::root},
    {"/var/samba/smbpasswd", K::file, O::root},
    {"/var/smbd.log", K::file, O::daemon},
    {"/var/spool", K::folder, O::root},
    {"/var/spool/cron", K::folder, O::root},
    {"/var/spool/cron/crontabs", K::folder, O::root},
    {"/var/spool/cron/crontabs/root", K::file, O::root},
    {"/var/tmp", K::folder, O::root},
};
// The row count comes from the array's own size, so a new row is searched without touching a
// number by hand. It only has to go in at its sorted place.
const unsigned fixed_path_count = sizeof fixed_paths / sizeof fixed_paths[0];

// Binary search for an exact match over the half-open range lo to hi. It relies on the table being
// in plain byte order: "%" sorts before ".", then "/", capitals, "_" and small letters. A row out
// of order can make itself or its neighbours unfindable. Rows with "%..." or "*" are not expanded
// here, so a name made at run time from such a row gets null.
const fixed_path* find_fixed_path(std::string_view path) {
  unsigned lo = 0, hi = fixed_path_count;
  while (lo < hi) {
    // The midpoint rounds down and stays below hi, so each round shrinks the range. With lo 4 and
    // hi 5, mid is 4: a smaller path sets hi to 4, a larger one sets lo to 5, and either ends the
    // loop.
    unsigned mid = (lo + hi) / 2;
    // One three-way comparison settles both equality and direction. The view's length counts, so
    // "/tmp/ppp" sorts before "/tmp/ppp/log" and does not match it.
    int c = path.compare(fixed_paths[mid].path);
    if (c == 0) return &fixed_paths[mid];
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  // Null means the path has no row of its own, which open_read treats like a row not owned by a
  // daemon.
  return nullptr;
}

// The enum value is used directly as an index, so the strings must stay in the order of
// path_kind's values. A new kind needs its word at the same position, and a value outside the enum
// would read past the array.
const char* path_kind_name(path_kind k) {
  static const char* const names[] = {"file", "script", "link", "folder", "fifo", "lock"};
  return names[static_cast<unsigned>(k)];
}

// The closing slash is part of the test: "/tmp/hosts" is shared, while "/tmp" itself and "/tmpfoo"
// are not. Paths under /etc are not shared either, although the table lists them, so open_read
// skips its owner and mode test for them.
bool shared_path(std::string_view path) {
  return starts_with(path, "/tmp/") || starts_with(path, "/var/");
}

// Ours: a regular file owned by this user that nobody else may write.
bool own_stat(const struct stat& st) {
  // Mask 022 picks the write bits of group and others. Mode 0644 leaves 0 and passes; 0664 leaves
  // 020 and fails even for a file of this user. The effective uid is compared because new files
  // are created under it.
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

namespace {

// Words for the log lines. No word here may begin with "n" or "c": open_read looks at the first
// letter to tell these nouns from its ready-made phrases.
const char* kind_text(mode_t m) {
  if (S_ISREG(m)) return "file";
  if (S_ISDIR(m)) return "folder";
  if (S_ISLNK(m)) return "link";
  if (S_ISFIFO(m)) return "fifo";
  if (S_ISSOCK(m)) return "socket";
  // What is left after the tests above are character and block devices.
  return "device";
}

// Tells whether an entry is of the wanted kind and under this user's control. It expects the
// result of lstat: after stat a link would show up as its target, and the link case could never
// match.
bool entry_is(const struct stat& st, path_kind kind) {
  // Ownership comes first and holds for every kind, so the cases below only look at type and mode.
  if (st.st_uid != geteuid()) return false;
  switch (kind) {
    // A link's own mode bits say nothing about who may change it, so the type and the owner
    // checked above are enough.
    case path_kind::link: return S_ISLNK(st.st_mode);
    case path_kind::folder:
      // A folder that others may write still passes with the sticky bit (01000), because there a
      // user cannot remove or rename entries of others. So 0755 and 1777 pass, while 0777 fails.
      return S_ISDIR(st.st_mode) && ((st.st_mode & 022) == 0 || (st.st_mode & 01000));
    case path_kind::fifo: return S_ISFIFO(st.st_mode) && (st.st_mode & 022) == 0;
    // Files, scripts and locks share one rule, that of own_stat: all three must be regular files.
    default: return own_stat(st);
  }
}

}  // namespace

// Renames path to the first free name of the form "<path>.untrusted.<n>", so "/tmp/ppp" becomes
// "/tmp/ppp.untrusted.0", or ".1" if that is taken. The new name is handed back in aside for the
// log line and is meaningful only when 0 is returned. On -1 errno tells why.
int move_aside(const std::string& path, std::string& aside) {
  for (int n = 0;; ++n) {
    aside = strfmt("%s.untrusted.%d", path.c_str(), n);
    struct stat a;
    // lstat rather than stat, so that a dangling link counts as a taken name. Only ENOENT proves a
    // name free; after any other error the next number is tried.
    if (lstat(aside.c_str(), &a) < 0 && errno == ENOENT) break;
    // Bounds the search when earlier folders pile up. The test comes after the lookup, so numbers
    // 0 to 65 are tried before the call gives up with EEXIST.
    if (n > 64) {
      errno = EEXIST;
      return -1;
    }
  }
  // The new name is in the same parent folder, so this stays within one directory and the contents
  // move along unread and uncopied.
  return rename(path.c_str(), aside.c_str());
}

// Clears an entry that is not ours: another user's folder is moved aside (what is in it stays
// untouched), anything else removed; one log line either way. A folder of our own is refused.
int clear_entry(const std::string& path, const struct stat& st, const char* what) {
  // This test must come before the general folder branch, which would otherwise move a good folder
  // of our own out of the way. It is reached when a caller wants something else at the path, such
  // as a file where the folder stands.
  if (S_ISDIR(st.st_mode) && entry_is(st, path_kind::folder)) {
    // A folder of our own: nobody else put it there, and what is in it may be ours.
    tv_logerr("files", "%s is a folder of ours, not %s", path.c_str(), what);
    // Set after the log call, because logging may open a socket and change errno on the way.
    errno = EISDIR;
    return -1;
  }
  // Folders that get here belong to another user, or are ours but writable by others without the
  // sticky bit. Moving one needs no walk through its contents, which a removal would.
  if (S_ISDIR(st.st_mode)) {
    std::string aside;
    if (move_aside(path, aside) < 0) {
      tv_logerr("files", "%s is a folder not ours and cannot be moved aside: %s", path.c_str(),
                strerror(errno));
      return -1;
    }
    // The mask 07777 drops the file type and keeps the permission bits with setuid, setgid and
    // sticky: 040777 is logged as 777. The caller's word ends the line and tells what became of
    // the path.
    tv_loginfo("files", "%s was not ours (folder of uid %u, mode %o): moved to %s, %s",
               path.c_str(), static_cast<unsigned>(st.st_uid),
               static_cast<unsigned>(st.st_mode & 07777), aside.c_str(), what);
    return 0;
  }
  // unlink acts on a link itself and never on its target. ENOENT counts as success, since the
  // entry being gone is all that is wanted. A regular file of our own that others may write also
  // ends here.
  if (unlink(path.c_str()) < 0 && errno != ENOENT) {
    tv_logerr("files", "%s is not ours and cannot be removed: %s", path.c_str(), strerror(errno));
    return -1;
  }
  tv_loginfo("files", "%s was not ours (%s of uid %u, mode %o): %s", path.c_str(),
             kind_text(st.st_mode), static_cast<unsigned>(st.st_uid),
             static_cast<unsigned>(st.st_mode & 07777), what);
  return 0;
}

// Call before creating or using an entry at path. A result of 0 means that the path is free or
// already holds a fitting entry of ours; it creates nothing, so the caller must still cope with a
// missing entry. With -1 the path must not be used.
int guard_entry(const std::string& path, path_kind kind) {
  struct stat st;
  // The entry itself is examined, so a link where a file is wanted is seen as a link and cleared.
  // A missing entry is fine, but other errors, such as a parent that is not a folder, are
  // failures.
  if (lstat(path.c_str(), &st) < 0) return errno == ENOENT ? 0 : -1;
  if (entry_is(st, kind)) return 0;
  return clear_entry(path, st, "removed");
}

// rename that also replaces a folder planted at path (rename cannot put a file over one).
int rename_over(const std::string& tmp, const std::string& path) {
  // The usual case: rename swaps the new file in atomically, and a link at path is replaced rather
  // than followed.
  if (rename(tmp.c_str(), path.c_str()) == 0) return 0;
  // These four errors can mean that the type or contents of what stands at path blocked the
  // rename. Others, such as EXDEV for two file systems or ENOSPC, would not be cured by clearing
  // the path, so the old entry is left alone.
  if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) return -1;
  struct stat st;
  // clear_entry refuses a proper folder of our own, so such a folder survives and the call fails.
  // In each failure tmp stays where it is, for the caller to remove.
  if (lstat(path.c_str(), &st) < 0 || clear_entry(path, st, "replaced") < 0) return -1;
  // Tried once more only. Between the clearing and this rename the path is briefly empty, unlike
  // in the direct case above.
  return rename(tmp.c_str(), path.c_str());
}

// Opens a file for reading and returns a descriptor that the caller must close, or -1 with errno
// set. Only regular files are accepted. Under /tmp and /var the file must also be ours and not
// writable by others, unless its row in the table names a daemon as owner.
int open_read(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a fifo without a writer, before the type can be
  // checked below. O_NOFOLLOW makes a link as the last component fail with ELOOP, and O_CLOEXEC
  // keeps the descriptor from programs started later.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP) {
    // Only a link of our own is followed (/etc/passwd to /tmp/etc/passwd), to what it leads to.
    struct stat l;
    if (lstat(path.c_str(), &l) == 0 && S_ISLNK(l.st_mode) && l.st_uid == geteuid()) {
      // The same open without O_NOFOLLOW. The checks below then see the file at the end of the
      // link, while shared_path and the table lookup still go by the name that was passed in.
      fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } else {
      tv_loginfo("files", "%s is a link that is not ours: not read", path.c_str());
      errno = ELOOP;
      return -1;
    }
  }
  if (fd < 0) return -1;
  // Zeroed so that the log line below has defined values to print even when fstat fails.
  struct stat st{};
  const char* why = nullptr;
  // The open descriptor is checked, not the path, so the answer holds for the very file that will
  // be read, even if the name is given to another file meanwhile.
  if (fstat(fd, &st) < 0) {
    why = "cannot be checked";
  } else if (!S_ISREG(st.st_mode)) {
    why = kind_text(st.st_mode);
  } else if (shared_path(path) && (st.st_uid != geteuid() || (st.st_mode & 022) != 0)) {
    // A daemon may run as another user or leave its file group-writable, so a daemon row lifts
    // both the owner and the mode test. It does not lift the regular-file test above, and a path
    // without a row gets no exception.
    const fixed_path* fp = find_fixed_path(path);
    if (!fp || fp->owner != path_owner::daemon) why = "not ours";
  }
  if (why) {
    close(fd);
    // Phrases starting with "n" or "c" are printed as they are, and a kind gets an article:
    // "folder" becomes "a folder". The temporary string from strfmt lives until the end of the
    // whole call, so its c_str() is still valid while the line is formatted.
    tv_loginfo("files", "%s is %s (uid %u, mode %o): not read", path.c_str(),
               why[0] == 'n' || why[0] == 'c' ? why : strfmt("a %s", why).c_str(),
               static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    // Set last, since close and the logging may both change errno. Callers see EPERM for a file
    // turned down here and ELOOP for a foreign link.
    errno = EPERM;
    return -1;
  }
  return fd;
}
