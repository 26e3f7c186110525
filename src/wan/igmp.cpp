// Multicast proxy (igmprt) between the WAN or IPTV upstream and the LAN-side interfaces.
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "wan/ipv6.h"

namespace {
constexpr const char* CONF = "/tmp/igmpproxy.conf";
constexpr const char* DOWN = " downstream  ratelimit 0  threshold 1\n";

// The order of the tests decides: with dtag_bng and wan_vdsl at 1, a pppoe link is ruled out
// before dtag_vlan8 is looked at, so the WAN stays the upstream even when both flags are set.
// tvnicfrom only has to exist here; igmpproxy_conf checks that its value is a usable name.
bool iptv_upstream() {
  std::string proto = nvram_safe_get("wan_proto");
  if (nvram_matchi("dtag_bng", 1) && nvram_matchi("wan_vdsl", 1) && proto == "pppoe") return false;
  if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) return true;
  return (proto == "pptp" || proto == "l2tp" || proto == "pppoe_dual" || proto == "dhcp_auth") &&
         nvram_exists("tvnicfrom");
}
}  // namespace

namespace ipv6 {

std::string igmpproxy_conf(const std::string& wan, const std::vector<std::string>& ifs, int* downstream) {
  std::string lan = nvram_safe_get("lan_ifname");
  std::string tv = nvram_safe_get("tvnicfrom");
  int count = 0;
  std::string out = "quickleave\n";
  bool iptv = iptv_upstream();
  if (iptv && !valid_ifname(tv)) {
    tv_loginfo("igmprt", "IPTV interface '%s' invalid, the WAN is the upstream",
               valid_plain_text(tv) ? tv.c_str() : "?");
    iptv = false;
  }
  // The altnet covering all networks makes igmpproxy accept multicast senders outside the
  // interface's own subnet.
  if (iptv)
    out += "phyint " + tv + " upstream  ratelimit 0  threshold 1 altnet 0.0.0.0/0\nphyint " + wan + " disabled\n";
  else
    out += "phyint " + wan + " upstream  ratelimit 0  threshold 1\n";
  if (valid_ifname(lan)) {
    if (nvram_matchi("block_multicast", 0)) {
      out += "phyint " + lan + DOWN;
      ++count;
    } else {
      out += "phyint " + lan + " disabled\nphyint " + lan + ":0 disabled\n";
    }
  }
  for (const auto& name : ifs) {
    if (name == wan || name == lan || name == tv || name == "lo") continue;
    if (!valid_ifname(name)) continue;
    // Two conditions must hold: the interface stands on its own (name_bridged is 0) or is itself a
    // bridge, and name_multicast is 1. So br1 with br1_multicast=1 is downstream, while a port
    // that is neither gets a disabled line.
    bool down = (nvram_nmatch("0", "%s_bridged", name.c_str()) || isbridge(name)) &&
                nvram_nmatch("1", "%s_multicast", name.c_str());
    out += "phyint " + name + (down ? DOWN : " disabled\n");
    count += down;
  }
  out += "phyint lo disabled\n";
  if (downstream) *downstream = count;
  return out;
}

}  // namespace ipv6

void start_igmprt() {
  if (nvram_match("wan_proto", "disabled")) return;
  std::string wan = safe_get_wan_face();
  if (wan.empty()) return;
  if (!valid_ifname(wan)) {
    tv_loginfo("igmprt", "invalid WAN interface, not started");
    return;
  }
  int down = 0;
  if (write_file_atomic(CONF, ipv6::igmpproxy_conf(wan, getIfList(), &down)) != 0) {
    tv_loginfo("igmprt", "cannot write %s", CONF);
    return;
  }
  // The file is written even with no downstream interface, but the daemon would then have nobody
  // to forward to and is not started. The pidof test prevents a second copy.
  if (down > 0 && pidof("igmprt") <= 0) eval_bg({"igmprt", CONF});
}
