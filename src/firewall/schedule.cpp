// Restriction schedules: parsing, day lists, time windows and the state of a slot now.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "firewall/restrictions.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

namespace {
// Decides whether a restriction slot applies at this moment. tod_state reads the slot's text from
// NVRAM, parse_schedule sorts it into a kind, and a window then has its days and hours tested
// against one shared clock. That clock is read on first use and kept, so every test in a run sees
// the same minute; restriction_reset_clock makes the next use read the time again, and
// restriction_set_clock puts a chosen time in its place.
tod_clock g_clock;
bool g_clock_set = false;

// The two-character limit and the digit check come before std::stoi, so it can neither throw nor
// overflow.
bool small_number(std::string_view s, int lo, int hi, int& out) {
  if (s.empty() || s.size() > 2) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = std::stoi(std::string(s));
  return out >= lo && out <= hi;
}

// Day-list tokens that name days 0..6 ("n" or "n-m"); anything else is dropped.
std::vector<std::pair<int, int>> day_ranges(std::string_view days) {
  std::vector<std::pair<int, int>> v;
  for (const auto& tok : split_words(days, ",")) {
    auto dash = tok.find('-');
    int a, b;
    if (dash == std::string::npos) {
      if (small_number(tok, 0, 6, a)) v.push_back({a, a});
    } else if (small_number(std::string_view(tok).substr(0, dash), 0, 6, a) &&
               small_number(std::string_view(tok).substr(dash + 1), 0, 6, b)) {
      v.push_back({a, b});
    }
  }
  return v;
}
}  // namespace

const tod_clock& restriction_clock() {
  if (!g_clock_set) {
    // Calls from cron carry no TZ: the configured zone is the one kept in /tmp/TZ.
    if (!getenv("TZ")) {
      std::string tz = chomp(read_file_or("/tmp/TZ"));
      if (!tz.empty()) {
        setenv("TZ", tz.c_str(), 1);
        // localtime_r need not reread TZ itself, so the new zone is applied before the conversion
        // below.
        tzset();
      }
    }
    time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    // Hours and minutes form one decimal number, 17:05 becoming 1705, the same form time_in_window
    // builds.
    g_clock.hhmm = tm.tm_hour * 100 + tm.tm_min;
    g_clock.wday = tm.tm_wday;
    g_clock_set = true;
  }
  return g_clock;
}

void restriction_set_clock(int hhmm, int wday) {
  g_clock.hhmm = hhmm;
  g_clock.wday = wday;
  g_clock_set = true;
}

void restriction_reset_clock() { g_clock_set = false; }

bool day_in_list(std::string_view days, int wday) {
  bool mark[7] = {};
  for (auto [a, b] : day_ranges(days))
    for (int d = a; d <= b; d++) mark[d] = true;
  return wday >= 0 && wday < 7 && mark[wday];
}

bool day_in_list(std::string_view days) { return day_in_list(days, restriction_clock().wday); }

bool time_in_window(int h1, int m1, int h2, int m2, int now) {
  int start = h1 * 100 + m1, end = h2 * 100 + m2;
  // Both ends count as inside. For 22:00 to 6:00, start 2200 exceeds end 600, so the line below
  // accepts 2330 and 559 but not 1200.
  if (start < end) return start <= now && now <= end;
  return now >= start || now <= end;  // across midnight; start == end: always inside
}

bool time_in_window(int h1, int m1, int h2, int m2) {
  return time_in_window(h1, m1, h2, m2, restriction_clock().hhmm);
}

tod_schedule parse_schedule(std::string_view text) {
  tod_schedule s;
  if (text.empty()) return s;
  if (text == "0:0 23:59 0-0" || text == "0:0 23:59 0-6") {
    s.kind = tod_schedule::ALWAYS;
    return s;
  }
  // Set before the checks, so each early return below reports INVALID.
  s.kind = tod_schedule::INVALID;
  char days[64];
  std::string t(text);
  if (std::sscanf(t.c_str(), "%d:%d %d:%d %63s", &s.h1, &s.m1, &s.h2, &s.m2, days) != 5) return s;
  if (s.h1 < 0 || s.h1 > 23 || s.h2 < 0 || s.h2 > 23 || s.m1 < 0 || s.m1 > 59 || s.m2 < 0 || s.m2 > 59) return s;
  // Only valid day tokens reach the crontab: one bad field would make cron drop the whole file.
  std::string clean;
  for (auto [a, b] : day_ranges(days)) {
    // A reversed range is dropped: "5-2,1-3,6" becomes "1-3,6".
    if (a > b) continue;
    if (!clean.empty()) clean += ',';
    clean += a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b);
  }
  if (clean.empty()) return s;
  s.days = clean;
  s.kind = tod_schedule::WINDOW;
  return s;
}

int tod_state(int slot) {
  if (slot < 1 || slot > kRestrictionSlots) return 0;
  tod_schedule s = parse_schedule(nvram_nget("filter_tod%d", slot));
  if (s.kind == tod_schedule::ALWAYS) return 1;
  if (s.kind != tod_schedule::WINDOW) return 0;
  // 2 means inside a window now, 1 means always on, and 0 covers everything else, including empty
  // or invalid text.
  return day_in_list(s.days) && time_in_window(s.h1, s.m1, s.h2, s.m2) ? 2 : 0;
}
