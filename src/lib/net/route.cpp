// IPv4 routes through rtnetlink.
#include "lib/net/net.h"

#include "lib/net/nl.h"
#include "lib/shutils/shutils.h"

#include <arpa/inet.h>
#include <cerrno>

namespace {

bool valid_netmask(std::string_view m, int& bits) {
  uint32_t v;
  if (!parse_ipv4(m, v)) return false;
  uint32_t inv = ~v;
  if ((inv & (inv + 1)) != 0) return false;  // ones must be contiguous from the top
  bits = __builtin_popcount(v);
  return true;
}

int route_msg(bool add, std::string_view ifname, int metric, std::string_view dest,
              std::string_view gateway, std::string_view netmask, int table) {
  int bits = 0;
  uint32_t dst = 0, gw = 0;
  if (dest.empty()) dest = "0.0.0.0";
  if (netmask.empty()) netmask = dest == "0.0.0.0" ? "0.0.0.0" : "255.255.255.255";
  if (!parse_ipv4(dest, dst) || !valid_netmask(netmask, bits) ||
      (!gateway.empty() && !parse_ipv4(gateway, gw)) || metric < 0 || table < 0) {
    errno = EINVAL;
    return -1;
  }
  unsigned oif = 0;
  if (!ifname.empty()) {
    oif = tvnet::ifindex_of(ifname);
    if (!oif) return -1;
  }
  dst &= bits ? ~0u << (32 - bits) : 0u;
  tvnet::nl_req r;
  auto* rt = static_cast<rtmsg*>(r.start(add ? RTM_NEWROUTE : RTM_DELROUTE,
                                         add ? NLM_F_CREATE | NLM_F_EXCL : 0, sizeof(rtmsg)));
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = static_cast<unsigned char>(bits);
  uint32_t tbl = table ? static_cast<uint32_t>(table) : RT_TABLE_MAIN;
  // rtm_table holds eight bits; tables from 256 up travel in RTA_TABLE instead.
  rt->rtm_table = static_cast<unsigned char>(tbl < 256 ? tbl : static_cast<uint32_t>(RT_TABLE_UNSPEC));
  if (add) {
    rt->rtm_protocol = RTPROT_BOOT;
    rt->rtm_scope = static_cast<unsigned char>(gw ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
    rt->rtm_type = RTN_UNICAST;
  } else {
    // In a delete request this scope acts as a wildcard, so the route matches whatever scope it
    // was added with.
    rt->rtm_scope = RT_SCOPE_NOWHERE;
  }
  if (tbl >= 256) r.put_u32(RTA_TABLE, tbl);
  if (bits) {
    uint32_t n = htonl(dst);
    r.put(RTA_DST, &n, 4);
  }
  if (gw) {
    uint32_t n = htonl(gw);
    r.put(RTA_GATEWAY, &n, 4);
  }
  if (oif) r.put_u32(RTA_OIF, oif);
  // Deleting with metric 0 omits the priority, which matches a route of whatever metric.
  if (metric > 0 || add) r.put_u32(RTA_PRIORITY, static_cast<uint32_t>(metric));
  return tvnet::nl_transact(r);
}

}  // namespace

int route_add(std::string_view ifname, int metric, std::string_view dest, std::string_view gateway,
              std::string_view netmask, int table) {
  return route_msg(true, ifname, metric, dest, gateway, netmask, table);
}

int route_del(std::string_view ifname, int metric, std::string_view dest, std::string_view gateway,
              std::string_view netmask, int table) {
  return route_msg(false, ifname, metric, dest, gateway, netmask, table);
}
