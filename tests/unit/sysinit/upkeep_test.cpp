/*
 * Exercises the store's care at boot: converters for old value formats, the versioned upgrade, the
 * reset to defaults, the boot failure counter and the login files. The converters map text to text
 * and need no store. The store groups begin with the cleared store of StoreTest, set some keys,
 * call one routine and read the result back. The reboot is passed in as a callback and files are
 * written below the temp folder, so the machine running the tests is left alone.
 */
#include <functional>

#include "fixture.h"
#include "sysinit/sysinit.h"

using namespace sysinit_test;
using namespace tvboot;

TEST(SysinitConvert, SvqosMacs) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      // old four-field entries gain two "0" fields, five-field ones one
      {"00:11:22:33:44:55 100 200 pc |", "00:11:22:33:44:55 100 200 pc 0 0 |"},
      {"aa 1 2 tv 5 |", "aa 1 2 tv 5 0 |"},
      {"aa 1 2 tv 5 6 | bb 1 2 pc |", "aa 1 2 tv 5 6 | bb 1 2 pc 0 0 |"},
      // entries of the daemons are dropped
      {"aa 1 2 hostapd 5 6 | bb 1 2 pc 5 6 | cc 1 2 pppd |", "bb 1 2 pc 5 6 |"},
      // a malformed entry ends the walk; it and the rest stay as they were
      {"aa 1 2 pc 5 6 | bb | cc 1 2 pc |", "aa 1 2 pc 5 6 | bb | cc 1 2 pc |"},
      {"aa 1 2 pc 5 6 | bb 1", "aa 1 2 pc 5 6 | bb 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_svqos_macs(c.in), c.out) << c.in;
}

TEST(SysinitConvert, SvqosIps) {
  // The same padding as for MAC entries: three fields gain "0 0", four gain one "0", five stay as
  // they are.
  EXPECT_EQ(convert_svqos_ips("10.0.0.1/32 100 200 |"), "10.0.0.1/32 100 200 0 0 |");
  EXPECT_EQ(convert_svqos_ips("10.0.0.1/32 100 200 3 | 10.0.0.2/32 1 2 3 4 |"),
            "10.0.0.1/32 100 200 3 0 | 10.0.0.2/32 1 2 3 4 |");
  EXPECT_EQ(convert_svqos_ips("a hostapd 1 2 3 |"), "a hostapd 1 2 3 |");  // nothing dropped
}

TEST(SysinitConvert, AthToWlan) {
  EXPECT_EQ(ath_to_wlan_key("ath0_ssid"), "wlan0_ssid");
  EXPECT_EQ(ath_to_wlan_key("ath1.2_mode"), "wlan1.2_mode");
  EXPECT_EQ(ath_to_wlan_key("bat_ath0_bridge"), "bat_wlan0_bridge");
  // The prefix alone is not enough: a digit has to follow "ath", otherwise the empty result says
  // that there is nothing to rename.
  EXPECT_EQ(ath_to_wlan_key("athena"), "");
  EXPECT_EQ(ath_to_wlan_key("wl0_ssid"), "");
  EXPECT_EQ(ath_to_wlan_words("ixp0 ath0 ath0.1 athena"), "ixp0 wlan0 wlan0.1 athena");
  // The double space has to survive, so text without a matching word must not be split and joined
  // again.
  EXPECT_EQ(ath_to_wlan_words("no  change"), "no  change");
}

TEST(SysinitConvert, PortVlans) {
  // The old numbers are not simply multiplied: 16 becomes 16000 and 31 becomes 31000, but 18, 19
  // and 20 move up to 19000, 20000 and 21000, and 21 takes the freed 18000. Plain VLAN 1, 32 and
  // words stay.
  EXPECT_EQ(convert_port_vlans("1 16 18 19 20 21 31 32 tag"),
            "1 16000 19000 20000 21000 18000 31000 32 tag");
}

class SysinitUpkeep : public StoreTest {};

