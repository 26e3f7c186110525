// Information-element decoding of the site survey.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "wireless/survey.h"

namespace {
using bytes = std::vector<uint8_t>;
bytes el(uint8_t id, bytes body) {
  bytes out = {id, (uint8_t)body.size()};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
site_survey_rec decode(const bytes& ies) {
  site_survey_rec r;
  memset(&r, 0, sizeof r);
  r.numsta = -1;
  survey_decode_ies(ies.data(), ies.size(), r);
  return r;
}
bytes ssid(const char* s) { return el(0, bytes(s, s + strlen(s))); }
bytes meshid(const char* s) { return el(114, bytes(s, s + strlen(s))); }
bytes ht_caps(uint16_t cap, bytes mcs) {
  bytes b = {(uint8_t)cap, (uint8_t)(cap >> 8), 0};
  mcs.resize(16, 0);
  b.insert(b.end(), mcs.begin(), mcs.end());
  b.resize(26, 0);
  return el(45, b);
}
}  // namespace

TEST(WirelessSurvey, RsnWordsOnceEach) {
  bytes rsn = {1, 0, 0x00, 0x0f, 0xac, 4, 2, 0, 0x00, 0x0f, 0xac, 4, 0x00, 0x0f, 0xac, 4,
               2, 0, 0x00, 0x0f, 0xac, 2, 0x00, 0x0f, 0xac, 2, 0, 0};
  site_survey_rec r = decode(cat({ssid("net"), el(48, rsn)}));
  EXPECT_STREQ(r.ENCINFO, "CCMP PSK2");
  EXPECT_STREQ(r.SSID, "net");
}

TEST(WirelessSurvey, ShortRsnGivesTheDefaultAndTruncatedListsStop) {
  EXPECT_STREQ(decode(el(48, {1, 0, 0x00, 0x0f})).ENCINFO, "CCMP");
  // A pairwise count far beyond the element: only the group cipher is read.
  EXPECT_STREQ(decode(el(48, {1, 0, 0x00, 0x0f, 0xac, 2, 0xff, 0x7f, 0x00, 0x0f, 0xac, 4})).ENCINFO, "TKIP");
  // Group and pairwise but no key management: 802.1X.
  EXPECT_STREQ(decode(el(48, {1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4})).ENCINFO, "CCMP IEEE 802.1X");
}

TEST(WirelessSurvey, HtCapabilitiesRateAndWidth) {
  site_survey_rec r = decode(ht_caps(0x0002 | 0x0040, {0xff, 0xff}));
  EXPECT_EQ(r.rate_count, 300u);
  EXPECT_STREQ(r.ENCINFO, "HT40SGI");
  EXPECT_TRUE(r.channel & 0x2000);
  EXPECT_TRUE(r.extcap & 0x02);
  r = decode(ht_caps(0x0020, {0xff}));
  EXPECT_EQ(r.rate_count, 150u);
  EXPECT_STREQ(r.ENCINFO, "HT20SGI");
  EXPECT_EQ(decode(ht_caps(0, {0xff, 0x7f})).rate_count, 0u);  // 0-14: no full stream set
}

TEST(WirelessSurvey, MeshIdentifierWinsOverTheSsid) {
  EXPECT_STREQ(decode(cat({ssid("plain"), meshid("meshy")})).SSID, "meshy");
  site_survey_rec r = decode(cat({meshid("meshy"), ssid("plain")}));
  EXPECT_STREQ(r.SSID, "meshy");
  EXPECT_TRUE(r.extcap & 0x01);
}

TEST(WirelessSurvey, MalformedElementsAreBounded) {
  bytes bad = cat({ssid("ok"), bytes{0, 40, 'x'}});  // length beyond the buffer ends the walk
  EXPECT_STREQ(decode(bad).SSID, "ok");
  bytes longssid(40, 'a');
  EXPECT_STREQ(decode(el(0, longssid)).SSID, "");  // above 32 bytes: not an SSID
  bytes he = {35};
  he.resize(22, 0);
  he[1 + 6] = 0x02;  // 40 MHz in 2.4 GHz, map cut short
  site_survey_rec r = decode(el(255, he));
  EXPECT_TRUE(r.extcap & 0x40);
  EXPECT_EQ(r.rate_count, 0u);
  // Keyword text never overflows.
  bytes many;
  for (int i = 0; i < 40; i++) many = cat({many, ht_caps(i % 2 ? 0x0002 : 0, {0xff}), el(221, {0x50, 0x6f, 0x9a, 28, 0})});
  r = decode(many);
  EXPECT_LT(strnlen(r.ENCINFO, sizeof r.ENCINFO), sizeof r.ENCINFO);
  EXPECT_STREQ(r.ENCINFO, "HT20 OWE HT40");
}

TEST(WirelessSurvey, VendorStationCountAndRadioName) {
  bytes aironet(30, 0);
  memcpy(aironet.data() + 10, "ap-in-the-hall", 14);
  aironet[26] = 0x01, aironet[27] = 0x02;
  site_survey_rec r = decode(el(133, aironet));
  EXPECT_EQ(r.numsta, 0x0102);
  EXPECT_STREQ(r.radioname, "ap-in-the-hall");
}

TEST(WirelessSurvey, PrintedLineEscapesAndHidesEmptySsid) {
  site_survey_rec r;
  memset(&r, 0, sizeof r);
  r.frequency = 2412;
  r.channel = 1;
  r.active = 200, r.busy = 50;
  std::string l = survey_line(0, r);
  EXPECT_NE(l.find("SSID[              hidden]"), std::string::npos) << l;
  EXPECT_NE(l.find("quality[25]"), std::string::npos);
  strcpy(r.SSID, "a\nb");
  EXPECT_NE(survey_line(0, r).find("a\\x0ab"), std::string::npos);
}

TEST(WirelessSurvey, WpaVendorElementGivesOnlyItsSuites) {
  bytes wpa = {0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, 2, 1, 0, 0x00, 0x50, 0xf2, 2,
               1, 0, 0x00, 0x50, 0xf2, 2};
  EXPECT_STREQ(decode(el(221, wpa)).ENCINFO, "TKIP PSK");
  EXPECT_STREQ(decode(el(221, {0x50, 0x6f, 0x9a, 28, 0})).ENCINFO, "OWE");
}

// HE lengths count the element body after the extension ID.
TEST(WirelessSurvey, HeElementLengthsExcludeTheExtensionId) {
  // HE Operation with every optional part: 6 + VHT info 3 + co-hosted 1 + 6 GHz info 5.
  bytes op = {36, 0x00, 0xc0, 0x02, 0x01, 0xff, 0xfc, 0, 0, 0, 0, 33, 0x03, 0, 0, 0};
  ASSERT_EQ(op.size(), 1u + 15);
  site_survey_rec r = decode(el(255, op));
  EXPECT_TRUE(r.extcap & 0x40);
  EXPECT_EQ(r.channel & 0xff00, 0x1200);
  // A body shorter than the fixed part is not an HE Operation element.
  EXPECT_FALSE(decode(el(255, {36, 0, 0, 0, 0, 0})).extcap & 0x40);
  // HE capabilities: 21 to 54 body bytes.
  struct c { size_t body; bool taken; };
  for (const c& x : {c{20, false}, c{21, true}, c{54, true}, c{55, false}}) {
    bytes cap(1 + x.body, 0);
    cap[0] = 35;
    cap[1 + 6] = 0x04;  // 40 and 80 MHz in 5 GHz
    site_survey_rec h = decode(el(255, cap));
    EXPECT_EQ((h.extcap & 0x40) != 0, x.taken) << x.body;
    if (x.taken) EXPECT_STREQ(h.ENCINFO, "HE40 HE80") << x.body;
  }
}

namespace {
// One record of the legacy driver's scan-results buffer (layout in survey.cpp): the driver's
// structure, so its numbers are in the machine's own byte order.
template <typename T>
void put_native(bytes& r, size_t off, T v) {
  memcpy(r.data() + off, &v, sizeof v);
}

bytes legacy_rec(uint16_t freq, uint8_t noise, uint8_t rssi, bytes bssid, const std::string& ssid,
                 const bytes& ies, uint64_t active, uint64_t busy, size_t pad_to = 0) {
  bytes r(64, 0);
  put_native<uint16_t>(r, 2, freq);
  r[6] = noise, r[7] = rssi;
  r[8] = 100;
  put_native<uint16_t>(r, 10, 0x0411);
  for (int i = 0; i < 6; i++) r[13 + i] = bssid[i];
  r[19] = 12;
  r[35] = (uint8_t)ssid.size();
  r[36] = (uint8_t)ies.size();
  put_native<uint64_t>(r, 48, active);
  put_native<uint64_t>(r, 56, busy);
  r.insert(r.end(), ssid.begin(), ssid.end());
  r.insert(r.end(), ies.begin(), ies.end());
  r.resize(std::max(pad_to, (r.size() + 3) & ~size_t(3)), 0);
  put_native<uint16_t>(r, 0, (uint16_t)r.size());
  return r;
}
}  // namespace

TEST(WirelessSurvey, LegacyScanResultsBuffer) {
  bytes ies = cat({el(48, {1, 0, 0x00, 0x0f, 0xac, 4}), el(221, {0x00, 0x50, 0xf2, 1, 1, 0}),
                   el(221, {0x00, 0x50, 0xf2, 2, 0, 1}), el(221, {0x00, 0x03, 0x7f, 1, 1}),
                   el(221, {0x00, 0x0c, 0x42, 0, 0}), el(221, {0x00, 0x0f, 0xac, 1, 0})});
  bytes buf = cat({legacy_rec(2437, 166, 40, {0x00, 0x1A, 0x2b, 0x3C, 0x4d, 0x5E}, "office", ies, 1000, 250),
                   legacy_rec(5180, 0, 20, {2, 0, 0, 0, 0, 1}, "", {}, 0, 0)});
  // A third record that claims more bytes than the buffer holds ends the walk.
  bytes cut = legacy_rec(2412, 160, 10, {2, 0, 0, 0, 0, 2}, "cut", {}, 0, 0);
  cut[0] = 0xff, cut[1] = 0x00;
  buf = cat({buf, cut});
  std::vector<site_survey_rec> rec(SURVEY_RECORDS);
  memset(rec.data(), 0, rec.size() * sizeof rec[0]);
  ASSERT_EQ(survey_decode_legacy(buf.data(), buf.size(), rec.data(), SURVEY_RECORDS), 2);
  const site_survey_rec& a = rec[0];
  EXPECT_STREQ(a.SSID, "office");
  EXPECT_STREQ(a.BSSID, "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(a.frequency, 2437);
  EXPECT_EQ(a.channel, 6);
  EXPECT_EQ(a.phy_noise, -90);
  EXPECT_EQ(a.RSSI, -50);
  EXPECT_EQ(a.capability, 0x0411);
  EXPECT_EQ(a.rate_count, 12u);
  EXPECT_EQ(a.active, 1000u);
  EXPECT_EQ(a.busy, 250u);
  EXPECT_STREQ(a.ENCINFO, "WPA2 WPA WME ATH MTIK");
  EXPECT_EQ(a.beacon_period, 0);
  EXPECT_EQ(a.numsta, 0);
  const site_survey_rec& b = rec[1];
  EXPECT_EQ(b.phy_noise, -95);
  EXPECT_EQ(b.RSSI, -75);
  EXPECT_EQ(b.channel, 36);
  EXPECT_STREQ(b.SSID, "");
  EXPECT_STREQ(b.ENCINFO, "");
  EXPECT_EQ(rec[2].frequency, 0);
  EXPECT_EQ(survey_line_legacy(0, a),
            "[ 0] SSID[              office] BSSID[00:1a:2b:3c:4d:5e] channel[ 6] frequency[2437] rssi[-50] "
            "noise[-90] active[1000] busy[250] quality[25] beacon[0] cap[411] dtim[0] rate[12] "
            "enc[WPA2 WPA WME ATH MTIK]\n");
}

TEST(WirelessSurvey, LegacyBufferIsBounded) {
  std::vector<site_survey_rec> rec(SURVEY_RECORDS);
  auto decode_buf = [&](const bytes& buf) {
    memset(rec.data(), 0, rec.size() * sizeof rec[0]);
    return survey_decode_legacy(buf.data(), buf.size(), rec.data(), SURVEY_RECORDS);
  };
  // A length below the header ends the walk (never loops on length 0).
  bytes zero(128, 0);
  EXPECT_EQ(decode_buf(zero), 0);
  // SSID and element lengths beyond the record are cut at its end; an SSID above 32 is clamped.
  bytes r = legacy_rec(2412, 160, 10, {2, 0, 0, 0, 0, 3}, std::string(40, 's'), {}, 0, 0);
  r[36] = 200;
  ASSERT_EQ(decode_buf(r), 1);
  EXPECT_EQ(strlen(rec[0].SSID), 32u);
  r = legacy_rec(2412, 160, 10, {2, 0, 0, 0, 0, 3}, "ab", {}, 0, 0);
  r[35] = 250;
  ASSERT_EQ(decode_buf(r), 1);
  EXPECT_STREQ(rec[0].SSID, "ab");
  // Fewer than 64 bytes left: no record. More records than room: only max are filled.
  EXPECT_EQ(decode_buf(bytes(63, 0x40)), 0);
  bytes many;
  for (int i = 0; i < 300; i++) many = cat({many, legacy_rec(2412, 160, 10, {2, 0, 0, 0, 1, (uint8_t)i}, "n", {}, 0, 0)});
  EXPECT_EQ(decode_buf(many), SURVEY_RECORDS);
  EXPECT_STREQ(rec[255].BSSID, "02:00:00:00:01:ff");
}
