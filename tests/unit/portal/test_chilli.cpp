/*
 * Checks the text that the portal functions build from stored settings: firewall scripts, the
 * plain and the hosted configuration, the user list and the registration URL. The tests fill the
 * private store, call a builder and compare either the whole text or the lines picked out by
 * lines_with. Some builders also write cleaned or default values back to the store, so those
 * settings are read after the call. Tests that loop over cases clear the store first, because a
 * setting left from one case would change the next.
 */
#include "portal.h"

using portaltest::kv;
using portaltest::lines_with;

namespace {

class PortalChilli : public portaltest::Store {};

TEST_F(PortalChilli, IpUpScriptOnWirelessPortalWithSnat) {
  set({{"chilli_enable", "1"}, {"chilli_interface", "wlan0"}, {"wan_proto", "dhcp"}});
  // The pair is the WAN interface and its address; true asks for the up script. Each rule is
  // deleted before it is inserted, so running the script again does not pile up duplicates. $DEV,
  // $NET and $MASK stay as they are for the shell to fill in at run time, while wlan0 and ixp1 are
  // written in when the script is built.
  EXPECT_EQ(portal::chilli_script({"ixp1", "198.18.0.100"}, true),
            "#!/bin/sh\n"
            "iptables -D INPUT -i $DEV -j ACCEPT\n"
            "iptables -D FORWARD -i $DEV -j ACCEPT\n"
            "iptables -D FORWARD -o $DEV -j ACCEPT\n"
            "iptables -I INPUT -i $DEV -j ACCEPT\n"
            "iptables -I FORWARD -i $DEV -j ACCEPT\n"
            "iptables -I FORWARD -o $DEV -j ACCEPT\n"
            "iptables -t filter -D INPUT -i wlan0 ! -s $NET/$MASK -j DROP\n"
            "iptables -t filter -I INPUT -i wlan0 ! -s $NET/$MASK -j DROP\n"
            "iptables -t nat -D POSTROUTING -o ixp1 -s $NET/$MASK -j SNAT --to-source=198.18.0.100\n"
            "iptables -t nat -I POSTROUTING -o ixp1 -s $NET/$MASK -j SNAT --to-source=198.18.0.100\n"
            "echo 1 > /proc/sys/net/ipv4/conf/wlan0/rp_filter\n");
  // The down script holds the same deletions and no insertions. The rule text must match the up
  // script exactly, since iptables -D removes a rule by its specification.
  EXPECT_EQ(portal::chilli_script({"ixp1", "198.18.0.100"}, false),
            "#!/bin/sh\n"
            "iptables -D INPUT -i $DEV -j ACCEPT\n"
            "iptables -D FORWARD -i $DEV -j ACCEPT\n"
            "iptables -D FORWARD -o $DEV -j ACCEPT\n"
            "iptables -t filter -D INPUT -i wlan0 ! -s $NET/$MASK -j DROP\n"
            "iptables -t nat -D POSTROUTING -o ixp1 -s $NET/$MASK -j SNAT --to-source=198.18.0.100\n");
}

TEST_F(PortalChilli, ScriptVariants) {
  struct Case {
    // An initializer_list only refers to its pairs. They live as long as the cases array here; a
    // copy of the list kept beyond that would dangle.
    kv settings;
    bool drop, masq, rp;
    const char* accept;
    const char* droptarget;
  } cases[] = {
      // bridge as portal interface: no INPUT drop lines
      {{{"chilli_enable", "1"}, {"chilli_interface", "br0"}, {"wan_proto", "dhcp"}}, false, false, true, "ACCEPT", "DROP"},
      // WAN disabled: masquerading
      {{{"chilli_enable", "1"}, {"chilli_interface", "wlan0"}, {"wan_proto", "disabled"}}, true, true, true, "ACCEPT", "DROP"},
      // hosted mode serves hotss_interface; log level 2 gives the logging targets
      {{{"chilli_enable", "1"}, {"hotss_enable", "1"}, {"hotss_interface", "wlan1"}, {"chilli_interface", "br0"},
        {"log_enable", "1"}, {"log_level", "2"}}, true, false, true, "logaccept", "logdrop"},
      // hosted switch on but chilli_enable not yet: neither condition holds
      {{{"hotss_enable", "1"}, {"hotss_interface", "wlan1"}, {"log_enable", "1"}, {"log_level", "1"}},
       false, false, false, "ACCEPT", "logdrop"},
      // an interface name that would break the script is left out
      {{{"chilli_enable", "1"}, {"chilli_interface", "wl0;reboot"}}, false, false, false, "ACCEPT", "DROP"},
  };
  for (const Case& c : cases) {
    nvram_clear();
    set(c.settings);
    std::string up = portal::chilli_script({"ixp1", "198.18.0.100"}, true);
    SCOPED_TRACE(up);
    // Two lines when the drop rule is expected: one deletion and one insertion.
    EXPECT_EQ(lines_with(up, "iptables -t filter").size(), c.drop ? 2u : 0u);
    if (c.drop) {
      EXPECT_NE(up.find(std::string("-j ") + c.droptarget + "\n"), std::string::npos);
    }
    EXPECT_EQ(lines_with(up, "iptables -t nat -I POSTROUTING -s $NET/$MASK -j MASQUERADE").size(), c.masq ? 1u : 0u);
    // Masquerading and SNAT exclude each other: with the WAN disabled there is no address to
    // rewrite to, so the line naming ixp1 must be absent.
    EXPECT_EQ(lines_with(up, "iptables -t nat -I POSTROUTING -o ixp1").size(), c.masq ? 0u : 1u);
    EXPECT_EQ(lines_with(up, "echo 1 >").size(), c.rp ? 1u : 0u);
    EXPECT_EQ(lines_with(up, std::string("iptables -I INPUT -i $DEV -j ") + c.accept).size(), 1u);
    // No case puts a semicolon in the script legitimately, so finding one means that the name
    // "wl0;reboot" got through.
    EXPECT_EQ(up.find(';'), std::string::npos);
  }
}

TEST_F(PortalChilli, PlainConfigurationInOrder) {
  set({{"chilli_enable", "1"}, {"chilli_radius", "10.0.0.5"}, {"chilli_backup", "radius2.example.net"},
       {"chilli_pass", "s3cret pw"}, {"chilli_interface", "wlan0"}, {"chilli_url", "https://login.example.net/login"},
       {"jffs_mounted", "1"}, {"fon_userlist", "bob=pw1 alice=pw=2 junk"}, {"chilli_dns1", "9.9.9.9"},
       {"sv_localdns", "192.168.1.1"}, {"chilli_uamsecret", "uams"}, {"chilli_uamanydns", "1"},
       {"chilli_uamallowed", "10.1.0.0/16,example.org"}, {"chilli_uamdomain", "a.example b.example"},
       {"chilli_net", "192.168.182.0/24"}, {"chilli_macauth", "1"}, {"chilli_802.1Xauth", "1"},
       {"chilli_radiusnasid", "nas01"}, {"chilli_additional", "lease 3600\r\nswapoctets\r\n"}});
  // The whole text is compared because the order of the lines is part of the result. The two names
  // in chilli_uamdomain become a line each, while chilli_uamallowed stays one comma-separated
  // line. With chilli_dns1 set, the local server takes second place. The MAC password was not set,
  // so its default appears, and the free text loses its carriage returns.
  EXPECT_EQ(portal::chilli_conf(),
            "ipup /tmp/chilli/ip-up.sh\n"
            "ipdown /tmp/chilli/ip-down.sh\n"
            "radiusserver1 10.0.0.5\n"
            "radiusserver2 radius2.example.net\n"
            "radiussecret s3cret pw\n"
            "dhcpif wlan0\n"
            "uamserver https://login.example.net/login\n"
            "conup /jffs/etc/chilli/con-up.sh\n"
            "condown /jffs/etc/chilli/con-down.sh\n"
            "localusers /tmp/chilli/fonusers.local\n"
            "dns1 9.9.9.9\n"
            "dns2 192.168.1.1\n"
            "uamsecret uams\n"
            "uamanydns\n"
            "uamallowed 10.1.0.0/16,example.org\n"
            "uamdomain a.example\n"
            "uamdomain b.example\n"
            "net 192.168.182.0/24\n"
            "macauth\n"
            "macpasswd password\n"
            "eapolenable\n"
            "radiusnasid nas01\n"
            "lease 3600\nswapoctets\n");
  // the cleaned free text is stored back, the default MAC password lives in its setting
  EXPECT_EQ(nvram_safe_get("chilli_additional"), "lease 3600\nswapoctets\n");
  EXPECT_EQ(nvram_safe_get("chilli_macpasswd"), "password");
  // Entries are split at the first '=', so alice keeps the password "pw=2"; "junk" has no '=' and
  // is skipped.
  EXPECT_EQ(portal::chilli_fonusers(), "bob:pw1\nalice:pw=2\n");
}

TEST_F(PortalChilli, NameServerChoice) {
  struct Case {
    kv settings;
    const char* plain;
    const char* hosted;
  } cases[] = {
      {{{"chilli_dns1", "9.9.9.9"}, {"wan_get_dns", "1.1.1.1 1.0.0.1"}}, "dns1 9.9.9.9\n", "dns1 1.1.1.1\ndns2 1.0.0.1\n"},
      {{{"wan_get_dns", "1.1.1.1 1.0.0.1 8.8.8.8"}, {"wan_dns", "4.4.4.4"}}, "dns1 1.1.1.1\ndns2 1.0.0.1\n",
       "dns1 1.1.1.1\ndns2 1.0.0.1\n"},
      {{{"chilli_dns1", "0.0.0.0"}, {"wan_get_dns", "0.0.0.0"}, {"wan_dns", "4.4.4.4"}}, "dns1 4.4.4.4\n", "dns1 4.4.4.4\n"},
      // the fallback: alternative server alone only in plain mode
      {{{"altdns1", "5.5.5.5"}}, "dns2 5.5.5.5\n", ""},
      {{{"sv_localdns", "192.168.1.1"}, {"altdns1", "5.5.5.5"}}, "dns1 192.168.1.1\ndns2 5.5.5.5\n",
       "dns1 192.168.1.1\ndns2 5.5.5.5\n"},
      // a word that is no address is skipped
      {{{"wan_get_dns", "1.1.1.1;x 2.2.2.2"}}, "dns1 2.2.2.2\n", "dns1 2.2.2.2\n"},
  };
  for (const Case& c : cases) {
    nvram_clear();
    set(c.settings);
    std::string dns;
    // lines_with strips the newline, so it is added back to make the result comparable with the
    // expected text. The prefix "dns" picks up dns1 and dns2 in file order.
    for (const std::string& l : lines_with(portal::chilli_conf(), "dns")) dns += l + "\n";
    EXPECT_EQ(dns, c.plain);
    dns.clear();
    for (const std::string& l : lines_with(portal::hotss_conf(), "dns")) dns += l + "\n";
    EXPECT_EQ(dns, c.hosted);
  }
}

TEST_F(PortalChilli, ValuesThatWouldAddDirectivesAreRefused) {
  set({{"chilli_radius", "10.0.0.5\nuamanydns"}, {"chilli_pass", "pw\nmacauth"}, {"chilli_interface", "wlan0"},
       {"chilli_url", "http://x/ y"}, {"chilli_uamdomain", "ok.example"}, {"fon_userlist", "a:b=c d=e\nf"}});
  // A newline inside a value would start a directive of its own, such as uamanydns. The refused
  // value is left out whole: radiusserver1 is missing altogether, not cut down to 10.0.0.5. A
  // space is enough to refuse the URL, whereas the password in the test above may contain one.
  std::string conf = portal::chilli_conf();
  EXPECT_TRUE(lines_with(conf, "radiusserver1").empty());
  EXPECT_TRUE(lines_with(conf, "radiussecret").empty());
  EXPECT_TRUE(lines_with(conf, "uamserver").empty());
  EXPECT_TRUE(lines_with(conf, "uamanydns").empty());
  EXPECT_TRUE(lines_with(conf, "macauth").empty());
  // A refused value does not take its neighbours with it; the valid interface is still written.
  EXPECT_EQ(lines_with(conf, "dhcpif"), std::vector<std::string>{"dhcpif wlan0"});
  // Both entries are refused. A colon in the name would shift the name:password split, and a
  // newline in the password would begin another user line.
  EXPECT_EQ(portal::chilli_fonusers(), "");
}

TEST_F(PortalChilli, HotspotConfiguration) {
  set({{"hotss_enable", "1"}, {"hotss_interface", "wlan0"}, {"hotss_net", "192.168.182.0/24"},
       {"hotss_operatorid", "op7"}, {"hotss_locationid", "12"}, {"hotss_customsplash", "1"},
       {"hotss_uamenable", "1"}, {"hotss_uamallowed", "10.9.9.9"}, {"hotss_uamdomain", "x.example"},
       {"wan_get_dns", "1.1.1.1"}});
  // Build the text first: this call stores the default protocol and creates the secret that the
  // next checks read from the settings.
  std::string c = portal::hotss_conf();
  EXPECT_EQ(nvram_safe_get("hotss_customuamproto"), "https");
  std::string secret = nvram_safe_get("hotss_secret");
  ASSERT_FALSE(secret.empty());
  // The expected text stops just before the user's own allowed address. The secret varies, so it
  // is taken from the store, and it must be the same in radiussecret and uamsecret. The NAS id
  // joins operator and location as op7_12.
  EXPECT_EQ(c.substr(0, c.find("uamallowed 10.9.9.9")),
            "ipup /tmp/chilli/ip-up.sh\n"
            "ipdown /tmp/chilli/ip-down.sh\n"
            "radiusserver1 radius1.hotspot.invalid\n"
            "radiusserver2 radius2.hotspot.invalid\n"
            "radiussecret " + secret + "\n"
            "dhcpif wlan0\n"
            "net 192.168.182.0/24\n"
            "uamserver https://customer.hotspot.invalid/customer/hotspotlogin.php\n"
            "dns1 1.1.1.1\n"
            "uamsecret " + secret + "\n"
            "uamanydns\n"
            "radiusnasid op7_12\n"
            "uamhomepage https://customer.hotspot.invalid/customer/index.php?operator=op7&location=12&forward=1\n"
            "coaport 3799\n"
            "coanoipcheck\n"
            "domain key.hotspot.invalid\n");
  EXPECT_EQ(lines_with(c, "uamdomain x.example").size(), 1u);
  EXPECT_EQ(lines_with(c, "uamallowed").size(), 7u);
  EXPECT_EQ(lines_with(c, "uamallowed pay.hotspot.invalid,customer.hotspot.invalid").size(), 1u);
  EXPECT_EQ(lines_with(c, "uamallowed 82.199.90.0/24,91.212.42.0/24").size(), 1u);
  EXPECT_EQ(lines_with(c, "uamdomain").size(), 4u);
  // "interval 300" and its newline make 13 characters, so this checks that the text ends with that
  // line.
  EXPECT_EQ(c.substr(c.size() - 13), "interval 300\n");

  // own login host, login on the splash page: no home page line
  set({{"hotss_customuam", "portal.example.net"}, {"hotss_customuamproto", "http"}, {"hotss_loginonsplash", "1"},
       {"hotss_uamenable", "0"}});
  // The store is not cleared in between, so the earlier settings still apply except for the four
  // just replaced. The custom host and protocol change the server address but not the path behind
  // it.
  c = portal::hotss_conf();
  EXPECT_EQ(lines_with(c, "uamserver"),
            std::vector<std::string>{"uamserver http://portal.example.net/customer/hotspotlogin.php"});
  EXPECT_TRUE(lines_with(c, "uamhomepage").empty());
  // The address is still stored; switching off hotss_uamenable is what keeps it out.
  EXPECT_TRUE(lines_with(c, "uamallowed 10.9.9.9").empty());
  // The custom host also takes the place of the default login host in the built-in allowed list,
  // so the login page can be reached before login.
  EXPECT_EQ(lines_with(c, "uamallowed pay.hotspot.invalid,portal.example.net").size(), 1u);
}

TEST_F(PortalChilli, RemoteKeyAndRegistration) {
  EXPECT_EQ(portal::hotss_remotekey("00:11:22:33:44:55"), "862820460627");
  set({{"wl0_hwaddr", "00:11:22:33:44:55"}, {"hotss_operatorid", "op7"}, {"hotss_locationid", "12"},
       {"hotss_remotekey", "862820460627"}});
  // The colons of the MAC address become dashes, and the two ids are placed in the query as they
  // are, which is why their content matters below.
  EXPECT_EQ(portal::hotss_register_url(),
            "http://checkin.hotspot.invalid/up.php?mac=00-11-22-33-44-55&operator=op7&location=12"
            "&remotekey=862820460627");
  // an id that would add query fields is not sent
  nvram_set("hotss_operatorid", "op7&admin=1");
  // The "&" would start a query field of its own, so the whole URL is withheld and the result is
  // empty.
  EXPECT_EQ(portal::hotss_register_url(), "");
}

TEST_F(PortalChilli, PersistentScriptsFlag) {
  EXPECT_FALSE(portal::chilli_persistent());
  set({{"usb_enable", "1"}, {"usb_storage", "1"}, {"usb_automnt", "1"}, {"usb_mntpoint", "jffs"}});
  // With the USB switches on, a mount point of "jffs" is enough, although jffs_mounted is unset.
  EXPECT_TRUE(portal::chilli_persistent());
  nvram_set("usb_mntpoint", "mnt");
  EXPECT_FALSE(portal::chilli_persistent());
  // The USB mount point is still "mnt" here, so jffs_mounted makes the scripts persistent by
  // itself.
  nvram_set("jffs_mounted", "1");
  EXPECT_TRUE(portal::chilli_persistent());
}

}  // namespace
