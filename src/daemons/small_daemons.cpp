// Small relay and helper daemons: DHCP relay, PPPoE relay, VNC repeater, wake-on-LAN,
// DNS tunnel, GPS polling and the message bus.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "lan/lan.h"
#include "daemons/fileshare.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "service/stop_daemon.h"

// Starts a group of small daemons from the router's settings. Most starts follow one pattern: stop
// the old instance or test the enabling setting, check interface names, write a configuration
// where one is needed, and launch. The DHCP relay is the largest, with its text put together from
// the LAN, the forwarded pools and a server interface derived from the WAN type.
void stop_pppoerelay();
void stop_vncrepeater();
void stop_wol();

namespace tvsmall {

// Interfaces of the extra DHCP pools marked "fwd" (pool list of the DNS/DHCP server).
std::vector<std::string> forwarded_pools() {
  std::vector<std::string> out;
  if (!nvram_exists("mdhcpd_count")) return out;
  int n = nvram_geti("mdhcpd_count");
  std::vector<std::string> words = split_words(nvram_safe_get("mdhcpd"), " ");
  // Bounded by both the stored count and the words present, so a count of 3 with two entries reads
  // two. Entries whose second field is not "fwd" are passed over silently.
  for (int i = 0; i < n && i < static_cast<int>(words.size()); i++) {
    if (entry_field(words[i], 1) != "fwd") continue;
    std::string ifname = entry_field(words[i], 0);
    if (!valid_ifname(ifname)) {
      tv_logerr("dhcpfwd", "pool interface \"%s\" refused", ifname.c_str());
      continue;
    }
    out.push_back(ifname);
  }
  return out;
}

// The interface the relay talks to the outside DHCP server on; "" for none.
std::string dhcpfwd_server_if(const std::string& wet, const std::string& sta) {
  std::string own = nvram_safe_get("dhcpfwd_ifname");
  if (!own.empty()) return own;
  std::string proto = nvram_safe_get("wan_proto");
  if (proto == "pppoe") return "ppp0";
  if (!wet.empty()) return "";
  std::string wan = sta.empty() ? nvram_safe_get("wan_ifname") : sta;
  if (proto == "3g") return nvram_match("3gdata", "qmi") ? "wwan0" : "ppp0";
  if (proto == "pptp" || proto == "pppoe_dual" || proto == "l2tp" || proto == "heartbeat") return "ppp0";
  return wan;
}

std::string dhcpfwd_conf_text(const std::vector<std::string>& pools, const std::string& wet,
                              const std::string& sta) {
  std::string c =
      "user\t\troot\n"
      "group\t\troot\n"
      "chroot\t\t/var/run/dhcp-fwd\n"
      "logfile\t\t/tmp/dhcp-fwd.log\n"
      "loglevel\t1\n"
      "pidfile\t\t/var/run/dhcp-fwd.pid\n"
      "ulimit core\t0\n"
      "ulimit stack\t64K\n"
      "ulimit data\t32K\n"
      "ulimit rss\t200K\n"
      "ulimit nproc\t0\n"
      "ulimit nofile\t0\n"
      "ulimit as\t0\n";
  std::vector<std::string> clients;
  // The LAN is a client side only when the relay itself is enabled. Forwarded pools are added
  // either way, as they can start the relay on their own.
  if (nvram_matchi("dhcpfwd_enable", 1)) {
    std::string lan = nvram_safe_get("lan_ifname");
    if (valid_ifname(lan))
      clients.push_back(lan);
    else
      tv_logerr("dhcpfwd", "lan_ifname \"%s\" refused", lan.c_str());
  }
  clients.insert(clients.end(), pools.begin(), pools.end());
  // Client interfaces get "true false" and the server interface below "false true", which tells
  // the daemon on which side clients and servers are found.
  for (const std::string& i : clients) c += "if\t" + i + "\ttrue\tfalse\ttrue\n";
  std::string srv = dhcpfwd_server_if(wet, sta);
  if (!srv.empty()) {
    if (valid_ifname(srv))
      c += "if\t" + srv + "\tfalse\ttrue\ttrue\n";
    else
      tv_logerr("dhcpfwd", "server interface \"%s\" refused", srv.c_str());
  }
  for (const std::string& i : clients) c += "name\t" + i + "\tws-c\n";
  std::string ip = nvram_safe_get("dhcpfwd_ip");
  if (valid_ipv4(ip))
    c += "server\tip\t" + ip + "\n";
  else
    tv_logerr("dhcpfwd", "dhcpfwd_ip \"%s\" refused", ip.c_str());
  return c;
}

// The ports 5900 and 5500 are repeated in the firewall rules of start_vncrepeater; change both
// places together.
const char* const VNC_INI =
    "[general]\n"
    "viewerport=5900\n"
    "serverport=5500\n"
    "ownipaddress=0.0.0.0\n"
    "maxsessions=100\n"
    "runasuser=root\n"
    "allowedmodes=3\n"
    "logginglevel=1\n"
    "[mode1]\n"
    "allowedmode1serverport=0\n"
    "requirelistedserver=0\n"
    "srvListAllow0=0.0.0.0\n"
    "[mode2]\n"
    "requirelistedid=0\n"
    "[eventinterface]\n"
    "useeventinterface=false\n";

}  // namespace tvsmall

