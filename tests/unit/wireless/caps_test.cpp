// Channel-width keywords, channel placement and the daemon argument vectors.
#include "lib/wireless/wireless.h"
#include "common/private_net.h"
#include "wl_fixture.h"

using WirelessCaps = WlStore;

// Checks how wireless settings and detected radios become the values the daemons are started with.
// The width and offset tests run tables over the settings of wlan0, the radio test adds phys under
// the fixture's root, and the last test derives a control position and passes such positions to
// the argument builder. Within a table every row sets all of its settings, so an empty entry
// clears what the row before left.
TEST_F(WirelessCaps, HtModeKeyword) {
  struct c { const char* mode; const char* bw; const char* akm; const char* sb; const char* want; };
  const c cases[] = {
      {"ng-only", "2040", "", "", "HT40-"},   {"ng-only", "40", "", "upper", "HT40+"},
      {"ng-only", "40", "", "ull", "HT40+"},  {"ng-only", "40", "wep", "", "NOHT"},
      {"g-only", "40", "", "", "NOHT"},       {"g-only", "80", "", "", "NOHT"},
      {"mixed", "10", "", "", "HT20"},        {"ac-only", "80", "", "", "80MHz"},
      {"ac-only", "160", "", "", "160MHz"},   {"ac-only", "80+80", "", "", "80+80MHz"},
  };
  for (const c& x : cases) {
    set({{"wlan0_net_mode", x.mode}, {"wlan0_channelbw", x.bw}, {"wlan0_akm", x.akm}, {"wlan0_nctrlsb", x.sb}});
    EXPECT_STREQ(gethtmode("wlan0"), x.want) << x.mode << " " << x.bw << " " << x.akm;
  }
}

// The offset counts 5 MHz steps from the primary channel to the centre of the whole channel, and
// the direction gives the side. For 5180 at 80 MHz the centre is 5210, 30 MHz up, hence +1 and 6;
// 5240 shares that centre from above, hence -1 and 6.
TEST_F(WirelessCaps, ChannelOffsetOfTheWholeChannel) {
  struct c { const char* ch; const char* bw; const char* kw; int dir, off; };
  const c cases[] = {
      {"5180", "80", "HT40+", 1, 6}, {"5240", "80", "HT40-", -1, 6}, {"5220", "40", "HT40+", 1, 2}, {"5200", "40", "HT40-", -1, 2},
      {"5180", "160", "HT40+", 1, 14}, {"5745", "80", "HT40+", 1, 6}, {"5500", "80", "HT40+", 1, 6},
  };
  for (const c& x : cases) {
    set({{"wlan0_channel", x.ch}, {"wlan0_channelbw", x.bw}});
    // Zero is no expected result for either output, so a value the call leaves unwritten fails the
    // checks.
    int d = 0, o = 0;
    EXPECT_EQ(get_channeloffset("wlan0", &d, &o), x.kw) << x.ch << "/" << x.bw;
    EXPECT_EQ(d, x.dir) << x.ch;
    EXPECT_EQ(o, x.off) << x.ch;
  }
}

TEST_F(WirelessCaps, RadiosFromThePhysAndTheirDrivers) {
  PrivateNet net;  // no radio interface of the machine's
  ASSERT_TRUE(net.active() || geteuid() != 0);
  EXPECT_EQ(getdevicecount(), 0);
  // The phys are added out of numeric order on purpose: radios are numbered by ascending phy, so
  // wlan0 is phy 1 and wlan1 is phy 3.
  add_phy(3, "ath10k_pci", "00:11:22:33:44:55");
  add_phy(1, "ath9k", "00:11:22:33:44:56");
  EXPECT_EQ(getdevicecount(), 2);
  EXPECT_EQ(get_ath9k_phy_idx(0), 1);
  EXPECT_EQ(get_ath9k_phy_idx(1), 3);
  EXPECT_TRUE(is_ath9k("wlan0"));
  // An interface name such as wlan1.2 is answered for its radio, wlan1.
  EXPECT_TRUE(has_ac("wlan1.2"));
  EXPECT_FALSE(has_ac("wlan0"));
  EXPECT_TRUE(is_mac80211("wlan1"));
  EXPECT_FALSE(is_mac80211("wlan2"));
  uint8_t mac[6];
  // The bytes are uninitialised until this call succeeds, so a failure has to end the test before
  // they are read.
  ASSERT_EQ(wl_hwaddr("wlan1", mac), 0);
  EXPECT_EQ(mac[5], 0x55);
  EXPECT_EQ(getIsoName("GERMANY"), "DE");
  EXPECT_EQ(getIsoName("ATLANTIS"), "");
}

TEST_F(WirelessCaps, SupplicantControlPositionAndArguments) {
  set({{"wlan0_vifs", "wlan0.1 wlan0.2 wlan0.3"}, {"wlan0.1_mode", "disabled"}, {"wlan0.2_mode", "ap"},
       {"wlan0_bridged", "1"}, {"lan_ifname", "br0"}, {"wlan0_wpa_debug", "2"}});
  // The disabled wlan0.1 is passed over but still counts, so the access point wlan0.2 is position
  // 2.
  EXPECT_EQ(control_position("wlan0"), 2);
  auto argv = supplicant_argv("wlan0", "wet", 2);
  EXPECT_EQ(argv, (std::vector<std::string>{"wpa_supplicant", "-P", "/var/run/wlan0_wpa_supplicant.pid", "-b",
                                            "br0", "-Bdds", "-Dnl80211", "-iwlan0", "-H",
                                            "/var/run/hostapd/wlan0.2", "-c", "/tmp/wlan0_wpa_supplicant.conf"}));
  // In sta mode the bridge argument is missing although wlan0_bridged is still 1, and position 0
  // drops the -H pair.
  argv = supplicant_argv("wlan0", "sta", 0);
  EXPECT_EQ(argv, (std::vector<std::string>{"wpa_supplicant", "-P", "/var/run/wlan0_wpa_supplicant.pid", "-Bdds",
                                            "-Dnl80211", "-iwlan0", "-c", "/tmp/wlan0_wpa_supplicant.conf"}));
  EXPECT_TRUE(supplicant_argv("wlan0", "tdma", 0).empty());
  // No access point left: the last eligible interface.
  set({{"wlan0.2_mode", "sta"}, {"wlan0.3_mode", "mesh"}});
  EXPECT_EQ(control_position("wlan0"), 3);
  set({{"wlan0.2_mode", "disabled"}, {"wlan0.3_net_mode", "disabled"}});
  // A disabled mode and a disabled network mode both rule an interface out; with none left the
  // position is 0.
  EXPECT_EQ(control_position("wlan0"), 0);
}