// Starts from the lowest version covered here, so the steps have to work on each other's results
// in one call. The keys below are picked so that each leaves a visible trace.
TEST_F(SysinitUpkeep, StoreOfVersion4ReachesVersion10) {
  nvram_set("nvram_ver", "4");
  nvram_set("ath0_ssid", "home");
  nvram_set("lan_ifnames", "ixp0 ath0 ath1");
  // Three shapes in one value: a three-field entry gains the defaults 0, 1 and 100, a full one is
  // only renamed, and the short "br2>x" passes through.
  nvram_set("bridgesif", "br1>ath0>63 br1>ath1>10>1>0>5 br2>x");
  nvram_set("vlan_tags", "ath0>5>0");
  // The last entry lacks its closing colon and must come out with one; the longer second entry
  // keeps its extra fields.
  nvram_set("static_route",
            "10.0.0.0:255.0.0.0:1.2.3.4:0:ath0: 10.1.0.0:255.255.0.0:0.0.0.0:1:ath1:net:1: "
            "10.2.0.0:255.255.0.0:0.0.0.0:1:ath2");
  nvram_set("mdhcpd", "ath0>On>100>50>1440");
  nvram_set("port1vlans", "1 18 21");
  nvram_set("svqos_port2bw", "full");
  nvram_set("openvpn_lzo", "1");
  nvram_set("openvpncl_lzo", "0");
  nvram_set("svqos_aqd", "htb");
  nvram_set("forward_port7", "x");
  nvram_set("wl0_hwaddr", "00:11:22:33:44:55");
  // The count decides which numbered tunnel keys are filled in, so with 2 the key of tunnel 2 must
  // exist afterwards.
  nvram_set("oet_tunnels", "2");

  nvram_upkeep();

  EXPECT_EQ(nvram_safe_get("nvram_ver"), "10");
  EXPECT_EQ(nvram_safe_get("wlan0_ssid"), "home");
  EXPECT_FALSE(nvram_exists("ath0_ssid"));
  EXPECT_EQ(nvram_safe_get("lan_ifnames"), "ixp0 wlan0 wlan1");
  EXPECT_EQ(nvram_safe_get("bridgesif"), "br1>wlan0>63>0>1>100 br1>wlan1>10>1>0>5 br2>x");
  EXPECT_EQ(nvram_safe_get("vlan_tags"), "wlan0>5>0");
  EXPECT_EQ(nvram_safe_get("static_route"),
            "10.0.0.0:255.0.0.0:1.2.3.4:0:wlan0: 10.1.0.0:255.255.0.0:0.0.0.0:1:wlan1:net:1: "
            "10.2.0.0:255.255.0.0:0.0.0.0:1:wlan2:");
  EXPECT_EQ(nvram_safe_get("mdhcpd"), "wlan0>On>100>50>1440");
  EXPECT_EQ(nvram_safe_get("block_multicast"), "1");
  EXPECT_EQ(nvram_safe_get("portvlan_count"), "16");
  EXPECT_EQ(nvram_safe_get("wifi_display"), "wlan0");
  EXPECT_FALSE(nvram_exists("port1vlans"));  // converted at 6, removed at 10
  EXPECT_EQ(nvram_safe_get("vlans"), "0");
  EXPECT_EQ(nvram_safe_get("svqos_port2bw"), "FULL");
  EXPECT_EQ(nvram_safe_get("openvpn_lzo"), "adaptive");
  EXPECT_EQ(nvram_safe_get("openvpncl_lzo"), "no");
  EXPECT_EQ(nvram_safe_get("svqos_aqd"), "sfq");
  EXPECT_FALSE(nvram_exists("forward_port7"));
  EXPECT_FALSE(nvram_exists("wl0_hwaddr"));
  EXPECT_EQ(nvram_safe_get("oet2_failstate"), "0");
  EXPECT_EQ(nvram_safe_get("filter_id"), "1");
  EXPECT_EQ(nvram_safe_get("hopdwell"), "1000");
}

