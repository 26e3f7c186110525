// pppd options and secrets for PPPoE, MTU clamping, MAC choice.
#include "common/private_net.h"
#include "lan/lan.h"
#include "lib/shutils/shutils.h"
#include "wan/ppplinks.h"
#include "wan/wan.h"
#include "wan_fixture.h"

using WanPppoe = WanStore;

// Turns stored WAN settings into pppd options, PPP secrets lines, an MTU and a MAC address, and
// compares each result with literal text or numbers. Most tests fill the temporary store through
// set(), call one function and check what it returns; the MTU test also reads the store again,
// because the clamp writes its result back. Settings stay in the store between set() calls of one
// test, so the later steps of a test build on the earlier ones.
TEST_F(WanPppoe, PersistentLinkLineForLine) {
  set({{"ppp_username", "alice@isp"}, {"ppp_passwd", "s3cret"}, {"mtu_enable", "1"},
       {"wan_mtu", "1492"}});
  // Comparing the whole text pins the order of the lines as well as their content. With mtu_enable
  // at 1, wan_mtu supplies both the mtu and the mru line.
  EXPECT_EQ(pppoe_options_text("ixp1"),
            "plugin /usr/lib/rp-pppoe.so\n"
            "nic-ixp1\n"
            "noccp\nnomppc\n"
            "noipdefault\nnoauth\ndefaultroute\nnoaccomp\nnobsdcomp\nnodeflate\nnopcomp\n"
            "nomppe\n"
            "usepeerdns\n"
            "user 'alice@isp'\n"
            "password 's3cret'\n"
            "default-asyncmap\n"
            "mtu 1492\nmru 1492\n"
            "persist\nlcp-echo-interval 3\nlcp-echo-failure 20\nlcp-echo-adaptive\n");
}

// The on-demand counterpart: ppp_demand puts "connect true" first and replaces persist with the
// demand block. The idle time is stored in minutes and written in seconds, so 5 becomes "idle
// 300". With mtu_enable at 0 the sizes come from pppoe_ppp_mtu and pppoe_ppp_mru, where 1480 gives
// a line and 0 gives none.
TEST_F(WanPppoe, DemandAndOptionsLineForLine) {
  set({{"ppp_username", "bob"}, {"ppp_passwd", "pw"}, {"ppp_demand", "1"}, {"ppp_idletime", "5"},
       {"pppoe_service", "fast"}, {"pppoe_host_uniq", "0a1b"}, {"ppp_compression", "1"},
       {"ppp_mppe", "require-mppe-128"}, {"ppp_mlppp", "1"}, {"ppp_asyncmap", "1"},
       {"mtu_enable", "0"}, {"pppoe_ppp_mtu", "1480"}, {"pppoe_ppp_mru", "0"}, {"ppp_debug", "1"},
       {"ipv6_enable", "1"}});
  EXPECT_EQ(pppoe_options_text("eth0.0007"),
            "connect true\n"
            "plugin /usr/lib/rp-pppoe.so rp_pppoe_service fast host-uniq 0a1b\n"
            "nic-eth0.0007\n"
            "mppc\n"
            "noipdefault\nnoauth\ndefaultroute\nnoaccomp\nnobsdcomp\nnodeflate\nnopcomp\n"
            "require-mppe-128\n"
            "mp\n"
            "usepeerdns\nuser 'bob'\npassword 'pw'\n"
            "asyncmap 0\n"
            "mtu 1480\n"
            "debug\n"
            "demand\nidle 300\n10.112.112.112:10.112.112.113\nlcp-echo-interval 600\n"
            "lcp-echo-failure 10\nlcp-echo-adaptive\nipcp-accept-remote\nipcp-accept-local\nktune\n"
            "+ipv6\nipv6 ,::123\n");
}

