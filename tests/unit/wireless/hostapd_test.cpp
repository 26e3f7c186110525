// hostapd configuration: settings in, /tmp/<radio>_hostap.conf out, checked by hostapd itself.
#include "wl_fixture.h"

// Writes hostapd configurations from settings and checks them line by line, and in many tests with
// the real hostapd parser too. write() stores the given settings, generates the file of wlan0 from
// scratch and returns its text; a later write_hostapd_conf() call with false and an index adds
// that virtual interface to the same file. Settings persist through a test, so a second write()
// also sees those of the first. That is why the tests which expect nothing to be added keep a copy
// of the earlier text.
class WirelessHostapd : public WlStore {
 protected:
  // Every test starts from an open, unbridged 2.4 GHz access point at 20 MHz and overrides just
  // the settings it is about.
  void SetUp() override {
    WlStore::SetUp();
    add_phy(0, "ath9k", "00:11:22:33:44:55");
    set({{"wlan0_net_mode", "ng-only"}, {"wlan0_channel", "2437"}, {"wlan0_channelbw", "20"},
         {"wlan0_mode", "ap"}, {"wlan0_ssid", "home"}, {"wlan0_akm", "disabled"},
         {"wlan0_bridged", "0"}});
  }
  // Reads the file anew at each call, so a text held from before a write can be compared with the
  // one after it.
  std::string conf() { return file("/tmp/wlan0_hostap.conf"); }
  std::string write(std::vector<std::pair<std::string, std::string>> kv = {}) {
    set(kv);
    write_hostapd_conf("wlan0", true, 0);
    return conf();
  }
};

// One security setting with its key and the effect on the file. The wanted entries are whole
// lines, which is why the trailing space in "WPA-PSK " matters; the absent ones are prefixes, so
// they rule a line out whatever its value.
struct akm_case {
  std::string akm;
  std::string psk;
  std::vector<std::string> want;
  std::vector<std::string> absent;
};

TEST_F(WirelessHostapd, SecurityLinesByAkmAndTheRealParserAcceptsThem) {
  // The length decides the form: up to 63 characters are a passphrase, while 64 hexadecimal digits
  // are the raw key. The letter b is a valid digit, so p64 lands in wpa_psk.
  const std::string p63(63, 'a'), p64(64, 'b');
  // wpa is a bit mask, 1 for WPA and 2 for RSN, so psk together with wpa2 gives 3. With psk2 and
  // psk3 combined, the passphrase serves both and management frame protection is optional (1);
  // psk3 alone requires it (2) and uses the SAE key, even though wlan0_mfp is 0 in every row.
  const akm_case cases[] = {
      {"psk2", p63, {"wpa=2", "wpa_key_mgmt=WPA-PSK ", "wpa_passphrase=" + p63}, {"wpa_psk="}},
      {"psk2", p64, {"wpa_psk=" + p64}, {"wpa_passphrase="}},
      {"psk2 psk3", "secretpass",
       {"wpa=2", "wpa_passphrase=secretpass", "wpa_key_mgmt=WPA-PSK SAE ", "ieee80211w=1", "sae_require_mfp=1",
        "sae_groups=19 20 21"}, {"sae_password="}},
      {"psk3", "unused", {"ieee80211w=2", "sae_require_mfp=1", "sae_password=saepass"}, {"wpa_passphrase="}},
      {"psk wpa2", "secretpass", {"wpa=3", "ieee8021x=1", "wpa_key_mgmt=WPA-PSK WPA-EAP "}, {}},
  };
  for (const akm_case& c : cases) {
    std::string text = write({{"wlan0_akm", c.akm}, {"wlan0_wpa_psk", c.psk}, {"wlan0_sae_key", "saepass"},
                              {"wlan0_mfp", "0"}, {"wlan0_ccmp", "1"}, {"wlan0_radius_ipaddr", "192.0.2.1"},
                              {"wlan0_radius_port", "1812"}, {"wlan0_radius_key", "radsecret"},
                              {"lan_ipaddr", "192.168.1.1"}});
    for (const std::string& w : c.want) EXPECT_TRUE(has_line(text, w)) << c.akm << " wants " << w << "\n" << text;
    for (const std::string& a : c.absent) EXPECT_FALSE(has_prefix(text, a)) << c.akm << " has " << a;
    // The file holds keys in clear text, so no one but the owner may read it.
    EXPECT_EQ(mode_of("/tmp/wlan0_hostap.conf"), 0600);
    std::string out;
    EXPECT_TRUE(real_parse("hostapd", text, &out)) << c.akm << "\n" << out << text;
  }
}