// Each flag marks the trace of one step: the rename runs below version 5, the VLAN count below 6
// and the display interface below 7. A store at 5 therefore keeps ath0_mode but still gets the
// other two. Whatever the start, the version ends at 10.
TEST_F(SysinitUpkeep, EachVersionStepRunsOnlyBelowItsVersion) {
  struct {
    const char* ver;
    bool renamed, vlan_count, display;
  } cases[] = {
      {"4", true, true, true}, {"5", false, true, true}, {"6", false, false, true},
      {"7", false, false, false}, {"9", false, false, false},
  };
  for (const auto& c : cases) {
    nvram_clear();
    nvram_set("nvram_ver", c.ver);
    nvram_set("ath0_mode", "ap");
    nvram_upkeep();
    EXPECT_EQ(nvram_exists("wlan0_mode"), c.renamed) << c.ver;
    EXPECT_EQ(nvram_exists("portvlan_count"), c.vlan_count) << c.ver;
    EXPECT_EQ(nvram_exists("wifi_display"), c.display) << c.ver;
    EXPECT_EQ(nvram_safe_get("nvram_ver"), "10") << c.ver;
  }
  // a current store is left as it is
  nvram_clear();
  nvram_set("nvram_ver", "10");
  // An upgrade removes such port keys, so its survival shows that no step ran.
  nvram_set("port3vlans", "1 2");
  nvram_upkeep();
  EXPECT_EQ(nvram_safe_get("port3vlans"), "1 2");
}

class SysinitDefaults : public StoreTest {};

TEST_F(SysinitDefaults, FreshStoreGetsFullReset) {
  nvram_set("leftover", "1");  // no router_name: a fresh device
  // The script writes its output to a file in the temp folder, which proves that the reset ran the
  // .pf scripts found below the script root.
  dir.write("root/etc/config/a.pf", "echo pf > " + (dir / "pf.out") + "\n");
  // The argument is the number of radios, which decides which wlN_ keys remain.
  restore_defaults_run(1);
  EXPECT_EQ(dir.read("pf.out"), "pf\n");
  EXPECT_FALSE(nvram_exists("leftover"));
  EXPECT_EQ(nvram_safe_get("lan_ipaddr"), "192.168.1.1");
  EXPECT_EQ(nvram_safe_get("lan_netmask"), "255.255.255.0");
  EXPECT_EQ(nvram_safe_get("lan_ifname"), "br0");
  EXPECT_EQ(nvram_safe_get("wan_ifname"), "ixp1");
  EXPECT_EQ(nvram_safe_get("wan_proto"), "dhcp");
  EXPECT_EQ(nvram_safe_get("filter"), "on");
  EXPECT_EQ(nvram_safe_get("dnsmasq_enable"), "1");
  EXPECT_EQ(nvram_safe_get("remote_management"), "0");
  EXPECT_EQ(nvram_safe_get("dhcp_start"), "192.168.1.100");
  EXPECT_EQ(nvram_safe_get("http_username"), factory_user_hash());
  EXPECT_EQ(nvram_safe_get("http_passwd"), factory_pass_hash());
  EXPECT_TRUE(is_crypt_hash(factory_user_hash()));
  EXPECT_EQ(std::string(factory_pass_hash()).size(), 34u);
  EXPECT_EQ(nvram_safe_get("os_version"), build_revision());
  EXPECT_EQ(nvram_safe_get("wanup"), "0");
  // hardware defaults survive the clear
  EXPECT_FALSE(nvram_safe_get("ip_conntrack_max").empty());
  // Only non-emptiness is checked for these two, not a particular value.
  EXPECT_FALSE(nvram_safe_get("sshd_rw").empty());
  // one radio: the keys of radios 1 and 2 are not kept
  EXPECT_TRUE(nvram_exists("wl0_ssid"));
  EXPECT_FALSE(nvram_exists("wl1_ssid"));
  EXPECT_FALSE(nvram_exists("wl2_ssid"));
  EXPECT_EQ(nvram_safe_get("wlan0_net_mode"), "disabled");
  EXPECT_TRUE(nvram_exists("wan_dns"));  // a default of "" is a key that exists
}