// pppd reads one option per line, so a line break inside a value would start an option of its own.
// Such a value is dropped or replaced by the default, while quotes and backslashes are escaped and
// kept.
TEST_F(WanPppoe, HostileCredentialsAreQuotedOrRefused) {
  set({{"ppp_username", "it's\\me"}, {"ppp_passwd", "a\nplugin /tmp/evil.so"},
       {"pppoe_service", "my svc"}, {"pppoe_host_uniq", "zz;"}, {"ppp_mppe", "x\ny"}});
  std::string t = pppoe_options_text("ixp1");
  // The stored it's\me comes out as it\'s\\me between single quotes.
  EXPECT_NE(t.find("\nuser 'it\\'s\\\\me'\n"), std::string::npos) << t;
  // The whole password line is left out, not just the part after the line break.
  EXPECT_EQ(t.find("password"), std::string::npos);
  EXPECT_EQ(t.find("evil"), std::string::npos);
  EXPECT_NE(t.find("plugin /usr/lib/rp-pppoe.so rp_pppoe_service \"my svc\"\n"), std::string::npos);
  // "zz;" is not hexadecimal, unlike the 0a1b that is accepted in the demand test.
  EXPECT_EQ(t.find("host-uniq"), std::string::npos);
  EXPECT_NE(t.find("\nnomppe\n"), std::string::npos);
}

// The setting is taken whole or replaced by nomppe. One foreign word is enough: "mppe required
// pty" starts with valid words and is still refused entirely.
TEST_F(WanPppoe, MppeLineTakesMppeOptionsOnly) {
  struct Case {
    const char* value;
    const char* line;
  } cases[] = {
      {"require-mppe-128", "require-mppe-128"},
      {"require-mppe nomppe-40 nomppe-stateful", "require-mppe nomppe-40 nomppe-stateful"},
      {"mppe required,no40,no56,stateless", "mppe required,no40,no56,stateless"},
      {"", "nomppe"},
      {"x\ny", "nomppe"},
      {"require-mppe plugin /tmp/evil.so", "nomppe"},
      {"pty /bin/sh", "nomppe"},
      {"mppe required pty", "nomppe"},
  };
  // The neighbouring nopcomp and usepeerdns lines are part of the search text, so a match also
  // proves the position and that nothing else slipped in between.
  for (const Case& c : cases) {
    set({{"ppp_mppe", c.value}});
    // The plain and the dual-access options files write the same line.
    for (const std::string& t : {pppoe_options_text("ixp1"), dual_pppoe_options_text()})
      EXPECT_NE(t.find(std::string("\nnopcomp\n") + c.line + "\nusepeerdns\n"), std::string::npos)
          << c.value << "\n" << t;
  }
}

TEST_F(WanPppoe, CredentialsCutTo79) {
  set({{"ppp_username", std::string(100, 'u')}});
  // The store holds 100 characters and the read returns the first 79.
  EXPECT_EQ(nvram_cut("ppp_username", 79), std::string(79, 'u'));
}

// A secrets line has four fields: name, server, secret and addresses, with * as the wildcard for
// the second and the last. A line break in the name or the secret gives an empty string, so no
// part of an entry is produced.
TEST(WanPppSecrets, LineFormatAndQuoting) {
  EXPECT_EQ(ppp_secrets_line("alice", "pw"), "\"alice\" * \"pw\" *\n");
  EXPECT_EQ(ppp_secrets_line("a\"b", "c\\d"), "\"a\\\"b\" * \"c\\\\d\" *\n");
  // Written out as it stands, this value would end the entry early and begin a second one made of
  // wildcards.
  EXPECT_EQ(ppp_secrets_line("alice", "pw\n* * *"), "");
  EXPECT_EQ(ppp_secrets_line("al\rice", "pw"), "");
}

using WanMtu = WanStore;

