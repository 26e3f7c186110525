// Legacy site survey: the driver's scan-results buffer (a run of records) into records, and
// their printed lines.
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "wireless/survey.h"

namespace {

// The records a bounded walk sees: each at least its 64-byte header, none past the end.
int expected_records(const uint8_t* data, size_t size, int max) {
  int n = 0;
  size_t off = 0;
  while (n < max && size - off >= 64) {
    uint16_t len;
    memcpy(&len, data + off, 2);
    if (len < 64 || len > size - off) break;
    n++;
    off += len;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A few slots only, so both the end of the buffer and the end of the table are reached.
  const int max = 8;
  std::vector<site_survey_rec> recs(max + 1), again(max + 1);
  memset(recs.data(), 0, recs.size() * sizeof recs[0]);
  memset(again.data(), 0, again.size() * sizeof again[0]);
  int n = survey_decode_legacy(data, size, recs.data(), max);
  FUZZ_CHECK(n == expected_records(data, size, max), "record count");
  static const site_survey_rec zero{};
  FUZZ_CHECK(memcmp(&recs[max], &zero, sizeof zero) == 0, "a record past the table written");
  FUZZ_CHECK(survey_decode_legacy(data, size, again.data(), max) == n &&
                 memcmp(recs.data(), again.data(), recs.size() * sizeof recs[0]) == 0,
             "decoding twice differs");
  for (int i = 0; i < n; i++) {
    const site_survey_rec& r = recs[i];
    FUZZ_CHECK(strnlen(r.SSID, sizeof r.SSID) <= 32, "SSID longer than 32 bytes");
    FUZZ_CHECK(strnlen(r.BSSID, sizeof r.BSSID) == 17, "BSSID not a MAC text");
    FUZZ_CHECK(strnlen(r.ENCINFO, sizeof r.ENCINFO) < sizeof r.ENCINFO, "ENCINFO unterminated");
    std::string line = survey_line_legacy(i, r);
    FUZZ_CHECK(!line.empty() && line.find('\n') == line.size() - 1, line);
    for (unsigned char c : line.substr(0, line.size() - 1)) FUZZ_CHECK(c >= 0x20 && c < 0x7f, line);
  }
  return 0;
}
