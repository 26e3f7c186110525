// Address and interface tools: ipfmt, get_wanface, get_wanip, get_nfmark, getmask, getipmask.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "lib/net/net.h"
#include "lib/qos/qos.h"
#include "lib/shutils/shutils.h"
#include "tools/tools.h"


namespace tvtools {
namespace {

constexpr const char* kIpfmtUsage =
    "ipfmt <print option> <addr> <netmask>\n"
    "ipfmt <print option> <addr/cidr>\n"
    "\n"
    "print options:\n"
    "        b  : broadcast\n"
    "        n  : network\n"
    "        c  : cidr\n"
    "        N  : netmask\n"
    "\n";

int prefix_len(in_addr netmask) {
  uint32_t m = ntohl(netmask.s_addr);
  int n = 0;
  while (n < 32 && (m & (0x80000000u >> n))) ++n;
  return n;
}

}  // namespace

// On failure returns -22 and leaves both outputs untouched, since they are written after the last
// check. A text without a slash or with nothing before it is refused.
int inet_cidr_to_addr(std::string_view text, in_addr* addr, in_addr* netmask) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return -22;
  std::string a(text.substr(0, slash));
  long long bits;
  if (!parse_int(text.substr(slash + 1), bits) || bits < 0 || bits > 32) return -22;
  in_addr ad;
  if (!inet_aton(a.c_str(), &ad)) return -22;
  *addr = ad;
  // A length of 0 needs its own case, as shifting 32 bits by 32 is undefined. For 24, ~0u << 8 is
  // 0xffffff00.
  netmask->s_addr = htonl(bits ? ~0u << (32 - bits) : 0u);
  return 0;
}

in_addr inet_netaddr_of(in_addr addr, in_addr netmask) {
  in_addr r;
  r.s_addr = addr.s_addr & netmask.s_addr;
  return r;
}

in_addr inet_bcastaddr_of(in_addr net, in_addr netmask) {
  in_addr r;
  r.s_addr = net.s_addr | ~netmask.s_addr;
  return r;
}

std::string inet_addr_to_cidr(in_addr addr, in_addr netmask) {
  // inet_ntoa returns a shared static buffer, so use it once per formatted text.
  return strfmt("%s/%d", inet_ntoa(addr), prefix_len(netmask));
}

std::string get_ipfrominterface(std::string_view ifname) {
  std::string a = getifaddr(ifname);
  // An interface without an address gives an empty text, not "/0".
  if (a.empty()) return a;
  // Starts as zero, so a mask that cannot be parsed shows as /0.
  in_addr m{};
  std::string mask = getifnetmask(ifname);
  inet_aton(mask.c_str(), &m);
  return strfmt("%s/%d", a.c_str(), prefix_len(m));
}

std::string nfservice_mark(std::string_view service, long mark) {
  return get_NFServiceMark(service, static_cast<int>(mark));
}

// Two arguments mean an address with prefix length, three or more an address and a separate mask.
// Too few print the help on out and return 0, whereas bad input writes to err and returns 1.
int ipfmt(int argc, char** argv, FILE* out, FILE* err) {
  if (argc < 3) {
    fprintf(out, "%s\n", kIpfmtUsage);
    return 0;
  }
  // Just the first letter counts, so "network" works like "n".
  char opt = argv[1][0];
  in_addr addr{}, mask{};
  if (argc == 3) {
    if (inet_cidr_to_addr(argv[2], &addr, &mask) == -22) {
      fputs("invalid cidr string\n", err);
      return 1;
    }
  } else {
    if (!inet_aton(argv[2], &addr)) {
      fputs("invalid address\n", err);
      return 1;
    }
    if (!inet_aton(argv[3], &mask)) {
      fputs("invalid netmask\n", err);
      return 1;
    }
  }
  switch (opt) {
    case 'b': fprintf(out, "%s\n", inet_ntoa(inet_bcastaddr_of(inet_netaddr_of(addr, mask), mask))); break;
    case 'n': fprintf(out, "%s\n", inet_ntoa(inet_netaddr_of(addr, mask))); break;
    case 'N': fprintf(out, "%s\n", inet_ntoa(mask)); break;
    case 'c': fprintf(out, "%s\n", inet_addr_to_cidr(addr, mask).c_str()); break;
    default:
      fprintf(err, "invalid option\n%s", kIpfmtUsage);
      return 1;
  }
  return 0;
}

int get_nfmark(int argc, char** argv, FILE* out, FILE* err) {
  if (argc < 3) {
    fputs("usage: get_nfmark <service> <mark>\n\n\tservices: FORWARD\n\t\t  HOTSPOT\n\t\t  QOS\n\n"
          "\teg: get_nfmark QOS 10\n", err);
    return 1;
  }
  // Base 10 without an error check: "0x10" and plain words become 0.
  long mark = strtol(argv[2], nullptr, 10);
  fprintf(out, "%s\n", nfservice_mark(argv[1], mark).c_str());
  return 0;
}

}  // namespace tvtools

int ipfmt_main(int argc, char** argv) { return tvtools::ipfmt(argc, argv, stdout, stderr); }

int get_nfmark_main(int argc, char** argv) { return tvtools::get_nfmark(argc, argv, stdout, stderr); }

int get_wanface_main(int argc, char** argv) {
  // Printed without a newline, as in the other small tools below.
  fputs(safe_get_wan_face().c_str(), stdout);
  return 0;
}

int get_wanip_main(int argc, char** argv) {
  fputs(get_wan_ipaddr().c_str(), stdout);
  return 0;
}

int getmask_main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "%s <netmask>\n", argv[0]);
    return 1;
  }
  printf("%d", getmask(argv[1]));
  return 0;
}

int getipmask_main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "%s <ifname>\n", argv[0]);
    return 1;
  }
  // An interface without an address prints nothing, and the exit code is still 0.
  fputs(tvtools::get_ipfrominterface(argv[1]).c_str(), stdout);
  return 0;
}