TEST_F(SysinitDefaults, RadioCountDecidesRadioKeys) {
  restore_defaults_run(2);
  EXPECT_TRUE(nvram_exists("wl1_ssid"));
  EXPECT_FALSE(nvram_exists("wl2_ssid"));
  // Cleared so that the second run starts as a fresh device again instead of keeping the keys of
  // the first.
  nvram_clear();
  restore_defaults_run(3);
  EXPECT_TRUE(nvram_exists("wl2_ssid"));
}

TEST_F(SysinitDefaults, KeptStoreKeepsUserValues) {
  // The first run fills the store, router_name included, so the second one takes the path for a
  // store in use.
  restore_defaults_run(1);
  nvram_set("lan_ipaddr", "10.1.2.1");
  nvram_set("dhcp_start", "50");
  nvram_set("wan_proto", "static");
  nvram_unset("filter");
  // Has the form of a crypt hash, so it counts as a name the user has set and must not be
  // replaced.
  nvram_set("http_username", "$1$abcdefgh$0123456789012345678901");
  restore_defaults_run(1);
  EXPECT_EQ(nvram_safe_get("lan_ipaddr"), "10.1.2.1");
  EXPECT_EQ(nvram_safe_get("dhcp_start"), "10.1.2.50");
  EXPECT_EQ(nvram_safe_get("wan_proto"), "static");
  EXPECT_EQ(nvram_safe_get("filter"), "on");  // a missing key gets its default again
  EXPECT_EQ(nvram_safe_get("http_username"), "$1$abcdefgh$0123456789012345678901");
}

TEST_F(SysinitDefaults, RequestedResetClearsEverything) {
  restore_defaults_run(1);
  nvram_set("lan_ipaddr", "10.1.2.1");
  // Overrides the kept store. The flag must be gone afterwards, or the next boot would wipe the
  // settings again.
  nvram_set("sv_restore_defaults", "1");
  restore_defaults_run(1);
  EXPECT_EQ(nvram_safe_get("lan_ipaddr"), "192.168.1.1");
  EXPECT_FALSE(nvram_exists("sv_restore_defaults"));
}

TEST_F(SysinitDefaults, AdminUserGetsFactoryPairing) {
  restore_defaults_run(1);
  // A plain "admin" is replaced by the factory hash, and the password is replaced with it,
  // whatever it was, so the two always match.
  nvram_set("http_username", "admin");
  nvram_set("http_passwd", "x");
  restore_defaults_run(1);
  EXPECT_EQ(nvram_safe_get("http_username"), factory_user_hash());
  EXPECT_EQ(nvram_safe_get("http_passwd"), factory_pass_hash());
}

class SysinitBootfails : public StoreTest {};

// Counts 0 to 3 just go up by one. At 4 or 5 the store is reset, the counter jumps to 6 and a
// reboot is requested. At 6 nothing more happens, which keeps a device that still fails from
// resetting and rebooting forever.
TEST_F(SysinitBootfails, CounterStates) {
  struct {
    int before;
    int after;
    bool reset;
  } cases[] = {{0, 1, false}, {1, 2, false}, {2, 3, false}, {3, 4, false},
               {4, 6, true},  {5, 6, true},  {6, 6, false}};
  for (const auto& c : cases) {
    nvram_clear();
    nvram_seti("boot_fails", c.before);
    nvram_set("lan_ipaddr", "10.9.9.1");
    // Serves as the marker for a wipe: it is expected to be missing exactly when the case resets.
    nvram_set("router_name", "mine");
    bool rebooted = false;
    check_bootfails_run([&] { rebooted = true; });
    EXPECT_EQ(nvram_geti("boot_fails"), c.after) << c.before;
    EXPECT_EQ(rebooted, c.reset) << c.before;
    EXPECT_EQ(nvram_exists("router_name"), !c.reset) << c.before;
    if (c.before >= 1 && c.before <= 3) {
      EXPECT_EQ(nvram_geti("boot_last_fail"), c.after);
    }
    if (c.reset) {
      EXPECT_EQ(nvram_safe_get("boot_last_fail"), "6");
      // The radios are shut after a reset so that a device back on defaults does not open an
      // unprotected network.
      EXPECT_EQ(nvram_safe_get("wlan0_net_mode"), "disabled");
      EXPECT_EQ(nvram_safe_get("wl3_net_mode"), "disabled");
      EXPECT_FALSE(nvram_exists("lan_ipaddr"));
      // the failing store was saved beside the flash image
      EXPECT_TRUE(std::filesystem::exists(dir / "flash/nvram_bootfail.bin"));
    }
  }
}