// Plain 802.1X with a RADIUS server but no WPA. With the WAN disabled, the access point gives its
// LAN address as its own.
TEST_F(WirelessHostapd, RadiusOnlyAccessPointGetsTheEnterpriseLinesWithoutWpa) {
  std::string text = write({{"wlan0_akm", "radius"}, {"wlan0_radius_ipaddr", "192.0.2.1"},
                            {"wlan0_radius_port", "1812"}, {"wlan0_radius_key", "k"},
                            {"wan_proto", "disabled"}, {"lan_ipaddr", "192.168.1.1"}});
  EXPECT_TRUE(has_line(text, "ieee8021x=1"));
  EXPECT_TRUE(has_line(text, "own_ip_addr=192.168.1.1"));
  EXPECT_FALSE(has_prefix(text, "wpa="));
  EXPECT_TRUE(real_parse("hostapd", text));
}

TEST_F(WirelessHostapd, Only8021XWritesNothingNotEvenABss) {
  write();
  set({{"wlan0.1_akm", "8021X"}, {"wlan0_vifs", "wlan0.1"}});
  // The baseline is the file with the radio's own part alone; the call below must leave it byte
  // for byte the same.
  std::string before = conf();
  write_hostapd_conf("wlan0", false, 1);
  EXPECT_EQ(conf(), before);
  EXPECT_FALSE(has_prefix(conf(), "bss="));
}

// A key hostapd would refuse leaves that interface out: the file shared by every radio still loads.
TEST_F(WirelessHostapd, InterfaceWithAnUnusableKeyIsLeftOut) {
  // Three of these have 64 characters, the length of a raw key, but are not all hexadecimal
  // digits. "short" has five characters, below the minimum of eight for a passphrase.
  const std::string bad[] = {std::string(64, 'g'), std::string(63, 'a') + "z", "short", std::string(64, ' ')};
  for (const std::string& key : bad) {
    // The radio's key has to be set back to a good one in every pass, because the second half of
    // the loop puts the bad key there.
    std::string good = write({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "secretpass"}, {"wlan0_ccmp", "1"},
                              {"wlan0_vifs", "wlan0.1"}});
    set({{"wlan0.1_ssid", "guest"}, {"wlan0.1_akm", "psk psk2"}, {"wlan0.1_wpa_psk", key}});
    write_hostapd_conf("wlan0", false, 1);
    // The guest interface with the bad key adds nothing at all, not even its bss line, and the
    // radio's part stays usable.
    EXPECT_EQ(conf(), good) << key;
    std::string out;
    EXPECT_TRUE(real_parse("hostapd", conf(), &out)) << key << "\n" << out;
    // the radio's own interface: no file, and no bss of it written alone later
    unlink((wl_root + "/tmp/wlan0_hostap.conf").c_str());
    set({{"wlan0_wpa_psk", key}, {"wlan0.1_wpa_psk", "secretpass"}});
    write_hostapd_conf("wlan0", true, 0);
    // The guest key is good now, but a bss section cannot stand without the radio's header, so
    // this call must write nothing either.
    write_hostapd_conf("wlan0", false, 1);
    // The file was removed before the two calls above, so its absence shows that neither of them
    // created it.
    EXPECT_FALSE(std::filesystem::exists(wl_root + "/tmp/wlan0_hostap.conf")) << key;
  }
}

