/*
 * Checks IPv6 settings logic by putting values in a temporary store, calling one function and
 * comparing what it returns or, for the DUID, the bytes it writes. Tests that need settings or a
 * folder use the Ipv6Store fixture, while pure text functions run as plain tests. Command builders
 * return argument lists, which are flattened to one string per command so that order and content
 * are compared together. Within a test, settings accumulate: a later set() changes just the keys
 * it names, and some checks depend on values left by earlier calls.
 */
#include "wan/ipv6.h"

#include <fstream>
#include <iterator>

#include "ipv6_fixture.h"

namespace {

std::string join(const std::vector<std::string>& v) {
  std::string s;
  // The separator goes in only once s has text, so there is no leading blank.
  for (const auto& w : v) s += (s.empty() ? "" : " ") + w;
  return s;
}

std::vector<std::string> joined(const std::vector<ipv6::argv_t>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds) out.push_back(join(c));
  return out;
}

TEST_F(Ipv6Store, PrefixLengthOnlyOneTo128) {
  // Anything but a plain number from 1 to 128 gives 64, including a trailing letter ("4x") or a
  // leading blank (" 48").
  const std::pair<const char*, int> cases[] = {{"", 64},  {"0", 64},  {"56", 56}, {"1", 1},   {"128", 128},
                                               {"129", 64}, {"-8", 64}, {"4x", 64}, {" 48", 64}};
  for (auto [in, want] : cases) {
    set({{"ipv6_pf_len", in}});
    EXPECT_EQ(ipv6::prefix_len(), want) << in;
  }
}

TEST_F(Ipv6Store, LinkMtu) {
  struct {
    const char *v6, *wan;
    bool tunnel;
    int want;
  } cases[] = {
      {"", "", false, 1500},     {"", "", true, 1480},        {"", "1492", true, 1472},
      {"", "1492", false, 1492}, {"1400", "1500", true, 1400}, {"", "1200", false, 1280},
      {"", "1290", true, 1280},  {"1000", "", false, 1280},    {"abc", "1500", true, 1480},
      {"", "junk", false, 1500},
  };
  for (const auto& c : cases) {
    set({{"ipv6_mtu", c.v6}, {"wan_mtu", c.wan}});
    EXPECT_EQ(ipv6::link_mtu(c.tunnel), c.want) << c.v6 << "/" << c.wan << "/" << c.tunnel;
  }
}

TEST(Ipv6Prefix, HostPartCleared) {
  // A /56 keeps three groups and the high byte of the fourth, which is zero in 0002, so that group
  // disappears.
  EXPECT_EQ(ipv6::prefix_of("2001:db8:1:2::1", 56), "2001:db8:1::");
  EXPECT_EQ(ipv6::prefix_of("2001:db8:1:2:aa:bb:cc:dd", 64), "2001:db8:1:2::");
  // A /60 ends inside the fourth group: 02ff keeps its top 12 bits and becomes 02f0.
  EXPECT_EQ(ipv6::prefix_of("2001:db8:1:2ff::1", 60), "2001:db8:1:2f0::");
  EXPECT_EQ(ipv6::prefix_of("2001:db8::1", 128), "2001:db8::1");
  EXPECT_EQ(ipv6::prefix_of("192.168.1.1", 64), "");
  EXPECT_EQ(ipv6::prefix_of("2001:db8::1; rm", 64), "");
}

TEST_F(Ipv6Store, DuidLayout) {
  std::string path = dir_ + "/duid";
  ASSERT_TRUE(ipv6::write_duid(path, "02:11:22:33:44:55"));
  std::ifstream f(path, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), {});
  // The file starts with a two-byte length in the machine's own byte order, which counts the 10
  // bytes after it: four fixed ones and the six of the MAC.
  uint16_t len = 10;
  std::string want(reinterpret_cast<const char*>(&len), 2);
  // The explicit length is needed because the data starts with a zero byte, where a plain C string
  // would end.
  want += std::string("\x00\x03\x00\x01\x02\x11\x22\x33\x44\x55", 10);
  EXPECT_EQ(got, want);
  // The good file is removed first, so the last check proves that a rejected MAC creates no file.
  std::filesystem::remove(path);
  EXPECT_FALSE(ipv6::write_duid(path, "02:11:22:33:44"));
  EXPECT_FALSE(ipv6::write_duid(path, ""));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Ipv6Store, StoreIfChanged) {
  EXPECT_EQ(store_if_changed("k", nullptr), 0);  // nothing to clear
  EXPECT_EQ(store_if_changed("k", "a"), 1);
  EXPECT_EQ(store_if_changed("k", "a"), 0);
  // An empty value differs from a missing key: storing "" counts as a change and the key still
  // exists, while nullptr removes it.
  EXPECT_EQ(store_if_changed("k", ""), 1);
  EXPECT_TRUE(nvram_exists("k"));
  EXPECT_EQ(store_if_changed("k", nullptr), 1);
  EXPECT_FALSE(nvram_exists("k"));
}

