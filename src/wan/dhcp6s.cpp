// DHCPv6 server for the LAN.
#include <sys/socket.h>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/stop_daemon.h"
#include "wan/ipv6.h"

namespace {
constexpr const char* CONF = "/tmp/dhcp6s.conf";
constexpr const char* DUID = "/var/dhcp6s_duid";

bool is_ipv6(const std::string& a) { return a.find(':') != std::string::npos && valid_ipv6(a); }
}  // namespace

namespace ipv6 {

std::string dhcp6s_conf() {
  std::string lan = nvram_safe_get("lan_ifname");
  std::string out = strfmt("option refreshtime %d;\n", 900);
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
  std::string hosts = nvram_safe_get("dhcp6s_hosts");
  if (!hosts.empty()) out += "\n" + hosts + "\n";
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
  ipv6::write_duid(DUID, nvram_safe_get("lan_hwaddr"));
  if (nvram_matchi("dhcp6s_custom", 1)) {
    if (nvram_exists("dhcp6s_conf")) writenvram("dhcp6s_conf", CONF);
  } else if (write_file_atomic(CONF, ipv6::dhcp6s_conf()) != 0) {
    tv_loginfo("dhcp6s", "cannot write %s", CONF);
    return;
  }
  if (!f_exists(CONF)) return;
  stop_daemon("dhcp6s", "daemon");  // a second server could not bind; the old one keeps the old file
  run_opts o;
  o.log = true;
  _evalpid({"dhcp6s", "-c", CONF, lan}, o);
}