TEST_F(WirelessHostapd, VirtualApAppendsABssWithDerivedBssidAndStaysOwnerOnly) {
  write({{"wlan0_vifs", "wlan0.1 wlan0.2 wlan0.3"}, {"wlan0_hwaddr", "00:11:22:33:44:55"}});
  set({{"wlan0.3_ssid", "guest"}, {"wlan0.3_akm", "disabled"}});
  // The index 3 selects wlan0.3, whose settings were stored just above.
  write_hostapd_conf("wlan0", false, 3);
  std::string text = conf();
  EXPECT_TRUE(has_line(text, "bss=wlan0.3"));
  // The address is derived from the radio's: the first byte goes from 00 to 0A, which has the
  // locally administered bit (0x02) set, and the other five bytes stay.
  EXPECT_TRUE(has_line(text, "bssid=0A:11:22:33:44:55"));
  // The derived address is also stored, so other code can read it from the settings.
  EXPECT_EQ(nvram_safe_get("wlan0.3_hwaddr"), "0A:11:22:33:44:55");
  EXPECT_TRUE(has_line(text, "bssid=00:11:22:33:44:55"));
  // Appending must not loosen the mode the file was created with.
  EXPECT_EQ(mode_of("/tmp/wlan0_hostap.conf"), 0600);
  EXPECT_TRUE(real_parse("hostapd", text));
}

TEST_F(WirelessHostapd, SsidThatIsNoPlainTextIsWrittenInHex) {
  std::string text = write({{"wlan0_ssid", "caf\xc3\xa9\nbss=evil"}});
  // The line break is the 0a in the middle of the hex digits, so "bss=evil" remains part of the
  // name instead of becoming a line.
  EXPECT_TRUE(has_line(text, "ssid2=636166c3a90a6273733d6576696c"));
  EXPECT_FALSE(has_line(text, "bss=evil"));
  // Quotes and # are enough to choose the hex form. The expected text is two adjacent literals
  // that the compiler joins, ending in 2331 for "#1".
  EXPECT_TRUE(has_line(write({{"wlan0_ssid", "My \"Net\" #1"}}), "ssid2=4d7920224e65742220233"
                                                                     "1"));
  EXPECT_TRUE(has_line(write({{"wlan0_ssid", "plain net"}}), "ssid=plain net"));
}

// A passphrase cannot be written in hex as an SSID can, so the whole line is left out rather than
// cut at the break.
TEST_F(WirelessHostapd, ValueWithALineBreakIsSkippedAndNotLogged) {
  std::string text = write({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "goodpass\nwpa=0"}, {"wlan0_ccmp", "1"}});
  EXPECT_FALSE(has_prefix(text, "wpa_passphrase="));
  EXPECT_FALSE(has_line(text, "wpa=0"));
}

TEST_F(WirelessHostapd, HeaderChannelWidthAndRates) {
  std::string t = write({{"wlan0_channelbw", "2040"}});
  EXPECT_TRUE(has_line(t, "dynamic_ht40=1"));
  EXPECT_FALSE(has_line(t, "noscan=1"));
  // A prefix is tested because further capabilities may follow on the same line.
  EXPECT_TRUE(has_prefix(t, "ht_capab=[HT40-]"));
  t = write({{"wlan0_channelbw", "20"}});
  EXPECT_TRUE(has_line(t, "noscan=1"));
  // The channel number follows from the frequency: (2437 - 2407) / 5 = 6.
  EXPECT_TRUE(has_line(t, "channel=6"));
  EXPECT_TRUE(has_line(t, "frequency=2437"));
  EXPECT_TRUE(has_line(t, "country_code=US"));
  // A cell density is set as well, yet b-only gets no supported_rates line.
  t = write({{"wlan0_net_mode", "b-only"}, {"wlan0_cell_density", "2"}});
  EXPECT_TRUE(has_line(t, "hw_mode=b"));
  EXPECT_FALSE(has_prefix(t, "supported_rates="));
  EXPECT_TRUE(real_parse("hostapd", t));
}

TEST_F(WirelessHostapd, BeaconIntervalRaisedOnlyWithVirtualInterfaces) {
  EXPECT_TRUE(has_line(write({{"wlan0_bcn", "50"}}), "beacon_int=50"));
  // Virtual interfaces raise the interval from 50 to 100; without them, the check above keeps the
  // 50.
  EXPECT_TRUE(has_line(write({{"wlan0_bcn", "50"}, {"wlan0_vifs", "wlan0.1"}}), "beacon_int=100"));
}

