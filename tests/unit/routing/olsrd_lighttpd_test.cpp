// Mesh routing and web server files: settings in, text out.
#include "routing_api.h"

using namespace tvrouting;

namespace {

class RoutingOlsr : public RoutingStore {
 protected:
  // Leaves out interfaces, HNA routes and stored text, so each test adds just the ones it is
  // about.
  void SetUp() override {
    RoutingStore::SetUp();
    set({{"lan_ipaddr", "192.168.1.1"}, {"olsrd_pollsize", "0.1"}, {"olsrd_redundancy", "2"},
         {"olsrd_coverage", "7"}, {"olsrd_lqfisheye", "1"}, {"olsrd_lqaging", "0.1"},
         {"olsrd_lqlevel", "2"}, {"olsrd_hysteresis", "0"}, {"olsrd_smartgw", "0"}});
  }
};

// An interface entry is a name and nine values split by ">": four pairs of interval and validity
// time for Hello, Tc, Mid and Hna, then the link quality multiplier. The whole text is compared,
// so the order of sections and each tab and newline count. Both Net lines come from the LAN
// address with its last octet set to 0.
TEST_F(RoutingOlsr, WholeGeneratedFile) {
  set({{"olsrd_interfaces", "wlan0>2.0>20.0>5.0>300.0>5.0>300.0>5.0>300.0>1.0"},
       {"olsrd_hna", "10.20.0.0 255.255.0.0"}});
  EXPECT_EQ(olsrd_text(),
            "DebugLevel\t0\nIpVersion\t4\nAllowNoInt\tyes\nPollrate\t0.1\nTcRedundancy\t2\nMprCoverage\t7\n"
            "MainIp 192.168.1.1\nSmartGateway no\nLinkQualityFishEye\t1\nLinkQualityAging\t0.1\n"
            "LinkQualityAlgorithm    \"etx_ff\"\nUseHysteresis\tno\nLinkQualityLevel\t2\n"
            "LoadPlugin \"olsrd_dyn_gw.so\"\n{\n"
            "\tPlParam \"ping\"\t\"8.8.8.8\"\tPlParam \"ping\"\t\"8.8.4.4\"\tPlParam \"ping\"\t\"141.1.1.1\"}\n"
            "LoadPlugin \"olsrd_httpinfo.so\"\n{\n\tPlParam \"port\"\t\"8080\"\n\tPlParam \"Host\"\t\"127.0.0.1\"\n"
            "\tPlParam \"Net\"\t\"192.168.1.0 255.255.255.0\"\n}\n"
            "IpcConnect\n{\n\tMaxConnections\t1\n\tHost\t127.0.0.1\n\tNet\t192.168.1.0 255.255.255.0\n}\n"
            "Interface \"wlan0\"\n{\n\tHelloInterval\t2.0\n\tHelloValidityTime\t20.0\n\tTcInterval\t5.0\n"
            "\tTcValidityTime\t300.0\n\tMidInterval\t5.0\n\tMidValidityTime\t300.0\n\tHnaInterval\t5.0\n"
            "\tHnaValidityTime\t300.0\n\tLinkQualityMult\tdefault\t1.0\n}\n"
            "Hna4{\n10.20.0.0 255.255.0.0\n}\n");
}

// With hysteresis on, the stored level 2 is overridden by 0 and must not appear as a second line.
TEST_F(RoutingOlsr, HysteresisForcesLevelZero) {
  set({{"olsrd_hysteresis", "1"}, {"olsrd_lqlevel", "2"}});
  std::string t = olsrd_text();
  EXPECT_TRUE(has_line(t, "UseHysteresis\tyes"));
  EXPECT_TRUE(has_line(t, "LinkQualityLevel\t0"));
  EXPECT_FALSE(has_line(t, "LinkQualityLevel\t2"));
}

TEST_F(RoutingOlsr, SmartGatewayAndStoredText) {
  set({{"olsrd_smartgw", "1"}});
  std::string t = olsrd_text();
  EXPECT_NE(t.find("RtTableDefaultPriority auto\nSmartGateway yes\nSmartGatewayAllowNAT yes\n"
                   "SmartGatewayUplink \"both\"\nSmartGatewayUplinkNAT yes\nSmartGatewaySpeed 128 1024\n"),
            std::string::npos);
  set({{"olsrd_conf", "DebugLevel 2\n"}});
  // Stored text replaces the generated file entirely, even though the smart gateway is still
  // switched on.
  EXPECT_EQ(olsrd_text(), "DebugLevel 2\n");
}

// A refused value is dropped whole, not trimmed: the poll size begins with a valid 0.1, yet no
// Pollrate line is written. The three-part LAN address removes MainIp and both Net lines.
// Interfaces are judged one by one: wlan0 has too few values and eth0 ends in a non-number, but
// ixp0 after them is still written.
TEST_F(RoutingOlsr, RefusedValuesLeaveTheirLinesOut) {
  set({{"olsrd_pollsize", "0.1\nLoadPlugin \"x.so\""}, {"lan_ipaddr", "192.168.1"},
       {"olsrd_interfaces", "wlan0>2.0>20.0 eth0>1>2>3>4>5>6>7>8>x ixp0>1>2>3>4>5>6>7>8>9"}});
  std::string t = olsrd_text();
  EXPECT_EQ(t.find("Pollrate"), std::string::npos);
  EXPECT_EQ(t.find("x.so"), std::string::npos);
  EXPECT_EQ(t.find("MainIp"), std::string::npos);
  EXPECT_EQ(t.find("Net"), std::string::npos);
  EXPECT_EQ(t.find("Interface \"wlan0\""), std::string::npos);
  EXPECT_EQ(t.find("Interface \"eth0\""), std::string::npos);
  EXPECT_NE(t.find("Interface \"ixp0\""), std::string::npos);
  EXPECT_EQ(olsrd_lan_net("10.1.2.3"), "10.1.2.0");
}

class RoutingLighttpd : public RoutingStore {
 protected:
  void SetUp() override {
    RoutingStore::SetUp();
    set({{"lighttpd_port", "8000"}, {"lighttpd_sslport", "8443"}, {"lighttpd_root", "/tmp/www"},
         {"lan_ipaddr", "192.168.1.1"}, {"lighttpd_wan", "0"}});
  }
};

TEST_F(RoutingLighttpd, BindAddressAndSubstitutedValues) {
  std::string t;
  ASSERT_TRUE(lighttpd_text(t));
  EXPECT_TRUE(has_line(t, "server.bind                       = \"192.168.1.1\""));
  EXPECT_TRUE(has_line(t, "server.port                       = 8000"));
  EXPECT_TRUE(has_line(t, "server.document-root              = \"/tmp/www\""));
  EXPECT_NE(t.find("$SERVER[\"socket\"] == \":8443\" {\n    ssl.engine                    = \"enable\"\n"
                   "    ssl.pemfile                   = \"/etc/host.pem\"\n}\n\n"),
            std::string::npos);
  EXPECT_NE(t.find("$HTTP[\"url\"] =~ \"^/owncloud($|/)\" {\n    dir-listing.activate          = \"disable\"\n}\n\n"),
            std::string::npos);
  set({{"lighttpd_wan", "1"}, {"lan_ipaddr", ""}});
  ASSERT_TRUE(lighttpd_text(t));
  EXPECT_TRUE(has_line(t, "server.bind                       = \"0.0.0.0\""));
  set({{"lighttpd_sslport", "844 3"}});
  ASSERT_TRUE(lighttpd_text(t));
  // The port "844 3" costs only the TLS section, and the call still succeeds. The same string held
  // that section after earlier calls, so this also shows that the output is replaced, not appended
  // to.
  EXPECT_EQ(t.find("$SERVER"), std::string::npos);
  // A bad main port or document root fails the whole call instead: port 0, a relative path, or a
  // quote inside the path. Both settings are restored before each case, so only the one under test
  // can cause the failure.
  for (auto [k, v] : {std::pair{"lighttpd_port", "0"}, std::pair{"lighttpd_root", "www"},
                      std::pair{"lighttpd_root", "/tmp/a\"b"}}) {
    set({{"lighttpd_port", "8000"}, {"lighttpd_root", "/tmp/www"}});
    set({{k, v}});
    EXPECT_FALSE(lighttpd_text(t)) << k << "=" << v;
  }
}

}  // namespace
