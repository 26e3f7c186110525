// wpa_supplicant configuration: settings in, /tmp/<if>_wpa_supplicant.conf out, checked by
// wpa_supplicant's own parser.
#include "wl_fixture.h"

// Writes wpa_supplicant configurations from settings and checks them by line and, in most tests,
// with wpa_supplicant's own parser. write() stores settings, runs setup_supplicant() for wlan0 and
// returns the file, whose path stays the same, so each call replaces what the last one wrote while
// older settings remain in the store. The later tests go further: they take the parser's debug
// dump, turn it back into bytes with read_back() and compare those with the settings that went in.
class WirelessSupplicant : public WlStore {
 protected:
  void SetUp() override {
    WlStore::SetUp();
    add_phy(0, "ath9k", "00:11:22:33:44:55");
    set({{"wlan0_net_mode", "ng-only"}, {"wlan0_channel", "2437"}, {"wlan0_channelbw", "20"},
         {"wlan0_mode", "sta"}, {"wlan0_ssid", "uplink"}});
  }
  // The settings are stored before the set-up runs, because that is where it takes them from.
  // adhoc is passed straight on, and just one test turns it on.
  std::string write(std::vector<std::pair<std::string, std::string>> kv = {}, bool adhoc = false) {
    set(kv);
    setup_supplicant("wlan0", adhoc);
    return file("/tmp/wlan0_wpa_supplicant.conf");
  }
};

TEST_F(WirelessSupplicant, PskFormsProtocolsAndTheRealParser) {
  // 64 hexadecimal digits are a raw key and are written without quotes; 63 characters are still a
  // passphrase and are quoted.
  const std::string p63(63, 'x'), hex64 = std::string(32, 'a') + std::string(32, '0');
  struct c { std::string akm, psk; std::vector<std::string> want; };
  // In the psk3 row the password comes from wlan0_sae_key and not from wlan0_wpa_psk, and
  // management frame protection is required (2).
  const c cases[] = {
      {"psk2", p63, {"\tpsk=\"" + p63 + "\"", "\tproto=RSN", "\tkey_mgmt=WPA-PSK "}},
      {"psk2", hex64, {"\tpsk=" + hex64}},
      {"psk psk2", "password1", {"\tproto=WPA RSN"}},
      {"psk", "password1", {"\tproto=WPA"}},
      {"psk3", "password1", {"\tproto=RSN", "\tsae_password=\"saekey1\"", "\tieee80211w=2", "sae_groups=19 20 21"}},
  };
  for (const c& x : cases) {
    std::string t = write({{"wlan0_akm", x.akm}, {"wlan0_wpa_psk", x.psk}, {"wlan0_sae_key", "saekey1"},
                           {"wlan0_ccmp", "1"}});
    for (const std::string& w : x.want) EXPECT_TRUE(has_line(t, w)) << x.akm << ": " << w << "\n" << t;
    EXPECT_EQ(mode_of("/tmp/wlan0_wpa_supplicant.conf"), 0600);
    std::string out;
    EXPECT_TRUE(real_parse("wpa_supplicant", t, &out)) << x.akm << "\n" << out << t;
  }
}

TEST_F(WirelessSupplicant, BackgroundScanDefaults) {
  std::string t = write({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "password1"}, {"wlan0_bgscan_mode", "learn"}});
  // Just the mode is set; the intervals 30 and 300, the signal threshold -45 and the database path
  // are filled in.
  EXPECT_TRUE(has_line(t, "\tbgscan=\"learn:30:-45:300:/tmp/wlan0_bgscan.db\""));
  EXPECT_TRUE(real_parse("wpa_supplicant", t));
}

TEST_F(WirelessSupplicant, BssidOnlyWhenItParses) {
  // A null want means that no bssid line may appear.
  struct c { const char* bssid; const char* want; };
  // Blanks as separators, a byte that is not hexadecimal and the all-zero address are refused, but
  // a trailing blank is tolerated and cut off.
  for (const c& x : {c{"00 11 22 33 44 55", nullptr}, c{"00:00:00:00:00:00", nullptr},
                     c{"00:11:22:33:44:55 ", "\tbssid=00:11:22:33:44:55"}, c{"00:11:22:33:44:zz", nullptr}}) {
    std::string t = write({{"wlan0_akm", "disabled"}, {"wlan0_bssid", x.bssid}});
    if (x.want) EXPECT_TRUE(has_line(t, x.want)) << x.bssid;
    else EXPECT_FALSE(has_prefix(t, "\tbssid=")) << x.bssid;
  }
}

