// Defaults: the restore at every boot, the full reset and the factory credentials.
#include <dirent.h>
#include <sys/random.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/wireless/wireless.h"
#include "sysinit/sysinit.h"

#if !defined(TV_FACTORY_USER_HASH) || !defined(TV_FACTORY_PASS_HASH)
#error "factory credentials missing: include cmake/credentials.cmake in the build"
#endif
#ifndef TV_BUILD_REVISION
#define TV_BUILD_REVISION "1"
#endif

namespace tvboot {

const char* factory_user_hash() { return TV_FACTORY_USER_HASH; }
const char* factory_pass_hash() { return TV_FACTORY_PASS_HASH; }
const char* build_revision() { return TV_BUILD_REVISION; }

namespace {
// __DATE__ is "Mmm dd yyyy" (day padded with a blank).
int build_month() {
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Capitals stand only at multiples of three, so a match cannot straddle two months: "Mar" is
  // found at offset 6, and 6 / 3 + 1 is 3.
  const char* p = strstr(months, std::string(__DATE__, 3).c_str());
  return p ? int((p - months) / 3) + 1 : 1;
}
// atoi skips the padding blank of a one-digit day.
int build_day() { return atoi(__DATE__ + 4); }
int build_year() { return atoi(__DATE__ + 7); }

bool is_board_key(std::string_view key) {
  for (size_t i = 0; i < board_defaults_count; i++)
    if (key == board_defaults[i].key) return true;
  return false;
}

// sysinfo counts in units of mem_unit bytes; widening before the multiplication avoids an overflow
// where long has 32 bits. A failure gives 0, which leads to the smallest sizes below.
unsigned long long mem_free() {
  struct sysinfo si;
  if (sysinfo(&si) != 0) return 0;
  return static_cast<unsigned long long>(si.freeram) * si.mem_unit;
}
unsigned long long mem_total() {
  struct sysinfo si;
  if (sysinfo(&si) != 0) return 0;
  return static_cast<unsigned long long>(si.totalram) * si.mem_unit;
}

// Fills only empty settings, so a chosen value stays. By free memory, the connection table gets
// 65536 entries above 256 MiB, 32768 above 64 MiB, else 4096: 100 MiB free gives 32768. The
// sshd_rw value goes by total memory, with the limit at 128 MiB.
void hardware_defaults() {
  if (nvram_empty("ip_conntrack_tcp_timeouts")) nvram_set("ip_conntrack_tcp_timeouts", "3600");
  if (nvram_empty("ip_conntrack_max")) {
    unsigned long long f = mem_free();
    nvram_set("ip_conntrack_max", f > 268435456ULL ? "65536" : f > 67108864ULL ? "32768" : "4096");
  }
  if (nvram_empty("sshd_rw")) nvram_set("sshd_rw", mem_total() > 134217728ULL ? "262144" : "4096");
}

// A passphrase for every radio that has none (letters and digits, 16 characters).
void set_wifi_pass(int radios) {
  // Leaves out characters that are easily confused, such as l, I, O, 0 and 1.
  static const char alphabet[] = "abcdefghijkmnpqrstuvwxyzACDEFGHJKLMNPQRSTUVWXYZ23456789";
  // At least one pass, so wlan0 gets a passphrase even when no radio was counted.
  for (int r = 0; r < std::max(radios, 1); r++) {
    std::string key = strfmt("wlan%d_wpa_psk", r);
    if (!nvram_empty(key)) continue;
    unsigned char rnd[16];
    // Without a full 16 random bytes the key stays empty; nothing weaker is put in its place.
    if (getrandom(rnd, sizeof rnd, 0) != sizeof rnd) continue;
    std::string pass;
    // sizeof counts the closing NUL, hence the - 1: there are 55 characters, and byte 200 picks
    // index 35.
    for (unsigned char c : rnd) pass += alphabet[c % (sizeof alphabet - 1)];
    nvram_set(key, pass);
  }
}

void del_wds_wsec() {
  for (int r = 0; r < 2; r++)
    for (int s = 0; s < 256; s++) {
      std::string key = strfmt("wl%d_wds%d_wsec", r, s);
      if (nvram_exists(key)) nvram_unset(key);
    }
}

// Web styles under /www/style: keep router_style when it names one, else the first by name
// that is not "pwc".
bool fix_router_style() {
  std::vector<std::string> styles;
  if (DIR* d = opendir("/www/style")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') styles.push_back(e->d_name);
    closedir(d);
  }
  // readdir gives no fixed order; sorting makes the fallback the same on each run.
  std::sort(styles.begin(), styles.end());
  std::string cur = nvram_safe_get("router_style");
  // True is returned only after router_style was written, which tells the caller that a commit is
  // needed.
  if (std::find(styles.begin(), styles.end(), cur) != styles.end()) return false;
  for (const auto& s : styles)
    if (s != "pwc") {
      nvram_set("router_style", s);
      return true;
    }
  return false;
}
// Values in one transaction; empty values are set one by one (an empty value in a batch
// would unset the key, and a default of "" means the key exists).
void set_pairs(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::vector<std::pair<std::string, std::string>> batch;
  batch.reserve(kv.size());
  for (const auto& p : kv) {
    if (p.second.empty()) nvram_set(p.first, "");
    else batch.push_back(p);
  }
  if (!batch.empty()) nvram_set_many(batch);
}
}  // namespace

std::string build_date_os() {
  static const char* const m[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return strfmt("%s %d %d", m[build_month() - 1], build_day(), build_year());
}
std::string build_date_short() {
  return strfmt("%02d/%02d/%02d", build_month(), build_day(), build_year() % 100);
}

// Brings the settings into a usable state; without a full reset existing values are mostly kept
// and gaps filled. The order counts: the clear comes before all defaults, lan_ipaddr before
// dhcp_start is built from it, and the passphrases before the commit.
void restore_defaults_run(int radios) {
  hardware_defaults();

  bool full = false;
  std::string sv;
  // Three things ask for a full reset: sv_restore_defaults set to anything but "0", the product
  // name INSPECTION, or no router_name at all.
  if (nvram_get("sv_restore_defaults", sv) && sv != "0") full = true;
  if (nvram_match("product_name", "INSPECTION")) {
    nvram_unset("product_name");
    full = true;
  }
  if (!nvram_exists("router_name")) full = true;
  if (full) {
    nvram_clear();
    hardware_defaults();  // the clear took the values stored above
  }

  int brand = board_id();
  // These two board identifiers always count as two radios, whatever the caller passed; that
  // decides which wl keys are kept below.
  if (brand == 43797 || brand == 46106) radios = 2;

  run_scripts(".pf");

  std::vector<std::pair<std::string, std::string>> batch;
  // Board defaults come first, and the loop after this one skips their keys, so a board's value
  // wins over the built-in one.
  for (size_t i = 0; i < board_defaults_count; i++)
    if (full || !nvram_exists(board_defaults[i].key))
      batch.emplace_back(board_defaults[i].key, board_defaults[i].value);
  for (size_t i = 0; i < builtin_defaults_count; i++) {
    std::string_view key = builtin_defaults[i].key;
    // Without a full reset a key that exists is left alone, even when its value is empty.
    if ((!full && nvram_exists(key)) || is_board_key(key)) continue;
    // keys of radios the board does not have are not kept
    if (radios <= 1 && (starts_with(key, "wl1_") || starts_with(key, "wl2_"))) continue;
    // Two radios keep wl0_ and wl1_; with three or more nothing is filtered.
    if (radios == 2 && starts_with(key, "wl2_")) continue;
    batch.emplace_back(std::string(key), builtin_defaults[i].value);
  }
  set_pairs(batch);
  // TV_BOARD is empty here, so board_model() falls back to the model in /etc/board, which is then
  // stored.
  if (full && nvram_empty("TV_BOARD") && !board_model().empty())
    nvram_set("TV_BOARD", board_model());

  // User name and password are replaced together, because the factory hashes form a pair.
  if (nvram_empty("http_username") || nvram_match("http_username", "admin")) {
    nvram_set("http_username", factory_user_hash());
    nvram_set("http_passwd", factory_pass_hash());
  }
  if (full) nvram_set("lan_ipaddr", "192.168.1.1");

  // Written on every run, so the stored revision and date follow the running build.
  nvram_set("os_version", build_revision());
  nvram_set("os_date", build_date_os());
  for (const char* k : {"shutdown", "cert_running", "probe_working", "probe_blacklist"})
    nvram_safe_unset(k);

  // Takes the part before the first comma: "600,300,150" gives "600". Without a comma find returns
  // npos and substr keeps the whole text.
  if (!nvram_exists("overclocking") && nvram_exists("clkfreq")) {
    std::string f = nvram_safe_get("clkfreq");
    nvram_set("overclocking", f.substr(0, f.find(',')));
  }
  if (nvram_exists("http_username") && nvram_empty("http_username"))
    nvram_set("http_username", factory_user_hash());

  nvram_safe_unset("flash_active");
  // These describe the running system, and nvram outlives a reboot; left alone, a value from the
  // last run would pass for the present state.
  for (const char* k : {"service_running", "ntp_success", "wanup", "sysup", "ddns_once"})
    nvram_set(k, "0");
  for (const char* k : {"rc_opt_run", "ipv6_get_dns", "ipv6_get_domain", "ipv6_get_sip_name",
                        "ipv6_get_sip_servers"})
    nvram_safe_unset(k);

  std::string ds = nvram_safe_get("dhcp_start");
  if (ds.size() < 4) {
    std::string lan = nvram_safe_get("lan_ipaddr");
    nvram_set("dhcp_start", strfmt("%d.%d.%d.%s", get_single_ip(lan, 0), get_single_ip(lan, 1),
                                   get_single_ip(lan, 2), ds.c_str()));
  }
  // Step of boards whose boot loader is checked for a recent image (check_now_boot): none here.

  if (fix_router_style() && !full) nvram_async_commit();

  if (full) {
    for (const char* k :
         {"ppp_username_1", "ppp_passwd_1", "ppp_idletime_1", "ppp_demand_1", "ppp_redialperiod_1",
          "ppp_service_1", "mpppoe_enable", "mpppoe_dname", "hsiab_mode", "hsiab_provider",
          "hsiab_device_id", "hsiab_device_password", "hsiab_admin_url", "hsiab_registered",
          "hsiab_configured", "hsiab_register_ops", "hsiab_session_ops", "hsiab_config_ops",
          "hsiab_manual_reg_ops", "hsiab_proxy_host", "hsiab_proxy_port", "hsiab_conf_time",
          "hsiab_stats_time", "hsiab_session_time", "hsiab_sync", "hsiab_config", "artemis_enable",
          "artemis_SVCGLOB", "artemis_HB_DB", "artemis_provisioned", "3gnetmodetoggle"})
      nvram_safe_unset(k);
    // Runs after the defaults are written, since it fills only keys that are still empty, and
    // before the commit so that the new passphrases are part of it.
    set_wifi_pass(radios);
    nvram_async_commit();
    del_wds_wsec();
  }
}

}  // namespace tvboot

using namespace tvboot;

void start_restore_defaults() { restore_defaults_run(getdevicecount()); }

// Clears the store and writes the whole built-in table, with no filter for radios or board keys.
// Board defaults, factory credentials and passphrases are not set here; that is the work of
// restore_defaults_run. The commit comes last, when the table is complete.
void start_defaults() {
  fprintf(stderr, "restore nvram to defaults\n");
  nvram_clear();
  std::vector<std::pair<std::string, std::string>> batch;
  batch.reserve(builtin_defaults_count);
  for (size_t i = 0; i < builtin_defaults_count; i++)
    batch.emplace_back(builtin_defaults[i].key, builtin_defaults[i].value);
  set_pairs(batch);
  nvram_commit();
}
