// DHCPv6 prefix-delegation client: configuration, start, and its state script.
#include <cstdlib>
#include <sys/socket.h>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "service/stop_daemon.h"
#include "wan/ipv6.h"

namespace {
constexpr const char* CONF = "/tmp/dhcp6c.conf";
constexpr const char* DUID = "/var/dhcp6c_duid";

// The even length matters to colon_pairs, which cuts two digits at a time and would otherwise
// leave a lone digit at the end. Empty text is refused too.
bool hex_digits(std::string_view s) {
  if (s.empty() || s.size() % 2) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// "aabbcc" -> "aa:bb:cc"
std::string colon_pairs(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    if (i) out += ':';
    out.append(s.substr(i, 2));
  }
  return out;
}

// Each byte brings its own leading colon, "ab" giving ":61:62", so the result can be appended
// straight after the length bytes of an option.
std::string hex_bytes(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += strfmt(":%02X", c);
  return out;
}

// For code 11 and the value "aabb" this appends "send raw-option 11 aa:bb;". An unset key adds
// nothing, and a malformed one is logged and left out, so it can't break the syntax of the file.
void raw_hex_option(std::string& out, const char* key, const char* code) {
  std::string v = nvram_safe_get(key);
  if (v.empty()) return;
  if (!hex_digits(v)) {
    tv_loginfo("dhcp6c", "%s is not an even number of hex digits, not sent", key);
    return;
  }
  out += strfmt("send raw-option %s ", code) + colon_pairs(v) + ";";
}

// Picks the MAC address the DUID is built from. With swapped ports et1macaddr comes first and a
// value derived from the system MAC second; otherwise the system MAC is used. The result may still
// be empty if no source has a value.
std::string duid_mac() {
  std::string mac;
  if (nvram_matchi("port_swap", 1)) {
    mac = nvram_safe_get("et1macaddr");
    if (mac.empty()) {
      std::string sys = getSystemMac();
      if (!sys.empty()) mac = MAC_ADD(sys);
    }
  } else {
    mac = getSystemMac();
  }
  // 17 characters are the length of one address written as "aa:bb:cc:dd:ee:ff", so anything after
  // the first address is cut off.
  if (mac.empty()) mac = nvram_safe_get("et0macaddr_safe").substr(0, 17);
  return mac;
}

// VLAN priority 6 for the DHCP(v6) requests, 0 for everything else on the WAN VLAN.
void vlan_priority(const std::string& wan) {
  if (!nvram_match("wan_priority", "1") || !isvlan(wan)) return;
  // Maps packet priority 0 to VLAN priority 6 and packet priority 1 to 0. Since 0 is the usual
  // priority of a packet, traffic that no rule classifies leaves with 6, and the rules below must
  // move the ordinary traffic to class 0:1.
  eval_va("vconfig", "set_egress_map", wan, "0", "6");
  eval_va("vconfig", "set_egress_map", wan, "1", "0");
  insmod("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle "
         "xt_DSCP xt_CLASSIFY");
  // The order matters: MARK and CLASSIFY don't end the walk through the chain, so the last match
  // wins. A DHCPv6 request is first marked and put into 0:1, then the final rule for port 547 sets
  // it back to 0:0, and so to VLAN priority 6.
  const std::vector<std::vector<std::string>> rules = {
      {"PREROUTING", "-i", wan, "-j", "MARK", "--set-mark", "0x100000"},
      {"POSTROUTING", "-o", wan, "-j", "MARK", "--set-mark", "0x100000"},
      {"POSTROUTING", "-m", "mark", "--mark", "0x100000", "-j", "CLASSIFY", "--set-class", "0:1"},
      {"POSTROUTING", "-o", wan, "-p", "udp", "--dport", "547", "-j", "CLASSIFY", "--set-class", "0:0"},
  };
  for (const char* tool : {"iptables", "ip6tables"}) {
    bool v6 = tool[2] == '6';
    if (v6 && !nvram_match("ipv6_enable", "1")) break;
    for (size_t i = 0; i < rules.size(); ++i) {
      // The last rule concerns DHCPv6 and goes to ip6tables only, so iptables gets the first
      // three.
      if (i == 3 && !v6) break;
      // Deleting before adding keeps a restart from piling up duplicates. On the first run there
      // is nothing to delete, and the output of that failure is silenced.
      for (const char* op : {"-D", "-A"}) {
        std::vector<std::string> argv = {tool, "-t", "mangle", op};
        argv.insert(argv.end(), rules[i].begin(), rules[i].end());
        run_opts o;
        o.silence = true;
        _evalpid(argv, o);
      }
    }
  }
}

// Value of an environment variable of dhcp6c, validated; null when the variable is absent.
bool env_value(const char* var, bool names, std::string& out) {
  const char* v = getenv(var);
  if (!v) return false;
  // A variable that is present but holds no valid entry yields true with an empty text, which the
  // caller treats differently from an absent one.
  out = names ? ipv6::clean_name_list(v, var) : ipv6::clean_addr_list(v, var);
  return true;
}
}  // namespace