TEST_F(WirelessSupplicant, SsidThatIsNoPlainTextIsWrittenInHex) {
  std::string t = write({{"wlan0_akm", "disabled"}, {"wlan0_ssid", "a\"b\n}"}});
  // These are the bytes of a, ", b, line break and }. In quoted form the last two could end the
  // network block early.
  EXPECT_TRUE(has_line(t, "\tssid=6122620a7d"));
  EXPECT_TRUE(real_parse("wpa_supplicant", t));
}

TEST_F(WirelessSupplicant, WepKeysBySlot) {
  // Slots count from 1 in the settings and from 0 in the file: key3 becomes wep_key2, and the
  // selected key 3 becomes index 2.
  std::string t = write({{"wlan0_akm", "wep"}, {"wlan0_key1", "0102030405"}, {"wlan0_key3", "a1a2a3a4a5"},
                         {"wlan0_key", "3"}});
  EXPECT_TRUE(has_line(t, "wep_key0=0102030405"));
  EXPECT_TRUE(has_line(t, "wep_key2=a1a2a3a4a5"));
  EXPECT_TRUE(has_line(t, "wep_tx_keyidx=2"));
  // Slot 7 does not exist, so index 0 is used.
  EXPECT_TRUE(has_line(write({{"wlan0_key", "7"}}), "wep_tx_keyidx=0"));
  EXPECT_TRUE(real_parse("wpa_supplicant", t));
}

TEST_F(WirelessSupplicant, MeshOn80MHzCentreAndTheRealParser) {
  std::string t = write({{"wlan0_mode", "mesh"}, {"wlan0_net_mode", "ac-only"}, {"wlan0_channel", "5180"},
                         {"wlan0_channelbw", "80"}, {"wlan0_akm", "psk3"}, {"wlan0_sae_key", "meshpass"}});
  // Mode 5 is wpa_supplicant's mesh mode.
  EXPECT_TRUE(has_line(t, "\tmode=5"));
  EXPECT_TRUE(has_line(t, "\tfrequency=5180"));
  // The 80 MHz block from 5180 has its centre at 5180 + 30.
  EXPECT_TRUE(has_line(t, "\tvht_center_freq1=5210"));
  EXPECT_TRUE(has_line(t, "\tmax_oper_chwidth=1"));
  EXPECT_TRUE(has_line(t, "\thtmode=HT40+"));
  EXPECT_TRUE(has_line(t, "\tmesh_basic_rates=60 120 240"));
  EXPECT_FALSE(has_prefix(t, "ap_scan="));
  std::string out;
  EXPECT_TRUE(real_parse("wpa_supplicant", t, &out)) << out << t;
  // The upper 20 MHz channel of the block: the centre lies below it.
  t = write({{"wlan0_channel", "5240"}});
  // From 5240 the same centre is reached by going down: 5240 - 30 = 5210.
  EXPECT_TRUE(has_line(t, "\tvht_center_freq1=5210"));
}

TEST_F(WirelessSupplicant, AdhocJoinsWithIbssMode) {
  // The cell id becomes the bssid of the network, and the true at the end asks for the ad-hoc
  // form, where mode=1 means IBSS.
  std::string t = write({{"wlan0_mode", "infra"}, {"wlan0_akm", "disabled"}, {"wlan0_cellid", "02:11:22:33:44:55"}}, true);
  EXPECT_TRUE(has_line(t, "ap_scan=2"));
  EXPECT_TRUE(has_line(t, "\tmode=1"));
  EXPECT_TRUE(has_line(t, "\tbssid=02:11:22:33:44:55"));
  EXPECT_TRUE(real_parse("wpa_supplicant", t));
}

