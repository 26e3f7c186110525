/*
 * Checks conversions and arithmetic on IPv4 and MAC address text. Most cases are tables of input
 * and expected output, mixing ordinary values with carries, limits and malformed text. Failure
 * shows up differently by function: false from the parsers, an empty string from those that return
 * text, and 0 from those that return numbers.
 */
#include <gtest/gtest.h>

#include "lib/net/net.h"

namespace {

TEST(LibAddr, MasksAndNetworks) {
  struct c { const char* mask; int bits; };
  const c masks[] = {{"255.255.255.0", 24}, {"255.255.255.255", 32}, {"0.0.0.0", 0},
                     {"255.255.252.0", 22}, {"128.0.0.0", 1},        {"255.0.255.0", 0},
                     {"255.255.255.1", 0},  {"x", 0},                {"", 0}};
  for (const auto& m : masks) EXPECT_EQ(getmask(m.mask), m.bits) << m.mask;
  // Going from length to mask and back must return the same number for the full range, both ends
  // included.
  for (int b = 0; b <= 32; ++b) EXPECT_EQ(getmask(prefix_to_mask(b)), b);
  EXPECT_EQ(prefix_to_mask(33), "");
  EXPECT_EQ(prefix_to_mask(24), "255.255.255.0");

  struct n { const char* addr; const char* mask; const char* bcast; const char* net; };
  const n nets[] = {
      {"192.168.1.77", "255.255.255.0", "192.168.1.255", "192.168.1.0"},
      {"10.1.2.3", "255.0.0.0", "10.255.255.255", "10.0.0.0"},
      {"172.16.5.9", "255.255.240.0", "172.16.15.255", "172.16.0.0"},
      {"1.2.3.4", "255.255.255.255", "1.2.3.4", "1.2.3.4"},
      {"1.2.3.4", "0.0.0.0", "255.255.255.255", "0.0.0.0"},
      {"1.2.3.4", "255.0.255.0", "", ""},
      {"1.2.3", "255.255.255.0", "", ""},
  };
  for (const auto& x : nets) {
    EXPECT_EQ(get_broadcast(x.addr, x.mask), x.bcast) << x.addr << "/" << x.mask;
    EXPECT_EQ(get_network(x.addr, x.mask), x.net) << x.addr << "/" << x.mask;
  }
  EXPECT_EQ(get_single_ip("192.168.7.42", 0), 192);
  EXPECT_EQ(get_single_ip("192.168.7.42", 2), 7);
  EXPECT_EQ(get_single_ip("192.168.7.42", 3), 42);
  // Positions run from 0 to 3; one past the end gives 0, just as unreadable text does.
  EXPECT_EQ(get_single_ip("192.168.7.42", 4), 0);
  EXPECT_EQ(get_single_ip("bad", 0), 0);
  uint32_t v = 0;
  ASSERT_TRUE(parse_ipv4("1.2.3.4", v));
  // The first number of the address lands in the highest byte, whatever the machine's byte order.
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_EQ(ipv4_text(0xc0a80101u), "192.168.1.1");
  EXPECT_FALSE(parse_ipv4("1.2.3.256", v));
}

TEST(LibAddr, MacText) {
  uint8_t m[6];
  ASSERT_TRUE(ether_atoe("00:1a:2B:3c:4D:ff", m));
  EXPECT_EQ(m[0], 0x00);
  EXPECT_EQ(m[2], 0x2b);
  EXPECT_EQ(m[5], 0xff);
  // Input may mix upper and lower case, but output is always upper case.
  EXPECT_EQ(ether_etoa(m), "00:1A:2B:3C:4D:FF");
  EXPECT_FALSE(ether_atoe("00:1a:2b:3c:4d", m));
  EXPECT_FALSE(ether_atoe("zz:1a:2b:3c:4d:5e", m));

  struct c { const char* in; const char* plus; const char* minus; };
  const c cases[] = {
      {"00:11:22:33:44:55", "00:11:22:33:44:56", "00:11:22:33:44:54"},
      {"00:11:22:33:44:FF", "00:11:22:33:45:00", "00:11:22:33:44:FE"},
      {"00:11:22:FF:FF:FF", "00:11:23:00:00:00", "00:11:22:FF:FF:FE"},
      {"00:11:23:00:00:00", "00:11:23:00:00:01", "00:11:22:FF:FF:FF"},
      {"FF:FF:FF:FF:FF:FF", "00:00:00:00:00:00", "FF:FF:FF:FF:FF:FE"},
      {"00:00:00:00:00:00", "00:00:00:00:00:01", "FF:FF:FF:FF:FF:FF"},
      {"aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EF:00", "AA:BB:CC:DD:EE:FE"},
      {"not a mac", "", ""},
  };
  for (const auto& x : cases) {
    EXPECT_EQ(MAC_ADD(x.in), x.plus) << x.in;
    EXPECT_EQ(MAC_SUB(x.in), x.minus) << x.in;
  }
}

}  // namespace
