// Site survey: scan over nl80211, survey counters, element decoding, the result file.
#include "wireless/survey.h"

#include <fcntl.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/wireless/wireless.h"
#include "wireless/wifi.h"

// Keeps ENCINFO as a list of words separated by spaces, without duplicates. Decoders can thus
// report the same cipher several times, for instance as group and pairwise cipher, and it shows
// once.
void survey_add_word(site_survey_rec& r, const char* word) {
  std::string have(r.ENCINFO, strnlen(r.ENCINFO, sizeof r.ENCINFO));
  // Whole words are compared, in four positions: sole, first, middle and last. A plain substring
  // search would find HT40 inside HT40SGI and drop it.
  if (have == word || have.rfind(std::string(word) + " ", 0) == 0 ||
      have.find(" " + std::string(word) + " ") != std::string::npos ||
      (have.size() > strlen(word) && have.compare(have.size() - strlen(word), std::string::npos, word) == 0 &&
       have[have.size() - strlen(word) - 1] == ' '))
    return;
  std::string next = have.empty() ? std::string(word) : have + " " + word;
  // A word that does not fit together with its null byte is left out entirely, so the list never
  // ends in half a word. A shorter word added later may still fit.
  if (next.size() >= sizeof r.ENCINFO) return;
  memcpy(r.ENCINFO, next.c_str(), next.size() + 1);
}

