/*
 * Checks the string helpers, which work on their arguments alone: picking fields from an entry,
 * splitting and joining words, looking up marked values, formatting and parsing integers. Helpers
 * that can fail return a bool and fill an output argument, and the tables compare that output just
 * for the rows expected to succeed.
 */
#include <gtest/gtest.h>

#include "lib/shutils/shutils.h"

namespace {

// One lookup: field n, counted from 0, in entry. Each character of seps is a separator by itself,
// so ":>" splits "x:y>z" into three fields.
struct entry_case {
  const char* entry;
  int n;
  const char* seps;
  bool found;
  const char* value;
};

TEST(LibText, EntryFields) {
  const entry_case cases[] = {
      {"a>b>c", 0, ">", true, "a"},
      {"a>b>c", 1, ">", true, "b"},
      {"a>b>c", 2, ">", true, "c"},
      {"a>b>c", 3, ">", false, ""},
      {"a>>c", 1, ">", true, ""},       // empty fields count
      {"a>b>", 2, ">", true, ""},       // trailing empty field
      {"", 0, ">", true, ""},
      {"", 1, ">", false, ""},
      {"a>b", -1, ">", false, ""},
      {"10.0.0.0:255.0.0.0:1.2.3.4:1:br0", 2, ":", true, "1.2.3.4"},
      {"x:y>z", 1, ":>", true, "y"},
      {"x:y>z", 2, ":>", true, "z"},
      {"no-separator", 0, ">", true, "no-separator"},
  };
  for (const auto& c : cases) {
    // A leftover value exposes a call that reports success without writing its result.
    std::string out = "stale";
    bool ok = getentrybyidx_d(out, c.entry, c.n, c.seps);
    EXPECT_EQ(ok, c.found) << c.entry << " #" << c.n;
    if (c.found) {
      EXPECT_EQ(out, c.value) << c.entry << " #" << c.n;
    }
    // The default is for a missing field. A field that exists but is empty gives "".
    EXPECT_EQ(entry_field(c.entry, c.n, c.seps, "DEF"), c.found ? c.value : "DEF");
  }
  std::string out;
  ASSERT_TRUE(getentrybyidx(out, "on>wan>80>8080", 3));
  EXPECT_EQ(out, "8080");
  EXPECT_FALSE(getentrybyidx(out, "on:wan", 1));  // ">" only
}

TEST(LibText, WordsAndMatches) {
  EXPECT_EQ(split_words("  eth0  eth1\tvlan1 ", " \t"), (std::vector<std::string>{"eth0", "eth1", "vlan1"}));
  EXPECT_TRUE(split_words("   ").empty());
  EXPECT_TRUE(strhas("eth0 eth1 wlan0", "eth1"));
  EXPECT_FALSE(strhas("eth0 eth10 wlan0", "eth1"));  // whole words only
  EXPECT_FALSE(strhas("eth0", ""));
  EXPECT_TRUE(strhas("a\tb\nc", "c"));
  std::string t;
  strspcattach(t, "a");
  strspcattach(t, "b");
  strspcattach(t, "");
  EXPECT_EQ(t, "a b");
  EXPECT_EQ(chomp("text \t\r\n"), "text");
  EXPECT_EQ(chomp(" \n"), "");
  EXPECT_EQ(chomp(" lead"), " lead");
  EXPECT_EQ(find_match_pattern("$IF:eth0 $MTU:1500", "$IF:", "none"), "eth0");
  // A value ends at a blank or at the next "$", so the pairs may touch. When a blank follows the
  // mark directly, the value is empty and the default is returned.
  EXPECT_EQ(find_match_pattern("$IF:eth0$MTU:1500", "$MTU:", "none"), "1500");
  EXPECT_EQ(find_match_pattern("$IF:eth0$MTU:1500", "$IF:", "none"), "eth0");
  EXPECT_EQ(find_match_pattern("$MTU:1500", "$IF:", "none"), "none");
  EXPECT_EQ(find_match_pattern("$IF: x", "$IF:", "none"), "none");
  EXPECT_TRUE(starts_with("wlan0.1", "wlan"));
  EXPECT_FALSE(starts_with("wl", "wlan"));
  EXPECT_EQ(strfmt("%s-%d", "x", 7), "x-7");
  std::string big(1000, 'z');
  // The result is 1001 characters long, which a small fixed buffer would cut.
  EXPECT_EQ(strfmt("%s!", big.c_str()), big + "!");
}

TEST(LibText, ParseInt) {
  struct c { const char* s; bool ok; long long v; };
  // The whole string must be a number: no plus sign, blanks or trailing text. 2^63-1 passes and
  // one more is refused instead of wrapping. The minimum is written as a subtraction because
  // 9223372036854775808 does not fit in a long long literal.
  const c cases[] = {{"0", true, 0},     {"42", true, 42},   {"-7", true, -7},
                     {"", false, 0},     {"-", false, 0},    {"+1", false, 0},
                     {" 1", false, 0},   {"1 ", false, 0},   {"12a", false, 0},
                     {"9223372036854775807", true, 9223372036854775807LL},
                     {"9223372036854775808", false, 0},
                     {"-9223372036854775808", true, (-9223372036854775807LL - 1)}};
  for (const auto& k : cases) {
    long long v = -1;
    EXPECT_EQ(parse_int(k.s, v), k.ok) << k.s;
    if (k.ok) {
      EXPECT_EQ(v, k.v) << k.s;
    }
  }
}

}  // namespace
