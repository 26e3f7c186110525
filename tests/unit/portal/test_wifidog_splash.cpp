/*
 * Checks the configuration texts of two captive portals, WiFiDog and nodogsplash, which
 * wifidog_conf() and nodogsplash_conf() build from the nvram settings, the former also taking the
 * WAN interface name. Each builder has one comparison of a whole text, and further checks pick
 * single lines after a few settings change. Settings stay in the store until nvram_clear(), so
 * later steps of a test build on earlier ones unless it is called.
 */
#include "portal.h"

using portaltest::kv;
using portaltest::lines_with;

namespace {

class PortalGateways : public portaltest::Store {};

TEST_F(PortalGateways, WifidogConfiguration) {
  set({{"router_name", "gw1"}, {"wan_proto", "dhcp"}, {"wd_iface", "br0"}, {"wd_gwport", "2060"},
       {"wd_httpdcon", "10"}, {"wd_httpdname", "WiFiDog"}, {"wd_interval", "60"}, {"wd_timeout", "5"},
       {"wd_maclist", "00:11:22:33:44:55"}, {"wd_hostname", "auth.example.net"}, {"wd_sslavailable", "1"},
       {"wd_sslport", "443"}, {"wd_httpport", "80"}, {"wd_auth", "1"}, {"wd_realm", "My Realm"},
       {"wd_username", "admin"}, {"wd_password", "pw"}, {"wd_path", "/"}});
  // With wd_gwid unset the gateway ID falls back to router_name, and with the WAN in use the
  // external interface is the argument. wd_config is unset as well, so the four default rule sets
  // follow the AuthServer block.
  EXPECT_EQ(portal::wifidog_conf("ixp1"),
            "GatewayID gw1\n"
            "ExternalInterface ixp1\n"
            "GatewayInterface br0\n"
            "GatewayPort 2060\n"
            "HTTPDMaxConn 10\n"
            "HTTPDName WiFiDog\n"
            "CheckInterval 60\n"
            "ClientTimeout 5\n"
            "TrustedMACList 00:11:22:33:44:55\n"
            "AuthServer {\n"
            "Hostname auth.example.net\n"
            "SSLAvailable yes\n"
            "SSLPort 443\n"
            "HTTPPort 80\n"
            "HTTPDRealm My Realm\n"
            "HTTPDUserName admin\n"
            "HTTPDPassword pw\n"
            "Path /\n"
            "}\n"
            "FirewallRuleSet validating-users {\n"
            "FirewallRule allow to 0.0.0.0/0\n"
            "}\n"
            "FirewallRuleSet known-users {\n"
            "FirewallRule allow to 0.0.0.0/0\n"
            "}\n"
            "FirewallRuleSet unknown-users {\n"
            "FirewallRule allow udp port 53\n"
            "FirewallRule allow tcp port 53\n"
            "FirewallRule allow udp port 67\n"
            "FirewallRule allow tcp port 67\n"
            "}\n"
            "FirewallRuleSet locked-users {\n"
            "FirewallRule block to 0.0.0.0/0\n"
            "}\n");
  set({{"wd_gwid", "hotspot7"}, {"wan_proto", "disabled"}, {"wd_extiface", "eth9"}, {"wd_auth", "0"},
       {"wd_messagefile", "/www/msg.html"}, {"wd_config", "FirewallRuleSet x {\n}\n"}});
  // The new settings lie on top of the earlier ones: wd_gwid now wins over router_name, and with
  // wan_proto disabled wd_extiface wins over the ixp1 argument.
  std::string c = portal::wifidog_conf("ixp1");
  EXPECT_EQ(lines_with(c, "GatewayID"), std::vector<std::string>{"GatewayID hotspot7"});
  EXPECT_EQ(lines_with(c, "ExternalInterface"), std::vector<std::string>{"ExternalInterface eth9"});
  EXPECT_EQ(lines_with(c, "HtmlMessageFile"), std::vector<std::string>{"HtmlMessageFile /www/msg.html"});
  // wd_auth 0 drops the realm, user name and password lines although their settings are still
  // stored.
  EXPECT_TRUE(lines_with(c, "HTTPD").size() == 2u);  // only MaxConn and Name
  // The first closing brace ends the AuthServer block, so what follows is the firewall part. The
  // text of wd_config must stand there alone, in place of the default rule sets.
  EXPECT_EQ(c.substr(c.find("}\n") + 2), "FirewallRuleSet x {\n}\n");
  // a host value that would open another block is left out
  nvram_set("wd_hostname", "x\n}\nAuthServer {");
  EXPECT_TRUE(lines_with(portal::wifidog_conf("ixp1"), "Hostname").empty());
}

TEST_F(PortalGateways, SplashConfigurationDefaults) {
  set({{"lan_ifname", "br0"}, {"ND_GatewayName", "Guest WiFi"}, {"ND_DocumentRoot", "/www/nds"}});
  // The interface comes from lan_ifname because ND_ifname is not set, and the ports, limits and
  // timeouts are built-in defaults. Options that depend on a missing setting, such as
  // GatewayAddress or RedirectURL, write no line at all.
  EXPECT_EQ(portal::nodogsplash_conf(),
            "#\n"
            "GatewayInterface\tbr0\n"
            "FirewallRuleSet authenticated-users {\n\tFirewallRule allow all\n}\n"
            "FirewallRuleSet preauthenticated-users {\n"
            "\tFirewallRule allow udp port 53\n\tFirewallRule allow tcp port 53\n}\n"
            "FirewallRuleSet users-to-router {\n"
            "\tFirewallRule allow udp port 53\n\tFirewallRule allow tcp port 53\n"
            "\tFirewallRule allow udp port 67\n\tFirewallRule allow tcp port 22\n"
            "\tFirewallRule allow tcp port 80\n\tFirewallRule allow tcp port 443\n}\n"
            "GatewayName\tGuest WiFi\n"
            "WebRoot\t/www/nds\n"
            "StatusPage\tstatus.html\n"
            "SplashPage\tsplash.html\n"
            "GatewayPort\t2050\n"
            "MaxClients\t250\n"
            "PreAuthIdleTimeout\t30\n"
            "AuthIdleTimeout\t120\n"
            "CheckInterval\t600\n"
            "TrafficControl yes\n"
            "DownloadLimit\t0\n"
            "UploadLimit\t0\n");
}

TEST_F(PortalGateways, SplashOptionalLines) {
  struct Case {
    kv settings;
    // Normally the start of the wanted lines; the word preauth instead selects the branch below
    // that cuts out one rule set.
    const char* prefix;
    std::vector<std::string> lines;
  } cases[] = {
      {{{"ND_GatewayAddr", "0.0.0.0"}}, "GatewayAddress", {}},
      {{{"ND_GatewayAddr", "192.168.1.1"}}, "GatewayAddress", {"GatewayAddress\t192.168.1.1"}},
      {{{"ND_ExcludePorts", "8080 25 x;y"}}, "preauth",
       {"\tFirewallRule allow udp port 53", "\tFirewallRule allow tcp port 53", "\tFirewallRule allow tcp port 8080",
        "\tFirewallRule allow udp port 8080", "\tFirewallRule allow tcp port 25", "\tFirewallRule allow udp port 25"}},
      {{{"ND_ForcedRedirect", "1"}}, "RedirectURL", {}},
      {{{"ND_ForcedRedirect", "1"}, {"ND_HomePage", "http://example.net/"}}, "RedirectURL",
       {"RedirectURL\thttp://example.net/"}},
      {{{"ND_ForcedRedirect", "0"}, {"ND_HomePage", "http://example.net/"}}, "RedirectURL", {}},
      {{{"ND_GatewayIPRange", "10.0.0.0"}, {"ND_GatewayIPRange_mask", "24"}}, "GatewayIPRange",
       {"GatewayIPRange\t10.0.0.0/24"}},
      {{{"ND_GatewayIPRange", "10.0.0.0"}}, "GatewayIPRange", {}},
      {{{"ND_MACWhiteList", "00:11:22:33:44:55"}}, "AllowedMACList", {"AllowedMACList\t00:11:22:33:44:55"}},
      {{{"ND_ifname", "wlan0"}, {"lan_ifname", "br0"}}, "GatewayInterface", {"GatewayInterface\twlan0"}},
  };
  for (const Case& c : cases) {
    // Without this a row would inherit settings: the mask of one GatewayIPRange row would give the
    // next, which has none, a line it must not have.
    nvram_clear();
    set(c.settings);
    std::string conf = portal::nodogsplash_conf();
    std::vector<std::string> got;
    if (std::string_view(c.prefix) == "preauth") {  // the rules of the preauthenticated set
      // 25 is the length of the searched text including its newline, so b is the start of the
      // first rule, and the cut ends before the closing brace of the set.
      size_t b = conf.find("preauthenticated-users {\n") + 25;
      // For "8080 25 x;y" the two DNS rules come first, then a tcp and a udp rule for each port in
      // the order given; x;y is not a port and adds nothing.
      got = lines_with(conf.substr(b, conf.find("}\n", b) - b), "\t");
    } else {
      got = lines_with(conf, c.prefix);
    }
    EXPECT_EQ(got, c.lines) << conf;
  }
}

}  // namespace