namespace {
// Information elements are little-endian on every host and need not be aligned, so the value is
// put together from bytes.
uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

// Takes a four-byte suite selector: three bytes of OUI and a type. 00:0f:ac:04 gives "CCMP". The
// caller must make sure that four bytes are there; an unknown selector gives null, which add()
// ignores.
const char* cipher_name(const uint8_t* s) {
  static const char* const NAMES[] = {"Use group cipher suite", "WEP-40", "TKIP", nullptr, "CCMP", "WEP-104",
                                      "AES-128-CMAC", "NO-GROUP", "GCMP-128", "GCMP-256", "CCMP-256",
                                      "AES-128-GMAC", "AES-256-GMAC", "AES-256-CMAC"};
  if (s[0] == 0x00 && s[1] == 0x0f && s[2] == 0xac && s[3] <= 13) return NAMES[s[3]];
  // The older WPA selectors share the numbering up to 5, so the same table serves them with a
  // lower limit.
  if (s[0] == 0x00 && s[1] == 0x50 && s[2] == 0xf2 && s[3] <= 5) return NAMES[s[3]];
  return nullptr;
}

const char* akm_name(const uint8_t* s, bool rsn) {
  static const char* const NAMES[] = {nullptr, nullptr, nullptr, "FT/EAP", "FT/PSK", "EAP/SHA-256",
                                      "PSK/SHA-256", "TDLS/TPK", "SAE/PSK3", "FT/SAE", nullptr, "EAP/SUITE-B",
                                      "EAP/SUITE-B-192", nullptr, "FILS/SHA256", "FILS/SHA384",
                                      "FT-FILS/SHA256", "FT-FILS/SHA384", "OWE"};
  bool oui = (s[0] == 0x00 && s[1] == 0x0f && s[2] == 0xac) || (s[0] == 0x00 && s[1] == 0x50 && s[2] == 0xf2);
  // The limits keep the index inside the table. Types 1 and 2 are dealt with below because their
  // names depend on the element they came from; gaps in the table return null.
  if (!oui || s[3] < 1 || s[3] > 18) return nullptr;
  if (s[3] == 1) return rsn ? "EAP/WPA2" : "EAP/WPA";
  if (s[3] == 2) return rsn ? "PSK2" : "PSK";
  return NAMES[s[3]];
}

void add(site_survey_rec& r, const char* w) {
  if (w) survey_add_word(r, w);
}

// Walks the body shared by the RSN element and the WPA vendor element: version, group cipher,
// pairwise list, key management list, capabilities, PMKIDs, group management cipher. Later fields
// may be absent, and words found before a cut stay in the record.
void security_words(site_survey_rec& r, const uint8_t* d, size_t len, bool rsn) {
  // The ciphers the two standards assume when the element names none.
  const char* def = rsn ? "CCMP" : "TKIP";
  if (len >= 2 && len <= 5) {
    add(r, def);
    return;
  }
  if (len < 6) return;
  d += 2, len -= 2;  // version
  add(r, cipher_name(d));
  d += 4, len -= 4;
  if (len < 2) return;
  // Each list is a count followed by four-byte selectors. The count is checked against the bytes
  // left before any of them is read. An RSN body with CCMP as group and pairwise cipher and a
  // pre-shared key is 20 bytes long and yields "CCMP PSK2".
  size_t n = le16(d);
  d += 2, len -= 2;
  if (n * 4 > len) return;
  for (size_t i = 0; i < n; i++) add(r, cipher_name(d + 4 * i));
  d += 4 * n, len -= 4 * n;
  if (len < 2) {
    // An element that ends before the key management list means 802.1X by default.
    add(r, "IEEE 802.1X");
    return;
  }
  n = le16(d);
  d += 2, len -= 2;
  if (n * 4 > len) return;
  for (size_t i = 0; i < n; i++) add(r, akm_name(d + 4 * i, rsn));
  d += 4 * n, len -= 4 * n;
  if (len < 2) return;
  d += 2, len -= 2;  // capabilities
  if (len < 2) return;
  // PMKIDs are 16 bytes each. They are of no interest here, but have to be skipped to reach the
  // cipher for management frames behind them.
  n = le16(d);
  d += 2, len -= 2;
  if (n * 16 > len) return;
  d += 16 * n, len -= 16 * n;
  if (len >= 4) add(r, cipher_name(d));
}

// Derives a nominal top rate from the bitmap of supported HT rates, 150 Mbit/s for each spatial
// stream of eight MCS values. The bytes ff ff 00 00 give a highest index of 15 and thus 300. Any
// other end of the run leaves rate_count as it was.
void ht_mcs_rate(site_survey_rec& r, const uint8_t* mcs) {
  int highest = -1;
  for (int i = 0; i <= 76; i++) {
    if (!(mcs[i / 8] & (1 << (i % 8)))) continue;
    // Only an unbroken run from 0 counts. MCS 32 is a special 40 MHz mode outside that run, so it
    // is accepted without raising the highest index.
    if (i == highest + 1 || i == 32) {
      if (i != 32) highest = i;
    } else {
      break;
    }
  }
  if (highest == 7) r.rate_count = 150;
  else if (highest == 15) r.rate_count = 300;
  else if (highest == 23) r.rate_count = 450;
  else if (highest == 31) r.rate_count = 600;
}

// Cuts the text to the buffer and always ends it with a null byte. `cap` must be at least 1, as
// cap - 1 would wrap around for 0.
void copy_text(char* dst, size_t cap, const uint8_t* src, size_t n) {
  n = std::min(n, cap - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// Tells vendor elements apart by their three-byte OUI; `p` and `pl` cover what follows it. Each
// byte is read after a length check of its own, since the layouts differ between vendors.
void vendor(site_survey_rec& r, const uint8_t* d, size_t len) {
  if (len < 3) return;
  const uint8_t* p = d + 3;
  size_t pl = len - 3;
  if (d[0] == 0x00 && d[1] == 0x50 && d[2] == 0xf2 && pl >= 1) {
    // Type 1 under this OUI is the WPA element. Past the type byte it has the layout of the RSN
    // body, so the same parser handles it with the WPA defaults.
    if (p[0] == 1 && pl - 1 >= 2) security_words(r, p + 1, pl - 1, false);
    return;
  }
  if (d[0] == 0x50 && d[1] == 0x6f && d[2] == 0x9a && pl >= 2 && p[0] == 28) {
    add(r, "OWE");
    return;
  }
  if (d[0] == 0x00 && d[1] == 0x10 && d[2] == 0x18 && pl >= 1 && p[0] == 2) {
    const uint8_t* q = p + 1;
    size_t ql = pl - 1;
    if (ql > 4) r.numsta = q[4];
    if (ql > 6 && (q[6] & 0x80)) r.extcap |= 0x10;
    return;
  }
  if (d[0] == 0x00 && d[1] == 0x0c && d[2] == 0x42) {
    // Byte 17 holds the name length and the name follows it. The name is taken if it is shorter
    // than 16 bytes and ends within the element; otherwise an earlier radioname stays.
    if (pl > 17 && p[17] < 16 && 18 + (size_t)p[17] <= pl) copy_text(r.radioname, sizeof r.radioname, p + 18, p[17]);
    if (pl > 8 && (p[8] & 0x04)) r.extcap |= 0x20;
  }
}

void extension(site_survey_rec& r, const uint8_t* d, size_t len) {
  if (len < 1) return;
  // Length limits and offsets count the body after the extension ID.
  const uint8_t* b = d + 1;
  size_t bl = len - 1;
  // HE capabilities. The minimum of 21 is 6 bytes of MAC capabilities, 11 of PHY capabilities and
  // 4 of rate map, so b[6] is the first PHY byte, which holds the channel widths.
  if (d[0] == 35 && bl >= 21 && bl <= 54) {
    r.extcap |= 0x40;
    uint8_t w = b[6];
    bool two = w & 0x02, five = w & 0x04;
    if (two) r.channel |= 0x1000, add(r, "HE40");
    if (five) r.channel |= 0x1100, add(r, "HE40"), add(r, "HE80");
    if (w & 0x08) r.channel |= 0x0200, add(r, "HE160");
    if (w & 0x10) r.channel |= 0x0200, add(r, "HE80+80");
    if (two || five) {
      if (bl >= 17 + 5) {
        // The map has two bits for each of eight spatial streams, and 3 means that the stream is
        // not supported. For 0xfffa the lowest two fields are 2 and the rest 3, so two streams are
        // counted and the rate becomes 300.
        uint16_t map = le16(b + 17);
        int ss = 0;
        for (int i = 0; i < 8; i++)
          if (((map >> (2 * i)) & 3) != 3) ss++;
        r.rate_count = 150 * ss;
      } else {
        r.rate_count = 0;
      }
    }
  } else if (d[0] == 36 && bl >= 6 && bl <= 15) {
    r.extcap |= 0x40;
    // HE operation. Optional fields sit between the fixed part and the 6 GHz information, so their
    // presence bits move the offset. With both present it is 6 + 3 + 1 = 10, and the five bytes of
    // 6 GHz information end at 15, the upper length limit above.
    size_t off = 6;  // parameters (3), colour (1), basic MCS (2)
    if (b[1] & 0x40) off += 3;
    if (b[1] & 0x80) off += 1;
    if ((b[2] & 0x02) && off + 5 <= bl) {
      // The byte after the primary channel is the control field, whose low two bits give the
      // width.
      int width = b[off + 1] & 3;
      if (width == 1) r.channel |= 0x1000;
      else if (width == 2) r.channel |= 0x1100;
      else if (width == 3) r.channel |= 0x1200;
    }
  }
}
}  // namespace

// Adds what the elements say to `r`, in the order they arrive. The caller has to clear the record
// first, since flags are or'ed in, rates are summed and words are appended. An element that claims
// more bytes than are left ends the walk.
void survey_decode_ies(const uint8_t* ie, size_t len, site_survey_rec& r) {
  while (len >= 2 && (size_t)ie[1] + 2 <= len) {
    uint8_t id = ie[0], l = ie[1];
    const uint8_t* d = ie + 2;
    switch (id) {
      case 0:
        // Flag 0x01 says that a mesh ID already fills the field, so the SSID element does not
        // overwrite it. The mesh ID in turn replaces an SSID copied earlier, which makes the
        // result independent of their order.
        if (l <= 32 && !(r.extcap & 0x01)) copy_text(r.SSID, sizeof r.SSID, d, l);
        break;
      case 1:
      case 50:
        // Basic and extended rates add up to a plain count of rates. An HT or HE element further
        // on can replace it with a rate in Mbit/s.
        r.rate_count += l;
        break;
      case 3:
        // An assignment, which clears any width flags set so far. Elements normally come in
        // ascending ID order, so the HT, VHT and HE elements add their flags afterwards.
        if (l == 1) r.channel = d[0];
        break;
      case 5:
        if (l >= 4) r.dtim_period = d[1];
        break;
      case 45:
        if (l == 26) {
          r.extcap |= 0x02;
          uint16_t cap = le16(d);
          if (cap & 0x0002) {
            add(r, (cap & 0x0040) ? "HT40SGI" : "HT40");
            r.channel |= 0x2000;
          } else {
            add(r, (cap & 0x0020) ? "HT20SGI" : "HT20");
          }
          ht_mcs_rate(r, d + 3);
        }
        break;
      case 48:
        if (l >= 2) security_words(r, d, l, true);
        break;
      case 61:
        if (l == 22) {
          r.channel |= 0x1000;
          r.extcap |= 0x02;
          // The low two bits give the side of the secondary channel; non-zero means that a 40 MHz
          // channel is in use.
          if (d[1] & 0x03) r.extcap |= 0x08;
        }
        break;
      case 114:
        if (l <= 32) {
          r.extcap |= 0x01;
          copy_text(r.SSID, sizeof r.SSID, d, l);
        }
        break;
      case 133:
        // This count is stored high byte first, unlike the fields read with le16. The two lengths
        // are checked separately because the name ends at byte 25 and the count at byte 28.
        if (l >= 28) r.numsta = (int16_t)((d[26] << 8) | d[27]);
        if (l >= 25) copy_text(r.radioname, sizeof r.radioname, d + 10, 15);
        break;
      case 191:
        if (l >= 12) {
          r.extcap |= 0x04;
          uint32_t cap = d[0] | (d[1] << 8) | (d[2] << 16) | ((uint32_t)d[3] << 24);
          // Bits 2 and 3 give the supported widths beyond 80 MHz: 0 none, 1 for 160, 2 for 160 and
          // 80+80. A value of 3 adds no word. The short guard interval bit differs, 0x20 for 80
          // MHz and 0x40 for 160.
          int set = (cap >> 2) & 3;
          if (set == 1) add(r, (cap & 0x40) ? "VHT160SGI" : "VHT160");
          else if (set == 2) add(r, "VHT160 VHT80+80"), r.channel |= 0x1200;
          else if (set == 0) add(r, (cap & 0x20) ? "VHT80SGI" : "VHT80");
        }
        break;
      case 192:
        if (l >= 5) {
          r.channel |= 0x1000;
          if (d[0] == 1) r.channel |= 0x0100;
          else if (d[0] == 2 || d[0] == 3) r.channel |= 0x0200;
          r.extcap |= 0x04;
        }
        break;
      case 221:
        vendor(r, d, l);
        break;
      case 255:
        extension(r, d, l);
        break;
      default:
        break;
    }
    len -= (size_t)l + 2;
    ie += (size_t)l + 2;
  }
}

namespace {
// The field need not be null-terminated, so the loop also stops at its size. Control characters
// could break the one-line format and are escaped; the backslash is escaped too, as \x5c, so an
// escape cannot be confused with literal text.
std::string printed_ssid(const site_survey_rec& r) {
  std::string ssid;
  for (size_t k = 0; k < sizeof r.SSID && r.SSID[k]; k++) {
    unsigned char c = (unsigned char)r.SSID[k];
    if (c < 0x20 || c > 0x7e || c == '\\') ssid += strfmt("\\x%02x", c);
    else ssid.push_back((char)c);
  }
  return ssid.empty() ? "hidden" : ssid;
}
}  // namespace

std::string survey_line(int i, const site_survey_rec& r) {
  std::string ssid = printed_ssid(r);
  // Share of the active time in which the channel was busy, in whole percent: busy 25 of active
  // 200 gives 12. Without survey data active is 0, and the test avoids the division by zero.
  unsigned long long q = r.active ? r.busy * 100 / r.active : 0;
  return strfmt("[%2d] SSID[%20s] BSSID[%s] channel[%2d/%4d] frequency[%4d] numsta[%d] rssi[%d] noise[%d] "
                "active[%llu] busy[%llu] quality[%llu] beacon[%d] cap[%x] dtim[%d] rate[%d] enc[%s] extcap[0x%02X]\n",
                i, ssid.c_str(), r.BSSID, r.channel & 0xff, r.channel, r.frequency, r.numsta, r.RSSI, r.phy_noise,
                (unsigned long long)r.active, (unsigned long long)r.busy, q, r.beacon_period, r.capability,
                r.dtim_period, (int)r.rate_count, r.ENCINFO, r.extcap);
}

std::string survey_line_legacy(int i, const site_survey_rec& r) {
  std::string ssid = printed_ssid(r);
  unsigned long long q = r.active ? r.busy * 100 / r.active : 0;
  return strfmt("[%2d] SSID[%20s] BSSID[%s] channel[%2d] frequency[%4d] rssi[%d] noise[%d] active[%llu] "
                "busy[%llu] quality[%llu] beacon[%d] cap[%x] dtim[%d] rate[%d] enc[%s]\n",
                i, ssid.c_str(), r.BSSID, r.channel & 0xff, r.frequency, r.RSSI, r.phy_noise,
                (unsigned long long)r.active, (unsigned long long)r.busy, q, r.beacon_period, r.capability,
                r.dtim_period, (int)r.rate_count, r.ENCINFO);
}

// The legacy driver's scan-results buffer is a run of records, each starting on the offset
// the previous one's length gives (native byte order):
//   0  u16 record length (header, SSID and elements; a multiple of 4)
//   2  u16 frequency in MHz
//   4  u16 channel flags
//   6  u8  noise floor (dBm + 256; 0 unknown)
//   7  u8  signal above the noise floor
//   8  u8  beacon interval, 9 pad
//  10  u16 capability information
//  12  u8  ERP element
//  13  u8[6] BSSID
//  19  u8  number of rates, 20 u8[15] rates
//  35  u8  SSID length
//  36  u8  element length
//  37  pad to 48
//  48  u64 channel active time, 56 u64 channel busy time
//  64  SSID, then the elements
// A record shorter than its header or longer than what is left ends the walk; the SSID and
// the elements are read only as far as the record reaches.
int survey_decode_legacy(const uint8_t* buf, size_t len, site_survey_rec* recs, int max) {
  constexpr size_t HDR = 64;
  int n = 0;
  size_t off = 0;
  // `off` never passes `len`, because each record length is checked against the rest, so the
  // unsigned subtraction cannot wrap around.
  while (n < max && len - off >= HDR) {
    const uint8_t* p = buf + off;
    uint16_t reclen;
    // Copied out with memcpy because the byte buffer gives no promise of alignment for wider
    // types.
    memcpy(&reclen, p, 2);
    // The lower limit also guarantees progress: a length of 0 would otherwise keep the loop on the
    // same record.
    if (reclen < HDR || reclen > len - off) break;
    site_survey_rec& r = recs[n];
    uint16_t freq;
    memcpy(&freq, p + 2, 2);
    r.frequency = freq;
    r.channel = (uint16_t)(ieee80211_mhz2ieee(freq) & 0xff);
    // A stored 161 means -95 dBm, the value also used when the noise is unknown. The signal is
    // relative to it, so with p[7] at 40 the RSSI is -55.
    r.phy_noise = p[6] ? (int16_t)(p[6] - 256) : -95;
    r.RSSI = (int16_t)(r.phy_noise + p[7]);
    memcpy(&r.capability, p + 10, 2);
    std::string b = strfmt("%02x:%02x:%02x:%02x:%02x:%02x", p[13], p[14], p[15], p[16], p[17], p[18]);
    copy_text(r.BSSID, sizeof r.BSSID, (const uint8_t*)b.data(), b.size());
    r.rate_count = p[19];
    memcpy(&r.active, p + 48, 8);
    memcpy(&r.busy, p + 56, 8);
    size_t room = reclen - HDR;
    size_t ssid_len = std::min<size_t>(p[35], room);
    copy_text(r.SSID, sizeof r.SSID, p + HDR, std::min<size_t>(ssid_len, 32));
    // The elements start after the SSID length the record states, even when that is above the 32
    // bytes copied. Both lengths are limited by `room`, so neither reaches into the next record.
    const uint8_t* ie = p + HDR + ssid_len;
    size_t ie_len = std::min<size_t>(p[36], room - ssid_len);
    while (ie_len >= 2 && (size_t)ie[1] + 2 <= ie_len) {
      const uint8_t* d = ie + 2;
      size_t l = ie[1];
      // The presence of an element is enough for a word here; ciphers and key types inside it are
      // not decoded as they are in survey_decode_ies.
      if (ie[0] == 48) {
        add(r, "WPA2");
      } else if (ie[0] == 221 && l >= 4) {
        auto oui = [&](uint8_t a, uint8_t b2, uint8_t c, uint8_t t) {
          return d[0] == a && d[1] == b2 && d[2] == c && d[3] == t;
        };
        if (oui(0x00, 0x50, 0xf2, 1)) add(r, "WPA");
        else if (oui(0x00, 0x0f, 0xac, 1)) add(r, "WPA2");
        else if (oui(0x00, 0x50, 0xf2, 2)) add(r, "WME");
        else if (oui(0x00, 0x03, 0x7f, 1)) add(r, "ATH");
        else if (oui(0x00, 0x0c, 0x42, 0)) add(r, "MTIK");
      }
      ie += l + 2;
      ie_len -= l + 2;
    }
    n++;
    off += reclen;
  }
  return n;
}

// The file is the raw memory of the records, so its reader must use the same struct layout and
// byte order.
std::string survey_file_bytes(const site_survey_rec* recs, size_t count) {
  return std::string(reinterpret_cast<const char*>(recs), count * sizeof(site_survey_rec));
}

namespace {
constexpr int MAX_FREQ = 7000;
// State passed through both netlink dumps. The survey dump fills the tables, indexed directly by
// frequency in MHz, and the scan dump looks its values up there while it fills `rec` and `count`.
struct survey_ctx {
  std::vector<int32_t> noise = std::vector<int32_t>(MAX_FREQ, -95);
  std::vector<uint64_t> active = std::vector<uint64_t>(MAX_FREQ, 0), busy = std::vector<uint64_t>(MAX_FREQ, 0);
  std::vector<site_survey_rec> rec = std::vector<site_survey_rec>(SURVEY_RECORDS);
  int count = 0;
};

// Runs once for each channel the driver reports. Returning NL_SKIP moves on to the next message,
// so an incomplete entry does not end the dump.
int survey_cb(nl_msg* msg, void* arg) {
  auto* c = static_cast<survey_ctx*>(arg);
  nlattr* tb[NL80211_ATTR_MAX + 1];
  genlmsghdr* gh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
  nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gh, 0), genlmsg_attrlen(gh, 0), nullptr);
  if (!tb[NL80211_ATTR_SURVEY_INFO]) return NL_SKIP;
  nlattr* si[NL80211_SURVEY_INFO_MAX + 1];
  if (nla_parse_nested(si, NL80211_SURVEY_INFO_MAX, tb[NL80211_ATTR_SURVEY_INFO], nullptr)) {
    fprintf(stderr, "failed to parse nested attributes!\n");
    return NL_SKIP;
  }
  if (!si[NL80211_SURVEY_INFO_FREQUENCY]) return NL_SKIP;
  uint32_t f = nla_get_u32(si[NL80211_SURVEY_INFO_FREQUENCY]);
  if (f >= (uint32_t)MAX_FREQ) return NL_SKIP;
  // The attribute is an unsigned byte that carries a signed dBm value, hence the cast: 161 becomes
  // -95.
  c->noise[f] = si[NL80211_SURVEY_INFO_NOISE] ? (int8_t)nla_get_u8(si[NL80211_SURVEY_INFO_NOISE]) : -95;
  // Both times are needed for a ratio, so if either is missing both are set to 0, which the
  // printed line turns into quality 0.
  if (si[NL80211_SURVEY_INFO_TIME] && si[NL80211_SURVEY_INFO_TIME_BUSY]) {
    c->active[f] = nla_get_u64(si[NL80211_SURVEY_INFO_TIME]);
    c->busy[f] = nla_get_u64(si[NL80211_SURVEY_INFO_TIME_BUSY]);
  } else {
    c->active[f] = c->busy[f] = 0;
  }
  return NL_SKIP;
}

int scan_cb(nl_msg* msg, void* arg) {
  auto* c = static_cast<survey_ctx*>(arg);
  // Further networks are ignored once the table is full, but the dump is still read to its end.
  if (c->count >= SURVEY_RECORDS) return NL_SKIP;
  nlattr* tb[NL80211_ATTR_MAX + 1];
  genlmsghdr* gh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
  nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gh, 0), genlmsg_attrlen(gh, 0), nullptr);
  if (!tb[NL80211_ATTR_BSS]) {
    fprintf(stderr, "bss info missing!\n");
    return NL_SKIP;
  }
  nlattr* bss[NL80211_BSS_MAX + 1];
  if (nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], nullptr)) {
    fprintf(stderr, "failed to parse nested attributes!\n");
    return NL_SKIP;
  }
  if (!bss[NL80211_BSS_BSSID] || nla_len(bss[NL80211_BSS_BSSID]) < 6) return NL_SKIP;
  // The record counts as used only when `count` goes up at the end. The returns above happen
  // before anything is written to it.
  site_survey_rec& r = c->rec[c->count];
  r.rate_count = 0;
  r.ENCINFO[0] = 0;
  std::string b = ether_etoa(static_cast<const uint8_t*>(nla_data(bss[NL80211_BSS_BSSID])));
  copy_text(r.BSSID, sizeof r.BSSID, (const uint8_t*)b.data(), b.size());
  int freq = bss[NL80211_BSS_FREQUENCY] ? (int)nla_get_u32(bss[NL80211_BSS_FREQUENCY]) : 0;
  r.frequency = (uint16_t)freq;
  if (bss[NL80211_BSS_BEACON_INTERVAL]) r.beacon_period = nla_get_u16(bss[NL80211_BSS_BEACON_INTERVAL]);
  if (bss[NL80211_BSS_CAPABILITY]) r.capability = nla_get_u16(bss[NL80211_BSS_CAPABILITY]);
  // The signal comes in hundredths of a dBm as a signed value in an unsigned attribute. The cast
  // must come before the division: -5500 gives -55.
  if (bss[NL80211_BSS_SIGNAL_MBM]) r.RSSI = (int16_t)((int32_t)nla_get_u32(bss[NL80211_BSS_SIGNAL_MBM]) / 100);
  // The first set of elements is preferred and the beacon's set is the substitute. A network with
  // neither still gets a record, with an empty SSID that prints as "hidden".
  nlattr* ies = bss[NL80211_BSS_INFORMATION_ELEMENTS] ? bss[NL80211_BSS_INFORMATION_ELEMENTS] : bss[NL80211_BSS_BEACON_IES];
  if (ies) survey_decode_ies(static_cast<const uint8_t*>(nla_data(ies)), (size_t)nla_len(ies), r);
  if (freq > 0 && freq < MAX_FREQ) {
    r.phy_noise = (int16_t)c->noise[freq];
    r.active = c->active[freq];
    r.busy = c->busy[freq];
  }
  // 5 GHz networks often send no channel element, so the number is worked out from the frequency.
  // It goes into the low byte by or, which keeps the width flags above it.
  if ((r.channel & 0xff) == 0) r.channel |= (uint16_t)(ieee80211_mhz2ieee(freq) & 0xff);
  c->count++;
  return NL_SKIP;
}

