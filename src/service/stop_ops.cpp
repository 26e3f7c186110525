// Stop operations of daemon services: stop by process name plus the service's clean-up.
#include <sys/mount.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "service/stop_daemon.h"
#include "storage/daemons.h"
#include "vpn/vpn.h"

namespace {

// Erases the recorded dependency state of a service, so its next start runs.
void erase_state(const char* service) {
  // The state is keyed by the text that the service's deps operation returns, so a name missing
  // from the registry or without deps leaves nvram untouched.
  const service_entry* e = find_service(service);
  if (e && e->deps) nvram_delstates(e->deps());
}

// Removes the host route to a VPN server that the link's start added.
void del_server_route(const char* key) {
  std::string ip = nvram_safe_get(key);
  if (!valid_ipv4(ip)) return;
  route_del(nvram_safe_get("wan_ifname"), 0, ip, "", "255.255.255.255");
}

}  // namespace

// Stops by process name, so it ends whichever pppd is running; the L2TP, PPTP and dual PPPoE stops
// below target the same name.
void stop_3g() {
  unlink_quiet("/tmp/ppp/link");
  stop_daemon("pppd", "3g/umts/lte process");
}

void stop_chilli() {
  // These files go only when a running chilli was found; otherwise they stay as they are.
  if (stop_daemon("chilli", "daemon")) {
    unlink_quiet("/tmp/chilli/chilli.conf");
    unlink_quiet("/tmp/chilli/hotss.conf");
    unlink_quiet("/tmp/chilli/ip-up.sh");
    unlink_quiet("/tmp/chilli/ip-down.sh");
  }
}

void stop_cron() { stop_daemon("cron", "daemon"); }
void stop_dhcp6c() { stop_daemon("dhcp6c", "daemon"); }
void stop_dhcp6s() { stop_daemon("dhcp6s", "daemon"); }
void stop_dhcpfwd() { stop_daemon("dhcpfwd", "dhcp forwarder"); }

void stop_dlna() {
  stop_daemon("minidlna", "DLNA Media Server");
  erase_state("dlna");
}

void stop_freeradius() { stop_daemon("radiusd", "daemon"); }

// The account and configuration files go first, and the bind mounts are released only after the
// server has been stopped, since files it holds open in a share would keep that mount busy.
void stop_ftpsrv() {
  unlink_quiet("/tmp/proftpd/etc/passwd");
  unlink_quiet("/tmp/proftpd/etc/proftpd.conf");
  unlink_quiet("/tmp/proftpd/etc/proftpd.scoreboard");
  stop_daemon("proftpd", "FTP Server");
  tvstorage::ftp_release_binds();
  erase_state("ftpsrv");
}

void stop_gps() {
  stop_daemon("gpsi", "polling service");
  stop_daemon("gpsd", "gpsd service");
}

void stop_heartbeat() {
  stop_daemon("bpalogin", "bpalogin");
  unlink_quiet("/tmp/ppp/link");
}
void stop_heartbeat_boot() { stop_heartbeat(); }
void stop_heartbeat_redial() { stop_heartbeat(); }

void stop_httpd() {
  stop_daemon("httpd", "daemon");
  unlink_quiet("/var/run/httpd.pid");
}

void stop_igmprt() { stop_daemon("igmprt", "multicast daemon"); }

void stop_l2tp() {
  del_server_route("l2tp_server_ip");
  unlink_quiet("/tmp/ppp/link");
  stop_daemon("pppd", "daemon");
  stop_daemon("xl2tpd", "daemon");
  stop_daemon("listen", "connectivity listener");
}

void stop_lighttpd() { stop_daemon("lighttpd", "daemon"); }

void stop_mactelnetd() {
  stop_daemon("mactelnetd", "daemon");
  erase_state("mactelnetd");
}

void stop_nstxd() { stop_daemon("nstxd", "daemon"); }
void stop_ntpc() { stop_daemon("ntpclient", "Network Time Protocol client"); }
void stop_olsrd() { stop_daemon("olsrd", "daemon"); }

void stop_openvpn() {
  nvram_unset("openvpn_get_dns");
  // Clean-up is tied to a result of 1, so it is skipped when no client was running;
  // openvpn_get_dns is unset either way.
  if (stop_daemon("openvpn", "OpenVPN daemon (Client)")) openvpn_client_cleanup();
}

void stop_openvpnserver() {
  if (stop_daemon("openvpnserver", "OpenVPN daemon (Server)")) openvpn_server_cleanup();
}

// Pairs with stop_openvpnserverwan: openvpn_onwan 0 makes this one act and 1 makes the other act,
// so calling both stops the server at most once.
void stop_openvpnserversys() {
  if (nvram_matchi("openvpn_onwan", 0)) stop_openvpnserver();
}

void stop_openvpnserverwan() {
  if (nvram_matchi("openvpn_onwan", 1)) stop_openvpnserver();
}

void stop_openvpn_wandone() {
  // The setting is tested first, so with openvpncl_enable off a running client is not signalled.
  // Unlike stop_openvpn, this leaves openvpn_get_dns set.
  if (nvram_matchi("openvpncl_enable", 1) && stop_daemon("openvpn", "OpenVPN daemon (Client)"))
    openvpn_client_cleanup();
}