using namespace tvsmall;

void start_dhcpfwd() {
  std::string wet = getWET();
  // With a non-empty wet no relay is started, but lan_proto is still set to static.
  if (!wet.empty()) {
    nvram_set("lan_proto", "static");
    return;
  }
  std::vector<std::string> pools = forwarded_pools();
  if (!nvram_matchi("dhcpfwd_enable", 1) && pools.empty()) return;
  nvram_set("lan_proto", "static");
  ensure_private_dir("/tmp/dhcp-fwd", 0700);
  // This folder is the chroot named in the configuration text, so it has to exist before the
  // daemon is launched.
  mkdir("/var/run/dhcp-fwd", 0700);
  if (write_file_atomic("/tmp/dhcp-fwd/dhcp-fwd.conf", dhcpfwd_conf_text(pools, wet, getSTA()), 0644) != 0) {
    tv_logerr("dhcpfwd", "cannot write /tmp/dhcp-fwd/dhcp-fwd.conf");
    return;
  }
  log_eval_va("dhcpfwd", "-c", "/tmp/dhcp-fwd/dhcp-fwd.conf");
}

void start_pppoerelay() {
  // Stopping comes before the enable test, so a start with the setting off also ends a running
  // relay.
  stop_pppoerelay();
  if (!nvram_matchi("pppoerelay_enable", 1)) return;
  std::string sta = getSTA();
  std::string srv = sta.empty() ? nvram_safe_get("wan_ifname") : sta;
  if (!valid_ifname(srv)) {
    tv_logerr("pppoe-relay", "server interface \"%s\" refused", srv.c_str());
    return;
  }
  log_eval_va("pppoe-relay", "-S", srv, "-C", "br0");
}

const char* vncrepeater_deps() { return "vncr_enable"; }
const char* vncrepeater_proc() { return "repeater"; }

void start_vncrepeater() {
  stop_vncrepeater();
  if (!nvram_matchi("vncr_enable", 1)) return;
  std::string wan = safe_get_wan_face();
  // The name goes into the iptables calls, so a bad one skips both rules; the repeater is started
  // all the same.
  if (valid_ifname(wan)) {
    eval_va("iptables", "-I", "INPUT", "-p", "tcp", "-i", wan, "--dport", "5900", "-j", "ACCEPT");
    eval_va("iptables", "-I", "INPUT", "-p", "tcp", "-i", wan, "--dport", "5500", "-j", "ACCEPT");
  } else {
    tv_logerr("vncrepeater", "WAN interface \"%s\" refused; ports not opened", wan.c_str());
  }
  if (write_file_atomic("/tmp/vncrepeater.ini", VNC_INI, 0644) != 0)
    tv_logerr("vncrepeater", "cannot write /tmp/vncrepeater.ini");
  eval_bg({"repeater", "/tmp/vncrepeater.ini"}, false);
  tv_loginfo("vncrepeater", "daemon successfully started");
}

const char* wol_deps() { return "wol_enable"; }
const char* wol_proc() { return "wol"; }

void start_wol() {
  stop_wol();
  // Only "0" keeps this one off, whereas the relays above need a 1 to run.
  if (nvram_match("wol_enable", "0")) return;
  _log_evalpid({"wol"});
}

void start_nstxd() {
  if (!nvram_matchi("nstxd_enable", 1)) return;
  // Ends an earlier instance so that two do not run side by side. It comes after the enable test,
  // so with the setting off this call stops nothing.
  stop_daemon("nstxd", "daemon");
  log_eval_va("nstxd");
}

void start_gps() { eval_va("/etc/config/gpsi.startup"); }

void start_ubus() { eval_va("ubusd"); }
