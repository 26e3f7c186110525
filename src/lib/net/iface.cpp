// Interfaces through ioctl on an AF_INET socket, lists from /sys/class/net.
#include "lib/net/net.h"

#include "lib/net/nl.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ioctl on a fresh socket for the named interface; -1 with errno on failure.
int if_ioctl(std::string_view name, unsigned long req, ifreq& ifr) {
  // The copy into ifr_name below has no bound of its own, so it relies on this check to keep out
  // names that don't fit. ifr_name is cleared first so that a shorter name stays NUL-terminated.
  if (!valid_ifname(name)) {
    errno = EINVAL;
    return -1;
  }
  memset(ifr.ifr_name, 0, sizeof ifr.ifr_name);
  memcpy(ifr.ifr_name, name.data(), name.size());
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = ioctl(fd, req, &ifr);
  // close() may overwrite errno, so the ioctl's value is kept across it; if_rename-style callers
  // and log lines depend on errno describing the request.
  int e = errno;
  close(fd);
  errno = e;
  return rc < 0 ? -1 : 0;
}

// Goes through a sockaddr_in and memcpy rather than a pointer cast, which would break the aliasing
// rules. parse_ipv4 yields host order, hence htonl here and ntohl on the way back in
// from_sockaddr.
bool to_sockaddr(std::string_view text, sockaddr& sa) {
  uint32_t a;
  if (!parse_ipv4(text, a)) return false;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(a);
  memcpy(&sa, &sin, sizeof sin);
  return true;
}

std::string from_sockaddr(const sockaddr& sa) {
  if (sa.sa_family != AF_INET) return std::string();
  sockaddr_in sin;
  memcpy(&sin, &sa, sizeof sin);
  return ipv4_text(ntohl(sin.sin_addr.s_addr));
}

// The value travels in the integer member of the ifreq union. -1 stands for failure, with errno
// left by if_ioctl.
int get_int(std::string_view name, unsigned long req) {
  ifreq ifr{};
  if (if_ioctl(name, req, ifr) < 0) return -1;
  return ifr.ifr_ifru.ifru_ivalue;
}

int set_int(std::string_view name, unsigned long req, int v) {
  ifreq ifr{};
  ifr.ifr_ifru.ifru_ivalue = v;
  return if_ioctl(name, req, ifr);
}

}  // namespace

int if_flags(std::string_view name) {
  ifreq ifr{};
  if (if_ioctl(name, SIOCGIFFLAGS, ifr) < 0) return -1;
  // ifr_flags is a signed short; without the cast a set bit 15 would give a negative result that
  // callers could take for the -1 of a failure. 0x9043, for example, comes back as 36931.
  return static_cast<unsigned short>(ifr.ifr_flags);
}

int if_set_flags(std::string_view name, int set, int clear) {
  ifreq ifr{};
  if (if_ioctl(name, SIOCGIFFLAGS, ifr) < 0) return -1;
  // Bits are cleared before others are set, so a bit present in both masks ends up set. Reading
  // the current flags first keeps the bits named in neither mask.
  ifr.ifr_flags = static_cast<short>((ifr.ifr_flags & ~clear) | set);
  return if_ioctl(name, SIOCSIFFLAGS, ifr);
}

int ifconfig(std::string_view name, int flags, std::string_view addr, std::string_view netmask) {
  sockaddr a{}, m{};
  // Both texts are parsed before the interface is touched, so a malformed netmask can't leave a
  // half-applied change. A later ioctl failure does leave the earlier steps in place.
  if ((!addr.empty() && !to_sockaddr(addr, a)) || (!netmask.empty() && !to_sockaddr(netmask, m))) {
    errno = EINVAL;
    return -1;
  }
  // Down clears IFF_UP only; other bits are added to the current flags.
  int rc = flags == 0 ? if_set_flags(name, 0, IFF_UP) : if_set_flags(name, flags, 0);
  if (rc < 0) return -1;
  ifreq ifr{};
  if (!addr.empty()) {
    ifr.ifr_addr = a;
    if (if_ioctl(name, SIOCSIFADDR, ifr) < 0) return -1;
  }
  // The netmask has to follow the address: on SIOCSIFADDR the kernel gives the address a default
  // mask, which would replace one set earlier.
  if (!netmask.empty()) {
    ifr = ifreq{};
    ifr.ifr_netmask = m;
    if (if_ioctl(name, SIOCSIFNETMASK, ifr) < 0) return -1;
  }
  return 0;
}

bool ifexists(std::string_view name) { return tvnet::ifindex_of(name) != 0; }

