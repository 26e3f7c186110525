// Captive-portal gateway: wifidog with its configuration from the settings.
#include <cstdio>
#include <string>

#include "daemons/portal.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

namespace portal {
namespace {

// Turns the wd_ settings into wifidog's configuration, starts the daemon and lets portal clients
// reach the authentication server. wifidog_conf passes each setting to put together with a
// checker, so a bad value costs its own line and a log entry, not the whole file. start_wifidog
// writes that text before launching the daemon, then checks interface and host again for the
// firewall rule.
void note(const std::string& s) { tv_loginfo("wifidog", "%s", s.c_str()); }

bool word_ok(const std::string& v) {
  return !v.empty() && valid_plain_text(v) && v.find(' ') == std::string::npos;
}
bool text_ok(const std::string& v) { return !v.empty() && valid_plain_text(v); }
bool if_ok(const std::string& v) { return valid_ifname(v); }
bool port_ok(const std::string& v) { return valid_port(v); }
bool num_ok(const std::string& v) { return valid_uint_range(v, 0, 2147483647); }
bool host_ok(const std::string& v) { return valid_ipv4(v) || valid_dns_name(v); }

// Comma- or blank-separated MAC addresses.
bool maclist_ok(const std::string& v) {
  // An empty list has to be refused here, because the loop would find nothing wrong with it and
  // put would write a bare TrustedMACList.
  if (v.empty()) return false;
  for (const std::string& m : split_words(v, ", "))
    if (!valid_mac(m)) return false;
  return true;
}

void put(std::string& o, const char* key, const std::string& v, bool (*ok)(const std::string&),
         const char* setting) {
  // With wd_gwport 2060 this adds "GatewayPort 2060". The log names the setting but not its value,
  // which matters for wd_password.
  if (ok(v)) o.append(key).append(" ").append(v).append("\n");
  else note(strfmt("%s left out: unusable value of %s", key, setting));
}

// Used when wd_config is empty. Unknown users get just DNS (53) and DHCP (67), enough to obtain an
// address and resolve names before logging in.
const char* const DEFAULT_RULES =
    "FirewallRuleSet validating-users {\n"
    "FirewallRule allow to 0.0.0.0/0\n"
    "}\n"
    "FirewallRuleSet known-users {\n"
    "FirewallRule allow to 0.0.0.0/0\n"
    "}\n"
    "FirewallRuleSet unknown-users {\n"
    "FirewallRule allow udp port 53\n"
    "FirewallRule allow tcp port 53\n"
    "FirewallRule allow udp port 67\n"
    "FirewallRule allow tcp port 67\n"
    "}\n"
    "FirewallRuleSet locked-users {\n"
    "FirewallRule block to 0.0.0.0/0\n"
    "}\n";

}  // namespace

// The configuration text; wan_face is the WAN interface (safe_get_wan_face).
std::string wifidog_conf(const std::string& wan_face) {
  std::string o;
  std::string gwid = nvram_safe_get("wd_gwid");
  // router_name steps in for an empty wd_gwid only; a wd_gwid that is set but unusable leaves
  // GatewayID out.
  if (gwid.empty()) put(o, "GatewayID", nvram_safe_get("router_name"), word_ok, "router_name");
  else put(o, "GatewayID", gwid, word_ok, "wd_gwid");
  if (nvram_match("wan_proto", "disabled"))
    put(o, "ExternalInterface", nvram_safe_get("wd_extiface"), if_ok, "wd_extiface");
  else
    put(o, "ExternalInterface", wan_face, if_ok, "the WAN interface");
  put(o, "GatewayInterface", nvram_safe_get("wd_iface"), if_ok, "wd_iface");
  put(o, "GatewayPort", nvram_safe_get("wd_gwport"), port_ok, "wd_gwport");
  put(o, "HTTPDMaxConn", nvram_safe_get("wd_httpdcon"), num_ok, "wd_httpdcon");
  put(o, "HTTPDName", nvram_safe_get("wd_httpdname"), word_ok, "wd_httpdname");
  put(o, "CheckInterval", nvram_safe_get("wd_interval"), num_ok, "wd_interval");
  put(o, "ClientTimeout", nvram_safe_get("wd_timeout"), num_ok, "wd_timeout");
  put(o, "TrustedMACList", nvram_safe_get("wd_maclist"), maclist_ok, "wd_maclist");
  std::string msg = nvram_safe_get("wd_messagefile");
  // Optional, so an empty setting is skipped without the log entry that put would make. HTTPDRealm
  // is handled the same way.
  if (!msg.empty()) put(o, "HtmlMessageFile", msg, word_ok, "wd_messagefile");
  o += "AuthServer {\n";
  put(o, "Hostname", nvram_safe_get("wd_hostname"), host_ok, "wd_hostname");
  o += strfmt("SSLAvailable %s\n", nvram_matchi("wd_sslavailable", 1) ? "yes" : "no");
  put(o, "SSLPort", nvram_safe_get("wd_sslport"), port_ok, "wd_sslport");
  put(o, "HTTPPort", nvram_safe_get("wd_httpport"), port_ok, "wd_httpport");
  if (nvram_matchi("wd_auth", 1)) {
    std::string realm = nvram_safe_get("wd_realm");
    if (!realm.empty()) put(o, "HTTPDRealm", realm, text_ok, "wd_realm");
    put(o, "HTTPDUserName", nvram_safe_get("wd_username"), word_ok, "wd_username");
    put(o, "HTTPDPassword", nvram_safe_get("wd_password"), word_ok, "wd_password");
  }
  put(o, "Path", nvram_safe_get("wd_path"), word_ok, "wd_path");
  o += "}\n";
  // A non-empty wd_config replaces all the default rule sets; the two are not merged.
  std::string rules = nvram_safe_get("wd_config");
  o += rules.empty() ? std::string(DEFAULT_RULES) : rules;
  return o;
}

}  // namespace portal

void start_wifidog() {
  if (!nvram_matchi("wd_enable", 1)) return;
  insmod("ipt_mark ipt_mac xt_mark xt_mac");
  ensure_private_dir("/tmp/wifidog", 0744);
  // the file may carry the portal's HTTP password
  if (write_file_atomic("/tmp/wifidog/wifidog.conf", portal::wifidog_conf(safe_get_wan_face()), 0600) != 0)
    perror("/tmp/wifidog/wifidog.conf");
  log_eval_va("wifidog", "-c", "/tmp/wifidog/wifidog.conf");
  std::string iface = nvram_safe_get("wd_iface"), host = nvram_safe_get("wd_hostname");
  // Same tests as if_ok and host_ok, so the rule is skipped exactly when GatewayInterface or
  // Hostname was left out. The daemon is already started by now.
  if (!valid_ifname(iface) || !(valid_ipv4(host) || valid_dns_name(host))) {
    tv_loginfo("wifidog", "no forward rule to the authentication server: unusable wd_iface or wd_hostname");
    return;
  }
  // Deleting first keeps repeated starts from piling up copies. It is silent because on a first
  // start there is no such rule to delete.
  eval_va_silence("iptables", "-D", "FORWARD", "-i", iface, "-d", host, "-j", "ACCEPT");
  eval_va("iptables", "-I", "FORWARD", "-i", iface, "-d", host, "-j", "ACCEPT");
}
