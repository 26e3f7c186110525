// Name servers from the settings and the resolver files.
#include "lib/net/net.h"

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

enum class fam { v4, v6, any };

void collect(std::vector<dns_entry>& out, std::string_view key, fam f) {
  for (const auto& w : split_words(nvram_safe_get(key), " \t\n,")) {
    bool v4 = valid_ipv4(w);
    bool v6 = !v4 && valid_ipv6(w);
    if (!(f == fam::v4 ? v4 : f == fam::v6 ? v6 : (v4 || v6))) continue;
    if (v4 && w == "0.0.0.0") continue;
    bool dup = false;
    for (const auto& e : out)
      if (e.ip == w) dup = true;
    if (!dup) out.push_back(dns_entry{w, 53});
  }
}

}  // namespace

// kind 0: IPv4 servers (resolver files, PPP servers' ms-dns): user `wan_dns` first, then the
//         learnt `wan_get_dns` and `wan_get_dns_1` (second PPPoE link).
// kind 1: every upstream server for the LAN's DHCP/DHCPv6 service: the kind-0 list, then the
//         IPv6 ones (kind 2); callers pick the family they can write.
// kind 2: IPv6 servers (router advertisements): learnt `ipv6_get_dns`, then user `ipv6_dns`.
std::vector<dns_entry> get_dns_list(int kind) {
  std::vector<dns_entry> out;
  if (kind == 0 || kind == 1) {
    collect(out, "wan_dns", fam::v4);
    collect(out, "wan_get_dns", fam::v4);
    collect(out, "wan_get_dns_1", fam::v4);
  }
  if (kind == 1 || kind == 2) {
    collect(out, "ipv6_get_dns", fam::v6);
    collect(out, "ipv6_dns", fam::v6);
  }
  return out;
}

int dns_to_resolv() {
  std::string servers;
  for (const auto& e : get_dns_list(0)) servers += "nameserver " + e.ip + "\n";
  std::string conf = servers;
  // Without upstream servers the router's own lookups go to the local forwarder, when it runs.
  if (conf.empty() && nvram_match("dnsmasq_enable", "1")) conf = "nameserver 127.0.0.1\n";
  std::string domain = nvram_safe_get("wan_get_domain");
  if (!domain.empty()) {
    if (valid_dns_name(domain))
      conf += "search " + domain + "\n";
    else
      tv_logerr("dns", "ignoring invalid domain name in wan_get_domain");
  }
  int rc = 0;
  if (write_file_atomic("/tmp/resolv.conf", conf, 0644) < 0) {
    tv_logerr("dns", "cannot write /tmp/resolv.conf: %m");
    rc = -1;
  }
  if (write_file_atomic("/tmp/resolv.dnsmasq", servers, 0644) < 0) {
    tv_logerr("dns", "cannot write /tmp/resolv.dnsmasq: %m");
    rc = -1;
  }
  return rc;
}

std::string getIPFromName(std::string_view name) {
  if (name.empty()) return "0.0.0.0";
  std::string n(name);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(n.c_str(), nullptr, &hints, &res) != 0 || !res) return "0.0.0.0";
  std::string out = "0.0.0.0";
  char buf[INET_ADDRSTRLEN];
  auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
  if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out = buf;
  freeaddrinfo(res);
  return out;
}
