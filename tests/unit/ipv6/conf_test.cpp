// Generated dhcp6c, dhcp6s, radvd and igmpproxy files from the settings.
#include "ipv6_fixture.h"
#include "wan/ipv6.h"

#include <cstring>

#include "lib/shutils/shutils.h"

namespace {

// The tests store settings, call a generator in the ipv6 namespace and compare the returned text,
// mostly whole, so blanks, tabs and line order count. Within a test a later set() changes just the
// keys it names, so expectations further down still rest on values stored earlier. The WAN device
// is an argument, not a setting. Text shared by several expectations sits in PD_HEAD and ra();
// PD_HEAD stops before the closing "};" of its block because raw options may follow there.
const char* const PD_HEAD =
    "interface ixp1 {\n send ia-pd 0;\n send rapid-commit;\n request domain-name-servers;\n"
    " script \"/sbin/dhcp6c-state\";\n";

// sla-len is what the delegated prefix leaves of a /64: 64 - 56 = 8. With dhcp6c_custom at "0" br0
// alone gets a subnet.
TEST_F(Ipv6Store, Dhcp6cDefaultBr0) {
  set({{"dhcp6c_custom", "0"}, {"ipv6_pf_len", "56"}, {"wan_proto", "dhcp"}});
  EXPECT_EQ(ipv6::dhcp6c_conf("ixp1"),
            std::string(PD_HEAD) +
                "};\nid-assoc pd 0 {\nprefix ::/56 infinity;\n"
                " prefix-interface br0 {\n  sla-id 0;\n  sla-len 8;\n };\n"
                "};\nid-assoc na 0 { };\n");
}

TEST_F(Ipv6Store, Dhcp6cInterfacesAndSlaLen) {
  // unset dhcp6c_custom: the delegated subnets go to dnsipv6_interfaces
  set({{"dnsipv6_interfaces", "br0 br1 bad/name"}});
  // Pairs of ipv6_pf_len and the expected sla-len: 48 gives 64 - 48 = 16, while 96 would give -32
  // and is held at 0. An empty length also gives 0.
  const std::pair<const char*, const char*> cases[] = {{"64", "0"}, {"96", "0"}, {"48", "16"}, {"", "0"}};
  for (auto [len, sla] : cases) {
    set({{"ipv6_pf_len", len}});
    std::string c = ipv6::dhcp6c_conf("ixp1");
    // sla-id counts up from 0 in list order. The final "};" closes the id-assoc block, so the
    // match also shows that no third interface follows br1.
    std::string want = std::string(" prefix-interface br0 {\n  sla-id 0;\n  sla-len ") + sla +
                       ";\n };\n prefix-interface br1 {\n  sla-id 1;\n  sla-len " + sla + ";\n };\n};\n";
    EXPECT_NE(c.find(want), std::string::npos) << len << "\n" << c;
    EXPECT_EQ(c.find("bad"), std::string::npos);
  }
}

TEST_F(Ipv6Store, Dhcp6cAuthRawOptions) {
  set({{"wan_proto", "dhcp_auth"}, {"dhcp6c_custom", "0"}, {"dhcp6c_vendorclass", "abc"},
       {"dhcp6c_userclass", "xy"}, {"dhcp6c_authentication", "0a1B2c"}, {"dhcp6c_clientid", "abc"}});
  std::string c = ipv6::dhcp6c_conf("ixp1");
  EXPECT_EQ(c.substr(0, strlen(PD_HEAD)), PD_HEAD);
  // Takes just the text between the fixed head and the first "};", which is where the raw options
  // stand. Option 6 lists two-byte codes: 00:0b is 11, 00:11 is 17, 00:17 is 23 and 00:18 is 24.
  // In options 16 and 15 a two-byte length precedes the text, 00:03 for "abc" and 00:02 for "xy".
  // Option 11 is the stored hex split into pairs with its letter case kept.
  EXPECT_EQ(c.substr(strlen(PD_HEAD), c.find("};") - strlen(PD_HEAD)),
            "send raw-option 6 00:0b:00:11:00:17:00:18;"
            "send raw-option 11 0a:1B:2c;"  // clientid "abc" is not hex: left out
            "send raw-option 16 00:00:04:0e:00:03:61:62:63;"
            "send raw-option 15 00:02:78:79;");
  set({{"wan_proto", "dhcp"}});
  // The option settings are still stored here; changing wan_proto alone must make them disappear.
  EXPECT_EQ(ipv6::dhcp6c_conf("ixp1").find("raw-option"), std::string::npos);
}

TEST_F(Ipv6Store, Dhcp6sPoolServersDomain) {
  set({{"lan_ifname", "tvnolan0"}, {"dhcp6s_seq_ips", "1"}, {"ipv6_prefix", "2001:db8:1:2::"},
       {"wan_dns", "192.0.2.53"}, {"ipv6_get_dns", "2001:db8::53 2001:db8::54"},
       {"ipv6_get_domain", "bad\"name isp.example other.example"}, {"dhcp6s_hosts", "host a { };"}});
  // ipv6_get_dns supplies the servers and the IPv4 wan_dns stays out. Of the domain words the
  // first acceptable one is used: the word with a quote is skipped, and other.example is not
  // reached. The pool runs from 1000 to ffff under the stored prefix.
  EXPECT_EQ(ipv6::dhcp6s_conf(),
            "option refreshtime 900;\n"
            "option domain-name-servers 2001:db8::53 2001:db8::54;\n"
            "option domain-name \"isp.example\";\n"
            "\ninterface tvnolan0 {\n\tallow rapid-commit;\n\taddress-pool pool1 30 86400;\n};\n"
            "pool pool1 {\n \t range 2001:db8:1:2::1000 to 2001:db8:1:2::ffff;\n};\n"
            "\nhost a { };\n");
}

// Host entries are rebuilt from checked words: a bad one is left out, and nothing in a value
// can start a statement of its own.
TEST_F(Ipv6Store, Dhcp6sHostEntriesChecked) {
  // The first case spreads this entry over several lines; the result is always one line with
  // single blanks.
  const std::string good = "host printer { duid 00:03:00:01:00:11:22:33:44:55; address 2001:db8::20 infinity; };\n";
  struct {
    const char* hosts;
    // Empty when no entry survives. One bad statement drops the whole entry, not just itself: an
    // IPv4 address loses the valid duid beside it too. In the nested case x is given up at the
    // inner "host" and reading resumes there, so y is kept.
    std::string want;
  } cases[] = {
      {"host printer {\n duid 00:03:00:01:00:11:22:33:44:55;\n address 2001:db8::20 infinity;\n};", good},
      {"host a { };", "host a { };\n"},
      {"host p2 { prefix 2001:db8:5::/48 3600 7200; };", "host p2 { prefix 2001:db8:5::/48 3600 7200; };\n"},
      // a name with a line break or ';' ends the entry: left out, the next one stays
      {"host bad;name { duid 00:01; };\nhost printer { duid 00:03:00:01:00:11:22:33:44:55; address 2001:db8::20 infinity; };",
       good},
      {"host x { duid 00:01; }; option domain-name-servers 2001:db8::666;", "host x { duid 00:01; };\n"},
      {"host x { duid 00:01;\n}; };\ninterface eth9 { allow rapid-commit; };", "host x { duid 00:01; };\n"},
      {"host x { duid 00:zz; };", ""},
      {"host x { duid 00:01; address 10.0.0.1 infinity; };", ""},
      {"host x { address 2001:db8::1 soon; };", ""},
      {"host x { duid 00:01; option domain-name \"evil\"; };", ""},
      {"host x { duid 00:01;", ""},
      {"host x { duid 00:01; host y { duid 00:02; }; };", "host y { duid 00:02; };\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv6::dhcp6s_hosts_conf(c.hosts), c.want) << c.hosts;
  set({{"lan_ifname", "tvnolan0"}, {"dhcp6s_seq_ips", "0"}, {"dnsmasq_enable", "1"},
       {"dhcp6s_hosts", "host a { duid 00:01; }; };\noption domain-name \"x\";"}});
  // The same filtering must hold in the complete file: the option placed after the host entry does
  // not reach the output. With dhcp6s_seq_ips at "0" there is no address-pool line and no pool
  // block.
  EXPECT_EQ(ipv6::dhcp6s_conf(),
            "option refreshtime 900;\n\ninterface tvnolan0 {\n\tallow rapid-commit;\n};\n\nhost a { duid 00:01; };\n");
}

TEST_F(Ipv6Store, Dhcp6sWithoutPoolOrOwnServer) {
  // a prefix that gives no range: plain interface block; dnsmasq with no LAN address: no server line
  set({{"lan_ifname", "tvnolan0"}, {"dhcp6s_seq_ips", "1"}, {"ipv6_prefix", "2001:db8:1:2::1"},
       {"dnsmasq_enable", "1"}});
  EXPECT_EQ(ipv6::dhcp6s_conf(), "option refreshtime 900;\n\ninterface tvnolan0 {\n\tallow rapid-commit;\n};\n");
  set({{"dnsmasq_enable", "0"}, {"dhcp6s_seq_ips", "0"}});
  // With dnsmasq_enable at "0" the server statement is written even though the list is empty.
  EXPECT_EQ(ipv6::dhcp6s_conf(),
            "option refreshtime 900;\noption domain-name-servers;\n\ninterface tvnolan0 {\n\tallow rapid-commit;\n};\n");
}

// Expected radvd text for br0, so callers must store that as lan_ifname. extra lands inside the
// prefix block and rdnss after it, still inside the interface block; both must bring their own
// indentation and line break.
std::string ra(const char* mflag, int mtu, const char* prefix, const char* aflag, const char* extra = "",
               const char* rdnss = "") {
  return strfmt(
      "interface br0\n{\n IgnoreIfMissing on;\n AdvSendAdvert on;\n MinRtrAdvInterval 3;\n"
      " MaxRtrAdvInterval 10;\n AdvHomeAgentFlag off;\n AdvManagedFlag %s;\n AdvOtherConfigFlag on;\n"
      " AdvLinkMTU %d;\n prefix %s/64 \n {\n  AdvOnLink on;\n  AdvAutonomous %s;\n"
      "  AdvValidLifetime 30;\n  AdvPreferredLifetime 20;\n%s };\n%s};\n",
      mflag, mtu, prefix, aflag, extra, rdnss);
}

TEST_F(Ipv6Store, RadvdPerType) {
  set({{"lan_ifname", "br0"}, {"wan_mtu", "1500"}, {"ipv6_prefix", "2001:db8:1:2::"}});
  // Only ipv6native keeps the full wan_mtu; the other types announce 1500 - 20 = 1480. ipv6to4
  // ignores the stored prefix and names the WAN device as its base instead.
  struct {
    const char* typ;
    std::string want;
  } cases[] = {
      {"ipv6pd", ra("off", 1480, "2001:db8:1:2::", "on")},
      {"ipv6native", ra("off", 1500, "2001:db8:1:2::", "on")},
      {"ipv6in4", ra("off", 1480, "2001:db8:1:2::", "on")},
      {"ipv6to4", ra("off", 1480, "0:0:0:1::", "on", "  Base6to4Interface ixp1;\n")},
  };
  for (const auto& c : cases) {
    set({{"ipv6_typ", c.typ}});
    EXPECT_EQ(ipv6::radvd_conf("ixp1"), c.want) << c.typ;
  }
}

TEST_F(Ipv6Store, RadvdManagedRdnssAndBadPrefix) {
  set({{"lan_ifname", "br0"}, {"ipv6_typ", "ipv6pd"}, {"dhcp6s_enable", "1"}, {"dhcp6s_seq_ips", "1"},
       {"ipv6_prefix", "2001:db8::/64;"}, {"ipv6_get_dns", "2001:db8::53 10.0.0.1"}, {"ipv6_mtu", "1400"}});
  // The stored prefix has trailing text and is replaced by "::". An explicit ipv6_mtu is used as
  // it is, with no 20 taken off, and the IPv4 server is left out of RDNSS.
  EXPECT_EQ(ipv6::radvd_conf("ixp1"), ra("on", 1400, "::", "off", "", " RDNSS 2001:db8::53{};\n"));
  set({{"dhcp6s_seq_ips", "0"}, {"dhcp6s_hosts", "host x {};"}, {"ipv6_prefix", ""}});
  // Host entries alone keep the managed flag on when the address range is off. An empty prefix
  // also becomes "::".
  EXPECT_EQ(ipv6::radvd_conf("ixp1"), ra("on", 1400, "::", "off", "", " RDNSS 2001:db8::53{};\n"));
  set({{"dhcp6s_enable", "0"}});
  // With the server disabled the stored host entries no longer count, and clients go back to
  // forming their own addresses.
  EXPECT_EQ(ipv6::radvd_conf("ixp1"), ra("off", 1400, "::", "on", "", " RDNSS 2001:db8::53{};\n"));
}

TEST_F(Ipv6Store, IgmpproxyWanUpstream) {
  set({{"wan_proto", "dhcp"}, {"lan_ifname", "br0"}, {"block_multicast", "0"}, {"tvx1_bridged", "0"},
       {"tvx1_multicast", "1"}, {"tvx2_bridged", "1"}, {"tvx2_multicast", "1"}, {"tvx3_bridged", "0"}});
  // Starts at a value no count can have, so the check on 2 proves that the call wrote it.
  int down = -1;
  // tvx2 is bridged, so its multicast setting does not help it, and tvx3 has no multicast setting.
  // The WAN device gets no second line, and lo is written once, at the end, though it comes first
  // in the list.
  EXPECT_EQ(ipv6::igmpproxy_conf("ixp1", {"lo", "ixp1", "br0", "tvx1", "tvx2", "tvx3"}, &down),
            "quickleave\n"
            "phyint ixp1 upstream  ratelimit 0  threshold 1\n"
            "phyint br0 downstream  ratelimit 0  threshold 1\n"
            "phyint tvx1 downstream  ratelimit 0  threshold 1\n"
            "phyint tvx2 disabled\n"
            "phyint tvx3 disabled\n"
            "phyint lo disabled\n");
  EXPECT_EQ(down, 2);
  set({{"block_multicast", "1"}, {"tvx1_multicast", "0"}});
  // Blocking multicast disables br0 together with its alias br0:0. lo is written even when the
  // list lacks it.
  EXPECT_EQ(ipv6::igmpproxy_conf("ixp1", {"br0", "tvx1"}, &down),
            "quickleave\nphyint ixp1 upstream  ratelimit 0  threshold 1\n"
            "phyint br0 disabled\nphyint br0:0 disabled\nphyint tvx1 disabled\nphyint lo disabled\n");
  // The variable still held 2, so the count is set afresh on each call and not added to.
  EXPECT_EQ(down, 0);
}

TEST_F(Ipv6Store, IgmpproxyIptvUpstream) {
  set({{"lan_ifname", "br0"}, {"block_multicast", "0"}, {"tvnicfrom", "vlan8"}});
  const char* iptv =
      "quickleave\nphyint vlan8 upstream  ratelimit 0  threshold 1 altnet 0.0.0.0/0\n"
      "phyint ppp0 disabled\nphyint br0 downstream  ratelimit 0  threshold 1\nphyint lo disabled\n";
  // The vlan8 line is cut out again before the comparison below (22 characters with its line
  // break): the IPTV device gets no line at all when the WAN is upstream.
  const char* wan = "quickleave\nphyint ppp0 upstream  ratelimit 0  threshold 1\n"
                    "phyint br0 downstream  ratelimit 0  threshold 1\nphyint vlan8 disabled\nphyint lo disabled\n";
  struct {
    const char *proto, *vlan8, *vdsl, *bng;
    // Chooses between the two texts above. In these cases pptp and dhcp_auth take the IPTV device
    // with all three flags at "0"; pppoe takes it with dtag_vlan8 and wan_vdsl on and dtag_bng
    // off.
    bool iptv;
  } cases[] = {
      {"pppoe", "1", "1", "0", true},   {"pppoe", "1", "1", "1", false}, {"pptp", "0", "0", "0", true},
      {"dhcp_auth", "0", "0", "0", true}, {"pppoe", "0", "1", "0", false}, {"dhcp", "1", "0", "0", false},
  };
  for (const auto& c : cases) {
    set({{"wan_proto", c.proto}, {"dtag_vlan8", c.vlan8}, {"wan_vdsl", c.vdsl}, {"dtag_bng", c.bng}});
    std::string got = ipv6::igmpproxy_conf("ppp0", {"vlan8", "br0"}, nullptr);
    // the IPTV device is never a downstream of its own
    if (c.iptv)
      EXPECT_EQ(got, iptv) << c.proto << c.vlan8 << c.vdsl << c.bng;
    else
      EXPECT_EQ(got, std::string(wan).replace(std::string(wan).find("phyint vlan8 disabled\n"), 22, ""))
          << c.proto << c.vlan8 << c.vdsl << c.bng;
  }
  // pptp without a stored IPTV device: WAN upstream; a bad device name: WAN upstream too
  set({{"wan_proto", "pptp"}, {"dtag_vlan8", "0"}, {"wan_vdsl", "0"}});
  nvram_unset("tvnicfrom");
  // "altnet" appears only on the IPTV upstream line, so its absence is enough to show that the WAN
  // was chosen.
  EXPECT_EQ(ipv6::igmpproxy_conf("ppp0", {}, nullptr).find("altnet"), std::string::npos);
  set({{"tvnicfrom", "vl an8"}});
  EXPECT_EQ(ipv6::igmpproxy_conf("ppp0", {}, nullptr).find("altnet"), std::string::npos);
}

}  // namespace
