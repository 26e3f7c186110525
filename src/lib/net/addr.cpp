// Address text: dotted quads, netmasks, MAC addresses.
#include "lib/net/net.h"

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

#include <algorithm>
#include <cstdio>

// Converts between address text and numbers, and derives masks, networks and neighbouring MACs
// from them. Text is checked by valid_ipv4 or valid_mac before its digits are read, so the parsing
// loops do no checks of their own. IPv4 values are held in host order with the first octet on top.
// Failure shows as false, 0 or an empty string, depending on the return type.
bool parse_ipv4(std::string_view s, uint32_t& host_order) {
  if (!valid_ipv4(s)) return false;
  uint32_t v = 0;
  unsigned octet = 0;
  for (char c : s) {
    if (c == '.') {
      v = (v << 8) | octet;
      octet = 0;
    } else {
      octet = octet * 10 + static_cast<unsigned>(c - '0');
    }
  }
  host_order = (v << 8) | octet;
  return true;
}

std::string ipv4_text(uint32_t a) {
  char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

int getmask(std::string_view netmask) {
  uint32_t m;
  if (!parse_ipv4(netmask, m)) return 0;
  uint32_t inv = ~m;
  if ((inv & (inv + 1)) != 0) return 0;
  return __builtin_popcount(m);
}

std::string prefix_to_mask(int bits) {
  if (bits < 0 || bits > 32) return std::string();
  // Zero is handled apart because shifting a 32-bit value by 32 is undefined. 20 bits shift by 12
  // and give 255.255.240.0.
  return ipv4_text(bits ? ~0u << (32 - bits) : 0u);
}

int get_single_ip(std::string_view addr, int n) {
  uint32_t a;
  if (n < 0 || n > 3 || !parse_ipv4(addr, a)) return 0;
  return static_cast<int>((a >> (8 * (3 - n))) & 255);
}

namespace {
bool addr_mask(std::string_view addr, std::string_view netmask, uint32_t& a, uint32_t& m) {
  if (!parse_ipv4(addr, a) || !parse_ipv4(netmask, m)) return false;
  uint32_t inv = ~m;
  return (inv & (inv + 1)) == 0;
}
}  // namespace

std::string get_broadcast(std::string_view addr, std::string_view netmask) {
  uint32_t a, m;
  if (!addr_mask(addr, netmask, a, m)) return std::string();
  return ipv4_text(a | ~m);
}

std::string get_network(std::string_view addr, std::string_view netmask) {
  uint32_t a, m;
  if (!addr_mask(addr, netmask, a, m)) return std::string();
  return ipv4_text(a & m);
}

bool ether_atoe(std::string_view text, uint8_t mac[6]) {
  if (!valid_mac(text)) return false;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  // Each byte takes three characters, two digits and a separator, hence the step of 3.
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(hex(text[i * 3]) << 4 | hex(text[i * 3 + 1]));
  return true;
}

std::string ether_etoa(const uint8_t mac[6]) {
  char buf[18];
  snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return buf;
}

namespace {
std::string mac_step(std::string_view mac, int delta) {
  uint8_t m[6];
  if (!ether_atoe(mac, m)) return std::string();
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = v << 8 | m[i];
  // The sign-extended delta lets -1 work in unsigned arithmetic, and the mask keeps 48 bits.
  // Carries cross bytes: adding 1 to 00:11:22:33:44:FF gives 00:11:22:33:45:00.
  v = (v + static_cast<uint64_t>(static_cast<int64_t>(delta))) & 0xffffffffffffULL;
  for (int i = 5; i >= 0; --i) {
    m[i] = static_cast<uint8_t>(v & 255);
    v >>= 8;
  }
  return ether_etoa(m);
}
}  // namespace

std::string MAC_ADD(std::string_view mac) { return mac_step(mac, 1); }
std::string MAC_SUB(std::string_view mac) { return mac_step(mac, -1); }

std::string getSystemMac() {
  for (const char* key : {"et0macaddr_safe", "et0macaddr"}) {
    std::string v = nvram_safe_get(key);
    // An all-zero MAC is well formed but identifies no device, so the search goes on.
    if (valid_mac(v) && v != "00:00:00:00:00:00") {
      std::transform(v.begin(), v.end(), v.begin(), [](char c) { return static_cast<char>(toupper(c)); });
      return v;
    }
  }
  // The first Ethernet device: physical ones (with a device link) before virtual ones.
  std::string fallback;
  for (const auto& n : getIfList()) {
    if (n == "lo") continue;
    std::string base = "/sys/class/net/" + n;
    if (chomp(read_file_or(base + "/type")) != "1") continue;
    std::string mac = chomp(read_file_or(base + "/address"));
    if (!valid_mac(mac) || mac == "00:00:00:00:00:00") continue;
    std::transform(mac.begin(), mac.end(), mac.begin(), [](char c) { return static_cast<char>(toupper(c)); });
    if (d_exists(base + "/device")) return mac;
    // Only the first virtual device is remembered; it is returned if no physical one turns up.
    if (fallback.empty()) fallback = mac;
  }
  return fallback;
}
