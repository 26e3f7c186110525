// Legacy radio tuning values: channel shift, minimum rates, VAP limit, driver parameters.
#include "wireless/legacy.h"

#include "wl_fixture.h"

using WirelessLegacy = WlStore;

// One step stands for 5 MHz and the sign is reversed, so "15" becomes "-3". Values outside the
// table, such as "7", "20", an empty string or a word, give "0", meaning no shift. The function
// takes its input directly, so a plain TEST without a store is enough.
TEST(WirelessLegacyShift, ChannelShiftTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"15", "-3"}, {"10", "-2"}, {"5", "-1"}, {"0", "0"}, {"-5", "1"}, {"-10", "2"},
      {"-15", "3"}, {"7", "0"}, {"20", "0"}, {"", "0"}, {"ten", "0"}};
  for (const auto& [mhz, arg] : cases) EXPECT_STREQ(legacy_chanshift(mhz), arg) << mhz;
}

// Narrow channels scale the OFDM rates down: the top rate of 54 becomes 27 at 10 MHz, 13.5 at 5
// MHz and 6.75 at 2 MHz, and the next entry above is refused. At 20 MHz a rate of 9 fits only with
// xr.
TEST(WirelessLegacyRates, MinimumRateByChannelWidth) {
  struct row { int width; bool xr; const char* rate; bool fits; };
  const row cases[] = {
      {20, false, "9", false}, {20, false, "13.5", false}, {20, false, "6", true},
      {20, false, "54", true}, {20, true, "9", true},      {40, true, "1.5", false},
      {40, false, "12", true}, {10, false, "27", true},    {10, false, "36", false},
      {10, false, "2", false}, {10, false, "9", true},     {5, false, "13.5", true},
      {5, false, "18", false}, {2, false, "6.75", true},   {2, false, "9", false},
      {80, false, "9", true}};
  for (const row& c : cases)
    EXPECT_EQ(legacy_minrate_fits(c.width, c.xr, c.rate), c.fits) << c.width << "/" << c.xr << "/" << c.rate;
}

// The result survives between calls, so their order matters: 7 from the first call still holds for
// a request of 1, and radio 0 starts over at 4, which is also the result for 0.
TEST(WirelessLegacyVaps, HighWaterMarkResetByRadioZero) {
  EXPECT_EQ(legacy_maxvaps(2, 6), 7);
  EXPECT_EQ(legacy_maxvaps(1, 1), 7);
  EXPECT_EQ(legacy_maxvaps(0, 2), 4);
  EXPECT_EQ(legacy_maxvaps(0, 0), 4);
}

TEST_F(WirelessLegacy, DriverParametersFromSettings) {
  using P = std::vector<std::pair<std::string, long>>;
  auto got = [] {
    P out;
    for (const auto& [n, v] : legacy_driver_params(0)) out.emplace_back(n, v);
    return out;
  };
  // Values expected while nothing is set. Vector comparison is ordered, so the sequence of
  // parameters is tested too.
  const P tail_defaults = {{"csma", 1}, {"intmit", -1}, {"noise_immunity", 4}, {"ofdm_weak_det", 1},
                           {"diversity", 0}, {"rxantenna", 1}, {"txantenna", 1}};
  auto with = [&](P head) {
    head.insert(head.end(), tail_defaults.begin(), tail_defaults.end());
    return head;
  };
  EXPECT_EQ(got(), with({{"dynack_count", 0}, {"distance", 500}}));
  set({{"wlan0_distance", "0"}});
  // Distance "0" swaps the first two entries and yields 100000 with a dynack_count of 20. Polling
  // mode overrides even a distance of 3000 and drops dynack_count.
  EXPECT_EQ(got(), with({{"distance", 100000}, {"dynack_count", 20}}));
  set({{"wlan0_distance", "3000"}, {"wlan0_pollingmode", "1"}});
  EXPECT_EQ(got(), with({{"distance", 100000}}));
  set({{"wlan0_pollingmode", "0"}, {"wlan0_noise_immunity", "-1"}, {"wlan0_csma", "0"},
       {"wlan0_rxantenna", "2"}, {"wlan0_intmit", "x"}});
  // Two head entries put the tail at index 2, so rxantenna, sixth in the tail, is p[7]. The
  // unusable "x" and -1 fall back to the defaults.
  P p = got();
  EXPECT_EQ(p[1], (std::pair<std::string, long>{"distance", 3000}));
  EXPECT_EQ(p[2], (std::pair<std::string, long>{"csma", 0}));
  EXPECT_EQ(p[3], (std::pair<std::string, long>{"intmit", -1}));
  EXPECT_EQ(p[4], (std::pair<std::string, long>{"noise_immunity", 4}));
  EXPECT_EQ(p[7], (std::pair<std::string, long>{"rxantenna", 2}));
}
