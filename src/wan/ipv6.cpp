// The ipv6 service (kernel support and switches), the 6in4 tunnel and the helpers the
// DHCPv6 and router-advertisement services share.
#include "wan/ipv6.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

namespace ipv6 {

int prefix_len() {
  std::string s = nvram_safe_get("ipv6_pf_len");
  if (s.empty() || s == "0") return 64;
  long long v;
  if (parse_int(s, v) && v >= 1 && v <= 128) return static_cast<int>(v);
  tv_loginfo("ipv6", "prefix length '%s' out of range 1..128, using 64", s.c_str());
  return 64;
}

// Unset, non-numeric and out-of-range values all give false and leave out untouched, so link_mtu
// can simply try its next source.
static bool setting_mtu(const char* key, int& out) {
  long long v;
  std::string s = nvram_safe_get(key);
  if (!parse_int(s, v) || v < 1 || v > 65535) return false;
  out = static_cast<int>(v);
  return true;
}

// An explicit ipv6_mtu is taken as the final link value and is not reduced for the tunnel; only
// the value derived from wan_mtu loses the 20 bytes of the outer IPv4 header. With wan_mtu 1492 a
// tunnel gets 1472; with 1290 it would get 1270 and is raised to 1280, the smallest MTU IPv6
// permits on a link.
int link_mtu(bool tunnel) {
  int mtu;
  if (!setting_mtu("ipv6_mtu", mtu)) {
    if (!setting_mtu("wan_mtu", mtu)) mtu = 1500;
    if (tunnel) mtu -= 20;
  }
  return mtu < 1280 ? 1280 : mtu;
}

std::string prefix_of(std::string_view addr, int len) {
  std::string a(addr);
  struct in6_addr in;
  if (!valid_ipv6(a) || inet_pton(AF_INET6, a.c_str(), &in) != 1) return "";
  if (len < 0) len = 0;
  if (len > 128) len = 128;
  // Clears the host bits one at a time, counted from the most significant bit of each byte. For
  // len 60 the loop starts at byte 7 with mask 0x08 and clears its low four bits, so 0xff there
  // becomes 0xf0, and bytes 8 to 15 become zero.
  for (int bit = len; bit < 128; ++bit) in.s6_addr[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &in, buf, sizeof buf)) return "";
  return buf;
}

bool write_duid(const std::string& path, std::string_view mac) {
  uint8_t m[6];
  if (mac.empty() || !ether_atoe(mac, m)) return false;
  // The length counts the 4 header bytes and the 6 MAC bytes but not itself, so the file is 12
  // bytes long.
  uint16_t len = 10;
  std::string data(reinterpret_cast<const char*>(&len), sizeof len);
  const uint8_t head[4] = {0, 3, 0, 1};  // DUID-LL, Ethernet
  data.append(reinterpret_cast<const char*>(head), sizeof head);
  data.append(reinterpret_cast<const char*>(m), sizeof m);
  return write_file_atomic(path, data, 0644) == 0;
}

std::string ra_interface() {
  std::string dev = nvram_match("wan_proto", "disabled") ? nvram_safe_get("lan_ifname")
                                                          : safe_get_wan_face();
  return valid_ifname(dev) ? dev : "";
}

std::vector<argv_t> tunnel_down_cmds(const std::string& wan_if) {
  std::vector<argv_t> cmds;
  std::string typ = nvram_safe_get("ipv6_typ");
  bool sixrd = typ == "ipv6rd" || typ == "ipv6to4";
  if (sixrd && valid_ifname(wan_if)) cmds.push_back({"ip", "tunnel", "del", wan_if});
  if (typ == "ipv6in4") cmds.push_back({"ip", "tunnel", "del", "ip6tun"});
  if (sixrd) {
    std::string lan = nvram_safe_get("lan_ifname");
    // Scope global spares the link-local address, which the LAN needs for neighbour discovery as
    // long as IPv6 is on.
    if (valid_ifname(lan)) cmds.push_back({"ip", "-6", "addr", "flush", "dev", lan, "scope", "global"});
  }
  return cmds;
}