// Each row checks three results of one call: the returned MTU and the two settings it writes back.
// The rows for pppoe, pptp and l2tp return the device default of 1500, while dhcp and static
// return the clamped value. For pppoe with mtu_enable at 0, the stored 1400 is ignored, 1492 is
// written and mtu_enable becomes 1.
TEST_F(WanMtu, ClampTable) {
  struct Case {
    const char* proto;
    const char* mtu_enable;
    const char* wan_mtu;
    int want_mtu;
    const char* want_enable;
    int applied;  // device default 1500
  } cases[] = {
      {"pppoe", "0", "1400", 1492, "1", 1500},
      {"pppoe", "1", "1600", 1492, "1", 1500},
      {"pppoe", "1", "500", 576, "1", 1500},
      {"pppoe_dual", "1", "1400", 1400, "1", 1500},
      {"pptp", "1", "1000", 1200, "1", 1500},
      {"pptp", "1", "1500", 1460, "1", 1500},
      {"l2tp", "0", "1300", 1300, "0", 1500},
      {"dhcp", "0", "1400", 1500, "0", 1500},
      {"dhcp", "1", "1400", 1400, "1", 1400},
      {"static", "1", "100", 576, "1", 576},
      {"static", "1", "1500", 1500, "1", 1500},
  };
  // Both settings are set afresh for each row, because the previous call may have rewritten them.
  for (const Case& c : cases) {
    set({{"mtu_enable", c.mtu_enable}, {"wan_mtu", c.wan_mtu}});
    // This call has to come before the two reads below, which look at what it stored. For static
    // with 100, it returns 576 and wan_mtu reads 576.
    EXPECT_EQ(wan_mtu_clamp(c.proto, 1500), c.applied) << c.proto << " " << c.wan_mtu;
    EXPECT_EQ(nvram_geti("wan_mtu"), c.want_mtu) << c.proto << " " << c.wan_mtu;
    EXPECT_EQ(nvram_safe_get("mtu_enable"), c.want_enable) << c.proto << " " << c.wan_mtu;
  }
}

using WanMac = WanStore;

// The steps share one store and run from the plain case to the overrides, so moving one changes
// the settings the next ones see.
TEST_F(WanMac, Choice) {
  PrivateNet net;  // no radio interface of the machine's
  // Without the private network the test goes on only for a non-root user; for root its absence is
  // a failure.
  ASSERT_TRUE(net.active() || geteuid() != 0);
  set({{"et0macaddr", "00:11:22:33:44:FE"}, {"et0macaddr_safe", "00:11:22:33:44:FE"}});
  // The WAN takes the system MAC plus one: FE becomes FF. With the protocol disabled, the next
  // check gets the system MAC unchanged.
  EXPECT_EQ(wan_mac_choice("dhcp", "ixp1"), "00:11:22:33:44:FF");
  EXPECT_EQ(wan_mac_choice("disabled", "ixp1"), "00:11:22:33:44:FE");
  set({{"port_swap", "1"}, {"et1macaddr", "00:11:22:33:55:FF"}});
  // The increment carries into the next byte: 55:FF plus one is 56:00.
  EXPECT_EQ(wan_mac_choice("dhcp", "ixp1"), "00:11:22:33:56:00");
  // port swap without its own MAC: the system MAC plus two, as the LAN start's rule
  set({{"et1macaddr", ""}});
  // FE plus two overflows the last byte, so 44:FE becomes 45:00.
  EXPECT_EQ(wan_mac_choice("dhcp", "ixp1"), "00:11:22:33:45:00");
  EXPECT_EQ(wan_mac_choice("dhcp", "ixp1"), wan_station_mac());
  set({{"et1macaddr", "00:11:22:33:55:FF"}});
  set({{"mac_clone_enable", "1"}, {"def_hwaddr", "02:00:00:00:00:01"}});
  // An enabled clone address wins over the port swap, which is still on here. The step below
  // leaves cloning enabled with an all-zero address, and the choice falls back to the system MAC
  // plus one.
  EXPECT_EQ(wan_mac_choice("dhcp", "ixp1"), "02:00:00:00:00:01");
  set({{"def_hwaddr", "00:00:00:00:00:00"}, {"port_swap", "0"}, {"wlan0_mode", "sta"}});
  // a station mode without its radio is no station
  EXPECT_EQ(wan_mac_choice("pppoe", "ixp1"), "00:11:22:33:44:FF");
  // station present: system MAC plus two
  std::string phys = dir_ + "/ieee80211";
  mkdir_p(phys + "/phy0");
  // Points the radio search at the folder made above, where phy0 now exists, so that wlan0 in sta
  // mode counts as a station.
  setenv("TV_IEEE80211_ROOT", phys.c_str(), 1);
  EXPECT_EQ(wan_mac_choice("pppoe", "ixp1"), "00:11:22:33:45:00");
  set({{"wlan0_net_mode", "disabled"}});
  // A radio whose network mode is disabled is no station either, which brings back plus one.
  EXPECT_EQ(wan_mac_choice("pppoe", "ixp1"), "00:11:22:33:44:FF");
  // The environment belongs to the whole process, so a variable left set would reach the tests
  // that run after this one.
  unsetenv("TV_IEEE80211_ROOT");
}
