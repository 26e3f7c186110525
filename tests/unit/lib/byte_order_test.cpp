// Binary formats that leave the process, compared with golden bytes kept in
// tests/unit/golden: the same test passes on little- and big-endian machines.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "lib/nvram/store_internal.h"
#include "lib/shutils/shutils.h"
#include "lib_test_util.h"
#include "sysinit/sysinit.h"
#include "wireless/survey.h"

namespace {

std::string golden(const std::string& name) {
  std::string s;
  EXPECT_TRUE(read_file(std::string(TV_GOLDEN_DIR "/") + name, s)) << name;
  return s;
}

std::string hex(const std::string& b) {
  std::string out;
  for (unsigned char c : b) out += strfmt("%02x", c);
  return out;
}

// The flash image (and the backup file) is big-endian on every machine.
TEST(ByteOrder, FlashImage) {
  nvstore::pairs kv{{"lan_ipaddr", "192.168.1.1"}, {"wan_proto", "dhcp"}};
  std::string want = golden("nvram_image.bin");
  EXPECT_EQ(hex(nvstore::image_encode(kv)), hex(want));
  nvstore::pairs back;
  std::string why;
  EXPECT_EQ(nvstore::image_decode(want, back, why), nvstore::image_state::ok) << why;
  EXPECT_EQ(back, kv);
}

// The site-survey file is in the device's native order (big-endian on the board).
TEST(ByteOrder, SiteSurveyRecord) {
  site_survey_rec r;
  memset(&r, 0, sizeof r);
  strcpy(r.SSID, "golden");
  strcpy(r.BSSID, "00:11:22:33:44:55");
  r.channel = 0x0124;
  r.frequency = 5180;
  r.RSSI = -61;
  r.phy_noise = -95;
  r.beacon_period = 100;
  r.capability = 0x0431;
  r.extcap = 0x05;
  strcpy(r.ENCINFO, "WPA2 CCMP");
  r.rate_count = 866;
  r.dtim_period = 3;
  r.active = 0x0102030405060708ull;
  r.busy = 0x1122334455ull;
  r.numsta = -1;
  strcpy(r.radioname, "wlan0");
  const char* name = std::endian::native == std::endian::big ? "site_survey_record.be.bin"
                                                             : "site_survey_record.le.bin";
  EXPECT_EQ(hex(survey_file_bytes(&r, 1)), hex(golden(name)));
}

// Words and addresses read from the boot-loader flash and the EEPROM.
TEST(ByteOrder, BoardFlashAndEeprom) {
  libtest::temp_dir d;
  std::string flash(0x1F800, '\xff');
  flash += golden("redboot_1f800.bin");
  ASSERT_EQ(write_file(d / "redboot", flash), 0);
  std::string a, b;
  ASSERT_TRUE(tvboot::read_wp188_macs(d / "redboot", a, b));
  EXPECT_EQ(a, "00:0C:42:A1:B2:C3");
  EXPECT_EQ(b, "00:0C:42:A1:B2:C4");
  ASSERT_EQ(write_file(d / "eeprom", golden("eeprom.bin")), 0);
  ASSERT_TRUE(tvboot::read_eeprom_macs(d / "eeprom", a, b));
  EXPECT_EQ(a, "00:D0:12:AB:CD:EF");
  EXPECT_EQ(b, "00:D0:12:AB:CD:F0");
}

}  // namespace
