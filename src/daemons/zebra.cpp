// Routing-protocol suite: the routing manager's file and one file per protocol daemon under
// /tmp, then the supervisor that starts and restarts the daemons. quagga_writememory stores
// the files back into the settings.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lan/lan.h"
#include "lib/net/net.h"
#include "daemons/routing.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

namespace tvrouting {
namespace {

// Generates the configuration of the routing manager and of the protocol daemons named in wk_mode,
// then starts watchquagga over those whose files were written. Each text builder returns the
// stored text when its _copt flag is 1 and otherwise composes one from the settings.
// zebra_write_all drives the builders and collects the supervisor's arguments; an empty result
// means nothing is started. quagga_store goes the other way: it reads the files back and sets the
// flags, so the next start reuses them instead of generating. The root argument prefixes every
// path, and the entry points pass "".
constexpr const char* TAG = "zebra";

// Address usable in a "network" statement or a condition: set and not 0.0.0.0.
bool addr_set(const std::string& a) { return !a.empty() && a != "0.0.0.0"; }

// A value that becomes one word of a daemon's configuration line.
bool word_safe(const std::string& s) {
  // Accepts bytes 0x21 to 0x7e only: a blank would split the word in two, and a line break would
  // begin another statement.
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7f) return false;
  return true;
}

// For free text placed in a comment line: a line break would end the comment and turn the rest
// into configuration.
bool line_safe(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

// RIP version words the daemon accepts.
bool rip_version(const std::string& v) { return v == "1" || v == "2" || v == "1 2"; }

// The top of the range is 2^32 - 1, the largest four-byte AS number; 0 is refused.
bool as_number(const std::string& s) { return valid_uint_range(s, 1, 4294967295LL); }

void add_unique(std::vector<std::string>& v, const std::string& w) {
  for (const auto& x : v)
    if (x == w) return;
  v.push_back(w);
}

// " network A/N area 0.0.0.0" once per address and prefix.
void network_line(std::string& o, std::vector<std::string>& seen, const std::string& ifname,
                  const std::string& addr, const std::string& mask) {
  // An interface without an address is normal and is passed over silently; only malformed values
  // are logged.
  if (!addr_set(addr)) return;
  int bits = getmask(mask);
  if (!valid_ipv4(addr) || (bits == 0 && mask != "0.0.0.0")) {
    tv_logerr(TAG, "ospfd: address or netmask of %s refused", ifname.c_str());
    return;
  }
  std::string l = strfmt(" network %s/%d area 0.0.0.0\n", addr.c_str(), bits);
  for (const auto& s : seen)
    if (s == l) return;
  seen.push_back(l);
  o += l;
}

// path with the test root in front ("" on the device).
std::string at(const std::string& root, const char* path) { return root + path; }

int write_text(const std::string& path, const std::string& text) {
  // Stored texts may carry vty and neighbour passwords: owner only.
  errno = 0;
  // errno was cleared above so that an old value is not reported, and EIO stands in when the write
  // sets none. A failure therefore never returns 0, which callers read as success.
  if (write_file_atomic(path, text, 0600) != 0) {
    int e = errno ? errno : EIO;
    fprintf(stderr, "%s: %s\n", path.c_str(), strerror(e));
    return e;
  }
  return 0;
}

}  // namespace

std::string zebra_manager_text() {
  std::string o;
  std::string conf = nvram_safe_get("zebra_conf");
  if (nvram_matchi("zebra_copt", 1) && nvram_matchi("zebra_log", 1)) {
    // A file stored back by quagga_writememory already carries the line.
    const std::string log = "log file /var/log/zebra.log";
    // The line counts only at the very start of the text and only if it ends there or at a
    // newline, so a longer name such as /var/log/zebra.log2 does not pass for it.
    bool has = conf.compare(0, log.size(), log) == 0 &&
               (conf.size() == log.size() || conf[log.size()] == '\n');
    if (!has) o += log + "\n";
  }
  o += conf;
  return o;
}

std::string ospfd_text(const std::vector<std::string>& list_a, const std::vector<std::string>& list_b,
                       const std::string& wan_face) {
  // A stored text is returned as it is; neither the interface lists nor zebra_log affect it.
  if (nvram_matchi("ospfd_copt", 1)) return nvram_safe_get("ospfd_conf");
  std::string o;
  const std::string wan_ip = nvram_safe_get("wan_ipaddr");
  const bool wan_up = addr_set(wan_ip);
  for (const auto& n : list_a) {
    if (n == "etherip0") continue;
    // An interface needs its own address and must not be bridged. The WAN interface is the
    // exception: its address is in wan_ipaddr, not in a per-interface setting.
    bool own = nvram_nmatch("0", "%s_bridged", n.c_str()) && addr_set(nvram_nget("%s_ipaddr", n.c_str()));
    if (own || (n == wan_face && wan_up)) o += "interface " + n + "\n";
  }
  for (const auto& n : list_b) {
    // br0 keeps its address in lan_ipaddr, so the "%s_ipaddr" lookup is not used for it.
    if (n == "br0") {
      if (addr_set(nvram_safe_get("lan_ipaddr"))) o += "interface br0\n";
    } else if (addr_set(nvram_nget("%s_ipaddr", n.c_str())) || (n == wan_face && wan_up)) {
      o += "interface " + n + "\n";
    }
  }
  o += "router ospf\n"
       " passive-interface lo\n"
       " passive-interface br0:0\n";
  std::string lan_ip = nvram_safe_get("lan_ipaddr");
  if (valid_ipv4(lan_ip))
    o += " ospf router-id " + lan_ip + "\n";
  else
    tv_logerr(TAG, "ospfd: lan_ipaddr refused as router id");
  o += " redistribute kernel metric-type 1\n"
       " redistribute connected metric-type 1\n"
       " redistribute static metric-type 1\n";
  // Shared by both loops: a bridge can be in list_a and in list_b, and its network must appear
  // once.
  std::vector<std::string> seen;
  for (const auto& n : list_a) {
    if (n == wan_face)
      network_line(o, seen, n, wan_ip, nvram_safe_get("wan_netmask"));
    else if (nvram_nmatch("0", "%s_bridged", n.c_str()))
      network_line(o, seen, n, nvram_nget("%s_ipaddr", n.c_str()), nvram_nget("%s_netmask", n.c_str()));
  }
  for (const auto& n : list_b) {
    // If br0 is itself the WAN interface, this loop uses its LAN address, while the list_a loop
    // uses the WAN address for the same name.
    if (wan_face != "br0" && n == wan_face)
      network_line(o, seen, n, wan_ip, nvram_safe_get("wan_netmask"));
    else if (n == "br0")
      network_line(o, seen, n, lan_ip, nvram_safe_get("lan_netmask"));
    else
      network_line(o, seen, n, nvram_nget("%s_ipaddr", n.c_str()), nvram_nget("%s_netmask", n.c_str()));
  }
  o += nvram_match("ospfd_default_route", "1") ? " default-information originate\n"
                                               : " no default-information originate\n";
  std::string name = nvram_safe_get("router_name");
  if (!name.empty()) {
    if (word_safe(name))
      o += "hostname " + name + "\n";
    else
      tv_logerr(TAG, "ospfd: router_name refused as host name");
  }
  if (nvram_matchi("zebra_log", 1)) o += "!\nlog file /var/log/ospf.log\n";
  o += "!\nline vty\n!\n";
  return o;
}

std::string ospf6d_text(const std::string& wan_face, int devices) {
  if (nvram_matchi("ospf6d_copt", 1)) return nvram_safe_get("ospf6d_conf");
  std::string o = "!\n!\n!\n!\n";
  std::string lan = nvram_safe_get("lan_ifname");
  if (valid_ifname(lan))
    o += "interface " + lan + "\n";
  else
    tv_logerr(TAG, "ospf6d: lan_ifname refused");
  o += "!\n";
  if (!wan_face.empty()) o += "interface " + wan_face + "\n";
  for (int i = 0; i < devices; i++) {
    if (nvram_nmatch("1", "wlan%d_br1_enable", i)) o += "!\n! 'Subnet' WDS bridge\ninterface br1\n";
    // WDS links are looked at only on radios in access-point mode, up to ten for each.
    if (nvram_nmatch("ap", "wlan%d_mode", i)) {
      for (int j = 1; j <= 10; j++) {
        if (!nvram_nmatch("1", "wlan%d_wds%d_enable", i, j)) continue;
        std::string ifn = nvram_nget("wlan%d_wds%d_if", i, j);
        if (!valid_ifname(ifn)) {
          tv_logerr(TAG, "ospf6d: WDS link %d of wlan%d: interface refused", j, i);
          // Skips the whole link: the description and cost lines would otherwise attach to the
          // interface written before it.
          continue;
        }
        o += "!\n";
        std::string desc = nvram_nget("wlan%d_wds%d_desc", i, j);
        if (line_safe(desc))
          o += "! WDS: " + desc + "\n";
        else
          tv_logerr(TAG, "ospf6d: WDS link %d of wlan%d: description refused", j, i);
        o += "interface " + ifn + "\n";
        std::string cost = nvram_nget("wlan%d_wds%d_ospf", i, j);
        long long c;
        // Only a positive cost is written. The text is copied as stored, after parse_int has shown
        // that it is a number.
        if (parse_int(cost, c) && c > 0) o += " ip ospf cost " + cost + "\n";
      }
    }
    o += "!\n";
  }
  o += "router ospf6\n"
       " redistribute kernel\n"
       " redistribute connected\n"
       " redistribute static\n";
  for (int j = 1; j <= 10; j++) {
    long long c;
    // In this list the sign carries the meaning: a value such as -1 makes the link passive, while
    // zero, positive and unparsable values are skipped.
    if (!parse_int(nvram_nget("wl_wds%d_ospf", j), c) || c >= 0) continue;
    std::string ifn = nvram_nget("wl_wds%d_if", j);
    if (valid_ifname(ifn))
      o += " passive-interface " + ifn + "\n";
    else
      tv_logerr(TAG, "ospf6d: passive WDS link %d: interface refused", j);
  }
  if (nvram_matchi("zebra_log", 1)) o += "!\nlog file /var/log/ospf6.log\n";
  o += "!\nline vty\n!\n";
  return o;
}

// False when the file cannot be generated (no valid own AS number).
bool bgpd_text(const std::string& wan_face, const std::string& wan_ip, std::string& o) {
  if (nvram_matchi("bgpd_copt", 1)) {
    o = nvram_safe_get("bgpd_conf");
    return true;
  }
  o.clear();
  std::string as = nvram_safe_get("routing_bgp_as");
  // Checked before anything is written, since "router bgp" cannot be opened without an AS number.
  // Later refusals only drop their own line and still return true.
  if (!as_number(as)) {
    tv_logerr(TAG, "bgpd: routing_bgp_as refused; BGP not configured");
    return false;
  }
  o += "router bgp " + as + "\n";
  std::string lan_ip = nvram_safe_get("lan_ipaddr");
  if (valid_ipv4(lan_ip))
    o += strfmt("  network %s/%d\n", lan_ip.c_str(), getmask(nvram_safe_get("lan_netmask")));
  else
    tv_logerr(TAG, "bgpd: lan_ipaddr refused");
  if (!wan_face.empty() && wan_ip != "0.0.0.0" && valid_ipv4(wan_ip))
    o += strfmt("  network %s/%d\n", wan_ip.c_str(), getmask(nvram_safe_get("wan_netmask")));
  std::string lan = nvram_safe_get("lan_ifname");
  if (valid_ifname(lan)) o += "neighbor " + lan + " local-as " + as + "\n";
  if (!wan_face.empty()) o += "neighbor " + wan_face + " local-as " + as + "\n";
  std::string nip = nvram_safe_get("routing_bgp_neighbor_ip");
  std::string nas = nvram_safe_get("routing_bgp_neighbor_as");
  // Both halves are needed, because the statement ties an address, IPv4 or IPv6, to its AS number.
  if ((valid_ipv4(nip) || valid_ipv6(nip)) && as_number(nas))
    o += "neighbor " + nip + " remote-as " + nas + "\n";
  else
    tv_logerr(TAG, "bgpd: neighbour address or AS refused");
  o += "access-list all permit any\n";
  return true;
}

std::string ripd_text(const std::string& wan_face) {
  if (nvram_matchi("ripd_copt", 1)) return nvram_safe_get("ripd_conf");
  std::string lan = nvram_safe_get("lan_ifname");
  // An empty lan_ifname is accepted without a log entry. A refused name is cleared, which makes
  // all three loops below skip the LAN side.
  if (!lan.empty() && !valid_ifname(lan)) {
    tv_logerr(TAG, "ripd: lan_ifname refused");
    lan.clear();
  }
  // name is a reference to lan or wan_face, so sides must not outlive this call.
  struct side {
    const std::string& name;
    const char* tx;
    const char* rx;
  };
  const side sides[] = {{lan, "dr_lan_tx", "dr_lan_rx"}, {wan_face, "dr_wan_tx", "dr_wan_rx"}};
  std::string o = "router rip\n";
  for (const auto& s : sides)
    if (!s.name.empty()) o += "  network " + s.name + "\n";
  o += "redistribute connected\n";
  for (const auto& s : sides) {
    if (s.name.empty()) continue;
    o += "interface " + s.name + "\n";
    for (auto [key, dir] : {std::pair{s.tx, "send"}, std::pair{s.rx, "receive"}}) {
      std::string v = nvram_safe_get(key);
      // 0 switches the direction off. No version line is written here; the last loop blocks the
      // direction with a distribute-list instead.
      if (v == "0") continue;
      if (rip_version(v))
        o += strfmt("  ip rip %s version %s\n", dir, v.c_str());
      else
        tv_logerr(TAG, "ripd: %s refused", key);
    }
  }
  // The interface statements above have left the router section, so it is opened again for the
  // distribute-list lines.
  o += "router rip\n";
  for (const auto& s : sides) {
    if (s.name.empty()) continue;
    // With dr_lan_tx 0 and LAN interface br0 this adds "  distribute-list private out br0".
    if (nvram_match(s.tx, "0")) o += "  distribute-list private out " + s.name + "\n";
    if (nvram_match(s.rx, "0")) o += "  distribute-list private in  " + s.name + "\n";
  }
  // Denies everything, so a distribute-list naming it lets no route through in that direction.
  o += "access-list private deny any\n";
  return o;
}

int write_ospf_files(const std::string& root, const std::vector<std::string>& list_a,
                     const std::vector<std::string>& list_b, const std::string& wan_face) {
  // The manager's file comes first; if it cannot be written, ospfd.conf is left untouched and the
  // error code is returned.
  if (int e = write_text(at(root, "/tmp/zebra.conf"), zebra_manager_text())) return e;
  return write_text(at(root, "/tmp/ospfd.conf"), ospfd_text(list_a, list_b, wan_face));
}

// Writes the files the words of wk_mode ask for and returns the supervisor's argument
// vector (empty when no daemon was written).
std::vector<std::string> zebra_write_all(const std::string& root, const std::vector<std::string>& list_a,
                                         const std::vector<std::string>& list_b, const std::string& wan_face,
                                         const std::string& wan_ip, int devices) {
  // "%s -d" is a single argument: the restart command, in which the supervisor puts the daemon's
  // name for %s. zebra is always supervised, as the protocol daemons depend on it.
  std::vector<std::string> argv = {"watchquagga", "-dz", "-r", "%s -d", "zebra"};
  const size_t fixed = argv.size();
  // Gate for the words bgp and router alone; ospf and ospf6 are handled whatever these settings
  // hold.
  const bool rip_bgp = nvram_invmatch("dr_lan_tx", "0") || nvram_invmatch("dr_lan_rx", "0") ||
                       nvram_invmatch("dr_wan_tx", "0") || nvram_invmatch("dr_wan_rx", "0") ||
                       nvram_matchi("zebra_copt", 1);
  for (const std::string& w : split_words(nvram_safe_get("wk_mode"))) {
    if (w == "ospf") {
      // A daemon is added only once both its files are written, so the supervisor never starts one
      // whose files failed. The other words are still processed.
      if (write_ospf_files(root, list_a, list_b, wan_face) == 0) argv.push_back("ospfd");
    } else if (w == "ospf6") {
      // Each protocol writes zebra.conf again with the same text, so the words of wk_mode may come
      // in any order or alone.
      if (write_text(at(root, "/tmp/zebra.conf"), zebra_manager_text()) == 0 &&
          write_text(at(root, "/tmp/ospf6d.conf"), ospf6d_text(wan_face, devices)) == 0)
        argv.push_back("ospf6d");
    } else if (w == "bgp") {
      if (!rip_bgp) continue;
      std::string text;
      if (!bgpd_text(wan_face, wan_ip, text)) continue;
      if (write_text(at(root, "/tmp/zebra.conf"), zebra_manager_text()) == 0 &&
          write_text(at(root, "/tmp/bgpd.conf"), text) == 0)
        argv.push_back("bgpd");
    } else if (w == "router") {
      if (!rip_bgp) {
        fprintf(stderr, "zebra disabled.\n");
        continue;
      }
      if (write_text(at(root, "/tmp/zebra.conf"), zebra_manager_text()) == 0 &&
          write_text(at(root, "/tmp/ripd.conf"), ripd_text(wan_face)) == 0)
        argv.push_back("ripd");
    }
  }
  // Five entries mean no protocol was added, and zebra alone is not worth starting. With "ospf
  // bgp" both written, argv has seven entries and is kept.
  if (argv.size() == fixed) argv.clear();
  return argv;
}

// The supervisor's command as a shell would show it.
std::string zebra_command_text(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    // Quotes for display only, as in '%s -d'. The daemons are started from the vector, not from
    // this string.
    s += a.find(' ') == std::string::npos ? a : "'" + a + "'";
  }
  return s;
}

