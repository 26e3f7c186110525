// Splash-page portal: nodogsplash on a LAN interface.
#include <cstdio>
#include <string>

#include "daemons/portal.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

namespace portal {
namespace {

// Writes the nodogsplash configuration from the ND_ settings and starts the daemon with it.
// nodogsplash_conf reads most settings through get_or, which supplies a default, and passes them
// to put, which appends a line only if the matching check accepts the value. An unusable setting
// therefore costs its own line and a log entry, not the whole file.
const char* const CONF = "/tmp/nodogsplash.conf";

void note(const std::string& s) { tv_loginfo("nodogsplash", "%s", s.c_str()); }

// An empty setting counts as unset; a stored "0" is kept.
std::string get_or(const char* key, const std::string& def) {
  std::string v = nvram_safe_get(key);
  return v.empty() ? def : v;
}

// Stricter than text_ok: pages, paths and the redirect address must be one word, while the gateway
// name may hold blanks.
bool word_ok(const std::string& v) {
  return !v.empty() && valid_plain_text(v) && v.find(' ') == std::string::npos;
}
bool text_ok(const std::string& v) { return !v.empty() && valid_plain_text(v); }
bool if_ok(const std::string& v) { return valid_ifname(v); }
bool num_ok(const std::string& v) { return valid_uint_range(v, 0, 2147483647); }
bool port_ok(const std::string& v) { return valid_port(v); }
bool ip_ok(const std::string& v) { return valid_ipv4(v); }
// One bad address rejects the whole list, because put writes the original text and not the checked
// parts.
bool maclist_ok(const std::string& v) {
  if (v.empty()) return false;
  for (const std::string& m : split_words(v, ", "))
    if (!valid_mac(m)) return false;
  return true;
}

void put(std::string& o, const char* key, const std::string& v, bool (*ok)(const std::string&),
         const char* setting) {
  if (ok(v)) o.append(key).append("\t").append(v).append("\n");
  else note(strfmt("%s left out: unusable value of %s", key, setting));
}

}  // namespace

std::string nodogsplash_conf() {
  std::string o = "#\n";
  // The log line names ND_ifname even when the refused value came from the lan_ifname fallback.
  put(o, "GatewayInterface", get_or("ND_ifname", nvram_safe_get("lan_ifname")), if_ok, "ND_ifname");
  o += "FirewallRuleSet authenticated-users {\n\tFirewallRule allow all\n}\n";
  o += "FirewallRuleSet preauthenticated-users {\n\tFirewallRule allow udp port 53\n"
       "\tFirewallRule allow tcp port 53\n";
  // These ports are open before login, on both protocols: 8080 adds one tcp and one udp rule. A
  // refused entry is skipped and the others remain.
  for (const std::string& p : split_words(nvram_safe_get("ND_ExcludePorts"))) {
    if (p.size() > 64 || !valid_port(p)) {
      note("excluded port refused: not a port");
      continue;
    }
    o += strfmt("\tFirewallRule allow tcp port %s\n\tFirewallRule allow udp port %s\n", p.c_str(), p.c_str());
  }
  o += "}\n";
  o += "FirewallRuleSet users-to-router {\n"
       "\tFirewallRule allow udp port 53\n"
       "\tFirewallRule allow tcp port 53\n"
       "\tFirewallRule allow udp port 67\n"
       "\tFirewallRule allow tcp port 22\n"
       "\tFirewallRule allow tcp port 80\n"
       "\tFirewallRule allow tcp port 443\n"
       "}\n";
  put(o, "GatewayName", nvram_safe_get("ND_GatewayName"), text_ok, "ND_GatewayName");
  std::string addr = get_or("ND_GatewayAddr", "0.0.0.0");
  if (addr != "0.0.0.0") put(o, "GatewayAddress", addr, ip_ok, "ND_GatewayAddr");
  std::string range = nvram_safe_get("ND_GatewayIPRange"), mask = nvram_safe_get("ND_GatewayIPRange_mask");
  if (!range.empty() && range != "0.0.0.0" && !mask.empty()) {
    if (valid_ipv4(range) && (valid_ipv4(mask) || valid_uint_range(mask, 0, 32)))
      o += strfmt("GatewayIPRange\t%s/%s\n", range.c_str(), mask.c_str());
    else
      note("GatewayIPRange left out: unusable ND_GatewayIPRange or ND_GatewayIPRange_mask");
  }
  put(o, "WebRoot", nvram_safe_get("ND_DocumentRoot"), word_ok, "ND_DocumentRoot");
  put(o, "StatusPage", get_or("ND_StatusPage", "status.html"), word_ok, "ND_StatusPage");
  put(o, "SplashPage", get_or("ND_SplashPage", "splash.html"), word_ok, "ND_SplashPage");
  std::string home = nvram_safe_get("ND_HomePage");
  // A home page alone has no effect; the redirect also needs ND_ForcedRedirect at 1.
  if (!home.empty() && nvram_match("ND_ForcedRedirect", "1")) put(o, "RedirectURL", home, word_ok, "ND_HomePage");
  put(o, "GatewayPort", get_or("ND_GatewayPort", "2050"), port_ok, "ND_GatewayPort");
  put(o, "MaxClients", get_or("ND_MaxClients", "250"), num_ok, "ND_MaxClients");
  put(o, "PreAuthIdleTimeout", get_or("ND_PreAuthIdleTimeout", "30"), num_ok, "ND_PreAuthIdleTimeout");
  // The idle timeout after login comes from ND_LoginTimeout, a setting whose name differs from the
  // key.
  put(o, "AuthIdleTimeout", get_or("ND_LoginTimeout", "120"), num_ok, "ND_LoginTimeout");
  put(o, "CheckInterval", get_or("ND_CheckInterval", "600"), num_ok, "ND_CheckInterval");
  o += "TrafficControl yes\n";
  put(o, "DownloadLimit", get_or("ND_dl", "0"), num_ok, "ND_dl");
  put(o, "UploadLimit", get_or("ND_ul", "0"), num_ok, "ND_ul");
  std::string macs = nvram_safe_get("ND_MACWhiteList");
  if (!macs.empty()) put(o, "AllowedMACList", macs, maclist_ok, "ND_MACWhiteList");
  return o;
}

}  // namespace portal

void start_splashd() {
  if (!nvram_matchi("ND_enable", 1)) return;
  // Packet marks, MAC matches and the ifb device are loaded first, since the daemon's firewall
  // rules and traffic control use them from its start.
  insmod("ifb ipt_mark ipt_mac xt_mark xt_mac");
  if (write_file_atomic(portal::CONF, portal::nodogsplash_conf(), 0644) != 0) perror(portal::CONF);
  eval_va("nodogsplash", "-c", portal::CONF);
  tv_loginfo("nodogsplash", "nocatsplash daemon successfully started");
}
