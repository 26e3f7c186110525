// Mesh routing: /tmp/olsrd.conf from the settings (or the stored text) and the daemon.
#include <string>
#include <vector>

#include "lib/net/net.h"
#include "daemons/routing.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"

// Produces /tmp/olsrd.conf and starts the mesh routing daemon when wk_mode is "olsr". olsrd_text
// returns a stored configuration as it is, or else assembles one from the single settings, leaving
// out numbers and interface entries that fail their checks. start_olsrd stops the old daemon
// first, and prepares IPv6 under the same conditions that make olsrd_text write the smart gateway
// part.
void stop_olsrd();

namespace tvrouting {
namespace {

constexpr const char* TAG = "olsrd";

// Plain decimal number, optionally with a fraction ("2", "0.5").
bool olsr_number(const std::string& s) {
  size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, digits++;
  // At least one digit must come before the point, so ".5" is refused; the check on f below
  // refuses "2." as well.
  if (digits == 0) return false;
  if (i < s.size() && s[i] == '.') {
    size_t f = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == f) return false;
  }
  // Anything left over, such as a blank, a unit or a line break, makes the value unusable, so an
  // accepted one cannot end its line early.
  return i == s.size();
}

// "Key<tab>value" when the setting holds a number; otherwise the daemon's default applies.
void number_line(std::string& o, const char* key, const char* setting) {
  std::string v = nvram_safe_get(setting);
  if (olsr_number(v))
    o += strfmt("%s\t%s\n", key, v.c_str());
  else if (!v.empty())
    tv_logerr(TAG, "%s refused", setting);
}

// The order is that of the fields in an olsrd_interfaces entry: key i takes field i + 1, so
// HelloInterval takes field 1 and HnaValidityTime field 8.
constexpr const char* IF_KEYS[] = {"HelloInterval", "HelloValidityTime", "TcInterval", "TcValidityTime",
                                   "MidInterval",   "MidValidityTime",   "HnaInterval", "HnaValidityTime"};

// One "Interface" block from an entry of olsrd_interfaces; false when the entry is refused.
bool interface_block(std::string& o, const std::string& entry) {
  std::vector<std::string> f;
  // Field 0 is the interface name, fields 1 to 8 the timers and field 9 the link quality
  // multiplier. All ten are checked before the output is touched, so a refused entry leaves no
  // half-written block.
  for (int i = 0; i < 10; i++) {
    std::string v;
    if (!getentrybyidx(v, entry, i)) return false;
    if (i == 0 ? !valid_ifname(v) : !olsr_number(v)) return false;
    f.push_back(v);
  }
  o += "Interface \"" + f[0] + "\"\n{\n";
  for (int i = 0; i < 8; i++) o += strfmt("\t%s\t%s\n", IF_KEYS[i], f[i + 1].c_str());
  o += "\tLinkQualityMult\tdefault\t" + f[9] + "\n}\n";
  return true;
}

}  // namespace

// LAN network from the first three octets of the address ("" when it is no address).
std::string olsrd_lan_net(const std::string& lan_ip) {
  if (!valid_ipv4(lan_ip)) return "";
  return strfmt("%d.%d.%d.0", get_single_ip(lan_ip, 0), get_single_ip(lan_ip, 1), get_single_ip(lan_ip, 2));
}

std::string olsrd_text() {
  // A stored text wins outright: none of the settings below is read then.
  std::string stored = nvram_safe_get("olsrd_conf");
  if (!stored.empty()) return stored;
  std::string lan_ip = nvram_safe_get("lan_ipaddr");
  std::string net = olsrd_lan_net(lan_ip);
  // Not fatal: MainIp and the two Net lines are left out and the rest is still written.
  if (net.empty()) tv_logerr(TAG, "lan_ipaddr refused");
  std::string o = "DebugLevel\t0\nIpVersion\t4\nAllowNoInt\tyes\n";
  number_line(o, "Pollrate", "olsrd_pollsize");
  number_line(o, "TcRedundancy", "olsrd_redundancy");
  number_line(o, "MprCoverage", "olsrd_coverage");
  if (!net.empty()) o += "MainIp " + lan_ip + "\n";
  if (nvram_matchi("olsrd_smartgw", 1)) {
    o += "RtTable auto\nRtTableDefault auto\nRtTableTunnel auto\nRtTablePriority auto\n"
         "RtTableDefaultOlsrPriority auto\nRtTableTunnelPriority auto\nRtTableDefaultPriority auto\n"
         "SmartGateway yes\nSmartGatewayAllowNAT yes\nSmartGatewayUplink \"both\"\n"
         "SmartGatewayUplinkNAT yes\nSmartGatewaySpeed 128 1024\n";
  } else {
    o += "SmartGateway no\n";
  }
  number_line(o, "LinkQualityFishEye", "olsrd_lqfisheye");
  number_line(o, "LinkQualityAging", "olsrd_lqaging");
  o += "LinkQualityAlgorithm    \"etx_ff\"\n";
  bool hyst = nvram_matchi("olsrd_hysteresis", 1);
  o += strfmt("UseHysteresis\t%s\n", hyst ? "yes" : "no");
  // Link quality and hysteresis exclude each other in olsrd. Setting 1 writes "yes" and level 0;
  // setting 0 writes "no" and takes the level from olsrd_lqlevel.
  if (nvram_invmatchi("olsrd_hysteresis", 0))
    o += "LinkQualityLevel\t0\n";
  else
    number_line(o, "LinkQualityLevel", "olsrd_lqlevel");
  o += "LoadPlugin \"olsrd_dyn_gw.so\"\n{\n";
  for (const char* ip : {"8.8.8.8", "8.8.4.4", "141.1.1.1"}) o += strfmt("\tPlParam \"ping\"\t\"%s\"", ip);
  o += "}\n";
  o += "LoadPlugin \"olsrd_httpinfo.so\"\n{\n\tPlParam \"port\"\t\"8080\"\n\tPlParam \"Host\"\t\"127.0.0.1\"\n";
  if (!net.empty()) o += "\tPlParam \"Net\"\t\"" + net + " 255.255.255.0\"\n";
  o += "}\nIpcConnect\n{\n\tMaxConnections\t1\n\tHost\t127.0.0.1\n";
  if (!net.empty()) o += "\tNet\t" + net + " 255.255.255.0\n";
  o += "}\n";
  for (const auto& e : split_words(nvram_safe_get("olsrd_interfaces"))) {
    if (!interface_block(o, e)) tv_logerr(TAG, "interface entry \"%s\" refused", e.c_str());
  }
  std::string hna = nvram_safe_get("olsrd_hna");
  if (!hna.empty()) {
    o += "Hna4{\n" + hna;
    // The closing brace must start on its own line, whether or not the setting ends with a line
    // break.
    if (hna.back() != '\n') o += "\n";
    o += "}\n";
  }
  return o;
}

}  // namespace tvrouting

void start_olsrd() {
  if (!nvram_match("wk_mode", "olsr")) return;
  stop_olsrd();
  insmod("ipip");
  // With a stored text olsrd_text ignores olsrd_smartgw, so IPv6 is left alone in that case.
  if (nvram_empty("olsrd_conf") && nvram_matchi("olsrd_smartgw", 1)) {
    nvram_seti("ipv6_enable", 1);
    run_start("ipv6");
  }
  if (write_file_atomic("/tmp/olsrd.conf", tvrouting::olsrd_text(), 0644) != 0) {
    tv_logerr("olsrd", "cannot write /tmp/olsrd.conf; daemon not started");
    return;
  }
  log_eval_va("olsrd");
}
