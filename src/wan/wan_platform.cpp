// Board and state queries the WAN code needs that the shared layer does not offer.
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstring>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "wan/wan.h"

// Board helpers of the platform layer, used when linked in.
void led_control(int led, int state) __attribute__((weak));
// An undefined weak function has a null address, which is why led and router_brand test the symbol
// before calling it.
int getRouterBrand() __attribute__((weak));

namespace wanlib {

static bool ppp_link_proto(const std::string& p) {
  return p == "pppoe" || p == "pppoe_dual" || p == "pptp" || p == "l2tp" || p == "3g" ||
         p == "heartbeat";
}

bool check_wan_link(int n) {
  // The link markers are written by our own PPP scripts; one planted by another user says nothing.
  if (n == 1) return own_file("/tmp/ppp/link_1");
  std::string proto = nvram_safe_get("wan_proto");
  if (proto == "disabled") return false;
  if (ppp_link_proto(proto) && !(proto == "3g" && nvram_match("3gdata", "qmi")))
    return own_file("/tmp/ppp/link");
  std::string ip = nvram_safe_get("wan_ipaddr");
  return valid_ipv4(ip) && ip != "0.0.0.0";
}

void set_host_domain_name() {
  std::string host = nvram_safe_get("wan_hostname");
  // The fallback applies only to an empty name: an invalid wan_hostname is not replaced by
  // router_name, and the system name stays unchanged. The domain below follows the same rule.
  if (host.empty()) host = nvram_safe_get("router_name");
  if (!host.empty() && valid_dns_name(host)) sethostname(host.data(), host.size());
  std::string dom = nvram_safe_get("wan_domain");
  if (dom.empty()) dom = nvram_safe_get("wan_get_domain");
  if (!dom.empty() && valid_dns_name(dom)) setdomainname(dom.data(), dom.size());
}

int bridge_stp(const std::string& br) {
  if (br == nvram_safe_get("lan_ifname") || br == "br0") {
    std::string v = nvram_safe_get("lan_stp");
    return v == "1" || v == "On" || v == "STP" || v == "RSTP" || v == "MSTP";
  }
  for (const std::string& e : split_words(nvram_safe_get("bridges"))) {
    // The first entry with a matching name decides; a bridge that is not listed gets 0.
    if (entry_field(e, 0) != br) continue;
    std::string v = entry_field(e, 1);
    return v == "1" || v == "On" || v == "STP" || v == "RSTP" || v == "MSTP";
  }
  return 0;
}

void led(int n, int state) {
  if (led_control) led_control(n, state);
  else tv_debug(2, "led %d state %d: no board LED support", n, state);
}

int router_brand() { return getRouterBrand ? getRouterBrand() : 0; }

uint64_t uptime() {
  struct sysinfo si{};
  // A failed call reads as an uptime of 0.
  if (sysinfo(&si) != 0) return 0;
  return static_cast<uint64_t>(si.uptime);
}

void set_all(std::initializer_list<std::pair<const char*, std::string>> kv) {
  for (const auto& [k, v] : kv) nvram_set(k, v);
}

}  // namespace wanlib