// Sends one nl80211 dump request and feeds each reply to `cb`. Failures return silently and leave
// `c` as it was, so the survey goes on with less data.
void nl_dump(int cmd, int ifindex, nl_recvmsg_msg_cb_t cb, survey_ctx& c) {
  std::unique_ptr<nl_sock, void (*)(nl_sock*)> sock(nl_socket_alloc(), nl_socket_free);
  if (!sock || genl_connect(sock.get())) return;
  int family = genl_ctrl_resolve(sock.get(), "nl80211");
  if (family < 0) return;
  nl_msg* msg = nlmsg_alloc();
  if (!msg) return;
  genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, (uint8_t)cmd, 0);
  nla_put_u32(msg, NL80211_ATTR_IFINDEX, (uint32_t)ifindex);
  nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_CUSTOM, cb, &c);
  // The callback is set before sending. Receiving goes on until the kernel marks the end of the
  // multipart reply, so all entries are in `c` when this returns.
  if (nl_send_auto(sock.get(), msg) >= 0) nl_recvmsgs_default(sock.get());
  nlmsg_free(msg);
}
}  // namespace

namespace {
// The records in one write, read back, one printed line each up to the first empty one.
void store_and_print(const std::string& path, const std::vector<site_survey_rec>& rec,
                     std::string (*line)(int, const site_survey_rec&)) {
  std::string data = survey_file_bytes(rec.data(), rec.size());
  // A partly written file is removed, so that readers do not take it for a complete result.
  if (write_file(path, data, 0644) != 0) {
    unlink_quiet(path);
    return;
  }
  std::string back;
  // The size check also protects the copy below: `recs` holds SURVEY_RECORDS entries, so callers
  // must pass a vector of that same size.
  if (!read_file(path, back) || back.size() != data.size()) return;
  std::vector<site_survey_rec> recs(SURVEY_RECORDS);
  memcpy(recs.data(), back.data(), back.size());
  for (int i = 0; i < SURVEY_RECORDS && recs[i].frequency != 0; i++) fputs(line(i, recs[i]).c_str(), stderr);
}
}  // namespace