void stop_pppoerelay() { stop_daemon("pppoe-relay", "daemon"); }
void stop_pppoeserver() {
  if (stop_daemon("pppoe-server", "daemon")) pppoeserver_cleanup();
}

void stop_pppoe_dual() {
  unlink_quiet("/tmp/ppp/link");
  stop_daemon("pppd", "pppoe daemon");
}

void stop_pptpd() {
  stop_daemon("pptpd", "pptp server");
  stop_daemon("bcrelay", "pptp broadcast relay");
  unlink_quiet("/tmp/pptp_connected");
  pptpd_peer_backup();
  tv_loginfo("pptpd", "daemon successfully stopped");
}

void stop_pptp() {
  del_server_route("pptp_server_ip");
  unlink_quiet("/tmp/ppp/link");
  stop_daemon("pppd", "daemon");
  stop_daemon("pptp", "daemon");
  stop_daemon("listen", "activity daemon");
}

void stop_printer() { stop_daemon("p910nd", "printer daemon"); }
void privoxy_cleanup();

// Cleans up before the daemon stops, and does so even when privoxy is not running.
void stop_privoxy() {
  privoxy_cleanup();
  stop_daemon("privoxy", "daemon");
}
void stop_radio_timer() { stop_daemon("radio_timer", "daemon"); }

void stop_radvd() {
  stop_daemon("radvd", "daemon");
  unlink_quiet("/var/run/radvd.pid");
}

void stop_redial() { stop_daemon("redial", "ppp redial daemon"); }

// The SMB server itself lives in the kernel: the user-space helpers end first, then kill_server
// shuts the server down, and only then can rmmod unload the module, which fails while it is in
// use.
void stop_samba3() {
  stop_daemon("wsdd2", "windows service discovery daemon");
  stop_daemon("ksmbd.mountd", "samba daemon");
  writeproc("/sys/class/ksmbd-control/kill_server", "hard");
  rmmod("ksmbd");
  unlink_quiet("/tmp/ksmbd.lock");
}

void stop_snmp() {
  stop_daemon("snmpd", "daemon");
  erase_state("snmp");
}

void stop_splashd() { stop_daemon("nodogsplash", "nodogsplash daemon"); }

void stop_sshd() {
  stop_daemon("dropbear", "ssh daemon");
  erase_state("sshd");
}

void stop_stabridge() { stop_daemon("relayd", "Client Bridge Relay Daemon"); }

// klogd feeds kernel messages to syslogd, so the sender stops before the receiver.
void stop_syslog() {
  stop_daemon("klogd", "kernel log daemon");
  stop_daemon("syslogd", "syslog daemon");
  erase_state("syslog");
}

void stop_telnetd() {
  stop_daemon("telnetd", "daemon");
  erase_state("telnetd");
}

void stop_tor() {
  stop_daemon("tor", "daemon");
  erase_state("tor");
}

// Allows up to 100 polls, about 10 seconds, before SIGKILL instead of the 20 polls that
// stop_daemon gives.
void stop_transmission() {
  stop_daemon_timeout("transmissiond", "daemon", 10);
  erase_state("transmission");
}

void stop_ubus() { stop_daemon("ubusd", "daemon"); }

void stop_upnpd() {
  stop_daemon("upnpd", "daemon");
  unlink_quiet("/var/run/upnpd.pid");
}

void stop_usteer() { stop_daemon("usteerd", "daemon"); }

void stop_vncrepeater() {
  std::string wan = safe_get_wan_face();
  // Without a valid WAN interface name the rules cannot be named, so only the daemon stop and the
  // state erase run. iptables -D needs the same match and target as the rule that was inserted.
  if (valid_ifname(wan)) {
    // Also the start's delete before its insert: a rule that is not there is normal.
    eval_va_silence("iptables", "-D", "INPUT", "-p", "tcp", "-i", wan, "--dport", "5900", "-j", "ACCEPT");
    eval_va_silence("iptables", "-D", "INPUT", "-p", "tcp", "-i", wan, "--dport", "5500", "-j", "ACCEPT");
  }
  stop_daemon("repeater", "daemon");
  erase_state("vncrepeater");
}

void stop_wifidog() { stop_daemon("wifidog", "daemon"); }
void stop_wland() { stop_daemon("wland", "daemon"); }

void stop_wol() {
  stop_daemon("wol", "Wake On LAN Daemon");
  erase_state("wol");
}

// watchquagga goes first because it restarts routing daemons that it finds dead, which would undo
// the stops that follow.
void stop_zebra() {
  for (const char* p : {"watchquagga", "zebra", "ripd", "ospfd", "ospf6d", "bgpd"}) stop_daemon(p, "daemon");
}

// Steps that exist so that start, stop and restart of the name are accepted.
void start_wlconf() {}
void stop_wlconf() {}

// Ends the process abnormally so the crash report path can be exercised.
void start_crashtest() {
  // volatile keeps the compiler from dropping the write through null; the trap ends the process
  // even where that write does not fault.
  volatile int* p = nullptr;
  *p = 1;
  __builtin_trap();
}