namespace ipv6 {

std::string clean_addr_list(std::string_view text, const char* what) {
  std::string out;
  for (const auto& w : split_words(text, " \t\n")) {
    // A colon is demanded on top of valid_ipv6. A bad entry is dropped alone and the others are
    // kept; its text reaches the log only when it is plain, otherwise "?" stands in.
    if (!valid_ipv6(w) || w.find(':') == std::string::npos) {
      tv_loginfo("dhcp6c", "invalid address '%s' in %s ignored", valid_plain_text(w) ? w.c_str() : "?", what);
      continue;
    }
    strspcattach(out, w);
  }
  return out;
}

std::string clean_name_list(std::string_view text, const char* what) {
  std::string out;
  for (auto w : split_words(text, " \t\n")) {
    if (!valid_dns_name(w)) {
      tv_loginfo("dhcp6c", "invalid name '%s' in %s ignored", valid_plain_text(w) ? w.c_str() : "?", what);
      continue;
    }
    // Drops the root dot, so "example.com." and "example.com" are stored alike and don't count as
    // a change.
    if (w.back() == '.') w.pop_back();
    strspcattach(out, w);
  }
  return out;
}

std::string dhcp6c_conf(const std::string& wan) {
  int n = prefix_len();
  std::string out = strfmt(
      "interface %s {\n send ia-pd 0;\n send rapid-commit;\n request domain-name-servers;\n"
      " script \"/sbin/dhcp6c-state\";\n",
      wan.c_str());
  if (nvram_match("wan_proto", "dhcp_auth")) {
    out += "send raw-option 6 00:0b:00:11:00:17:00:18;";
    raw_hex_option(out, "dhcp6c_authentication", "11");
    raw_hex_option(out, "dhcp6c_clientid", "1");
    std::string vc = nvram_safe_get("dhcp6c_vendorclass").substr(0, 0xffff - 4);
    // The payload is four fixed bytes, a 16 bit length with the high byte first, then the text:
    // "abc" becomes 00:00:04:0e:00:03:61:62:63. The user class below has the same form without the
    // four fixed bytes.
    if (!vc.empty())
      out += strfmt("send raw-option 16 00:00:04:0e:%02X:%02X", (unsigned)(vc.size() >> 8) & 0xff,
                    (unsigned)vc.size() & 0xff) + hex_bytes(vc) + ";";
    std::string uc = nvram_safe_get("dhcp6c_userclass").substr(0, 0xffff);
    if (!uc.empty())
      out += strfmt("send raw-option 15 %02X:%02X", (unsigned)(uc.size() >> 8) & 0xff,
                    (unsigned)uc.size() & 0xff) + hex_bytes(uc) + ";";
  }
  out += strfmt("};\nid-assoc pd 0 {\nprefix ::/%d infinity;\n", n);
  std::vector<std::string> ifs;
  if (nvram_matchi("dhcp6c_custom", 0)) {
    ifs.push_back("br0");
  } else {
    for (const auto& w : split_words(nvram_safe_get("dnsipv6_interfaces"), " ")) {
      if (valid_ifname(w))
        ifs.push_back(w);
      else
        tv_loginfo("dhcp6c", "invalid interface name in dnsipv6_interfaces ignored");
    }
  }
  // The number of bits between the delegated prefix and a /64: a /56 leaves 8, and a /64 or longer
  // gives 0 instead of a negative length.
  int sla_len = 64 - n > 0 ? 64 - n : 0;
  // The position in the list serves as sla-id, which gives the interfaces different subnet
  // numbers. Refused names were never added, so they leave no gaps.
  for (size_t k = 0; k < ifs.size(); ++k)
    out += strfmt(" prefix-interface %s {\n  sla-id %zu;\n  sla-len %d;\n };\n", ifs[k].c_str(), k, sla_len);
  out += "};\nid-assoc na 0 { };\n";
  return out;
}

}  // namespace ipv6