std::vector<std::string> ifaces_in(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string_view n(e->d_name);
    // Interfaces are links to folders; the bonding driver's control file (bonding_masters)
    // lives beside them.
    struct stat st;
    if (starts_with(n, prefix) && valid_ifname(n) && fstatat(dirfd(d), e->d_name, &st, 0) == 0 &&
        S_ISDIR(st.st_mode))
      out.emplace_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> getIfList(std::string_view prefix) { return ifaces_in("/sys/class/net", prefix); }

std::string getIfLists() {
  std::string s;
  for (const auto& n : getIfList()) strspcattach(s, n);
  return s;
}

std::string get_hwaddr(std::string_view name) {
  ifreq ifr{};
  if (if_ioctl(name, SIOCGIFHWADDR, ifr) < 0) return std::string();
  return ether_etoa(reinterpret_cast<const uint8_t*>(ifr.ifr_hwaddr.sa_data));
}

int set_hwaddr(std::string_view name, std::string_view mac) {
  uint8_t m[6];
  if (!ether_atoe(mac, m)) {
    errno = EINVAL;
    return -1;
  }
  ifreq ifr{};
  // The kernel compares this family with the device's hardware type and refuses the address when
  // they differ, so this works for Ethernet-type devices.
  ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  memcpy(ifr.ifr_hwaddr.sa_data, m, 6);
  return if_ioctl(name, SIOCSIFHWADDR, ifr);
}

// The MTU a device returns to: its `<name>_mtu` setting, else the Ethernet 1500 (never the
// device's current value, which an earlier clamp may have lowered).
int getMTU(std::string_view name) {
  long long n;
  // A string_view need not end in NUL, so the length is passed through %.*s. For eth0 the key is
  // eth0_mtu.
  std::string v = nvram_safe_get(strfmt("%.*s_mtu", (int)name.size(), name.data()));
  // An empty, unparsable or out-of-range setting falls through to the default: 9000 is returned as
  // it is, while 40 gives 1500.
  if (!v.empty() && parse_int(v, n) && n >= 68 && n <= 65535) return static_cast<int>(n);
  return 1500;
}
int setMTU(std::string_view name, int mtu) { return set_int(name, SIOCSIFMTU, mtu); }
int getTXQ(std::string_view name) { return get_int(name, SIOCGIFTXQLEN); }
int setTXQ(std::string_view name, int qlen) { return set_int(name, SIOCSIFTXQLEN, qlen); }

// RTM_SETLINK with the new IFLA_IFNAME (SIOCSIFNAME is not translated by user-mode
// emulators). The kernel refuses it (EBUSY) while the interface is up.
int if_rename(std::string_view from, std::string_view to) {
  if (!valid_ifname(to)) {
    errno = EINVAL;
    return -1;
  }
  unsigned idx = tvnet::ifindex_of(from);
  if (!idx) {
    // ifindex_of sets EINVAL for a malformed name; other lookup failures are reported uniformly as
    // ENODEV.
    if (errno != EINVAL) errno = ENODEV;
    return -1;
  }
  tvnet::nl_req r;
  auto* m = static_cast<ifinfomsg*>(r.start(RTM_SETLINK, 0, sizeof(ifinfomsg)));
  // The interface is addressed by index, which leaves IFLA_IFNAME free to carry the new name
  // instead of selecting a device.
  m->ifi_family = AF_UNSPEC;
  m->ifi_index = static_cast<int>(idx);
  r.put_str(IFLA_IFNAME, to);
  return tvnet::nl_transact(r);
}

int if_set_promisc(std::string_view name, bool on) {
  return on ? if_set_flags(name, IFF_PROMISC, 0) : if_set_flags(name, 0, IFF_PROMISC);
}

std::string getifaddr(std::string_view name) {
  ifreq ifr{};
  if (if_ioctl(name, SIOCGIFADDR, ifr) < 0) return std::string();
  return from_sockaddr(ifr.ifr_addr);
}

std::string getifnetmask(std::string_view name) {
  ifreq ifr{};
  if (if_ioctl(name, SIOCGIFNETMASK, ifr) < 0) return std::string();
  return from_sockaddr(ifr.ifr_netmask);
}

// Returns global and link-local addresses alike, in the order getifaddrs lists them. A bad name or
// a failed query gives an empty list, the same as an interface without IPv6.
std::vector<std::string> getifaddrs6(std::string_view name) {
  std::vector<std::string> out;
  if (!valid_ifname(name)) return out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) < 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may return entries with a null ifa_addr, so that test must come before the family
    // is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || !i->ifa_name || name != i->ifa_name) continue;
    char buf[INET6_ADDRSTRLEN];
    auto* s6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
    if (inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

namespace {
// First IPv6 address of an interface: a global one, or (with link_local) a link-local one
// when it has no global one.
std::string ifaddr6(std::string_view name, bool link_local) {
  if (!valid_ifname(name)) return std::string();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) < 0) return std::string();
  std::string global, local;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || !i->ifa_name || name != i->ifa_name) continue;
    auto* s6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
    char buf[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf)) continue;
    bool ll = IN6_IS_ADDR_LINKLOCAL(&s6->sin6_addr);
    // Whatever isn't link-local counts as global here, so a unique local address such as fd00::1
    // qualifies. The first one found of either kind is kept.
    if (!ll && global.empty()) global = buf;
    if (ll && local.empty()) local = buf;
  }
  freeifaddrs(list);
  // With link_local false the result may be empty even though a link-local address was seen; that
  // is the difference between getifaddr and getifaddr_any.
  return global.empty() && link_local ? local : global;
}
}  // namespace