TEST_F(WirelessSupplicant, EapBlocksWriteCertificatesOwnerOnly) {
  std::string t = write({{"wlan0_akm", "wpa2 peap tls"}, {"wlan0_wpa2", "1"},
                         {"wlan0_peap8021xuser", "alice"}, {"wlan0_peap8021xpasswd", "pw"},
                         {"wlan0_tls8021xuser", "bob"}, {"wlan0_tls8021xpasswd", "keypw"},
                         {"wlan0_tls8021xca", "-----CA-----"}, {"wlan0_tls8021xpem", "PEM"},
                         {"wlan0_tls8021xprv", "PRV"}});
  EXPECT_TRUE(has_line(t, "\teap=TLS"));
  EXPECT_TRUE(has_line(t, "\teap=PEAP"));
  // The order of the blocks is fixed and does not follow the setting, which names peap first.
  EXPECT_LT(t.find("\teap=TLS"), t.find("\teap=PEAP"));
  EXPECT_TRUE(has_line(t, "\tphase1=\"peapver=0\""));
  EXPECT_TRUE(has_line(t, "\tidentity=\"alice\""));
  EXPECT_EQ(file("/tmp/wlan0/user.prv"), "PRV");
  // The private key may be read by its owner alone, and the folder around it is closed to others
  // as well.
  EXPECT_EQ(mode_of("/tmp/wlan0/user.prv"), 0600);
  EXPECT_EQ(mode_of("/tmp/wlan0"), 0700);
}

