// Router advertisements on the LAN.
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/stop_daemon.h"
#include "wan/ipv6.h"

namespace {
// Generates the radvd configuration from nvram and brings the daemon in line with it. start_radvd
// first checks the enable flags and the LAN interface name, then turns on IPv6 forwarding, writes
// the file and finally reloads or launches the daemon. radvd_conf returns the text and leaves the
// writing to its caller.
constexpr const char* CONF = "/tmp/radvd.conf";
}

namespace ipv6 {

std::string radvd_conf(const std::string& wan_if) {
  std::string typ = nvram_safe_get("ipv6_typ");
  bool managed = nvram_matchi("dhcp6s_enable", 1) &&
                 (nvram_matchi("dhcp6s_seq_ips", 1) || !nvram_safe_get("dhcp6s_hosts").empty());
  // 20 bytes below the WAN MTU unless IPv6 runs natively on the WAN link
  int mtu = link_mtu(typ != "ipv6native");
  std::string prefix;
  if (typ == "ipv6to4") {
    prefix = "0:0:0:1::";
  } else {
    prefix = nvram_safe_get("ipv6_prefix");
    if (prefix.empty()) {
      prefix = "::";
    } else if (!valid_ipv6(prefix)) {
      tv_loginfo("radvd", "invalid prefix '%s', advertising the interface's own",
                 valid_plain_text(prefix) ? prefix.c_str() : "?");
      prefix = "::";
    }
  }
  std::string base6to4;
  if (typ == "ipv6to4" && valid_ifname(wan_if)) base6to4 = "  Base6to4Interface " + wan_if + ";\n";
  std::string out = strfmt(
      "interface %s\n{\n IgnoreIfMissing on;\n AdvSendAdvert on;\n MinRtrAdvInterval 3;\n"
      " MaxRtrAdvInterval 10;\n AdvHomeAgentFlag off;\n AdvManagedFlag %s;\n AdvOtherConfigFlag on;\n"
      " AdvLinkMTU %d;\n prefix %s/64 \n {\n  AdvOnLink on;\n  AdvAutonomous %s;\n"
      "  AdvValidLifetime 30;\n  AdvPreferredLifetime 20;\n%s };\n",
      nvram_safe_get("lan_ifname").c_str(), managed ? "on" : "off", mtu, prefix.c_str(),
      managed ? "off" : "on", base6to4.c_str());
  std::string rdnss;
  for (const auto& d : get_dns_list(2))
    if (d.ip.find(':') != std::string::npos && valid_ipv6(d.ip)) rdnss += " " + d.ip;
  if (!rdnss.empty()) out += " RDNSS" + rdnss + "{};\n";
  out += "};\n";
  return out;
}

}  // namespace ipv6

void start_radvd() {
  if (!nvram_matchi("ipv6_enable", 1) || !nvram_matchi("radvd_enable", 1)) {
    stop_daemon("radvd", "daemon");
    unlink_quiet("/var/run/radvd.pid");
    return;
  }
  // The name is pasted unquoted into the configuration, so it is checked before the text is built.
  if (!valid_ifname(nvram_safe_get("lan_ifname"))) {
    tv_loginfo("radvd", "no valid LAN interface, not started");
    return;
  }
  writeprocsysnet("ipv6/conf/all/forwarding", "1");
  if (nvram_matchi("radvd_custom", 1)) {
    writenvram("radvd_conf", CONF);
  } else if (write_file_atomic(CONF, ipv6::radvd_conf(safe_get_wan_face())) != 0) {
    tv_loginfo("radvd", "cannot write %s", CONF);
    return;
  }
  // A non-zero result means that no running daemon took the reload, so one is launched.
  if (reload_daemon("radvd") != 0) {
    run_opts o;
    o.log = true;
    _evalpid({"radvd", "-C", CONF}, o);
  }
}

void restart_radvd() { start_radvd(); }
