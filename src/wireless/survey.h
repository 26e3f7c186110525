// Site survey records and the information-element decoder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct site_survey_rec {
  char SSID[33];
  char BSSID[18];
  uint8_t pad0;
  uint16_t channel;  // low 8 bits channel number, high bits width flags
  uint16_t frequency;
  int16_t RSSI;
  int16_t phy_noise;
  uint16_t beacon_period;
  uint16_t capability;
  uint16_t extcap;  // feature flags
  char ENCINFO[128];
  uint8_t pad1[2];
  uint32_t rate_count;
  uint8_t dtim_period;
  uint8_t pad2[7];
  uint64_t active;
  uint64_t busy;
  int16_t numsta;
  char radioname[16];
  uint8_t pad3[6];
};
static_assert(sizeof(site_survey_rec) == 248, "record layout");
static_assert(offsetof(site_survey_rec, channel) == 52 && offsetof(site_survey_rec, extcap) == 64 &&
                  offsetof(site_survey_rec, ENCINFO) == 66 && offsetof(site_survey_rec, rate_count) == 196 &&
                  offsetof(site_survey_rec, active) == 208 && offsetof(site_survey_rec, numsta) == 224 &&
                  offsetof(site_survey_rec, radioname) == 226,
              "record layout");
constexpr int SURVEY_RECORDS = 256;
constexpr const char* SITE_SURVEY_FILE = "/tmp/site_survey";

// Decodes the elements of one BSS into r (SSID, channel flags, keywords, rate, ...).
void survey_decode_ies(const uint8_t* ie, size_t len, site_survey_rec& r);
// Adds a keyword once, bounded by the keyword field.
void survey_add_word(site_survey_rec& r, const char* word);
// The result file's bytes: the records as they are in memory, in the device's native byte
// order (the web interface reads them on the same device).
std::string survey_file_bytes(const site_survey_rec* recs, size_t count);
// The printed line of a mac80211 record (SSID escaped, "hidden" when empty).
std::string survey_line(int index, const site_survey_rec& r);

// Scan-results request of the legacy driver and the size of the buffer it is given.
constexpr int LEGACY_SCAN_RESULTS = 0x89F9;
constexpr size_t LEGACY_SCAN_BUFFER = 24576;
// Converts the legacy driver's scan-results buffer into at most max records (zeroed by the
// caller); returns the number filled.
int survey_decode_legacy(const uint8_t* buf, size_t len, site_survey_rec* recs, int max);
// The printed line of a legacy record.
std::string survey_line_legacy(int index, const site_survey_rec& r);
