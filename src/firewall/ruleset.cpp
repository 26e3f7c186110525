// The ruleset frame: run-wide values, table headers and chains, the order of the families,
// loading, and start_firewall.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firewall/firewall.h"
#include "sysinit/sysinit.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/wireless/wireless.h"
#include "service/registry.h"

using fw::cat;

namespace {

// Builds the IPv4 ruleset as one text for iptables-restore and puts it in force. fw_make_ctx reads
// settings and system state into a context, build_ruleset lets the families append their lines to
// an fw_run, and the run also collects notes and actions that have to happen outside the text.
// start_firewall holds the lock throughout, runs those actions before loading, and falls back to a
// closed ruleset if loading fails and none of ours is in force. User scripts, forwarding and
// dependent services follow after that.
constexpr const char* TAG = "firewall";

bool nv_is(const char* key, std::string_view v) { return nvram_match(key, v); }
bool nv1(const char* key) { return nvram_matchi(key, 1); }

// The extra %c catches trailing text: exactly 4 conversions means the string ended after the
// fourth number. For a.b.c.d the result is "a.b.c." with its final dot, ready for a host number.
// On failure a placeholder comes back that is no address, so callers must look at ok first.
std::string parse_lan_prefix(const std::string& ip, bool& ok) {
  unsigned a, b, c, d;
  char tail;
  ok = false;
  if (std::sscanf(ip.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 &&
      c < 256 && d < 256) {
    ok = true;
    return cat(a, '.', b, '.', c, '.');
  }
  return "xxx.xxx.xxx.";
}

// Kernel parameters written at each start (settings key, default, path under /proc/sys/net).
struct sysctl_row { const char* key; const char* def; const char* path; };
// The key doubles as the name of the setting that overrides the default. Rows whose parameter
// takes three numbers are the reason why blanks are valid in a value.
constexpr sysctl_row kSysctl[] = {
    {"net.core.netdev_max_backlog", "2048", "core/netdev_max_backlog"},
    {"net.core.somaxconn", "1024", "core/somaxconn"},
    {"net.ipv4.tcp_max_syn_backlog", "1024", "ipv4/tcp_max_syn_backlog"},
    {"net.core.rmem_default", "262144", "core/rmem_default"},
    {"net.core.rmem_max", "262144", "core/rmem_max"},
    {"net.core.wmem_default", "262144", "core/wmem_default"},
    {"net.core.wmem_max", "262144", "core/wmem_max"},
    {"net.ipv4.tcp_rmem", "8192 131072 262144", "ipv4/tcp_rmem"},
    {"net.ipv4.tcp_wmem", "8192 131072 262144", "ipv4/tcp_wmem"},
    {"net.ipv4.neigh.default.gc_thresh1", "1", "ipv4/neigh/default/gc_thresh1"},
    {"net.ipv4.neigh.default.gc_thresh2", "2048", "ipv4/neigh/default/gc_thresh2"},
    {"net.ipv4.neigh.default.gc_thresh3", "4096", "ipv4/neigh/default/gc_thresh3"},
    {"net.ipv6.neigh.default.gc_thresh1", "1", "ipv6/neigh/default/gc_thresh1"},
    {"net.ipv6.neigh.default.gc_thresh2", "2048", "ipv6/neigh/default/gc_thresh2"},
    {"net.ipv6.neigh.default.gc_thresh3", "4096", "ipv6/neigh/default/gc_thresh3"},
    {"net.ipv4.tcp_fin_timeout", "40", "ipv4/tcp_fin_timeout"},
    {"net.ipv4.tcp_keepalive_intvl", "30", "ipv4/tcp_keepalive_intvl"},
    {"net.ipv4.tcp_keepalive_probes", "5", "ipv4/tcp_keepalive_probes"},
    {"net.ipv4.tcp_keepalive_time", "120", "ipv4/tcp_keepalive_time"},
    {"net.ipv4.tcp_retries2", "5", "ipv4/tcp_retries2"},
    {"net.ipv4.tcp_syn_retries", "3", "ipv4/tcp_syn_retries"},
    {"net.ipv4.tcp_synack_retries", "3", "ipv4/tcp_synack_retries"},
    {"net.ipv4.tcp_tw_recycle", "0", "ipv4/tcp_tw_recycle"},
    {"net.ipv4.tcp_tw_reuse", "1", "ipv4/tcp_tw_reuse"},
    {"net.ipv4.icmp_ignore_bogus_error_responses", "1", "ipv4/icmp_ignore_bogus_error_responses"},
    {"net.ipv4.icmp_echo_ignore_broadcasts", "1", "ipv4/icmp_echo_ignore_broadcasts"},
    {"net.ipv4.tcp_rfc1337", "1", "ipv4/tcp_rfc1337"},
    {"net.ipv4.tcp_syncookies", "1", "ipv4/tcp_syncookies"},
    {"net.netfilter.nf_conntrack_checksum", "0", "netfilter/nf_conntrack_checksum"},
    {"net.ipv4.conf.default.arp_ignore", "1", "ipv4/conf/default/arp_ignore"},
    {"net.ipv4.conf.all.arp_ignore", "1", "ipv4/conf/all/arp_ignore"},
};

// Kernel parameter values go into /proc files: numbers and blanks only.
bool valid_sysctl_value(std::string_view v) {
  // An empty value is refused, and so is a minus sign, so negative numbers cannot be set this way.
  if (v.empty() || v.size() > 64) return false;
  for (char ch : v)
    if (!((ch >= '0' && ch <= '9') || ch == ' ' || ch == '\t')) return false;
  return true;
}

// Firewall user scripts run under the lock, so each gets a time limit.
constexpr int kScriptTimeout = 60;

}  // namespace

// ---- helpers shared by the families -----------------------------------------------------------
namespace fw {

// Counts the leading one bits, then rebuilds the mask from that count to detect gaps. 0xffffff00
// gives 24; 0xff00ff00 counts 8, is compared with 0xff000000 and gives -1.
int mask_bits(std::string_view mask) {
  uint32_t m;
  if (!parse_ipv4(mask, m)) return -1;
  int bits = 0;
  while (bits < 32 && (m & (0x80000000u >> bits))) bits++;
  // Zero bits are handled apart because shifting a 32-bit value by 32 is undefined.
  uint32_t expect = bits == 0 ? 0 : (0xffffffffu << (32 - bits));
  return m == expect ? bits : -1;
}

// An address alone or with "/0" to "/32". Host bits set beyond the prefix are not objected to.
bool valid_net(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return valid_ipv4(s);
  if (!valid_ipv4(s.substr(0, slash))) return false;
  return valid_uint_range(s.substr(slash + 1), 0, 32);
}

// Port 0 is refused here, while the restriction slots accept it as the start of a range.
bool valid_port_text(std::string_view s) { return valid_uint_range(s, 1, 65535); }

bool is_routed_interface(const fw_ctx& c, std::string_view name) {
  // The name is a view without a guaranteed terminator, hence the length passed to %.*s. An
  // interface counts as routed when it is explicitly unbridged or is itself a bridge.
  if (nvram_nmatch("0", "%.*s_bridged", (int)name.size(), name.data())) return true;
  return c.env.is_bridge && c.env.is_bridge(name);
}

std::string wan_device(const fw_ctx& c) {
  // A wireless station link takes precedence over the wired port. The result may be empty and has
  // not been checked as an interface name.
  std::string sta = c.env.sta ? c.env.sta() : std::string();
  return sta.empty() ? nvram_safe_get("wan_ifname") : sta;
}

std::vector<std::string> other_ifaces(const fw_ctx& c, bool with_wan) {
  std::vector<std::string> v;
  // The WAN device under a PPP or station WAN faces the ISP too: it is no "other" network
  // (without a WAN, e.g. wan_proto "disabled", it is an ordinary port).
  const std::string carrier = with_wan && !c.wan_if.empty() ? wan_device(c) : std::string();
  for (const auto& n : c.ifaces) {
    // With wan_if "ppp0" running over "vlan2", both are left out. A carrier that is a bridge stays
    // in the list, since local ports may hang on it.
    if (with_wan && (n == c.wan_if || (n == carrier && !(c.env.is_bridge && c.env.is_bridge(n)) && n != c.lan_if))) continue;
    if (n == c.lan_if) continue;
    v.push_back(n);
  }
  return v;
}

// True when the link below the tunnel is used next to the tunnel itself: the dual PPPoE type by
// definition, PPTP and L2TP only with wan_dualaccess.
bool dual_access_wan() {
  if (nv_is("wan_proto", "pppoe_dual")) return true;
  return (nv_is("wan_proto", "pptp") || nv_is("wan_proto", "l2tp")) && nv1("wan_dualaccess");
}

// Completes the end of an address range. A full second address is taken as it is; a bare number
// replaces the last part of the first, so a.b.c.10 with "20" gives a.b.c.20. Unusable input
// returns the first address, which shrinks the range to one host and never widens it.
std::string complete_ip(std::string_view first, std::string_view second) {
  if (valid_ipv4(second)) return std::string(second);
  auto dot = first.rfind('.');
  if (dot == std::string_view::npos) return std::string(first);
  long long n;
  if (!parse_int(second, n) || n < 0 || n > 255) return std::string(first);
  // "0" as the last word means the range ends at its first address.
  if (n == 0) return std::string(first);
  return cat(first.substr(0, dot + 1), (int)n);
}

bool remote_anyone() {
  std::string any, rip;
  // nvram_get tells an unset key from an empty one. Unset remote_ip_any counts as "1", so without
  // any settings there is no limit by source address.
  if (!nvram_get("remote_ip_any", any)) any = "1";
  if (!nvram_get("remote_ip", rip)) rip = "0.0.0.0 0";
  return any == "1" || starts_with(rip, "0.0.0.0");
}

// Stops at the first hit. Web host or URL text counts even if the slot has no rule, and a rule
// counts only when its text begins with $STAT:1 or $STAT:2. Schedules are not looked at, so a slot
// that is off at the moment still counts.
bool restrictions_present() {
  for (int n = 1; n <= 20; n++) {
    if (!nvram_nget("filter_web_host%d", n).empty() || !nvram_nget("filter_web_url%d", n).empty())
      return true;
    std::string rule = nvram_nget("filter_rule%d", n);
    if (starts_with(rule, "$STAT:1") || starts_with(rule, "$STAT:2")) return true;
  }
  return false;
}

int multicast_on(const fw_ctx& c) {
  // The multicast proxy's downstream interfaces: the LAN when block_multicast is 0, and every
  // routed interface with <if>_multicast 1 (the same count that starts igmprt).
  int n = nvram_matchi("block_multicast", 0) && !c.lan_if.empty() ? 1 : 0;
  const std::string tv = nvram_safe_get("tvnicfrom");
  for (const auto& i : c.ifaces) {
    // The WAN is the upstream side, and the LAN was already counted above; counting it here would
    // give it twice.
    if (i == c.wan_if || i == c.lan_if || i == tv || i == "lo") continue;
    if (is_routed_interface(c, i) && nvram_nmatch("1", "%s_multicast", i.c_str())) n++;
  }
  return n;
}

}  // namespace fw

// Guards lines that use an optional match or target. iptables-restore rejects a whole table over a
// single unknown extension, so the line must be left out and not merely tried. The note tells the
// user which rule is missing.
bool fw_run::need(unsigned ext, std::string_view what) {
  if (c.env.ext & ext) return true;
  note(cat("left out (no ", fw_extension_name(ext), "): ", what));
  return false;
}

// ---- run-wide values --------------------------------------------------------------------------
fw_env fw_system_env() {
  // The probes are wrapped as functions and run when the context asks for them; only ext is
  // determined right here. A caller can fill an fw_env with other functions and build a ruleset
  // without touching the system.
  fw_env e;
  e.wan_face = [] { return safe_get_wan_face(); };
  e.wan_ipaddr = [] { return get_wan_ipaddr(); };
  e.gateway = [] { return has_gateway(); };
  e.wan_active = [](std::string_view a) { return wanactive(a); };
  e.if_lists = [] { return getIfLists(); };
  e.is_bridge = [](std::string_view n) { return isbridge(n); };
  e.is_vlan = [](std::string_view n) { return isvlan(n); };
  e.if_exists = [](std::string_view n) { return ifexists(n); };
  e.if_addr = [](std::string_view n) { return getifaddr(n); };
  e.sta = [] { return getSTA(); };
  e.ext = fw_extensions();
  return e;
}

// Reads the run-wide values once, so that all families work from the same picture. Names and
// addresses that would end up in rule lines are checked here; a bad one is noted and emptied or
// replaced by a placeholder, and later code tests for that.
fw_ctx fw_make_ctx(const fw_env& env) {
  fw_ctx c;
  c.env = env;
  for (auto& n : split_words(env.if_lists ? env.if_lists() : std::string(), " \t\n")) {
    if (valid_ifname(n)) c.ifaces.push_back(n);
    else c.notes.push_back(cat("skipped interface name \"", n, "\""));
  }
  // The level counts only while logging is enabled; otherwise it is 0 and plain targets are used.
  c.log_level = nv1("log_enable") ? nvram_geti("log_level") : 0;
  // Level 0 uses the built-in targets, level 1 logs drops and rejects, and higher levels log
  // accepts too. The log chains named here are declared by filter_table under the same condition,
  // level above 0; the two must stay in step or the table would refer to missing chains.
  if (c.log_level <= 0) {
    c.t_accept = "ACCEPT"; c.t_drop = "DROP"; c.t_reject = "REJECT --reject-with tcp-reset";
  } else if (c.log_level == 1) {
    c.t_accept = "ACCEPT"; c.t_drop = "logdrop"; c.t_reject = "logreject";
  } else {
    c.t_accept = "logaccept"; c.t_drop = "logdrop"; c.t_reject = "logreject";
  }

  c.lan_if = nvram_safe_get("lan_ifname");
  if (!c.lan_if.empty() && !valid_ifname(c.lan_if)) {
    c.notes.push_back(cat("skipped lan_ifname \"", c.lan_if, "\""));
    c.lan_if.clear();
  }
  std::string wan = env.wan_face ? env.wan_face() : std::string();
  // Without an address from the PPTP server the tunnel is not up, so the device beneath it is
  // treated as the WAN.
  if (nv_is("wan_proto", "pptp") && nvram_empty("pptp_get_ip")) {
    std::string sta = env.sta ? env.sta() : std::string();
    wan = !sta.empty() ? sta : nvram_safe_get("wan_ifname");
  }
  if (!wan.empty() && !valid_ifname(wan)) {
    c.notes.push_back(cat("skipped WAN interface \"", wan, "\""));
    wan.clear();
  }
  c.wan_if = wan;
  // The placeholder is no valid address, which makes wan_active false further down.
  c.wan_addr = "xxx.xxx.xxx.xxx";
  std::string wa = env.wan_ipaddr ? env.wan_ipaddr() : std::string();
  if (valid_ipv4(wa)) c.wan_addr = wa;
  c.lan_ipaddr = nvram_safe_get("lan_ipaddr");
  c.lan_netmask = nvram_safe_get("lan_netmask");
  c.lan_prefix = parse_lan_prefix(c.lan_ipaddr, c.lan_prefix_ok);
  c.lan_bits = fw::mask_bits(c.lan_netmask);
  // All three are needed: a valid address, a mask without gaps (mask_bits gives -1 otherwise) and
  // an interface name.
  c.lan_ok = valid_ipv4(c.lan_ipaddr) && c.lan_bits >= 0 && !c.lan_if.empty();
  if (!c.lan_ok)
    c.notes.push_back(cat("LAN address \"", c.lan_ipaddr, "/", c.lan_netmask,
                          "\" unusable: rules that need it are left out"));

  // One bit per kind of content: Java and cookies together give 1 + 4 = 5.
  if (nv1("block_java")) c.webstr_mask |= 1;
  if (nv1("block_activex")) c.webstr_mask |= 2;
  if (nv1("block_cookie")) c.webstr_mask |= 4;
  if (nv1("block_proxy")) c.webstr_mask |= 8;

  c.gateway = env.gateway ? env.gateway() : false;
  // The address is validated first, so the probe is never asked about the placeholder.
  c.wan_active = valid_ipv4(c.wan_addr) && env.wan_active && env.wan_active(c.wan_addr);
  c.filter_on = !nv_is("filter", "off");

  std::string dmz = nvram_safe_get("dmz_ipaddr");
  // Empty and "0" both mean no DMZ host and pass without a note. The setting holds just the last
  // part of the address, hence the range 1 to 254 and the need for a usable LAN prefix.
  if (c.gateway && nv1("dmz_enable") && !dmz.empty() && dmz != "0") {
    if (valid_uint_range(dmz, 1, 254) && c.lan_prefix_ok) {
      c.dmz = true;
      c.dmz_ip = dmz;
    } else {
      c.notes.push_back(cat("skipped DMZ host \"", dmz, "\""));
    }
  }
  auto port_set = [](const char* key) {
    std::string v = nvram_safe_get(key);
    return !v.empty() && v != "0";
  };
  // Remote access counts as on only if its switch is set and a WAN port is given; SSH and Telnet
  // also need their daemon enabled. When one is false, management_block closes the matching ports.
  c.remote_web = nv1("remote_management") && port_set("http_wanport");
  c.remote_ssh = nv1("remote_mgt_ssh") && port_set("sshd_wanport") && nv1("sshd_enable");
  c.remote_telnet = nv1("remote_mgt_telnet") && port_set("telnet_wanport") && nv1("telnetd_enable");
  // An unset or impossible port falls back to the standard one, 443 for HTTPS and 80 for HTTP.
  if (nv1("remote_mgt_https")) {
    int p = nvram_geti("https_lanport");
    c.web_admin_port = (p > 0 && p < 65536) ? p : 443;
  } else {
    int p = nvram_geti("http_lanport");
    c.web_admin_port = (p > 0 && p < 65536) ? p : 80;
  }
  return c;
}

// ---- tables -----------------------------------------------------------------------------------
static void nat_table(fw_run& r) {
  // Chains have to be declared before any line refers to them, so the header comes ahead of the
  // families.
  r.line("*nat\n:PREROUTING ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n\n:upnp - [0:0]");
  if (r.c.wan_active) {
    nat_prerouting_rules(r);
    nat_postrouting_rules(r);
  } else {
    // DNS redirection concerns LAN clients and still works without a WAN; port forwarding and
    // masquerading have nothing to act on.
    dns_redirect_rules(r, false);
    // No WAN: nothing needs connection tracking.
    r.actions.push_back({fw_action::BYPASS, {}, {}, {}});
  }
  r.line("COMMIT");
}

// INPUT and OUTPUT lines for a router with its filter switched on. The forwarding lines come
// separately from forward_rules.
static void gateway_block(fw_run& r) {
  const fw_ctx& c = r.c;
  input_rules(r);
  // br1 gets its OUTPUT line only if the given br1 switch is on, its own NAT switch is not 1 and
  // the common wl_br1_nat is not 2.
  auto br1 = [&](const char* en, const char* nat) {
    if (nv1(en) && !nvram_matchi(nat, 1) && !nvram_matchi("wl_br1_nat", 2))
      r.add("-A", cat("OUTPUT -o br1 -j ", c.t_accept));
  };
  br1("wl0_br1_enable", "wl0_br1_nat");
  br1("wl1_br1_enable", "wl1_br1_nat");
  bridge_rules(r, "OUTPUT", 0);
}

// Used when the filter is off or the device is no gateway. INPUT then accepts by default, so each
// management port that was not opened for remote use has to be dropped by name on the WAN side.
// Without a WAN interface there is nothing to close.
static void management_block(fw_run& r) {
  const fw_ctx& c = r.c;
  if (c.wan_if.empty()) return;
  const std::string& W = c.wan_if;
  if (!c.remote_web) {
    // An empty http_wanport is normal and passes silently, whereas sshd_port below is noted when
    // empty.
    std::string p = nvram_safe_get("http_wanport");
    if (fw::valid_port_text(p)) r.add("-A INPUT", cat("-p tcp -i ", W, " --dport ", p, " -j ", c.t_drop));
    else if (!p.empty()) r.note(cat("skipped http_wanport \"", p, "\""));
    // The fixed ports 80, 443 and 69 (HTTP, HTTPS and TFTP) are closed whatever the WAN port is
    // set to.
    r.add("-A INPUT", cat("-p tcp -i ", W, " --dport 80 -j ", c.t_drop));
    r.add("-A INPUT", cat("-p tcp -i ", W, " --dport 443 -j ", c.t_drop));
    r.add("-A INPUT", cat("-p tcp -i ", W, " --dport 69 -j ", c.t_drop));
  }
  if (!c.remote_ssh) {
    std::string p = nvram_safe_get("sshd_port");
    if (fw::valid_port_text(p)) r.add("-A INPUT", cat("-i ", W, " -p tcp --dport ", p, " -j ", c.t_drop));
    else r.note(cat("skipped sshd_port \"", p, "\""));
  }
  if (!c.remote_telnet) r.add("-A INPUT", cat("-p tcp -i ", W, " --dport 23 -j ", c.t_drop));
}

// INPUT lines for the time without a working WAN. Local networks besides the LAN get their access
// first, then wan_closed_rules shuts the WAN side.
void wan_down_rules(fw_run& r) {
  const fw_ctx& c = r.c;
  for (const auto& n : fw::other_ifaces(c)) {
    if (nvram_nmatch("1", "%s_isolation", n.c_str())) {
      // An isolated network still needs DHCP and DNS from the router, so these accepts must stand
      // before the line that drops its new connections.
      r.add("-A INPUT", cat("-i ", n, " -p udp --dport 67 -j ", c.t_accept));
      r.add("-A INPUT", cat("-i ", n, " -p udp --dport 53 -j ", c.t_accept));
      r.add("-A INPUT", cat("-i ", n, " -p tcp --dport 53 -j ", c.t_accept));
      r.add("-A INPUT", cat("-i ", n, " -m state --state NEW -j ", c.t_drop));
    }
    // For an isolated network this comes after the drop of NEW, so it only lets through packets of
    // connections that already exist.
    if (fw::is_routed_interface(c, n)) r.add("-A INPUT", cat("-i ", n, " -j ", c.t_accept));
  }
  wan_closed_rules(r);
}

// While the WAN is not up the filter stays closed to anything new arriving from it: loopback,
// the LAN side, answers and the DHCP client's replies pass.
void wan_closed_rules(fw_run& r) {
  const fw_ctx& c = r.c;
  auto w = wan_candidates(c);
  // No candidate, for example with wan_proto "disabled", means no WAN side to close, and no lines
  // are written.
  if (w.empty()) return;
  r.add("-A INPUT", "-i lo -j ACCEPT");
  r.add("-A INPUT", "-m state --state RELATED,ESTABLISHED -j ACCEPT");
  for (const auto& n : w) {
    // Has to precede the drop of the same interface: without the DHCP answers (port 67 to 68) the
    // WAN could never obtain its address and would stay down.
    r.add("-A INPUT", cat("-i ", n, " -p udp --sport 67 --dport 68 -j ACCEPT"));
    r.add("-A INPUT", cat("-i ", n, " -j ", c.t_drop));
  }
  r.add("-A FORWARD", "-m state --state RELATED,ESTABLISHED -j ACCEPT");
  for (const auto& n : w) r.add("-A FORWARD", cat("-i ", n, " -j ", c.t_drop));
}

// Lists what may face the provider: the WAN interface and the device beneath it. "ppp0" over
// "vlan2" gives both; when they are the same the name appears once. The LAN, loopback and bridges
// are kept out because wan_closed_rules drops everything new from the names returned here.
std::vector<std::string> wan_candidates(const fw_ctx& c) {
  std::vector<std::string> v;
  if (nv_is("wan_proto", "disabled")) return v;
  auto consider = [&](const std::string& n) {
    // Names starting with "br" are excluded even if no bridge probe is supplied.
    if (n.empty() || !valid_ifname(n) || n == "lo" || n == c.lan_if || starts_with(n, "br")) return;
    if (c.env.is_bridge && c.env.is_bridge(n)) return;
    for (auto& x : v)
      if (x == n) return;
    v.push_back(n);
  };
  consider(c.wan_if);
  consider(fw::wan_device(c));
  return v;
}

static void filter_table(fw_run& r) {
  const fw_ctx& c = r.c;
  // The policies accept, so all closing is done by rules. That is why start_firewall must not
  // leave the system without a loaded ruleset.
  r.line("*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n");
  if (c.log_level > 0) r.line(":logaccept - [0:0]\n:logdrop - [0:0]\n:logreject - [0:0]\n");
  r.line(":trigger_out - [0:0]\n:upnp - [0:0]\n:lan2wan - [0:0]");
  // All slots get their chains, used or not. A jump to an undeclared chain would make the table
  // fail, and slots may be switched later without a reload.
  for (int n = 1; n <= 20; n++) {
    r.line(cat(":grp_", n, " - [0:0]"));
    r.line(cat(":advgrp_", n, " - [0:0]"));
  }
  const bool brute = nv1("limit_telnet") || nv1("limit_pptp") || nv1("limit_ssh") || nv1("limit_ftp");
  if (brute) {
    r.line(":logbrute - [0:0]");
    // Recording comes before the test, so the current attempt is included in the count.
    r.add("-A", "logbrute -m recent --set --name BRUTEFORCE --rsource");
    // Returns to the caller unless the source has at least 4 records within 60 seconds. Three
    // attempts in a minute therefore pass, and the fourth goes on down the chain.
    r.add("-A", "logbrute -m recent ! --update --seconds 60 --hitcount 4 --name BRUTEFORCE --rsource -j RETURN");
    r.add("-A", "logbrute -m limit --limit 1/min --limit-burst 1 -j RETURN");
    if (nv1("log_enable") && nv1("log_dropped"))
      r.add("-A", "logbrute -j LOG --log-prefix \"[DROP BRUTEFORCE] : \" --log-tcp-options --log-ip-options");
    r.add("-A", "logbrute -j DROP");
  }
  if (c.wan_active) {
    // The full input rules need both a gateway and an enabled filter. forward_rules runs in either
    // case.
    if (c.filter_on && c.gateway) gateway_block(r);
    else management_block(r);
    forward_rules(r);
  } else {
    wan_down_rules(r);
  }
  if (c.log_level > 0) {
    // LOG does not end the walk through a chain, so each log chain states its verdict afterwards.
    // With the log switch off the chain still has its verdict and acts like the plain target.
    if (nv1("log_accepted"))
      r.add("-A", "logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \" --log-tcp-sequence --log-tcp-options --log-ip-options");
    r.add("-A", "logaccept -j ACCEPT");
    if (nv1("log_dropped")) {
      r.add("-A", "logdrop -m state --state NEW -j LOG --log-prefix \"DROP \" --log-tcp-sequence --log-tcp-options --log-ip-options");
      if (c.gateway && nv1("filter_invalid"))
        r.add("-A", "logdrop -m state --state INVALID -j LOG --log-prefix \"DROP \" --log-tcp-sequence --log-tcp-options --log-ip-options");
    }
    r.add("-A", "logdrop -j DROP");
    if (nv1("log_rejected"))
      r.add("-A", "logreject -j LOG --log-prefix \"WEBDROP \" --log-tcp-sequence --log-tcp-options --log-ip-options");
    // Limited to TCP because a reset can only answer TCP; iptables refuses tcp-reset without -p
    // tcp.
    r.add("-A", "logreject -p tcp -j REJECT --reject-with tcp-reset");
  }
  r.line("COMMIT");
}

// The context's notes go first, so the log shows bad settings ahead of the rules left out because
// of them. Each table function writes a complete block from its "*" header to COMMIT, and they
// must not be interleaved.
void build_ruleset(fw_run& r) {
  r.out.reserve(16384);
  for (const auto& n : r.c.notes) r.note(n);
  mangle_table(r);
  nat_table(r);
  filter_table(r);
}

// Returns the text alone: notes and queued actions are discarded with the local run, so a caller
// that means to load the result needs the other form.
std::string build_ruleset(const fw_ctx& ctx) {
  fw_run r(ctx);
  build_ruleset(r);
  return std::move(r.out);
}

// ---- loading ----------------------------------------------------------------------------------
int fw_load_ruleset(const std::string& text, const std::string& path) {
  // A fresh private file renamed over whatever is there (a planted folder is moved aside).
  if (write_file(path, text, 0600) != 0) {
    tv_logerr(TAG, "cannot write %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  // -w: a held xtables lock makes the restore wait (bounded) instead of fail. The seconds are
  // given: a bare -w would take the file name as its value.
  int st = _evalpid({"iptables-restore", "-w", "30", path});
  if (st != 0) {
    tv_logerr(TAG, "iptables-restore %s failed (status %d)", path.c_str(), st);
    return st < 0 ? -1 : st;
  }
  return 0;
}

// A ruleset of ours (the full one or the closed one) is loaded: both declare lan2wan.
bool fw_ruleset_in_force() {
  // Only the exit status matters, so the listing and any error text are suppressed.
  run_opts o;
  o.silence = true;
  return _evalpid({"iptables", "-w", "-n", "-L", "lan2wan"}, o) == 0;
}

void fw_run_actions(const std::vector<fw_action>& actions) {
  for (const auto& a : actions) {
    switch (a.kind) {
      case fw_action::RUN: _evalpid(a.argv); break;
      case fw_action::BYPASS: conntrack_bypass(); break;
      case fw_action::RUN_SILENT: {
        run_opts o;
        o.silence = true;
        _evalpid(a.argv, o);
        break;
      }
      case fw_action::PROCNET: writeprocsysnet(a.key, a.value); break;
      case fw_action::INSMOD: insmod(a.key); break;
      case fw_action::STATES_SERVICE:
        // The start may erase the record itself (vpn_modules runs its stop first): the
        // values it ran for are recorded again, so an unchanged value starts nothing next time.
        if (nvram_states(a.key)) {
          run_start(a.value.c_str());
          nvram_states(a.key);
        }
        break;
    }
  }
}

// ---- user scripts ---------------------------------------------------------------------------
// The user's firewall additions: ".firewall" scripts, then rc_firewall, each with a time
// limit because they run under the firewall lock.
void run_firewall_scripts() {
  tvboot::run_scripts(".firewall", kScriptTimeout);
  if (tvboot::write_user_script("rc_firewall")) {
    // Set for the whole process, so programs started later inherit this search path too.
    setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    run_opts o;
    o.timeout = kScriptTimeout;
    _evalpid({"/bin/sh", "/tmp/.rc_firewall"}, o);
  }
}

// ---- start_firewall ---------------------------------------------------------------------------
void start_firewall() {
  firewall_lock lock;
  if (nvram_invmatch("sfe", "0")) stop_sfe();
  tvboot::run_scripts(".prewall", kScriptTimeout);
  run_start("loadfwmodules");
  // Reading these files flushes connection tracking (absent on mainline kernels).
  std::string ignored;
  read_file("/proc/net/ip_conntrack_flush", ignored);
  read_file("/proc/sys/net/netfilter/nf_conntrack_flush", ignored);
  writeproc("/proc/net/arp_spoofing_enable", nv1("arp_spoofing") ? "1" : "0");
  writeint("/sys/fast_classifier/skip_to_bridge_ingress", 1);
  for (const auto& row : kSysctl) {
    std::string v = nvram_default_get(row.key, row.def);
    if (!valid_sysctl_value(v)) {
      tv_loginfo(TAG, "skipped %s \"%s\"", row.key, v.c_str());
      continue;
    }
    writeprocsysnet(row.path, v);
  }

  fw_ctx ctx = fw_make_ctx(fw_system_env());
  fw_run run(ctx);
  build_ruleset(run);
  fw_run_actions(run.actions);
  for (const auto& n : run.notes) tv_loginfo(TAG, "%s", n.c_str());
  // A rejected filter table is left as it was, so the check after the failure tells whether
  // one of ours is in force; a successful load needs no check.
  if (fw_load_ruleset(run.out, "/tmp/.ipt") == 0) {
    tv_debug(2, "firewall: ruleset loaded");
  } else if (fw_ruleset_in_force()) {
    tv_logerr(TAG, "the previous ruleset stays in force");
  } else {
    // Never open: with none of ours loaded the kernel's ACCEPT policies would be in force.
    tv_logerr(TAG, "no ruleset in force: loading the closed ruleset (WAN closed to new traffic)");
    load_closed_ruleset(ctx);
  }

  if (nvram_invmatchi("ipv6_enable", 0)) ipv6_filter(ctx);
  run_firewall_scripts();
  tvboot::run_scripts(".wanup", kScriptTimeout);

  int fd = open("/proc/sys/net/ipv4/ip_forward", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("/proc/sys/net/ipv4/ip_forward");
  } else {
    if (write(fd, "1", 1) != 1) std::perror("/proc/sys/net/ipv4/ip_forward");
    close(fd);
  }
  if (nv1("ipv6_enable"))
    writeprocsysnet("ipv6/conf/all/forwarding", nvram_default_get("net.ipv6.conf.all.forwarding", "1"));

  if (nv1("wd_enable")) { run_stop("wifidog"); run_start("wifidog"); }
  if (nv1("chilli_enable") || nv1("hotss_enable")) { run_stop("chilli"); run_start("chilli"); }
  auto vpn_script = [](const char* path) {
    // Only the script the VPN start wrote (root's, closed to others) runs; a planted one is removed.
    if (guard_entry(path, path_kind::script) != 0 || !own_file(path)) return;
    run_opts o;
    o.timeout = kScriptTimeout;
    _evalpid({"/bin/sh", path}, o);
  };
  if (nv1("openvpncl_enable")) vpn_script("/tmp/openvpncl_fw.sh");
  if (nv1("openvpn_enable")) vpn_script("/tmp/openvpnsrv_fw.sh");
  if (nv1("pppoeserver_enabled")) { run_stop("pppoeserver"); run_start("pppoeserver"); }
  start_sfe();
  run_stop("splashd");
  run_start("splashd");
  run_start("sysctl_config");
  eval_va_silence("wrtbwmon", "setup", "/tmp/bw.db");
  run_start("qos");
}

// ---- mangle table -----------------------------------------------------------------------------
static void ip6_mangle_replace(fw_run& r, const char* op_del, const char* op_add,
                               std::vector<std::string> rule) {
  // IPv6 mangle lines are not part of the restored text, so nothing clears them between starts.
  // Deleting the same rule before adding it keeps repeated starts from piling up copies. On a
  // first start the delete fails, which is why both run silently. The commands are queued and run
  // by fw_run_actions.
  std::vector<std::string> del = {"ip6tables", "-t", "mangle", op_del};
  std::vector<std::string> add = {"ip6tables", "-t", "mangle", op_add};
  del.insert(del.end(), rule.begin(), rule.end());
  add.insert(add.end(), rule.begin(), rule.end());
  r.run_silent(std::move(del));
  r.run_silent(std::move(add));
}

void mangle_table(fw_run& r) {
  const fw_ctx& c = r.c;
  const std::string& W = c.wan_if;
  const bool ip6 = nv_is("ipv6_enable", "1");
  r.line("*mangle\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]");
  bool prio = false;
  // VLAN priorities exist only on a tagged interface. prio remembers that the mark lines were
  // written, so the filter_tos block does not repeat them.
  if (nv1("wan_priority") && !W.empty() && c.env.is_vlan && c.env.is_vlan(W)) {
    prio = true;
    // The map translates packet priority into the VLAN priority: 0 is sent as 6, and 1 as 0. Class
    // 0:1 below thus puts normal traffic at 0, while DHCP requests in class 0:0 go out with 6.
    r.run({"vconfig", "set_egress_map", W, "0", "6"});
    r.run({"vconfig", "set_egress_map", W, "1", "0"});
    r.load("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle xt_DSCP xt_CLASSIFY");
    r.add("-A PREROUTING", cat("-i ", W, " -j MARK --set-mark 0x100000"));
    r.add("-A POSTROUTING", cat("-o ", W, " -j MARK --set-mark 0x100000"));
    r.add("-A POSTROUTING", "-m mark --mark 0x100000 -j CLASSIFY --set-class 0:1");
    // CLASSIFY does not end the chain and the last one wins, so the DHCP exception must follow the
    // general line.
    r.add("-A POSTROUTING", cat("-o ", W, " -p udp --dport 67 -j CLASSIFY --set-class 0:0"));
    if (ip6) {
      ip6_mangle_replace(r, "-D", "-A", {"PREROUTING", "-i", W, "-j", "MARK", "--set-mark", "0x100000"});
      ip6_mangle_replace(r, "-D", "-A", {"POSTROUTING", "-o", W, "-j", "MARK", "--set-mark", "0x100000"});
      ip6_mangle_replace(r, "-D", "-A",
                         {"POSTROUTING", "-m", "mark", "--mark", "0x100000", "-j", "CLASSIFY", "--set-class", "0:1"});
      ip6_mangle_replace(r, "-D", "-A",
                         {"POSTROUTING", "-o", W, "-p", "udp", "--dport", "547", "-j", "CLASSIFY", "--set-class", "0:0"});
    }
  }
  if (nv1("filter_tos")) {
    r.load("xt_DSCP");
    if (!prio && !W.empty()) {
      r.add("-A PREROUTING", cat("-i ", W, " -j MARK --set-mark 0x100000"));
      r.add("-A POSTROUTING", cat("-o ", W, " -j MARK --set-mark 0x100000"));
    }
    // Clears the TOS field of packets carrying the WAN mark, whether the mark lines came from this
    // block or from the priority block.
    r.add("-A POSTROUTING", "-m mark --mark 0x100000 -j TOS --set-tos 0x00");
    if (ip6)
      ip6_mangle_replace(r, "-D", "-A",
                         {"POSTROUTING", "-m", "mark", "--mark", "0x100000", "-j", "TOS", "--set-tos", "0x00"});
  }
  // Lowers the segment size announced in TCP handshakes to what the path can carry. Without it,
  // connections over links with a smaller MTU such as PPPoE can stall where ICMP is blocked.
  r.add("-A FORWARD", "-p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");
  if ((nv_is("wan_proto", "iphone") || nv_is("wan_proto", "android") || nv_is("wan_proto", "3g")) &&
      !W.empty()) {
    r.load("xt_HL");
    // Sets a fixed TTL of 65 on everything leaving through the mobile link, whatever the packet
    // arrived with.
    r.add("-I POSTROUTING", cat("-o ", W, " -j TTL --ttl-set 65"));
  }
  // need() is tested last, so its note appears only if both settings ask for the rule.
  if (nv1("privoxy_enable") && nv1("wshaper_enable") &&
      r.need(FW_EXT_IMQ, "-I OUTPUT -p tcp --sport 8118 -j IMQ --todev 0")) {
    r.line("-I OUTPUT -p tcp --sport 8118 -j IMQ --todev 0");
    if (ip6)
      ip6_mangle_replace(r, "-D", "-I", {"OUTPUT", "-p", "tcp", "--sport", "8118", "-j", "IMQ", "--todev", "0"});
  }
  // iptables-restore applies a table only at its COMMIT, so this line is written whatever options
  // were active.
  r.line("COMMIT");
}