TEST_F(SysinitBootfails, ResetKeepsAddressAndRadiosWhenAsked) {
  nvram_set("boot_fails", "4");
  nvram_set("lan_ipaddr", "10.9.9.1");
  nvram_set("lan_netmask", "255.255.0.0");
  nvram_set("boot_fail_keepip", "1");
  nvram_set("boot_fail_open", "1");
  // The empty callback lets the reset return here, where the store can be examined.
  check_bootfails_run([] {});
  EXPECT_EQ(nvram_safe_get("lan_ipaddr"), "10.9.9.1");
  EXPECT_EQ(nvram_safe_get("lan_netmask"), "255.255.0.0");
  // With boot_fail_open set, the key that would disable the radio is not written at all.
  EXPECT_FALSE(nvram_exists("wlan0_net_mode"));
}

TEST_F(SysinitBootfails, DisabledMechanismChangesNothing) {
  nvram_set("boot_fails", "4");
  nvram_set("no_bootfails", "1");
  bool rebooted = false;
  check_bootfails_run([&] { rebooted = true; });
  EXPECT_FALSE(rebooted);
  // Not even the count moves: without the switch, 4 would have led to the reset.
  EXPECT_EQ(nvram_safe_get("boot_fails"), "4");
}

class SysinitLogin : public StoreTest {};

TEST_F(SysinitLogin, PasswdCarriesOnlyCryptHashes) {
  // Just tmp and var are laid out here; the folders below them, such as tmp/etc and the crontab
  // path, have to come from mkfiles_in.
  std::filesystem::create_directories(dir / "root/tmp");
  std::filesystem::create_directories(dir / "root/var");
  nvram_set("http_passwd", factory_pass_hash());
  ASSERT_EQ(mkfiles_in(dir / "root"), 0);
  std::string passwd = dir.read("root/tmp/etc/passwd");
  EXPECT_EQ(passwd, passwd_text(factory_pass_hash()));
  EXPECT_NE(passwd.find("root:$1$tvfactry$"), std::string::npos);
  EXPECT_EQ(dir.read("root/tmp/etc/group"), "root:x:0:\nnobody:x:99:\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "root/var/spool/cron/crontabs/root"));
  EXPECT_TRUE(std::filesystem::exists(dir / "root/var/log/messages"));

  // Colons separate the fields of a passwd line, so this text would set a user and group id of its
  // own. The "*" written instead matches no password, which locks the login.
  nvram_set("http_passwd", "plain:0:0:evil");
  ASSERT_EQ(mkfiles_in(dir / "root"), 0);
  EXPECT_EQ(dir.read("root/tmp/etc/passwd"), passwd_text("*"));
}

TEST(SysinitCrypt, HashForm) {
  std::string h = zencrypt("admin");
  EXPECT_TRUE(is_crypt_hash(h)) << h;
  // 34 is "$1$" (3), a salt of 8, one "$" and a digest of 22 characters.
  EXPECT_EQ(h.size(), 34u);
  EXPECT_NE(zencrypt("admin"), h);  // fresh salt each time
  // In turn: empty, prefix alone, digest too short, another scheme, a colon in the salt and a
  // colon in the digest.
  for (const char* bad : {"", "$1$", "$1$abc$short", "$5$abcdefgh$0123456789012345678901",
                          "$1$ab:defgh$0123456789012345678901", "$1$abcdefgh$01234567890123456789:1"})
    EXPECT_FALSE(is_crypt_hash(bad)) << bad;
}
