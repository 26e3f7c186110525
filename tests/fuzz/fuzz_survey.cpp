// Site survey: the information elements of one scanned BSS into a record, and its printed line.
#include <cstring>
#include <set>

#include "fuzz_common.h"
#include "wireless/survey.h"

namespace {

const std::set<std::string> kWords = {
    "Use group cipher suite", "WEP-40", "TKIP", "CCMP", "WEP-104", "AES-128-CMAC", "NO-GROUP",
    "GCMP-128", "GCMP-256", "CCMP-256", "AES-128-GMAC", "AES-256-GMAC", "AES-256-CMAC", "FT/EAP",
    "FT/PSK", "EAP/SHA-256", "PSK/SHA-256", "TDLS/TPK", "SAE/PSK3", "FT/SAE", "EAP/SUITE-B",
    "EAP/SUITE-B-192", "FILS/SHA256", "FILS/SHA384", "FT-FILS/SHA256", "FT-FILS/SHA384", "OWE",
    "EAP/WPA2", "EAP/WPA", "PSK2", "PSK", "IEEE 802.1X", "WPA", "HT40SGI", "HT40", "HT20SGI", "HT20",
    "HE40", "HE80", "HE160", "HE80+80", "VHT160SGI", "VHT160", "VHT80+80", "VHT80SGI", "VHT80"};

site_survey_rec fresh() {
  site_survey_rec r;
  memset(&r, 0, sizeof r);
  r.numsta = -1;
  return r;
}

void check_text(const char* field, size_t cap, const char* what) {
  FUZZ_CHECK(strnlen(field, cap) < cap, what);
}

void check_record(const site_survey_rec& r) {
  check_text(r.SSID, sizeof r.SSID, "SSID unterminated");
  check_text(r.ENCINFO, sizeof r.ENCINFO, "ENCINFO unterminated");
  check_text(r.radioname, sizeof r.radioname, "radioname unterminated");
  static const site_survey_rec zero = fresh();
  FUZZ_CHECK(memcmp(r.BSSID, zero.BSSID, sizeof r.BSSID) == 0, "BSSID written by the decoder");
  FUZZ_CHECK(r.pad0 == 0 && !memcmp(r.pad1, zero.pad1, sizeof r.pad1) &&
                 !memcmp(r.pad2, zero.pad2, sizeof r.pad2) && !memcmp(r.pad3, zero.pad3, sizeof r.pad3),
             "padding written");
  // Keywords: known ones, each once ("VHT160 VHT80+80" is one keyword of two words).
  std::string enc = r.ENCINFO;
  std::set<std::string> seen;
  size_t i = 0;
  while (i < enc.size()) {
    size_t best = 0;
    for (const std::string& w : kWords)
      if (enc.compare(i, w.size(), w) == 0 && (i + w.size() == enc.size() || enc[i + w.size()] == ' ') &&
          w.size() > best)
        best = w.size();
    FUZZ_CHECK(best > 0, enc);
    std::string w = enc.substr(i, best);
    FUZZ_CHECK(seen.insert(w).second || w == "VHT160" || w == "VHT80+80", enc);
    i += best + 1;
  }
  FUZZ_CHECK(enc.empty() || enc.back() != ' ', enc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  site_survey_rec r = fresh();
  survey_decode_ies(data, size, r);
  check_record(r);

  // The last SSID element names the network (unless there is a mesh id, which takes precedence).
  {
    bool mesh = false, named = false;
    std::string want;
    for (size_t o = 0; o + 2 <= size && o + 2 + data[o + 1] <= size; o += 2 + data[o + 1]) {
      mesh |= data[o] == 114 && data[o + 1] <= 32;
      if (data[o] == 0 && data[o + 1] <= 32 && !mesh)
        want.assign(reinterpret_cast<const char*>(data) + o + 2, data[o + 1]), named = true;
    }
    want = want.substr(0, want.find('\0'));
    if (named && !mesh) FUZZ_CHECK(want == r.SSID, want);
  }

  // Decoding is a function of the elements alone.
  site_survey_rec again = fresh();
  survey_decode_ies(data, size, again);
  FUZZ_CHECK(memcmp(&r, &again, sizeof r) == 0, "decoding twice differs");

  // An element that runs past the end is refused and changes nothing.
  std::string cut(reinterpret_cast<const char*>(data), size);
  cut += '\x30';  // RSN, claiming more bytes than follow
  cut += '\x7f';
  cut += std::string("\x01\x00\x00\x0f\xac\x04", 6);
  site_survey_rec with_cut = fresh();
  // Only when the original stream ends on an element boundary is the extra element seen.
  size_t off = 0;
  while (off + 2 <= size && off + 2 + data[off + 1] <= size) off += 2 + data[off + 1];
  if (off == size) {
    survey_decode_ies(reinterpret_cast<const uint8_t*>(cut.data()), cut.size(), with_cut);
    FUZZ_CHECK(memcmp(&r, &with_cut, sizeof r) == 0, "a truncated element changed the record");
  }

  // A keyword already present is not added again.
  if (r.ENCINFO[0]) {
    std::string before = r.ENCINFO;
    std::string first = before.substr(0, before.find(' '));
    survey_add_word(r, first.c_str());
    FUZZ_CHECK(before == r.ENCINFO, before);
  }

  // The printed line: one line, printable, bounded.
  r.frequency = 2412;
  memcpy(r.BSSID, "00:11:22:33:44:55", 18);
  std::string line = survey_line(0, r);
  FUZZ_CHECK(!line.empty() && line.back() == '\n', line);
  FUZZ_CHECK(line.find('\n') == line.size() - 1, line);
  for (unsigned char c : line.substr(0, line.size() - 1)) FUZZ_CHECK(c >= 0x20 && c < 0x7f, line);
  FUZZ_CHECK(line.size() < 33 * 4 + 128 + 400, line);
  return 0;
}