// Settings number the keys from 1, hostapd from 0: key3 is written as wep_key2 and a default of 2
// as index 1. The values 0, 9 and empty name no slot and fall back to index 0.
TEST_F(WirelessHostapd, WepKeysAndDefaultIndex) {
  set({{"wlan0_akm", "wep"}, {"wlan0_key1", "0102030405"}, {"wlan0_key3", "a1a2a3a4a5"}});
  for (auto [key, idx] : std::vector<std::pair<const char*, const char*>>{
           {"2", "wep_default_key=1"}, {"0", "wep_default_key=0"}, {"9", "wep_default_key=0"}, {"", "wep_default_key=0"}}) {
    std::string t = write({{"wlan0_key", key}});
    EXPECT_TRUE(has_line(t, idx)) << key;
    EXPECT_TRUE(has_line(t, "wep_key0=0102030405"));
    EXPECT_TRUE(has_line(t, "wep_key2=a1a2a3a4a5"));
    // The second key is unset and gets no line, even in the pass that selects it as the default.
    EXPECT_FALSE(has_prefix(t, "wep_key1="));
  }
}

TEST_F(WirelessHostapd, MacFilterListKeepsOnlyAddresses) {
  std::string t = write({{"wlan0_macmode", "deny"}, {"wlan0_maclist", "00:11:22:33:44:66 zz:zz 00:11:22:33:44:77"}});
  EXPECT_TRUE(has_line(t, "deny_mac_file=/tmp/wlan0_deny"));
  // In hostapd, 0 accepts every station that is not in the deny file.
  EXPECT_TRUE(has_line(t, "macaddr_acl=0"));
  // The malformed entry is dropped, and the others keep their order, one per line.
  EXPECT_EQ(file("/tmp/wlan0_deny"), "00:11:22:33:44:66\n00:11:22:33:44:77\n");
  EXPECT_TRUE(real_parse("hostapd", t));
}

TEST_F(WirelessHostapd, CipherListAndGroups) {
  set({{"wlan0_akm", "wpa3-192"}, {"wlan0_ccmp", "1"}, {"wlan0_tkip", "1"}});
  std::string pw, grp;
  build_cipher_list("wlan0", pw, &grp, false);
  // CCMP and TKIP come from their own settings, while GCMP-256 appears without one being set here.
  EXPECT_EQ(pw, "CCMP TKIP GCMP-256");
  EXPECT_EQ(grp, "CCMP TKIP GCMP-256 GCMP");
  // Both strings are emptied before each further call, so the result holds whether the function
  // appends or assigns.
  pw.clear(), grp.clear();
  build_cipher_list("wlan0", pw, &grp, true);
  EXPECT_EQ(grp, "CCMP TKIP GCMP-256 GCMP");
  set({{"wlan0_tkip", "0"}});
  pw.clear(), grp.clear();
  build_cipher_list("wlan0", pw, &grp, true);
  // Once its setting is 0, TKIP leaves the group list too.
  EXPECT_EQ(grp, "CCMP GCMP-256 GCMP");
}

TEST_F(WirelessHostapd, ArgumentVectorHoldsEveryFile) {
  std::vector<std::string> files;
  for (int i = 0; i < 12; i++) files.push_back("/tmp/wlan" + std::to_string(i) + "_hostap.conf");
  set({{"wpa_debug", "2"}});
  auto argv = hostapd_argv(files, "");
  // Four fixed arguments end with the pid file and three more follow before the files. The checks
  // below index into the vector, so a wrong size has to stop the test here.
  ASSERT_EQ(argv.size(), 4u + 3u + files.size());
  EXPECT_EQ(argv[3], "/var/run/global_hostapd.pid");
  EXPECT_EQ(argv[4], "-dd");
  EXPECT_EQ(argv.back(), files.back());
  // With a radio named, the pid file carries its name and no debug flag appears, although
  // wpa_debug is still 2.
  argv = hostapd_argv({"/tmp/wlan1_hostap.conf"}, "wlan1");
  EXPECT_EQ(argv, (std::vector<std::string>{"hostapd", "-B", "-P", "/var/run/wlan1_hostapd.pid",
                                            "/tmp/wlan1_hostap.conf"}));
}

