// Bridges: create/delete and ports through rtnetlink, attributes through sysfs.
#include "lib/net/net.h"

#include "lib/net/nl.h"
#include "lib/shutils/shutils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <linux/if_bridge.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bridges and their ports go through rtnetlink, as iproute2 does: the SIOCBR* ioctls are
// not portable to every ABI (and user-mode emulators do not translate them).
int link_newbridge(std::string_view br) {
  if (!valid_ifname(br)) {
    errno = EINVAL;
    return -1;
  }
  tvnet::nl_req r;
  auto* m = static_cast<ifinfomsg*>(r.start(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, sizeof(ifinfomsg)));
  m->ifi_family = AF_UNSPEC;
  r.put_str(IFLA_IFNAME, br);
  rtattr* info = r.nest_start(IFLA_LINKINFO);
  r.put_str(IFLA_INFO_KIND, "bridge");
  r.nest_end(info);
  return tvnet::nl_transact(r);
}

// Sets (master > 0) or clears (master 0) the port's master device.
int link_setmaster(unsigned port, unsigned master) {
  tvnet::nl_req r;
  auto* m = static_cast<ifinfomsg*>(r.start(RTM_SETLINK, 0, sizeof(ifinfomsg)));
  m->ifi_family = AF_UNSPEC;
  m->ifi_index = static_cast<int>(port);
  r.put_u32(IFLA_MASTER, master);
  return tvnet::nl_transact(r);
}

}  // namespace

int br_add_bridge(std::string_view br) { return link_newbridge(br); }

// As the bridge ioctl: only a bridge is deleted, and only while it is down.
int br_del_bridge(std::string_view br) {
  unsigned idx = tvnet::ifindex_of(br);
  if (!idx) {
    if (errno != EINVAL) errno = ENXIO;
    return -1;
  }
  if (!isbridge(br)) {
    errno = EPERM;
    return -1;
  }
  int fl = if_flags(br);
  if (fl >= 0 && (fl & IFF_UP)) {
    errno = EBUSY;
    return -1;
  }
  tvnet::nl_req r;
  auto* m = static_cast<ifinfomsg*>(r.start(RTM_DELLINK, 0, sizeof(ifinfomsg)));
  m->ifi_family = AF_UNSPEC;
  m->ifi_index = static_cast<int>(idx);
  return tvnet::nl_transact(r);
}

// A port of any bridge is refused (EBUSY), as by the bridge ioctl, rather than moved.
int br_add_interface(std::string_view br, std::string_view port) {
  unsigned bidx = tvnet::ifindex_of(br);
  if (!bidx) return -1;
  if (!isbridge(br)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  unsigned pidx = tvnet::ifindex_of(port);
  if (!pidx) {
    errno = ENODEV;
    return -1;
  }
  if (!getBridge(port).empty()) {
    errno = EBUSY;
    return -1;
  }
  return link_setmaster(pidx, bidx);
}

int br_del_interface(std::string_view br, std::string_view port) {
  if (!valid_ifname(br)) {
    errno = EINVAL;
    return -1;
  }
  unsigned pidx = tvnet::ifindex_of(port);
  if (!pidx) {
    errno = ENODEV;
    return -1;
  }
  if (getBridge(port) != br) {
    errno = EINVAL;
    return -1;
  }
  return link_setmaster(pidx, 0);
}

namespace {

int br_attr(std::string_view br, const char* attr, long long v) {
  if (!valid_ifname(br)) {
    errno = EINVAL;
    return -1;
  }
  return writeint("/sys/class/net/" + std::string(br) + "/bridge/" + attr, v);
}

int port_attr(std::string_view br, std::string_view port, const char* attr, long long v) {
  if (!valid_ifname(br) || !valid_ifname(port)) {
    errno = EINVAL;
    return -1;
  }
  return writeint("/sys/class/net/" + std::string(br) + "/brif/" + std::string(port) + "/" + attr, v);
}

}  // namespace

int br_set_stp_state(std::string_view br, int on) { return br_attr(br, "stp_state", on ? 1 : 0); }

// sysfs takes times in hundredths of a second.
int br_set_bridge_forward_delay(std::string_view br, int seconds) {
  return br_attr(br, "forward_delay", static_cast<long long>(seconds) * 100);
}
int br_set_bridge_max_age(std::string_view br, int seconds) {
  return br_attr(br, "max_age", static_cast<long long>(seconds) * 100);
}
int br_set_bridge_prio(std::string_view br, int prio) { return br_attr(br, "priority", prio); }

int br_set_port_prio(std::string_view br, std::string_view port, int prio) {
  return port_attr(br, port, "priority", prio);
}
int br_set_port_hairpin(std::string_view br, std::string_view port, int on) {
  return port_attr(br, port, "hairpin_mode", on ? 1 : 0);
}
int br_set_path_cost(std::string_view br, std::string_view port, int cost) {
  return port_attr(br, port, "path_cost", cost);
}

// The kernel bridge has no per-port spanning-tree switch: a port always takes part in the
// bridge's STP. "Off" puts the port into forwarding state (RTM_SETLINK, IFLA_BRPORT_STATE),
// which the kernel accepts while the bridge's own STP is off; "on" leaves it to STP.
int br_set_port_stp(std::string_view br, std::string_view port, int on) {
  if (!valid_ifname(br)) {
    errno = EINVAL;
    return -1;
  }
  unsigned idx = tvnet::ifindex_of(port);
  if (!idx) return -1;
  if (getBridge(port) != br) {
    errno = ENOENT;
    return -1;
  }
  if (on) return 0;
  tvnet::nl_req r;
  auto* m = static_cast<ifinfomsg*>(r.start(RTM_SETLINK, 0, sizeof(ifinfomsg)));
  m->ifi_family = AF_BRIDGE;
  m->ifi_index = static_cast<int>(idx);
  rtattr* nest = r.nest_start(IFLA_PROTINFO | NLA_F_NESTED);
  uint8_t state = BR_STATE_FORWARDING;
  r.put(IFLA_BRPORT_STATE, &state, 1);
  r.nest_end(nest);
  return tvnet::nl_transact(r);
}

std::string getBridge(std::string_view port) {
  if (!valid_ifname(port)) return std::string();
  std::string link = "/sys/class/net/" + std::string(port) + "/brport/bridge";
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string_view t(buf, static_cast<size_t>(n));
  auto s = t.rfind('/');
  return std::string(s == std::string_view::npos ? t : t.substr(s + 1));
}

std::vector<std::string> br_ports(std::string_view br) {
  std::vector<std::string> out;
  if (!valid_ifname(br)) return out;
  std::string dir = "/sys/class/net/" + std::string(br) + "/brif";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}
