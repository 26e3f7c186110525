// Band-steering configuration.
#include <json-c/json.h>

#include "wl_fixture.h"

using WirelessServices = WlStore;

TEST_F(WirelessServices, SteeringSsidsOnceEachAndJsonMembers) {
  add_phy(0, "ath9k", "00:11:22:33:44:55");
  add_phy(1, "ath10k_pci", "00:11:22:33:44:56");
  // Both radios carry the same network name, which must be listed once. Its quotes check that the
  // JSON text is escaped properly.
  for (const char* r : {"wlan0", "wlan1"})
    set({{std::string(r) + "_80211k", "1"}, {std::string(r) + "_80211v", "1"}, {std::string(r) + "_usteer", "1"},
         {std::string(r) + "_ssid", "home \"net\""}});
  set({{"wlan1_vifs", "wlan1.1"}, {"wlan1.1_80211k", "1"}, {"wlan1.1_80211v", "1"}, {"wlan1.1_usteer", "1"},
       {"wlan1.1_ssid", "guest"}, {"usteer_min_snr", "22"}, {"usteer_prefer_5ghz", "1"}});
  auto ssids = usteer_ssids(false);
  // Names keep the order of first appearance: wlan0, then wlan1 as a duplicate, then wlan1.1.
  EXPECT_EQ(ssids, (std::vector<std::string>{"home \"net\"", "guest"}));
  json_object* o = json_tokener_parse(usteer_config(ssids).c_str());
  ASSERT_NE(o, nullptr);
  json_object* v;
  ASSERT_TRUE(json_object_object_get_ex(o, "min_snr", &v));
  EXPECT_EQ(json_object_get_int(v), 22);
  ASSERT_TRUE(json_object_object_get_ex(o, "prefer_5ghz", &v));
  EXPECT_TRUE(json_object_get_boolean(v));
  // This setting is not stored by the test, so 6 is the default.
  ASSERT_TRUE(json_object_object_get_ex(o, "roam_scan_tries", &v));
  EXPECT_EQ(json_object_get_int(v), 6);
  ASSERT_TRUE(json_object_object_get_ex(o, "ssid_list", &v));
  ASSERT_EQ(json_object_array_length(v), 2u);
  EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(v, 0)), "home \"net\"");
  // Releasing the root also frees the members that v pointed to, so this comes after the last
  // read.
  json_object_put(o);
}
