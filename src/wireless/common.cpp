// Shared helpers of the wireless subsystem and the capability / mode selection.
#include <cstdarg>
#include <cstdio>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/wireless/wireless.h"
#include "wireless/wifi.h"

// Builds configuration text, writes files that only their owner can read, and turns nvram radio
// settings into mode and width answers. wl_root is the shared prefix that wl_path puts before a
// path. gethtmode joins is_ht_mode, the akm setting and wl_width_code into a channel-width
// keyword, while vhtcaps_main feeds the same width code into the capability string it prints.
std::string wl_root;

// Plain concatenation without a separator, so the path has to bring its own leading slash.
std::string wl_path(std::string_view path) { return wl_root + std::string(path); }

void conf_text::linef(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  text += vstrfmt(fmt, ap);
  va_end(ap);
  text.push_back('\n');
}

void conf_text::kv(std::string_view key, std::string_view value, const char* tag) {
  // A line break inside the value would start a second line and so a second setting; the whole
  // pair is dropped instead.
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    tv_loginfo(tag, "%.*s: value holds a line break, line skipped", (int)key.size(), key.data());
    return;
  }
  text.append(key).append("=").append(value).push_back('\n');
}

int write_secret_file(const std::string& path, std::string_view content) {
  return write_file(path, content, 0600);
}

int append_secret_file(const std::string& path, std::string_view content) {
  // The file is rewritten as old plus new content. When own_file refuses the path, the result
  // holds the new content alone.
  std::string old;
  if (own_file(path)) read_file(path, old);  // never the content of a planted link
  return write_file(path, old + std::string(content), 0600);
}

bool ssid_is_plain(std::string_view ssid) {
  // The limit is 32 bytes, the longest SSID that 802.11 allows, not 32 characters.
  if (ssid.empty() || ssid.size() > 32) return false;
  if (ssid.front() == ' ' || ssid.back() == ' ') return false;
  for (unsigned char c : ssid)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

std::string to_hex(std::string_view bytes) {
  static const char* H = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps both table indexes within 0 to 15: byte 0xAB becomes "ab".
  for (unsigned char c : bytes) {
    out.push_back(H[c >> 4]);
    out.push_back(H[c & 15]);
  }
  return out;
}

bool has_any(std::string_view key, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (nvhas(key, w)) return true;
  return false;
}

int wl_width_code(std::string_view ifname) {
  std::string bw = nvram_nget("%.*s_channelbw", (int)ifname.size(), ifname.data());
  long long n = 0;
  parse_int(bw, n);
  // Later tests override earlier ones, and 20 is the fallback. "2040" parses as 2040 and gives 20
  // here, then the text comparison below raises it to 40.
  int code = n == 40 ? 40 : 20;
  if (n == 10) code = 10;
  if (n == 5) code = 5;
  if (bw == "2040") code = 40;
  if (n == 80) code = 80;
  if (n == 160) code = 160;
  if (bw == "80+80") code = 8080;
  return code;
}

static bool in_list(std::string_view v, std::initializer_list<const char*> l) {
  for (const char* s : l)
    if (v == s) return true;
  return false;
}

bool is_ht_mode(std::string_view m) {
  return in_list(m, {"ng-only", "na-only", "n2-only", "n5-only", "axg-only", "ac-only", "acn-mixed",
                     "ax-only", "ax6-only", "ax5-only", "xacn-mixed", "mixed"});
}

bool is_ac_mode(std::string_view m) {
  return in_list(m, {"mixed", "ac-only", "acn-mixed", "ax-only", "ax6-only", "ax5-only", "xacn-mixed"});
}

const char* gethtmode(std::string_view I) {
  tv_debug(1, "mac80211: start %s", "gethtmode");
  std::string prefix(I);
  std::string mode = nvram_nget("%s_net_mode", prefix.c_str());
  std::string akm = nvram_nget("%s_akm", prefix.c_str());
  int w = wl_width_code(I);
  const char* r = "NOHT";
  // 802.11n does not allow HT rates with WEP, so a WEP network stays at NOHT whatever its width.
  // Codes 5 and 10 fall through to HT20.
  if (is_ht_mode(mode) && akm != "wep") {
    if (w == 8080) r = "80+80MHz";
    else if (w == 160) r = "160MHz";
    else if (w == 40) {
      std::string sb = nvram_nget("%s_nctrlsb", prefix.c_str());
      if (sb.empty()) sb = "luu";
      r = (sb == "ull" || sb == "upper") ? "HT40+" : "HT40-";
    } else if (w == 80) r = "80MHz";
    else r = "HT20";
  }
  tv_debug(1, "mac80211: leave %s", "gethtmode");
  return r;
}

int vhtcaps_main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: vhtcaps <interface>\n");
    return 1;
  }
  std::string I = argv[1];
  int w = wl_width_code(I);
  // Widths 80, 160 and 8080 all set the first width flag; the next two single out 160 and 8080.
  std::string caps = mac80211_get_vhtcaps(
      I, nvram_default_nmatchi(1, 1, "%s_shortgi", I.c_str()), w == 80 || w == 160 || w == 8080,
      w == 160, w == 8080, nvram_default_nmatchi(1, 0, "%s_subf", I.c_str()),
      nvram_default_nmatchi(1, 0, "%s_mubf", I.c_str()));
  printf("%s: caps = %s\n", argv[0], caps.c_str());
  return 0;
}
