// Text helpers: formatting, word lists and ">"-separated entries.
#include "lib/shutils/shutils.h"

#include <cerrno>
#include <climits>
#include <cstdio>

std::string vstrfmt(const char* fmt, va_list ap) {
  char small[256];
  va_list ap2;
  // The first vsnprintf uses up its argument list, so it runs on a copy and ap stays fresh for the
  // second pass.
  va_copy(ap2, ap);
  int n = vsnprintf(small, sizeof small, fmt, ap2);
  va_end(ap2);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // The extra byte takes the terminating NUL and is cut off again. A result of 256 characters
  // already comes here, since small holds 255 plus the NUL.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string strfmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrfmt(fmt, ap);
  va_end(ap);
  return s;
}

// Runs of separators collapse, so no empty word comes out: "a  b" split at blanks gives two words.
std::vector<std::string> split_words(std::string_view text, std::string_view seps) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t b = text.find_first_not_of(seps, i);
    if (b == std::string_view::npos) break;
    size_t e = text.find_first_of(seps, b);
    if (e == std::string_view::npos) e = text.size();
    out.emplace_back(text.substr(b, e - b));
    i = e;
  }
  return out;
}

bool getentrybyidx_d(std::string& out, std::string_view entry, int n, std::string_view seps) {
  if (n < 0) return false;
  size_t start = 0;
  // Unlike split_words this keeps empty fields: in "a>>c" field 1 is found and empty, field 2 is
  // "c" and field 3 is missing. With no separators the whole entry is field 0.
  for (int field = 0;; ++field) {
    size_t end = seps.empty() ? std::string_view::npos : entry.find_first_of(seps, start);
    if (field == n) {
      out.assign(entry.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      return true;
    }
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool getentrybyidx(std::string& out, std::string_view entry, int n) {
  return getentrybyidx_d(out, entry, n, ">");
}

// The default stands in only for a missing field; a field that is present but empty returns as
// empty.
std::string entry_field(std::string_view entry, int n, std::string_view seps, std::string_view def) {
  std::string out;
  if (!getentrybyidx_d(out, entry, n, seps)) return std::string(def);
  return out;
}

// Compares whole words, so "wlan1" is not found in "wlan10".
bool strhas(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  static constexpr std::string_view blanks = " \t\r\n";
  size_t i = 0;
  while (i < text.size()) {
    size_t b = text.find_first_not_of(blanks, i);
    if (b == std::string_view::npos) return false;
    size_t e = text.find_first_of(blanks, b);
    if (e == std::string_view::npos) e = text.size();
    if (text.substr(b, e - b) == word) return true;
    i = e;
  }
  return false;
}

void strspcattach(std::string& text, std::string_view word) {
  if (word.empty()) return;
  if (!text.empty()) text += ' ';
  text.append(word);
}

std::string chomp(std::string s) {
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  s.erase(e == std::string::npos ? 0 : e + 1);
  return s;
}

// The value after marker up to the next blank or '$' (the start of the next marker).
std::string find_match_pattern(std::string_view text, std::string_view marker, std::string_view def) {
  if (marker.empty()) return std::string(def);
  size_t p = text.find(marker);
  if (p == std::string_view::npos) return std::string(def);
  p += marker.size();
  size_t e = text.find_first_of(" \t\r\n$", p);
  if (e == std::string_view::npos) e = text.size();
  // A marker with nothing behind it counts as absent. With marker "$a:" the text "$a:5$b:6" gives
  // "5", while "$a:$b:6" gives the default.
  if (e == p) return std::string(def);
  return std::string(text.substr(p, e - p));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// On failure out is left untouched; callers such as radio_band preset it to 0 and ignore the
// result.
bool parse_int(std::string_view s, long long& out) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    i = 1;
  }
  if (i >= s.size()) return false;
  unsigned long long v = 0;
  // The negative side reaches one further, so LLONG_MIN parses too.
  const unsigned long long lim = neg ? static_cast<unsigned long long>(LLONG_MAX) + 1ULL
                                     : static_cast<unsigned long long>(LLONG_MAX);
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so v cannot wrap. For a positive number ending in 8, (lim - 8) /
    // 10 is 922337203685477579, and a v of 922337203685477580 is refused.
    if (v > (lim - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negating in unsigned arithmetic avoids the signed overflow that LLONG_MIN would cause.
  out = neg ? static_cast<long long>(0ULL - v) : static_cast<long long>(v);
  return true;
}
