/*
 * Feeds accepted and refused strings to the validators and compares the bool each returns. Most
 * inputs sit in one table that a single loop walks, each row pairing a validator with a string and
 * the expected answer. Strings that have to be built, such as names at a length limit or text with
 * a zero byte inside, are checked after the loop.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/shutils/shutils.h"

namespace {

// fn is a plain function pointer, so a row can hold any check that takes just the string. name is
// there to label failures, since a pointer would not tell which validator was run.
struct vcase {
  bool (*fn)(std::string_view);
  const char* name;
  const char* value;
  bool ok;
};

// valid_uint_range needs its bounds as arguments and so does not fit vcase::fn. This wrapper fixes
// them at 1 and 10, both included.
bool uint_1_10(std::string_view s) { return valid_uint_range(s, 1, 10); }

TEST(LibValidate, Table) {
  // Interface names stop at 15 characters, because the kernel's 16-byte field includes the final
  // zero: "abcdefghijklmno" passes, and one more letter fails. IPv4 numbers may not have leading
  // zeros, which some parsers read as octal. A number too big for 64 bits must be refused, not
  // wrapped into range. Empty text passes as plain text but not as an address, list or name.
  const vcase cases[] = {
      {valid_ipv4, "ipv4", "192.168.1.1", true},
      {valid_ipv4, "ipv4", "0.0.0.0", true},
      {valid_ipv4, "ipv4", "255.255.255.255", true},
      {valid_ipv4, "ipv4", "256.1.1.1", false},
      {valid_ipv4, "ipv4", "1.2.3", false},
      {valid_ipv4, "ipv4", "1.2.3.4.5", false},
      {valid_ipv4, "ipv4", "01.2.3.4", false},
      {valid_ipv4, "ipv4", "1.2.3.4 ", false},
      {valid_ipv4, "ipv4", "1..3.4", false},
      {valid_ipv4, "ipv4", "1.2.3.4;reboot", false},
      {valid_ipv4, "ipv4", "", false},
      {valid_ipv4, "ipv4", "1.2.3.0004", false},
      {valid_ipv4_list, "ipv4_list", "1.1.1.1 8.8.8.8", true},
      {valid_ipv4_list, "ipv4_list", "1.1.1.1  8.8.8.8 ", true},
      {valid_ipv4_list, "ipv4_list", "1.1.1.1 x", false},
      {valid_ipv4_list, "ipv4_list", "", false},
      {valid_ipv6, "ipv6", "2001:db8::1", true},
      {valid_ipv6, "ipv6", "::", true},
      {valid_ipv6, "ipv6", "::ffff:1.2.3.4", true},
      {valid_ipv6, "ipv6", "2001:db8::1::2", false},
      {valid_ipv6, "ipv6", "fe80::1%eth0", false},
      {valid_ipv6, "ipv6", "1.2.3.4", false},
      {valid_ipv6, "ipv6", "", false},
      {valid_dns_name, "dns", "example.com", true},
      {valid_dns_name, "dns", "lan", true},
      {valid_dns_name, "dns", "a-b.c9.example.", true},
      {valid_dns_name, "dns", "3com.com", true},
      {valid_dns_name, "dns", "-a.com", false},
      {valid_dns_name, "dns", "a-.com", false},
      {valid_dns_name, "dns", "a..com", false},
      {valid_dns_name, "dns", "a_b.com", false},
      {valid_dns_name, "dns", "a.com\nserver=1.2.3.4", false},
      {valid_dns_name, "dns", "", false},
      {valid_dns_name, "dns", ".", false},
      {valid_port, "port", "1", true},
      {valid_port, "port", "65535", true},
      {valid_port, "port", "0", false},
      {valid_port, "port", "65536", false},
      {valid_port, "port", "-1", false},
      {valid_port, "port", "80a", false},
      {valid_port_range, "port_range", "80", true},
      {valid_port_range, "port_range", "1000:2000", true},
      {valid_port_range, "port_range", "1000-2000", true},
      {valid_port_range, "port_range", "2000:1000", false},
      {valid_port_range, "port_range", "1000:", false},
      {valid_port_range, "port_range", "0:10", false},
      {valid_ifname, "ifname", "eth0", true},
      {valid_ifname, "ifname", "wlan0.1", true},
      {valid_ifname, "ifname", "br-lan_1", true},
      {valid_ifname, "ifname", "abcdefghijklmno", true},
      {valid_ifname, "ifname", "abcdefghijklmnop", false},
      {valid_ifname, "ifname", "", false},
      {valid_ifname, "ifname", ".", false},
      {valid_ifname, "ifname", "..", false},
      {valid_ifname, "ifname", "eth0/../x", false},
      {valid_ifname, "ifname", "eth 0", false},
      {valid_ifname, "ifname", "eth0;ls", false},
      {valid_mac, "mac", "00:11:22:aa:BB:ff", true},
      {valid_mac, "mac", "00:11:22:aa:bb", false},
      {valid_mac, "mac", "00-11-22-aa-bb-cc", false},
      {valid_mac, "mac", "00:11:22:aa:bb:cg", false},
      {valid_mac, "mac", "0:11:22:aa:bb:cc:", false},
      {uint_1_10, "uint_range", "1", true},
      {uint_1_10, "uint_range", "10", true},
      {uint_1_10, "uint_range", "11", false},
      {uint_1_10, "uint_range", "0", false},
      {uint_1_10, "uint_range", "", false},
      {uint_1_10, "uint_range", "99999999999999999999999", false},
      {valid_plain_text, "plain", "My network 5G", true},
      {valid_plain_text, "plain", "", true},
      {valid_plain_text, "plain", "it's", false},
      {valid_plain_text, "plain", "a\"b", false},
      {valid_plain_text, "plain", "a\\b", false},
      {valid_plain_text, "plain", "a\nb", false},
      {valid_plain_text, "plain", "a\rb", false},
      {valid_plain_text, "plain", "tab\there", false},
  };
  // value turns into a string_view that ends at its first zero byte, so the zero byte case cannot
  // be a row here.
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.value), c.ok) << c.name << "(\"" << c.value << "\")";
  // A DNS label holds at most 63 characters, so 63 passes and 64 fails.
  EXPECT_TRUE(valid_dns_name(std::string(63, 'a') + ".com"));
  EXPECT_FALSE(valid_dns_name(std::string(64, 'a') + ".com"));
  // The length grows 1, 3, 5 and so on, which lands exactly on 253: 127 one-letter labels and 126
  // dots.
  std::string n253;
  while (n253.size() < 253) n253 += n253.empty() ? "a" : ".a";
  EXPECT_EQ(n253.size(), 253u);
  EXPECT_TRUE(valid_dns_name(n253));
  // The last label becomes "ab", which is legal in itself, so the total of 254 is what gets the
  // name refused.
  EXPECT_FALSE(valid_dns_name(n253 + "b"));
  // The explicit length 3 keeps the bytes from the zero onwards. Without it the view would be just
  // "a".
  EXPECT_FALSE(valid_plain_text(std::string_view("a\0b", 3)));
}

}  // namespace