// Interface lists of the running system: every interface plus the PPP and tunnel devices
// (list A), and the bridges (list B).
void zebra_iface_lists(std::vector<std::string>& list_a, std::vector<std::string>& list_b) {
  list_a.clear();
  list_b.clear();
  for (const auto& n : split_words(getIfLists())) add_unique(list_a, n);
  // add_unique drops the devices that getIfLists has already named and keeps the order of first
  // appearance.
  for (const char* p : {"ppp", "tun"})
    for (const auto& n : getIfList(p)) add_unique(list_a, n);
  for (const auto& n : getIfList())
    if (isbridge(n)) list_b.push_back(n);
}

struct stored_file {
  const char* path;
  const char* copt;
  const char* conf;
};
constexpr stored_file STORED[] = {
    {"/tmp/zebra.conf", "zebra_copt", "zebra_conf"},    {"/tmp/ospfd.conf", "ospfd_copt", "ospfd_conf"},
    {"/tmp/ospf6d.conf", "ospf6d_copt", "ospf6d_conf"}, {"/tmp/bgpd.conf", "bgpd_copt", "bgpd_conf"},
    {"/tmp/ripd.conf", "ripd_copt", "ripd_conf"},
};

// Stores the five files into the settings in one transaction (absent file: flag 0, text unset).
int quagga_store(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> kv;
  for (const auto& f : STORED) {
    std::string text;
    // A file containing a NUL byte is treated like an absent one. Flag 0 then puts that daemon
    // back on generated text, while flag 1 makes its builder return the saved text from now on.
    if (read_file(at(root, f.path), text) && text.find('\0') == std::string::npos) {
      kv.emplace_back(f.copt, "1");
      kv.emplace_back(f.conf, text);
    } else {
      kv.emplace_back(f.copt, "0");
      kv.emplace_back(f.conf, "");  // unset
    }
  }
  return nvram_set_many(kv);
}

}  // namespace tvrouting

using namespace tvrouting;

// Refreshes only zebra.conf and ospfd.conf, without starting anything; returns 0 or the error code
// of the failed write.
int write_ospf_config() {
  std::vector<std::string> a, b;
  zebra_iface_lists(a, b);
  return write_ospf_files("", a, b, safe_get_wan_face());
}

void start_zebra() {
  std::vector<std::string> a, b;
  zebra_iface_lists(a, b);
  std::vector<std::string> argv =
      zebra_write_all("", a, b, safe_get_wan_face(), get_wan_ipaddr(), getdevicecount());
  if (argv.empty()) return;
  // The command is passed as an argument and not as the format, because it contains a literal %s.
  tv_loginfo("zebra", "(%s) successfully initiated", zebra_command_text(argv).c_str());
  _evalpid(argv);
}

void start_quagga_writememory() {
  if (quagga_store("") != 0) tv_logerr("zebra", "routing configuration not stored");
  nvram_async_commit();
}