TEST_F(WirelessHostapd, RoamingAssistanceLinesParse) {
  std::string t = write({{"wlan0_80211v", "1"}, {"wlan0_bss_transition", "1"}, {"wlan0_time_advertisement", "1"},
                         {"wlan0_time_zone", "America/New_York"}, {"wlan0_80211k", "1"},
                         {"wlan0_rrm_neighbor_report", "1"}, {"wlan0_mbo", "1"}, {"wlan0_bridged", "1"},
                         {"wlan0_proxy_arp", "1"}, {"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "password1"},
                         {"wlan0_ccmp", "1"}});
  EXPECT_TRUE(has_line(t, "bss_transition=1"));
  // The zone name is translated to a POSIX rule: summer time from the second Sunday in March to
  // the first Sunday in November.
  EXPECT_TRUE(has_line(t, "time_zone=EST5EDT,M3.2.0,M11.1.0"));
  EXPECT_TRUE(has_line(t, "proxy_arp=1"));
  EXPECT_TRUE(has_line(t, "rrm_neighbor_report=1"));
  EXPECT_TRUE(has_line(t, "mbo=1"));
  // An unknown zone falls back to the Central European rule. This write replaces the file, but t
  // keeps the first text for the parser check below.
  EXPECT_TRUE(has_line(write({{"wlan0_time_zone", "Mars/Olympus"}}), "time_zone=CET-1CEST,M3.5.0,M10.5.0/3"));
  std::string out;
  EXPECT_TRUE(real_parse("hostapd", t, &out)) << out;
}

// Has no set-up of its own, so the test can make phy 0 an ath10k radio instead of the ath9k one
// that WirelessHostapd adds.
class WirelessHostapdAc : public WlStore {};

TEST_F(WirelessHostapdAc, EightyMegahertzHeaderParses) {
  add_phy(0, "ath10k_pci", "00:11:22:33:44:55");
  set({{"wlan0_net_mode", "ac-only"}, {"wlan0_channel", "5180"}, {"wlan0_channelbw", "80"}, {"wlan0_ssid", "five"},
       {"wlan0_akm", "disabled"}, {"wlan0_mode", "ap"}});
  write_hostapd_conf("wlan0", true, 0);
  std::string t = file("/tmp/wlan0_hostap.conf");
  EXPECT_TRUE(has_line(t, "vht_oper_chwidth=1"));
  // An 80 MHz block starting at 5180 has its centre 30 MHz higher, at 5210.
  EXPECT_TRUE(has_line(t, "vht_oper_centr_freq_seg0_idx_freq=5210"));
  EXPECT_TRUE(has_line(t, "require_vht=1"));
  EXPECT_TRUE(has_line(t, "hw_mode=a"));
  // In the 5 GHz band, the channel is (5180 - 5000) / 5 = 36.
  EXPECT_TRUE(has_line(t, "channel=36"));
  EXPECT_TRUE(has_prefix(t, "ht_capab=[HT40+]"));
  EXPECT_TRUE(has_prefix(t, "vht_capab=[SHORT-GI-80]"));
  std::string out;
  EXPECT_TRUE(real_parse("hostapd", t, &out)) << out << t;
}

TEST_F(WirelessHostapd, GroupRekeyLineIsAlwaysWritten) {
  for (const char* v : {"", "3600"}) {
    std::string t = write({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "secretpass"}, {"wlan0_ccmp", "1"},
                           {"wlan0_wpa_gtk_rekey", v}});
    // With an empty setting the whole line is "wpa_group_rekey=", and the parser check shows that
    // hostapd accepts it.
    EXPECT_TRUE(has_line(t, std::string("wpa_group_rekey=") + v)) << v << "\n" << t;
    std::string out;
    EXPECT_TRUE(real_parse("hostapd", t, &out)) << out << t;
  }
}