// Here peap stands without wpa or wpa2, so there is no key management to write. The network is
// left out, since an empty key_mgmt line would not parse, and the rest of the file must still
// load.
TEST_F(WirelessSupplicant, EapMethodWithoutKeyManagementLeavesItsNetworksOut) {
  std::string t = write({{"wlan0_akm", "peap"}, {"wlan0_peap8021xuser", "alice"},
                         {"wlan0_peap8021xpasswd", "pw"}});
  EXPECT_EQ(t.find("key_mgmt=\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("eap=PEAP"), std::string::npos) << t;
  std::string out;
  EXPECT_TRUE(real_parse("wpa_supplicant", t, &out)) << out << t;
}

TEST_F(WirelessSupplicant, UnsupportedSecurityWritesNothing) {
  write({{"wlan0_akm", "disabled"}});
  // The text of the supported setting serves as the baseline; the next write must leave the file
  // alone.
  std::string before = file("/tmp/wlan0_wpa_supplicant.conf");
  write({{"wlan0_akm", "8021X"}});
  EXPECT_EQ(file("/tmp/wlan0_wpa_supplicant.conf"), before);
}

TEST_F(WirelessSupplicant, Ht40DisabledOnlyBelow40MHzAndNOnlyIsHtCapable) {
  struct c { const char* bw; bool disabled; };
  // Runs with open and with PSK security, so both kinds of network block have to follow the width
  // rule.
  for (const char* akm : {"disabled", "psk2"}) {
    for (const c& x : {c{"20", true}, c{"10", true}, c{"", true}, c{"40", false}, c{"2040", false},
                       c{"80", false}, c{"160", false}, c{"80+80", false}}) {
      // The network mode has to be set in every pass, because the checks at the end of the outer
      // loop leave it at g-only.
      std::string t = write({{"wlan0_akm", akm}, {"wlan0_wpa_psk", "password1"}, {"wlan0_channelbw", x.bw},
                             {"wlan0_net_mode", "ac-only"}});
      EXPECT_EQ(has_line(t, "\tdisable_ht40=1"), x.disabled) << akm << " " << x.bw << "\n" << t;
    }
    std::string t = write({{"wlan0_akm", akm}, {"wlan0_net_mode", "n-only"}, {"wlan0_channelbw", "20"}});
    // n-only is a high-throughput mode: at 20 MHz just the 40 MHz width is switched off, whereas
    // g-only below switches HT off altogether.
    EXPECT_FALSE(has_line(t, "\tdisable_ht=1")) << akm << "\n" << t;
    EXPECT_TRUE(has_line(t, "\tdisable_ht40=1")) << akm;
    EXPECT_TRUE(has_line(write({{"wlan0_net_mode", "g-only"}}), "\tdisable_ht=1")) << akm;
  }
  EXPECT_TRUE(has_line(write({{"wlan0_akm", "psk2"}, {"wlan0_net_mode", "n-only"}}), "\tsmps=0"));
  // A mesh point on 80+80: HT40 on, never disabled next to it.
  std::string t = write({{"wlan0_mode", "mesh"}, {"wlan0_net_mode", "ac-only"}, {"wlan0_channel", "5180"},
                         {"wlan0_channel2", "5775"}, {"wlan0_channelbw", "80+80"}, {"wlan0_akm", "psk3"},
                         {"wlan0_sae_key", "meshpass"}});
  EXPECT_TRUE(has_line(t, "\tht40=1"));
  EXPECT_FALSE(has_line(t, "\tdisable_ht40=1"));
  // 3 stands for 80+80 MHz, where 1 in the mesh test above stands for 80.
  EXPECT_TRUE(has_line(t, "\tmax_oper_chwidth=3"));
  std::string out;
  EXPECT_TRUE(real_parse("wpa_supplicant", t, &out)) << out << t;
}

namespace {
// Values as wpa_supplicant read them (its debug dump with keys): "name" -> bytes, in order.
std::vector<std::pair<std::string, std::string>> read_back(const std::string& dump) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(dump);
  std::string l;
  // Reads at most n hexadecimal words. The count is tested before the next word is taken, so the
  // character column of an ASCII dump is not reached; std::stoi would throw on most of it.
  auto hexbytes = [](std::istringstream& words, size_t n) {
    std::string b;
    for (std::string w; b.size() < n && words >> w;) b.push_back((char)std::stoi(w, nullptr, 16));
    return b;
  };
  while (std::getline(in, l)) {
    // Matches both dump forms, "hexdump" and "hexdump_ascii"; other lines of the output are
    // skipped.
    size_t at = l.find(" - hexdump");
    if (at == std::string::npos) continue;
    std::string name = l.substr(0, at);
    // The length follows "len=", four characters, and std::stoul stops at the bracket after it.
    // Name and length are taken now because the ASCII branch reuses l for the lines that follow.
    size_t n = std::stoul(l.substr(l.find("len=") + 4));
    std::string bytes;
    if (l.find("hexdump_ascii") != std::string::npos) {
      // The ASCII form puts its bytes on the next lines, 16 to a line: a value of 20 bytes takes
      // 16 from the first and 4 from the second.
      while (bytes.size() < n && std::getline(in, l)) {
        std::istringstream words(l);
        bytes += hexbytes(words, std::min<size_t>(16, n - bytes.size()));
      }
    } else {
      // The plain form has its bytes on the same line, after "):".
      std::istringstream words(l.substr(l.find("):") + 2));
      bytes = hexbytes(words, n);
    }
    // Repeated names are kept in order, one entry per dump.
    out.emplace_back(name, bytes);
  }
  return out;
}
std::string value_of(const std::vector<std::pair<std::string, std::string>>& v, const std::string& name) {
  for (const auto& [k, b] : v)
    if (k == name) return b;
  return "<none>";
}
// The key wpa_passphrase derives (the reference for the hex form).
std::string passphrase_key(const std::string& ssid, const std::string& pass) {
  // popen() runs a shell, so the text is put in single quotes. A quote inside closes them, adds an
  // escaped quote and opens them again: it's becomes 'it'\''s'.
  auto q = [](const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
  };
  FILE* p = popen(("wpa_passphrase " + q(ssid) + " " + q(pass)).c_str(), "r");
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  // The tab is part of the search, so the commented line with the clear passphrase, which has #
  // after the tab, is not taken. The key starts five characters on and has 64 digits; without a
  // match, the result is empty.
  size_t at = out.find("\tpsk=");
  return at == std::string::npos ? "" : out.substr(at + 5, 64);
}
std::string unhex(const std::string& h) {
  std::string b;
  // Takes two digits per byte; a single digit left at the end is ignored.
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back((char)std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}
}  // namespace

// Every quoted value is read back exactly by the real parser, whatever its characters.
TEST_F(WirelessSupplicant, QuotedValuesReadBackExactly) {
  // The values cover characters with a meaning in the file: quotes, # as a comment sign, trailing
  // blanks, a backslash, control and non-ASCII bytes, and a line break.
  const std::string values[] = {"pa\"ss#word1", "plain pass", "a#b#c 1234", "\"quoted\"", "x\"#\"#y9",
                                "trailing   ", "back\\slash", "t\xc3\xa4st\tw\x01rd", "line\nbreak"};
  for (const std::string& v : values) {
    // The same value goes into all the text fields, so one comparison fits each of them.
    std::string t = write({{"wlan0_akm", "wpa2 peap ttls tls"},
                           {"wlan0_peap8021xuser", v}, {"wlan0_peap8021xpasswd", v},
                           {"wlan0_peap8021xphase2", v}, {"wlan0_peap8021xanon", v},
                           {"wlan0_tls8021xuser", v}, {"wlan0_tls8021xpasswd", v},
                           {"wlan0_ttls8021xuser", v}, {"wlan0_ttls8021xpasswd", v}});
    std::string out;
    // -K makes the debug output include keys and passwords; without it, there would be no bytes to
    // compare.
    ASSERT_TRUE(real_parse("wpa_supplicant", t, &out, "-dd -K")) << out << t;
    auto got = read_back(out);
    for (const char* f : {"identity", "password", "phase2", "anonymous_identity", "private_key_passwd"})
      EXPECT_EQ(value_of(got, f), v) << f << "\n" << t;
    // SAE alone: the SAE password.
    t = write({{"wlan0_akm", "psk3"}, {"wlan0_sae_key", v}});
    ASSERT_TRUE(real_parse("wpa_supplicant", t, &out, "-dd -K")) << out << t;
    EXPECT_EQ(value_of(read_back(out), "sae_password"), v) << t;
  }
}

TEST_F(WirelessSupplicant, PassphrasesReadBackOrAreRefused) {
  struct c { std::string pass; bool ok; };
  // The third passphrase has exactly 8 characters and the fourth 63, the two limits. Refused are 5
  // characters, 64 that are not hexadecimal, a non-ASCII letter and a tab.
  const c cases[] = {{"pa\"ss#word1", true}, {"plain#pass word", true}, {"\"#\"#\"#\"#", true},
                     {std::string(63, '"'), true}, {"short", false}, {std::string(64, 'g'), false},
                     {"t\xc3\xa4stword", false}, {"tab\there1", false}};
  // The key is derived from the passphrase and the SSID together, so an SSID with a quote in it
  // must also arrive intact.
  for (const char* ssid : {"uplink", "we\"ird ssid"}) {
    for (const c& x : cases) {
      for (const char* akm : {"psk2", "psk2 psk3"}) {
        std::string t = write({{"wlan0_akm", akm}, {"wlan0_wpa_psk", x.pass}, {"wlan0_ssid", ssid}});
        EXPECT_EQ(has_prefix(t, "\tpsk="), x.ok) << x.pass << "\n" << t;
        // A refused passphrase leaves no key to compare.
        if (!x.ok) continue;
        std::string out;
        ASSERT_TRUE(real_parse("wpa_supplicant", t, &out, "-dd -K")) << out << t;
        auto got = read_back(out);
        // The dump names the key differently depending on whether the parser derived it from a
        // passphrase or read it as raw digits, so both names are tried.
        std::string key = value_of(got, "PSK (from passphrase)");
        if (key == "<none>") key = value_of(got, "PSK");
        // wpa_passphrase derives the reference key separately; its 64 digits are turned into 32
        // bytes to match the dump.
        EXPECT_EQ(key, unhex(passphrase_key(ssid, x.pass))) << x.pass << "\n" << t << out;
        // SAE works from the passphrase itself (the psk line's or its own line).
        if (std::string(akm).find("psk3") != std::string::npos) {
          std::string sae = value_of(got, "sae_password");
          if (sae == "<none>") sae = value_of(got, "PSK (ASCII passphrase)");
          EXPECT_EQ(sae, x.pass) << t;
        }
      }
    }
  }
}
