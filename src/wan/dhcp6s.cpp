// DHCPv6 server for the LAN.
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/stop_daemon.h"
#include "wan/ipv6.h"

namespace {
constexpr const char* CONF = "/tmp/dhcp6s.conf";
constexpr const char* DUID = "/var/dhcp6s_duid";

bool is_ipv6(const std::string& a) { return a.find(':') != std::string::npos && valid_ipv6(a); }

// The name is written into the configuration without quotes, so the permitted characters exclude
// blanks, braces and semicolons, which would change the structure of the file.
bool host_name_ok(const std::string& n) {
  if (n.empty() || n.size() > 64) return false;
  for (unsigned char c : n)
    if (!isalnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// Colon-separated hex bytes, 1 to 130 of them.
bool duid_ok(const std::string& d) {
  std::vector<std::string> b = split_words(d, ":");
  // Comparing the number of colons with the number of parts refuses "aa::bb" or a trailing colon
  // even if the split drops empty parts.
  if (b.empty() || b.size() > 130 || std::count(d.begin(), d.end(), ':') + 1 != (long)b.size()) return false;
  for (const auto& x : b)
    if (x.size() != 2 || !isxdigit((unsigned char)x[0]) || !isxdigit((unsigned char)x[1])) return false;
  return true;
}

// Seconds in an unsigned 32 bit field, the size DHCPv6 uses for lifetimes, or the word "infinity".
bool lifetime_ok(const std::string& t) { return t == "infinity" || valid_uint_range(t, 0, 0xffffffffLL); }

// One statement of a host block: duid, address or prefix with their lifetimes.
bool host_stmt_ok(const std::vector<std::string>& w) {
  if (w.size() == 2 && w[0] == "duid") return duid_ok(w[1]);
  // One lifetime is required and a second is optional, as in "address 2001:db8::5 infinity". For a
  // prefix such as 2001:db8:1::/56 the length 56 is checked first and cut off, so the same address
  // test serves both kinds.
  if ((w.size() == 3 || w.size() == 4) && (w[0] == "address" || w[0] == "prefix")) {
    std::string a = w[1];
    if (w[0] == "prefix") {
      size_t sl = a.find('/');
      if (sl == std::string::npos || !valid_uint_range(a.substr(sl + 1), 1, 128)) return false;
      a.resize(sl);
    }
    return is_ipv6(a) && lifetime_ok(w[2]) && (w.size() == 3 || lifetime_ok(w[3]));
  }
  return false;
}

}  // namespace

namespace ipv6 {

// The host blocks of dhcp6s_hosts ("host NAME { duid ..; address .. LIFETIME; };"), rebuilt from
// checked words: a block with a bad name or statement, and text outside blocks, are left out.
std::string dhcp6s_hosts_conf(const std::string& text) {
  // Braces and semicolons become words of their own even without blanks around them: "host pc{duid
  // aa:bb;}" gives host, pc, {, duid, aa:bb, ; and }.
  std::vector<std::string> tok;
  std::string cur;
  for (char ch : text) {
    if (ch == '{' || ch == '}' || ch == ';' || isspace((unsigned char)ch)) {
      if (!cur.empty()) tok.push_back(cur), cur.clear();
      if (!isspace((unsigned char)ch)) tok.push_back(std::string(1, ch));
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) tok.push_back(cur);
  std::string out;
  size_t i = 0;
  while (i < tok.size()) {
    if (tok[i] != "host") {
      tv_loginfo("dhcp6s", "dhcp6s_hosts: text outside a host block skipped");
      while (i < tok.size() && tok[i] != "host") i++;
      continue;
    }
    size_t start = i++;
    // The bounds test comes first because the name and the brace are both read ahead. When the
    // header is bad, i stays right after "host" and the loop below still reads on to the end of
    // the block, so its content isn't taken for text between blocks.
    bool ok = i + 1 < tok.size() && host_name_ok(tok[i]) && tok[i + 1] == "{";
    std::string name = ok ? tok[i] : "";
    std::string block = ok ? "host " + name + " {" : "";
    if (ok) i += 2;
    bool closed = false;
    std::vector<std::string> stmt;
    while (i < tok.size()) {
      const std::string& t = tok[i++];
      if (t == "}") {
        closed = true;
        break;
      }
      // A "host" where a statement should begin means that the closing brace is missing. Stepping
      // back one word hands it to the outer loop, so the unclosed block is lost but the next one
      // is still read. Inside a statement "host" counts as an ordinary word.
      if (t == "{" || (t == "host" && stmt.empty())) {
        ok = false;
        if (t == "host") { i--; break; }
        continue;
      }
      if (t == ";") {
        if (!stmt.empty()) {
          if (host_stmt_ok(stmt)) {
            for (const auto& w : stmt) block += " " + w;
            block += ";";
          } else {
            // One bad statement condemns the whole block, but reading continues so that the
            // position stays right for the next one.
            ok = false;
          }
        }
        stmt.clear();
        continue;
      }
      stmt.push_back(t);
    }
    // The semicolon after the closing brace is optional in the input; the output adds it in any
    // case.
    if (i < tok.size() && tok[i] == ";") i++;
    // Words left over here had no semicolon before the brace, so the statement is incomplete and
    // was never checked.
    if (!stmt.empty()) ok = false;
    if (!ok || !closed) {
      // The name is shown only if it passes the name check. The comparison with start makes sure
      // that a word after "host" was read at all.
      tv_loginfo("dhcp6s", "dhcp6s_hosts: bad host entry skipped%s",
                 i > start + 1 && host_name_ok(tok[start + 1]) ? (" (" + tok[start + 1] + ")").c_str() : "");
      continue;
    }
    out += block + " };\n";
  }
  return out;
}

std::string dhcp6s_conf() {
  std::string lan = nvram_safe_get("lan_ifname");
  std::string out = strfmt("option refreshtime %d;\n", 900);
  // Without dnsmasq the LAN hosts get the IPv6 resolvers themselves; with it they are pointed at
  // the router's own address on the LAN interface.
  if (!nvram_matchi("dnsmasq_enable", 1)) {
    out += "option domain-name-servers";
    for (const auto& d : get_dns_list(1))
      if (is_ipv6(d.ip)) out += " " + d.ip;  // the IPv4 resolvers are not DHCPv6 servers
    out += ";\n";
  } else {
    std::string self = getifaddr_any(lan, AF_INET6);
    if (is_ipv6(self)) out += strfmt("option domain-name-servers %s;\n", self.c_str());
  }
  // dhcp6s takes one name: the first valid one learnt
  for (const auto& w : split_words(nvram_safe_get("ipv6_get_domain"), " ")) {
    if (!valid_dns_name(w)) continue;
    out += strfmt("option domain-name \"%s\";\n", w.c_str());
    break;
  }
  std::string prefix = nvram_safe_get("ipv6_prefix");
  bool pool = nvram_matchi("dhcp6s_seq_ips", 1);
  // The range is made by appending text to the prefix, so the prefix has to end where a last group
  // can follow: "2001:db8:1:2::" gives 2001:db8:1:2::1000 to 2001:db8:1:2::ffff. Both ends are
  // tested before the pool is promised in the interface block, which refers to it by name.
  if (pool && !(valid_ipv6(prefix + "1000") && valid_ipv6(prefix + "ffff"))) {
    tv_loginfo("dhcp6s", "prefix '%s' gives no address range, no address pool",
               valid_plain_text(prefix) ? prefix.c_str() : "?");
    pool = false;
  }
  out += strfmt("\ninterface %s {\n", lan.c_str());
  if (pool) {
    out += "\tallow rapid-commit;\n\taddress-pool pool1 30 86400;\n};\n";
    out += strfmt("pool pool1 {\n \t range %s1000 to %sffff;\n};\n", prefix.c_str(), prefix.c_str());
  } else {
    out += "\tallow rapid-commit;\n};\n";
  }
  std::string hosts = dhcp6s_hosts_conf(nvram_safe_get("dhcp6s_hosts"));
  if (!hosts.empty()) out += "\n" + hosts;
  return out;
}

}  // namespace ipv6

void start_dhcp6s() {
  if (!nvram_matchi("ipv6_enable", 1) || !nvram_matchi("dhcp6s_enable", 1)) return;
  std::string lan = nvram_safe_get("lan_ifname");
  if (!valid_ifname(lan)) {
    tv_loginfo("dhcp6s", "no valid LAN interface, not started");
    return;
  }
  unlink_quiet(DUID);
  // The server's identifier comes from the LAN hardware address, unlike the client's, which
  // duid_mac chooses.
  ipv6::write_duid(DUID, nvram_safe_get("lan_hwaddr"));
  // Custom text is taken over as it stands, without the checks that the generated configuration
  // applies to its host entries.
  if (nvram_matchi("dhcp6s_custom", 1)) {
    if (nvram_exists("dhcp6s_conf")) writenvram("dhcp6s_conf", CONF);
  } else if (write_file_atomic(CONF, ipv6::dhcp6s_conf()) != 0) {
    tv_loginfo("dhcp6s", "cannot write %s", CONF);
    return;
  }
  // With custom mode on and dhcp6s_conf unset, no file is written here, so the start is given up
  // unless one already exists.
  if (!f_exists(CONF)) return;
  stop_daemon("dhcp6s", "daemon");  // a second server could not bind; the old one keeps the old file
  run_opts o;
  o.log = true;
  _evalpid({"dhcp6s", "-c", CONF, lan}, o);
}
