// Validators for values that come from settings, events and peers.
#include "lib/shutils/shutils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Digits only, no sign, no blanks.
bool parse_uint(std::string_view s, long long& v) {
  // Eighteen digits always fit a long long, so the loop needs no overflow test. Leading zeros
  // count towards the limit.
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  return true;
}
}  // namespace

bool valid_ipv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t b = i;
    // The digit run stops after four characters, which keeps v small; "1234" is then refused by
    // its length.
    int v = 0;
    while (i < s.size() && is_digit(s[i]) && i - b < 4) v = v * 10 + (s[i++] - '0');
    size_t len = i - b;
    if (len == 0 || len > 3 || v > 255) return false;
    if (len > 1 && s[b] == '0') return false;  // no leading zeros (octal ambiguity)
    ++parts;
    if (i == s.size()) break;
    // A fifth part or a stray character ends here. After a trailing dot, as in "1.2.3.", the next
    // round finds no digits and fails.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

bool valid_ipv4_list(std::string_view s) {
  auto words = split_words(s, " \t");
  if (words.empty()) return false;
  for (const auto& w : words)
    if (!valid_ipv4(w)) return false;
  return true;
}

bool valid_ipv6(std::string_view s) {
  // 45 characters is the longest IPv6 text, the form with an embedded IPv4 address. The character
  // test below also keeps out zone suffixes such as "%eth0".
  if (s.empty() || s.size() > 45) return false;
  for (char c : s)
    if (!(is_hex(c) || c == ':' || c == '.')) return false;
  std::string t(s);
  struct in6_addr a;
  return inet_pton(AF_INET6, t.c_str(), &a) == 1;
}

bool valid_dns_name(std::string_view s) {
  // One trailing dot, the mark of a fully qualified name, is accepted; a lone "." becomes empty
  // and fails.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  size_t b = 0;
  // The bound includes s.size() so that a name still ending in a dot yields an empty last label
  // and is refused.
  while (b <= s.size()) {
    size_t e = s.find('.', b);
    if (e == std::string_view::npos) e = s.size();
    std::string_view l = s.substr(b, e - b);
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
    for (char c : l)
      if (!is_alnum(c) && c != '-') return false;
    b = e + 1;
  }
  return true;
}

bool valid_uint_range(std::string_view s, long long lo, long long hi) {
  long long v;
  return parse_uint(s, v) && v >= lo && v <= hi;
}

bool valid_port(std::string_view s) { return valid_uint_range(s, 1, 65535); }

bool valid_port_range(std::string_view s) {
  size_t p = s.find_first_of(":-");
  if (p == std::string_view::npos) return valid_port(s);
  std::string_view a = s.substr(0, p), b = s.substr(p + 1);
  long long x, y;
  if (!valid_port(a) || !valid_port(b)) return false;
  // These cannot fail, because valid_port has already parsed the same text; x and y are therefore
  // set. Equal ends such as "80-80" pass.
  parse_uint(a, x);
  parse_uint(b, y);
  return x <= y;
}

bool valid_ifname(std::string_view s) {
  // Linux interface names have 15 characters at most, and "." or ".." would name folders when put
  // into a /sys path.
  if (s.empty() || s.size() > 15 || s == "." || s == "..") return false;
  for (char c : s)
    if (!is_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool valid_mac(std::string_view s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < 17; ++i) {
    // Indexes 2, 5, 8, 11 and 14 hold the colons; the others hold hex digits of either case.
    if (i % 3 == 2) {
      if (s[i] != ':') return false;
    } else if (!is_hex(s[i])) {
      return false;
    }
  }
  return true;
}

// Empty text passes, so a caller that needs a value tests for that itself, as update_timezone does
// with its default.
bool valid_plain_text(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || c == '\'' || c == '"' || c == '\\') return false;
  }
  return true;
}