std::vector<argv_t> tunnel_up_cmds(const std::string& wan_if) {
  std::string mtu = std::to_string(link_mtu(true));
  // Starting with the teardown lets a repeated start replace an existing tunnel. It also means
  // that with a bad endpoint the returned list still removes the old tunnel and merely sets up no
  // new one.
  std::vector<argv_t> cmds = tunnel_down_cmds(wan_if);
  std::string local = get_wan_ipaddr();
  std::string remote = nvram_safe_get("ipv6_tun_end_ipv4");
  if (!valid_ipv4(remote) || !valid_ipv4(local)) {
    tv_loginfo("ipv6", "6in4 tunnel not set up: endpoint '%s' or WAN address '%s' invalid",
               remote.c_str(), local.c_str());
    return cmds;
  }
  cmds.push_back({"ip", "tunnel", "add", "ip6tun", "mode", "sit", "ttl", "64", "local", local,
                  "remote", remote});
  cmds.push_back({"ip", "link", "set", "ip6tun", "mtu", mtu});
  cmds.push_back({"ip", "link", "set", "ip6tun", "up"});
  std::string client = nvram_safe_get("ipv6_tun_client_addr");
  std::string cpref = nvram_safe_get("ipv6_tun_client_addr_pref");
  if (valid_ipv6(client) && valid_uint_range(cpref, 1, 128))
    cmds.push_back({"ip", "-6", "addr", "add", client + "/" + cpref, "dev", "ip6tun"});
  else
    tv_loginfo("ipv6", "tunnel address '%s/%s' invalid, not set", client.c_str(), cpref.c_str());
  std::string prefix = nvram_safe_get("ipv6_prefix");
  std::string lan = nvram_safe_get("lan_ifname");
  if (valid_ipv6(prefix) && valid_ifname(lan))
    cmds.push_back({"ip", "-6", "addr", "add", prefix + "/" + std::to_string(prefix_len()), "dev", lan});
  else if (!prefix.empty())
    tv_loginfo("ipv6", "LAN prefix '%s' invalid, not set", prefix.c_str());
  // 2000::/3 is the global unicast range. The route comes after the link was set up, because the
  // kernel refuses routes through a device that is down.
  cmds.push_back({"ip", "-6", "route", "add", "2000::/3", "dev", "ip6tun"});
  return cmds;
}

}  // namespace ipv6

int store_if_changed(const char* key, const char* value) {
  std::string old;
  bool has = nvram_get(key, old);
  if (!value) {
    if (!has) return 0;
    nvram_unset(key);
    return 1;
  }
  // The has test separates a missing key from an empty one: storing "" under a missing key counts
  // as a change.
  if (has && old == value) return 0;
  nvram_set(key, value);
  return 1;
}

// Parent pid of a process from /proc/<pid>/stat, -1 when unreadable.
static int parent_of(int pid) {
  std::string st;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", st)) return -1;
  // The process name in parentheses may itself contain blanks or a ')', so the fields are counted
  // from the last ')'. In "812 (radvd) S 1 812" the words after it are S, 1 and 812, and w[1] is
  // the parent.
  auto rp = st.rfind(')');
  if (rp == std::string::npos) return -1;
  auto w = split_words(st.substr(rp + 1), " ");
  long long pp;
  return w.size() > 1 && parse_int(w[1], pp) ? static_cast<int>(pp) : -1;
}

int reload_daemon(const char* name) {
  std::vector<int> pids = pidsof(name);
  if (pids.empty()) return -1;
  // only the daemon itself: its helper children of the same name (radvd's privilege
  // separation) would die of the signal
  for (int pid : pids) {
    int pp = parent_of(pid);
    bool child = false;
    // With pids 812 and 813, where 813's parent is 812, only 812 gets the signal. An unreadable
    // parent is -1, matches no pid, and that process is signalled as a daemon.
    for (int other : pids) child |= other == pp;
    if (!child) kill(pid, SIGHUP);
  }
  tv_loginfo(name, "config reloaded");
  return 0;
}

void stop_ipv6_tunnel(const std::string& wan_if) {
  for (const auto& c : ipv6::tunnel_down_cmds(wan_if)) _evalpid(c);
}

void start_ipv6_tunnel(const std::string& wan_if) {
  for (const auto& c : ipv6::tunnel_up_cmds(wan_if)) _evalpid(c);
}

// The name becomes part of a /proc path, so nothing is written when ra_interface finds no valid
// one.
static void accept_ra(const char* value) {
  std::string dev = ipv6::ra_interface();
  if (!dev.empty()) writeprocsysnet("ipv6/conf/" + dev + "/accept_ra", value);
}

void start_ipv6() {
  if (nvram_matchi("ipv6_enable", 0)) {
    writeprocsysnet("ipv6/conf/all/disable_ipv6", "1");
    return;
  }
  insmod("ipv6 tunnel4 ip_tunnel sit xfrm_algo esp6 ah6 mip6 tunnel6 ip6_tunnel xfrm6_mode_beet "
         "xfrm6_mode_ro xfrm6_mode_transport xfrm6_mode_tunnel xfrm6_tunnel xfrm_ipcomp ipcomp6");
  // Value 2 accepts router advertisements even while forwarding is on; with 1 a forwarding host
  // ignores them. The entry exists only once the ipv6 module is loaded, and it is set before IPv6
  // is enabled so that the first advertisement already falls under it.
  accept_ra("2");
  writeprocsysnet("ipv6/conf/all/disable_ipv6", "0");
  tv_loginfo("ipv6", "successfully started");
}

void stop_ipv6() {
  // Modules that use others are listed ahead of them, with ipv6 itself last, since a module in use
  // cannot be removed.
  rmmod("ipcomp6 xfrm6_tunnel xfrm6_mode_tunnel xfrm6_mode_transport xfrm6_mode xfrm6_mode_beet "
        "ip6_tunnel tunnel6 mip6 ah6 esp6 ipv6");
  accept_ra("1");
  writeprocsysnet("ipv6/conf/all/disable_ipv6", "1");
  tv_loginfo("ipv6", "successfully stopped");
}
