// Static route and policy rule argument vectors, the DHCP route lists.
#include "wan/wan.h"
#include "wan_fixture.h"

// Checks how static route entries, policy rules and DHCP route lists become argument vectors for
// the ip command. static_route_argv and policy_rule_words each parse one packed entry, while
// route_list_text turns a DHCP list into lines that route_list_argv later reads back as commands.
// Unusable input gives an empty result or is skipped, so callers must expect empty vectors.
// Vectors are compared in full, which covers word order as well as unwanted extras.
TEST(WanStaticRoute, ArgvTable) {
  struct Case {
    const char* entry;
    argv_t want;
    // Set only for a default route outside a numbered table: the same gateway with table 100
    // leaves it empty.
    const char* dflt;
  } cases[] = {
      {"10.1.0.0:255.255.255.0:0.0.0.0:0:any", {"ip", "route", "add", "to", "10.1.0.0/24"}, ""},
      {"10.2.0.0:255.255.0.0:192.168.1.254:5:br0:x:0",
       {"ip", "route", "add", "to", "10.2.0.0/16", "via", "192.168.1.254", "dev", "br0", "metric", "5"},
       ""},
      {"0.0.0.0:0.0.0.0:198.18.1.9:0:any:x:4:::100",
       {"ip", "route", "add", "to", "0.0.0.0/0", "via", "198.18.1.9", "table", "100"}, ""},
      {"0.0.0.0:0.0.0.0:198.18.1.9:0:any",
       {"ip", "route", "add", "to", "0.0.0.0/0", "via", "198.18.1.9"}, "198.18.1.9"},
      {"0.0.0.0:0.0.0.0:0.0.0.0:0:any", {}, ""},
      // flag 1 without field 7: no src
      {"10.3.0.0:255.255.255.0:0.0.0.0:0:any:x:1", {"ip", "route", "add", "to", "10.3.0.0/24"}, ""},
      {"10.4.0.0:255.255.255.0:0.0.0.0:0:ixp1:x:1f:10.0.0.1:link:7:1400:1360",
       {"ip", "route", "add", "to", "10.4.0.0/24", "dev", "ixp1", "src", "10.0.0.1", "scope", "link",
        "table", "7", "mtu", "1400", "advmss", "1360"},
       ""},
      // fields 0-4 incomplete
      {"10.5.0.0:255.255.255.0:0.0.0.0:0", {}, ""},
      // hostile fields
      {"10.6.0.0:255.255.255.0:0.0.0.0:0:br0;reboot", {}, ""},
      {"$(reboot):255.255.255.0:0.0.0.0:0:any", {}, ""},
      {"10.7.0.0:255.0.255.0:0.0.0.0:0:any", {}, ""},
      {"10.8.0.0:255.255.255.0:0.0.0.0:0:any:x:4:::main`id`", {}, ""},
  };
  for (const Case& c : cases) {
    std::string dflt;
    EXPECT_EQ(static_route_argv(c.entry, &dflt), c.want) << c.entry;
    EXPECT_EQ(dflt, c.dflt) << c.entry;
  }
}

TEST(WanPolicyRule, WordsTable) {
  struct Case {
    // The first field is a hexadecimal mask in which bit n enables field n. 83 has bits 0, 1 and
    // 7: bit 0 is "not" and has no value, the others give from and table. A bit without a value
    // and a value without its bit are both ignored.
    const char* entry;
    argv_t want;
  } cases[] = {
      {"8006>10.0.0.0/8>0.0.0.0/0>>>>>>>>>>>>>ppp0",
       {"from", "10.0.0.0/8", "to", "0.0.0.0/0", "oif", "ppp0"}},
      {"0>10.0.0.0/8", {}},
      {"2", {}},
      {"83>192.168.1.0/24>>>>>>100", {"not", "from", "192.168.1.0/24", "table", "100"}},
      // bits 1, 3, 5, 9 with fields 1 and 3 absent
      {"22a>>>>>0x10>>>>br0", {"fwmark", "0x10", "iif", "br0"}},
      {"0x208>>>10>>>>>>br0", {"priority", "10", "iif", "br0"}},
      {"2>10.0.0.0/8;reboot", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy_rule_words(c.entry), c.want) << c.entry;
  }
}

TEST(WanPolicyRule, KeywordOrderFollowsTable) {
  // every bit set: order not from to priority tos fwmark realms table suppress iif oif nat type ...
  std::string e = "ffff";
  // The n-th value lands in field n, so o0 is field 15. Even so, oif is expected right after iif
  // from field 9: the output order is not the field order.
  const char* v[] = {"1.0.0.0/8", "2.0.0.0/8", "3", "4", "5", "6", "7", "8", "i0", "10.0.0.1",
                     "unicast", "tcp", "11", "12", "o0"};
  for (const char* s : v) e += std::string(">") + s;
  argv_t w = policy_rule_words(e);
  argv_t want = {"not", "from", "1.0.0.0/8", "to", "2.0.0.0/8", "priority", "3", "tos", "4",
                 "fwmark", "5", "realms", "6", "table", "7", "suppress_prefixlength", "8", "iif",
                 "i0", "oif", "o0", "nat", "10.0.0.1", "type", "unicast", "ipproto", "tcp",
                 "sport", "11", "dport", "12"};
  EXPECT_EQ(w, want);
}

TEST(WanRouteList, FromDhcpAndBack) {
  std::string t = route_list_text("10.99.0.0/16 198.18.1.254 0.0.0.0/0 198.18.1.1", "ixp1");
  EXPECT_EQ(t, "10.99.0.0/16 198.18.1.254 ixp1\n0.0.0.0/0 198.18.1.1 ixp1\n");
  auto a = route_list_argv(t);
  ASSERT_EQ(a.size(), 2u);
  // "replace" also succeeds when the route already exists, as it would after a lease renewal.
  EXPECT_EQ(a[0], (argv_t{"ip", "route", "replace", "10.99.0.0/16", "via", "198.18.1.254", "dev", "ixp1"}));
  EXPECT_EQ(a[1], (argv_t{"ip", "route", "replace", "0.0.0.0/0", "via", "198.18.1.1", "dev", "ixp1"}));
}

TEST(WanRouteList, HostileListsRefused) {
  // A bad destination is dropped together with its gateway, so the following pairs stay aligned.
  EXPECT_EQ(route_list_text("10.0.0.0/33 1.2.3.4 $(reboot) 1.2.3.4 10.1.0.0/16 1.2.3.5", "ixp1"),
            "10.1.0.0/16 1.2.3.5 ixp1\n");
  // A blank in the interface name would add a field when the line is read back, so nothing is
  // written.
  EXPECT_EQ(route_list_text("10.0.0.0/8 1.2.3.4", "ix p1"), "");
  // a shell script left in the file is data, not commands
  EXPECT_TRUE(route_list_argv("reboot\nip route add 1.2.3.0/24 via 1.1.1.1\n").empty());
  auto a = route_list_argv("10.0.0.0/8 0.0.0.0 ixp1\n");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], (argv_t{"ip", "route", "replace", "10.0.0.0/8", "dev", "ixp1"}));
}