int site_survey_main(int argc, char** argv) {
  std::string dev = argc > 1 ? argv[1] : nvram_safe_get("wifi_display");
  // An argument that is no mac80211 interface is replaced by the configured one, which may itself
  // belong to the legacy driver; the type is therefore tested again below.
  if (!is_mac80211(dev)) dev = nvram_safe_get("wifi_display");
  if (!valid_ifname(dev)) {
    fprintf(stderr, "site_survey: no valid interface\n");
    return -1;
  }
  std::string path = wl_path(SITE_SURVEY_FILE);
  if (!is_mac80211(dev)) {
    std::vector<uint8_t> buf(LEGACY_SCAN_BUFFER);
    std::vector<site_survey_rec> rec(SURVEY_RECORDS);
    // A frequency of 0 marks the end of the list when it is printed, so unused records have to be
    // zero.
    memset(rec.data(), 0, rec.size() * sizeof(site_survey_rec));
    // This command makes the driver scan; its text output is discarded, and the private call that
    // follows fetches the results in binary form.
    eval_va_silence("iwlist", dev, "scan");
    int got = do80211priv(dev, LEGACY_SCAN_RESULTS, buf.data(), buf.size());
    if (got < 0) {
      fprintf(stderr, "unable to get scan results\n");
      return -1;
    }
    survey_decode_legacy(buf.data(), (size_t)got, rec.data(), SURVEY_RECORDS);
    unlink_quiet(path);
    store_and_print(path, rec, survey_line_legacy);
    return 0;
  }
  unlink_quiet(path);
  auto c = std::make_unique<survey_ctx>();
  for (site_survey_rec& r : c->rec) {
    memset(&r, 0, sizeof r);
    // Marks the station count as unknown, since 0 is a valid count. Just some of the decoded
    // elements supply it.
    r.numsta = -1;
  }
  // Run for its effect: the scan fills the kernel's list of networks, which the second dump below
  // reads. It has to finish before the dumps start.
  eval_va_silence("iw", "dev", dev, "scan");
  int ifindex = (int)if_nametoindex(dev.c_str());
  if (ifindex > 0) {
    // The survey dump must come first, because scan_cb copies noise and times out of the tables it
    // fills. If the interface has no index both are skipped, and a file of empty records is still
    // written.
    nl_dump(NL80211_CMD_GET_SURVEY, ifindex, survey_cb, *c);
    nl_dump(NL80211_CMD_GET_SCAN, ifindex, scan_cb, *c);
  }
  store_and_print(path, c->rec, survey_line);
  return 0;
}