TEST(Ipv6Clean, EnvironmentValues) {
  // wide dhcp6c ends its lists with a blank and names with a dot
  EXPECT_EQ(ipv6::clean_addr_list("2001:db8::53 2001:db8::54 ", "x"), "2001:db8::53 2001:db8::54");
  // Words are judged one by one, so the IPv4 address and ";reboot" drop out and the valid
  // addresses on both sides stay in order.
  EXPECT_EQ(ipv6::clean_addr_list("2001:db8::53 10.0.0.1 ;reboot fe80::1", "x"), "2001:db8::53 fe80::1");
  EXPECT_EQ(ipv6::clean_addr_list("", "x"), "");
  EXPECT_EQ(ipv6::clean_name_list("isp.example. lan.example ", "x"), "isp.example lan.example");
  EXPECT_EQ(ipv6::clean_name_list("a\"b.example ok.example $(x)", "x"), "ok.example");
}

TEST_F(Ipv6Store, TunnelUp6in4) {
  set({{"ipv6_typ", "ipv6in4"}, {"wan_proto", "dhcp"}, {"wan_ipaddr", "198.51.100.7"}, {"wan_mtu", "1492"},
       {"ipv6_tun_end_ipv4", "192.0.2.1"}, {"ipv6_tun_client_addr", "2001:db8:f::2"},
       {"ipv6_tun_client_addr_pref", "64"}, {"ipv6_prefix", "2001:db8:1::"}, {"ipv6_pf_len", "48"},
       {"lan_ifname", "br0"}});
  // The delete comes first, so an old ip6tun is gone before the add. The MTU is the WAN's 1492
  // less 20, and the name passed in does not appear in the commands for this type.
  EXPECT_EQ(joined(ipv6::tunnel_up_cmds("ixp1")),
            (std::vector<std::string>{
                "ip tunnel del ip6tun",
                "ip tunnel add ip6tun mode sit ttl 64 local 198.51.100.7 remote 192.0.2.1",
                "ip link set ip6tun mtu 1472",
                "ip link set ip6tun up",
                "ip -6 addr add 2001:db8:f::2/64 dev ip6tun",
                "ip -6 addr add 2001:db8:1::/48 dev br0",
                "ip -6 route add 2000::/3 dev ip6tun",
            }));
  // a bad endpoint builds no tunnel; bad addresses are left out
  set({{"ipv6_tun_end_ipv4", "192.0.2.1;x"}});
  EXPECT_EQ(joined(ipv6::tunnel_up_cmds("ixp1")), (std::vector<std::string>{"ip tunnel del ip6tun"}));
  set({{"ipv6_tun_end_ipv4", "192.0.2.1"}, {"ipv6_tun_client_addr_pref", "200"}, {"ipv6_prefix", "x::y"}});
  // The settings from the first set() still apply. The bad prefix length and the bad LAN prefix
  // each drop one address command, so 7 - 2 = 5 remain.
  EXPECT_EQ(ipv6::tunnel_up_cmds("ixp1").size(), 5u);
}

TEST_F(Ipv6Store, TunnelDownPerType) {
  set({{"lan_ifname", "br0"}});
  // The name passed in is the tunnel to delete for ipv6to4 and ipv6rd, but ipv6in4 uses ip6tun.
  // The last two types have nothing to undo.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"ipv6to4", {"ip tunnel del ixp1", "ip -6 addr flush dev br0 scope global"}},
      {"ipv6rd", {"ip tunnel del ixp1", "ip -6 addr flush dev br0 scope global"}},
      {"ipv6in4", {"ip tunnel del ip6tun"}},
      {"ipv6pd", {}},
      {"ipv6native", {}},
  };
  for (const auto& [typ, want] : cases) {
    set({{"ipv6_typ", typ}});
    EXPECT_EQ(joined(ipv6::tunnel_down_cmds("ixp1")), want) << typ;
  }
}

TEST_F(Ipv6Store, RaInterface) {
  set({{"wan_proto", "dhcp"}, {"wan_ifname", "ixp1"}, {"lan_ifname", "br0"}});
  EXPECT_EQ(ipv6::ra_interface(), "ixp1");
  set({{"wan_proto", "disabled"}});
  // wan_ifname is still ixp1 here, so it is the disabled protocol that moves the choice to the LAN
  // bridge.
  EXPECT_EQ(ipv6::ra_interface(), "br0");
  set({{"lan_ifname", "../../x"}});
  // A name that looks like a path yields an empty string instead of being passed on.
  EXPECT_EQ(ipv6::ra_interface(), "");
}

}  // namespace