std::string getifaddr(std::string_view name, int family) {
  if (family == AF_INET) return getifaddr(name);
  return family == AF_INET6 ? ifaddr6(name, false) : std::string();
}

std::string getifaddr_any(std::string_view name, int family) {
  if (family == AF_INET) return getifaddr(name);
  return family == AF_INET6 ? ifaddr6(name, true) : std::string();
}

// Works in two passes: a dump collects the addresses, then one delete request goes out per
// address. Deleting inside the dump callback would reuse the static receive buffer that nl_recv is
// still walking.
int if_flush_addrs(std::string_view name) {
  unsigned idx = tvnet::ifindex_of(name);
  if (!idx) return -1;
  std::vector<std::pair<ifaddrmsg, std::vector<uint8_t>>> found;  // header + IFA_LOCAL
  tvnet::nl_req q;
  auto* m = static_cast<ifaddrmsg*>(q.start(RTM_GETADDR, 0, sizeof(ifaddrmsg)));
  m->ifa_family = AF_INET;
  int rc = tvnet::nl_dump(q, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    // The dump request names no interface, so addresses of other interfaces are filtered out here.
    if (a->ifa_index != idx || a->ifa_family != AF_INET) return;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    std::vector<uint8_t> local;
    for (auto* ra = IFA_RTA(a); RTA_OK(ra, len); ra = RTA_NEXT(ra, len)) {
      if (ra->rta_type == IFA_LOCAL && RTA_PAYLOAD(ra) == 4) {
        auto* p = static_cast<const uint8_t*>(RTA_DATA(ra));
        // The four bytes are copied because the attribute lies in nl_recv's buffer, which later
        // requests overwrite.
        local.assign(p, p + 4);
      }
    }
    if (!local.empty()) found.emplace_back(*a, local);
  });
  if (rc < 0) return -1;
  // Secondary addresses go with their primary; delete secondaries first.
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
    return (x.first.ifa_flags & IFA_F_SECONDARY) > (y.first.ifa_flags & IFA_F_SECONDARY);
  });
  int result = 0;
  for (const auto& f : found) {
    tvnet::nl_req d;
    auto* dm = static_cast<ifaddrmsg*>(d.start(RTM_DELADDR, 0, sizeof(ifaddrmsg)));
    *dm = f.first;
    d.put(IFA_LOCAL, f.second.data(), 4);
    // EADDRNOTAVAIL means the address has already gone, which is the wanted outcome. Other
    // failures are remembered, but the loop goes on to remove what it can.
    if (tvnet::nl_transact(d) < 0 && errno != EADDRNOTAVAIL) result = -1;
  }
  return result;
}

bool isbridge(std::string_view name) {
  return valid_ifname(name) && d_exists("/sys/class/net/" + std::string(name) + "/bridge");
}

// Tries the kernel's VLAN list first and then judges by name: eth0.2 passes unless it has a
// phy80211 entry, vlan7 passes, and br0 or a bare "vlan" does not.
bool isvlan(std::string_view name) {
  if (!valid_ifname(name)) return false;
  if (f_exists("/proc/net/vlan/" + std::string(name))) return true;
  auto all_digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto dot = name.rfind('.');
  // Requiring dot > 0 demands a parent name before the dot, so ".5" is not taken as a tagged
  // device.
  if (dot != std::string_view::npos && dot > 0 && all_digits(name.substr(dot + 1))) {
    // wlan0.1 and the like are wireless virtual interfaces, not tagged devices.
    if (starts_with(name, "wlan") || starts_with(name, "ath")) return false;
    return !d_exists("/sys/class/net/" + std::string(name) + "/phy80211");
  }
  return starts_with(name, "vlan") && all_digits(name.substr(4));
}
