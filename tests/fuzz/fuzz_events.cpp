// Event environments: what udhcpc, pppd, dhcp6c and the hotplug helper hand over in the
// environment, read through the same functions the event handlers use.
#include <cstdlib>

#include "fuzz_common.h"
#include "lib/net/net.h"
#include "lib/shutils/shutils.h"
#include "storage/storage.h"
#include "wan/ipv6.h"
#include "wan/wan.h"

namespace {

// Turns one input into eight environment variables and checks what the event readers make of them.
// The first byte is a presence mask, and the rest is split at NULs into one value per name. A
// name's position here is its bit in the mask and its index in v, so reordering the list breaks
// the bit tests in check_lease and the picks in the entry point. The same pieces also serve as raw
// text for the route, PPP, counter, DHCPv6 and hotplug checks, whether or not their variable was
// set.
const char* const kVars[] = {"ip", "subnet", "router", "dns", "domain", "lease", "staticroutes", "interface"};
constexpr size_t kN = sizeof kVars / sizeof *kVars;

bool netmask(const std::string& m) {
  uint32_t v;
  if (!parse_ipv4(m, v)) return false;
  uint32_t inv = ~v;
  return (inv & (inv + 1)) == 0;
}

void check_lease(uint8_t present) {
  dhcp_lease_env e = read_lease_env();
  FUZZ_CHECK(!e.has_ip || valid_ipv4(e.ip), e.ip);
  FUZZ_CHECK(!e.has_subnet || netmask(e.subnet), e.subnet);
  FUZZ_CHECK(!e.has_router || valid_ipv4(e.router), e.router);
  for (const std::string& w : split_words(e.dns, " ")) FUZZ_CHECK(valid_ipv4(w), e.dns);
  FUZZ_CHECK(e.dns.find_first_of("\t\r\n") == std::string::npos, e.dns);
  FUZZ_CHECK(e.domain.empty() || valid_dns_name(e.domain), e.domain);
  FUZZ_CHECK(!e.has_lease || valid_uint_range(e.lease, 0, 0xffffffffLL), e.lease);
  // Bits 8 and 16 are dns and domain. Their flags must follow presence alone, even when the value
  // was rejected and came back empty.
  FUZZ_CHECK(e.has_dns == bool(present & 8) && e.has_domain == bool(present & 16), "presence");
  // Absent variables are never taken.
  FUZZ_CHECK(!(e.has_ip && !(present & 1)) && !(e.has_lease && !(present & 32)), "absent taken");
}

void check_routes(std::string_view pairs, const std::string& dev) {
  std::string text = route_list_text(pairs, dev);
  // Every line written is one the route-list reader takes back.
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(text.empty() || text.back() == '\n', text);
  std::vector<argv_t> argv = route_list_argv(text);
  FUZZ_CHECK(argv.size() == lines, text);
  // A route uses up two words, so five words may give at most two lines.
  FUZZ_CHECK(lines <= split_words(pairs, " \t").size() / 2, text);
  for (const argv_t& a : argv) {
    FUZZ_CHECK(a.size() == 6 || a.size() == 8, text);
    FUZZ_CHECK(a.back() == dev, text);
  }
  // The reader on arbitrary text: only well-formed lines.
  for (const argv_t& a : route_list_argv(pairs)) {
    FUZZ_CHECK(a[0] == "ip" && a[1] == "route" && a[2] == "replace", a[3]);
    FUZZ_CHECK(valid_ifname(a.back()), a.back());
  }
}

void check_ppp(std::string_view v) {
  std::string s(v);
  setenv("IPLOCAL", s.c_str(), 1);
  std::string a = env_value("IPLOCAL", true), b = env_value("IPLOCAL", false);
  FUZZ_CHECK(a.size() <= 127 && b.size() <= 127, a);
  FUZZ_CHECK(a.find_first_of(" \t") == std::string::npos, a);
  // The unfiltered value may be cut short but not altered, so it must be a prefix of what was set.
  FUZZ_CHECK(s.compare(0, b.size(), b) == 0, b);
  unsetenv("IPLOCAL");
  FUZZ_CHECK(env_value("IPLOCAL", false).empty(), "unset variable has a value");
}

void check_counters(std::string_view old_total, std::string_view add) {
  std::string out;
  if (!sum_u64_text(old_total, add, out)) return;
  long long a = 0, b = 0, s = 0;
  FUZZ_CHECK(old_total.empty() || parse_int(old_total, a), old_total);
  FUZZ_CHECK(add.empty() || parse_int(add, b), add);
  // An empty operand counts as 0. With s and b not negative, s - b cannot overflow, while a + b
  // could.
  FUZZ_CHECK(parse_int(out, s) && s >= 0 && s - b == a, out);
}

void check_dhcp6c(std::string_view v) {
  std::string addrs = ipv6::clean_addr_list(v, "fuzz"), names = ipv6::clean_name_list(v, "fuzz");
  for (const std::string& w : split_words(addrs, " ")) FUZZ_CHECK(valid_ipv6(w), addrs);
  for (const std::string& w : split_words(names, " ")) FUZZ_CHECK(valid_dns_name(w) && w.back() != '.', names);
  // Cleaning must be stable: a list that has been cleaned once passes through again unchanged.
  FUZZ_CHECK(ipv6::clean_addr_list(addrs, "fuzz") == addrs, addrs);
  FUZZ_CHECK(addrs.find_first_of("\t\n") == std::string::npos && names.find_first_of("\t\n") == std::string::npos,
             names);
}

void check_hotplug(std::string_view devpath) {
  std::string p(devpath);
  for (bool part : {false, true}) {
    std::string disk = tvstorage::disk_of_devpath(p, part);
    FUZZ_CHECK(disk.find('/') == std::string::npos, disk);
    FUZZ_CHECK(disk.size() <= p.size(), disk);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t present = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1), v[kN];
  fuzz::parts(in, v, kN);
  for (size_t i = 0; i < kN; i++) {
    // The last part keeps any further NULs, so c_str() ends its environment value at the first
    // one.
    if (present & (1u << i)) setenv(kVars[i], std::string(v[i]).c_str(), 1);
    else unsetenv(kVars[i]);
  }
  check_lease(present);
  // check_routes expects each written line to be read back, which needs a valid interface name,
  // hence the fallback.
  std::string dev = valid_ifname(v[7]) ? std::string(v[7]) : "eth1";
  check_routes(v[6], dev);
  check_ppp(v[0]);
  check_counters(v[5], v[1]);
  check_dhcp6c(v[3]);
  check_hotplug(v[2]);
  return 0;
}