void start_dhcp6c() {
  if (!nvram_matchi("ipv6_enable", 1) || !nvram_match("ipv6_typ", "ipv6pd")) return;
  std::string wan = safe_get_wan_face();
  // Clears what an earlier lease left behind, so that nothing goes on using an old prefix or
  // resolver while the new request is pending. dhcp6c_state_main fills these keys again.
  nvram_safe_unset("ipv6_prefix");
  nvram_safe_unset("ipv6_rtr_addr");
  nvram_safe_unset("ipv6_get_dns");
  if (!valid_ifname(wan)) {
    tv_loginfo("dhcp6c", "no valid WAN interface, not started");
    return;
  }
  // The file is removed first so that the identifier is built anew from the current MAC address.
  unlink_quiet(DUID);
  ipv6::write_duid(DUID, duid_mac());
  if (nvram_matchi("dhcp6c_custom", 1)) {
    if (nvram_exists("dhcp6c_conf")) writenvram("dhcp6c_conf", CONF);
  } else if (write_file_atomic(CONF, ipv6::dhcp6c_conf(wan)) != 0) {
    tv_loginfo("dhcp6c", "cannot write %s", CONF);
    return;
  }
  // In custom mode nothing is written when dhcp6c_conf is unset, so the presence of the file
  // decides whether the client can start.
  if (!f_exists(CONF)) return;
  // Has to come before the client starts, so that its first request already carries the VLAN
  // priority.
  vlan_priority(wan);
  stop_daemon("dhcp6c", "daemon");  // one client per WAN: an old copy would keep the old file
  std::vector<std::string> argv = {"dhcp6c"};
  if (nvram_match("dhcp6c_norelease", "1")) argv.push_back("-n");
  argv.insert(argv.end(), {"-c", CONF, "-T", "LL", wan});
  run_opts o;
  o.log = true;
  _evalpid(argv, o);
}

// Run by dhcp6c as the script named in the generated configuration. It copies the lease from the
// interface and the environment into nvram and collects in "changed" whether anything differs, so
// a renewal with the same values restarts no daemon.
int dhcp6c_state_main(int, char**) {
  // dhcp6c runs its script with its own variables only: the daemons started below need a PATH
  setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 0);
  int changed = 0;
  std::string lan = nvram_safe_get("lan_ifname");
  // a global address only: a link-local one would be advertised as the LAN prefix
  std::string addr = valid_ifname(lan) ? getifaddr(lan, AF_INET6) : "";
  changed |= store_if_changed("ipv6_rtr_addr", addr.empty() ? nullptr : addr.c_str());
  std::string rtr = nvram_safe_get("ipv6_rtr_addr");
  // The prefix is derived from the router's own address. Without a valid address the stored prefix
  // is left as it is.
  if (valid_ipv6(rtr)) {
    std::string prefix = ipv6::prefix_of(rtr, ipv6::prefix_len());
    if (!prefix.empty()) changed |= store_if_changed("ipv6_prefix", prefix.c_str());
  }
  const struct {
    const char* var;
    const char* key;
    bool names;
  } env[] = {
      {"new_domain_name_servers", "ipv6_get_dns", false},
      {"new_domain_name", "ipv6_get_domain", true},
      {"new_sip_name", "ipv6_get_sip_name", true},
      {"new_sip_servers", "ipv6_get_sip_servers", false},
  };
  for (const auto& e : env) {
    std::string v;
    // An absent variable is passed on as null and an empty list as "", which keeps the two cases
    // apart for store_if_changed.
    bool present = env_value(e.var, e.names, v);
    changed |= store_if_changed(e.key, present ? v.c_str() : nullptr);
  }
  // The values are stored before this point because the daemons read them when they start: dhcp6s
  // builds its configuration from ipv6_prefix and ipv6_get_domain.
  if (changed) {
    dns_to_resolv();
    run_stop("radvd");
    run_start("radvd");
    run_stop("dhcp6s");
    run_start("dhcp6s");
  }
  return 0;
}
