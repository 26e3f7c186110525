// Dynamic DNS client: inadyn.conf, address caches kept across restarts, the daemon's start.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dns/dns.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/stop_daemon.h"

namespace {

constexpr const char* TAG = "ddns";
constexpr const char* CHECKIP_CMD = "/sbin/service checkwanip main";
// inadyn names the plugin, not the section, in INADYN_PROVIDER: the IPv6 section says so itself.
constexpr const char* CHECKIP6_CMD = "/sbin/service checkwanip main ipv6";
// Address echo reachable over IPv6 (answers key=value lines, one of them ip=...).
constexpr const char* CHECKIP6_SERVER = "one.one.one.one";
// Providers 27 and 32 authenticate by user name (a token) alone; inadyn still wants a password.
constexpr const char* PLACEHOLDER_PASSWORD = "unused";
// inadyn names the cache of a custom section after its plugin.
constexpr const char* CUSTOM_CACHE_NAME = "custom";

int provider_number() {
  long long n;
  // 0, text that is not a number and numbers above DDNS_PROVIDERS all count as dynamic DNS being
  // off.
  if (!parse_int(nvram_safe_get("ddns_enable"), n) || n < 1 || n > DDNS_PROVIDERS) return -1;
  return static_cast<int>(n);
}

std::string key(const char* base, const std::string& suffix) { return base + suffix; }

// "/tmp/ddns/<provider>-<hosts>.cache"; "" when the name could leave the folder.
std::string cache_path(const std::string& provider, const std::string& hosts) {
  // No provider means no cache file; callers must test for "" before touching the path.
  if (provider.empty()) return "";
  if (hosts.find('/') != std::string::npos || provider.find('/') != std::string::npos) {
    tv_loginfo(TAG, "host name \"%s\" not usable in a cache file name", hosts.c_str());
    return "";
  }
  return std::string(DDNS_DIR) + "/" + provider + "-" + hosts + ".cache";
}

// key = "value" line; a value that cannot be written is left out (logged).
void quoted_line(std::string& o, const char* name, const std::string& value, const char* what) {
  std::string q;
  // The log entry carries only the description in what, so a refused password does not end up in
  // the log.
  if (!ddns_quote(value, q)) {
    tv_loginfo(TAG, "ignoring %s with a line break", what);
    return;
  }
  o += name;
  o += " = ";
  o += q;
  o += "\n";
}

void account_lines(std::string& o, int n, const std::string& s) {
  std::string user = nvram_safe_get(key("ddns_username", s));
  std::string pass = nvram_safe_get(key("ddns_passwd", s));
  // These two providers are identified by the password alone, so no username line is written.
  if (n == 11 || n == 28) {
    quoted_line(o, "password", pass, "password");
  } else if (n == 27 || n == 32) {
    quoted_line(o, "username", user, "user name");
    quoted_line(o, "password", PLACEHOLDER_PASSWORD, "password");
  } else {
    quoted_line(o, "username", user, "user name");
    quoted_line(o, "password", pass, "password");
  }
  std::string list;
  // "a.example b.example" becomes hostname = {"a.example", "b.example"}. A refused name is dropped
  // and the others stay.
  for (const std::string& h : split_words(nvram_safe_get(key("ddns_hostname", s)), " ")) {
    std::string q;
    if (!ddns_quote(h, q)) {
      tv_loginfo(TAG, "ignoring host name with a line break");
      continue;
    }
    if (!list.empty()) list += ", ";
    list += q;
  }
  o += "hostname = {" + list + "}\n";
  // ddns_ssl is one setting for all providers, while the wildcard flag has the provider's suffix.
  o += nvram_match("ddns_ssl", "1") ? "ssl = true\n" : "ssl = false\n";
  if (nvram_match(key("ddns_wildcard", s), "1")) o += "wildcard = true\n";
}

void checkip_command(std::string& o, const char* cmd = CHECKIP_CMD) {
  o += "checkip-command = \"";
  o += cmd;
  o += "\"\n";
}

void v4_section(std::string& o, int n, const ddns_setup& st) {
  if (n == 5) o += "custom namecheap {\n";
  else o += "provider " + st.p4 + " {\n";
  account_lines(o, n, st.suffix);
  if (n == 5) {
    quoted_line(o, "ddns-server", nvram_safe_get("ddns_custom_5"), "custom server");
    quoted_line(o, "ddns-path", nvram_safe_get("ddns_path_5"), "custom path");
  }
  if (nvram_match("ddns_wan_ip", "1")) checkip_command(o);
  o += "}\n";
}

void v6_section(std::string& o, int n, const ddns_setup& st) {
  o += "provider " + st.p6 + " {\n";
  account_lines(o, n, st.suffix);
  if (nvram_match("ddns_wan_ip", "1")) {
    checkip_command(o, CHECKIP6_CMD);
  } else {
    o += "checkip-server = \"";
    o += CHECKIP6_SERVER;
    o += "\"\ncheckip-path = /cdn-cgi/trace\n";
  }
  o += "}\n";
}

// Pairs a saved copy with the setting it was taken from. start_ddns and ddns_success_main walk the
// same list, so an account setting added here is both compared and saved.
struct snapshot {
  const char* buf;
  std::string current;  // key of the current value
};

// Snapshot keys and the settings they copy, in comparison order.
std::vector<snapshot> snapshots(const std::string& s) {
  return {{"ddns_enable_buf", "ddns_enable"},
          {"ddns_username_buf", key("ddns_username", s)},
          {"ddns_passwd_buf", key("ddns_passwd", s)},
          {"ddns_ipv6_buf", "ddns_ipv6"},
          {"ddns_hostname_buf", key("ddns_hostname", s)},
          {"ddns_wildcard_buf", key("ddns_wildcard", s)},
          {"ddns_ssl_buf", "ddns_ssl"},
          {"ddns_path_buf", "ddns_path_5"},
          {"ddns_custom_buf", "ddns_custom_5"}};
}

std::string first_line(const std::string& path) {
  std::string out = read_file_or(path);
  out = out.substr(0, std::min(out.find('\n'), size_t(79)));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

const char* log_level() {
  static const char* const levels[] = {"none", "err", "info", "notice", "debug"};
  std::string l = nvram_safe_get("ddns_loglevel");
  // Returns the matching literal and not the local string, whose text would be gone after the
  // return.
  for (const char* v : levels)
    if (l == v) return v;
  if (!l.empty()) tv_loginfo(TAG, "unknown ddns_loglevel \"%s\", using notice", l.c_str());
  return "notice";
}

}  // namespace

bool ddns_quote(std::string_view value, std::string& out) {
  out.clear();
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end there
  // and only CR and LF would be refused.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  out.reserve(value.size() + 2);
  out += '"';
  for (char c : value) {
    // Input a"b\c comes out as "a\"b\\c".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return true;
}

// Appends to *out without clearing it, which preserves the lines ddns_build_conf has already put
// there. With out null it only fills setup, as the stop and success paths need.
int write_inadyn_conf(std::string* out, ddns_setup* setup) {
  int n = provider_number();
  if (n < 0) return -1;
  ddns_setup st;
  st.provider = n;
  st.p4 = ddns_provider_v4(n);
  // Provider 1 uses the plain keys such as ddns_username; provider 7 reads ddns_username_7.
  st.suffix = n == 1 ? "" : strfmt("_%d", n);
  if (nvram_matchi("ipv6_enable", 1) && nvram_matchi("ddns_ipv6", 1)) st.p6 = ddns_provider_v6(n);
  st.ipv6_only = !st.p6.empty() && nvram_matchi("ddns_ipv6_only", 1);
  std::string hosts = nvram_safe_get(key("ddns_hostname", st.suffix));
  st.cache4 = cache_path(n == 5 ? CUSTOM_CACHE_NAME : st.p4, hosts);
  st.cache6 = cache_path(st.p6, hosts);

  if (out) {
    std::string& o = *out;
    std::string ua;
    // the board's own model (sysinit stores it), then the firmware version
    std::string board = nvram_safe_get("TV_BOARD");
    if (!ddns_quote(strfmt("Tarvex/%s/%s (support@tarvex.example)", board.c_str(),
                           nvram_safe_get("os_version").c_str()),
                    ua))
      ddns_quote("Tarvex (support@tarvex.example)", ua);
    o += "user-agent = " + ua + "\n";
    if (!st.p6.empty()) {
      o += "allow-ipv6 = true\n";
      // Once an IPv6 identifier is in use, provider 16 gets the IPv6 section alone, as in
      // IPv6-only mode.
      if (n != 16 && !st.ipv6_only) v4_section(o, n, st);
      v6_section(o, n, st);
    } else {
      v4_section(o, n, st);  // "IPv6 only" needs an IPv6 identifier
    }
  }
  if (setup) *setup = st;
  return 0;
}

bool ddns_build_conf(std::string& text, ddns_setup* setup) {
  int n = provider_number();
  if (n < 0) return false;
  long long days = 0;
  std::string f = nvram_safe_get("ddns_force");
  // Capped at ten years. 30 days become 2592000 seconds, and 3650 days give 315360000, which still
  // fits a 32-bit integer.
  if (!f.empty() && (!parse_int(f, days) || days < 0 || days > 3650)) {
    tv_loginfo(TAG, "ignoring invalid ddns_force \"%s\"", f.c_str());
    days = 0;
  }
  text = strfmt("period = %s\n", n == 7 ? "900" : "600");
  text += strfmt("forced-update = %lld\n", days * 86400);
  write_inadyn_conf(&text, setup);
  text += "\n";
  return true;
}

void start_ddns() {
  if (provider_number() < 0) return;
  ensure_private_dir(DDNS_DIR, 0744);
  std::string text;
  ddns_setup st;
  ddns_build_conf(text, &st);
  // Holds the account's password: owner only from the start.
  if (write_file_atomic(DDNS_CONF, text, 0600) != 0) {
    perror(DDNS_CONF);
    return;
  }

  // Must run before the saved caches are read below, or an address belonging to the previous
  // account would be restored. The first difference is enough, since the clean-up removes
  // everything.
  for (const snapshot& sn : snapshots(st.suffix)) {
    if (nvram_safe_get(sn.buf) != nvram_safe_get(sn.current)) {
      nvram_unset("ddns_cache");
      nvram_unset("ddns_cache_ipv6");
      unlink_quiet(DDNS_LOG);
      if (!st.cache4.empty()) unlink_quiet(st.cache4);
      if (!st.cache6.empty()) unlink_quiet(st.cache6);
      break;
    }
  }

  std::string c4 = nvram_safe_get("ddns_cache"), c6 = nvram_safe_get("ddns_cache_ipv6");
  // Puts the last reported address back where inadyn looks for it, so an unchanged address need
  // not be sent again after a restart.
  if (!c4.empty() && !st.cache4.empty()) write_file(st.cache4, c4, 0644);
  if (!c6.empty() && !st.cache6.empty()) write_file(st.cache6, c6, 0644);

  std::vector<std::string> argv = {"inadyn", "--cache-dir=/tmp/ddns", "-e", "ddns_success", "--exec-mode=compat",
                                   "-f", DDNS_CONF, "-P", DDNS_PIDFILE, "-l", log_level()};
  bool first = nvram_geti("ddns_once") == 0;
  // ddns_once still 0 marks the first launch, which gets a 30-second startup delay; later starts
  // go without it.
  if (first) {
    argv.push_back("-t");
    argv.push_back("30");
  }
  argv.push_back("-C");
  int status = _evalpid(argv);
  tv_logstart("ddns", status);
  if (first) nvram_seti("ddns_once", 1);
}

void stop_ddns() {
  stop_daemon("inadyn", "dynamic dns daemon");
  ddns_setup st;
  // The files are found through the current settings. With the provider switched off the call
  // returns -1 and no cache file is removed.
  if (write_inadyn_conf(nullptr, &st) == 0) {
    if (!st.cache4.empty()) unlink_quiet(st.cache4);
    if (!st.cache6.empty()) unlink_quiet(st.cache6);
  }
  if (nvram_geti("ddns_enable") == 0) unlink_quiet(DDNS_CONF);
  unlink_quiet(DDNS_LOG);
}

int ddns_success_main(int, char**) {
  ddns_setup st;
  if (write_inadyn_conf(nullptr, &st) == 0) {
    if (!st.cache4.empty() && f_exists(st.cache4)) nvram_set("ddns_cache", first_line(st.cache4));
    if (!st.cache6.empty() && f_exists(st.cache6)) nvram_set("ddns_cache_ipv6", first_line(st.cache6));
  }
  // Copied only after a successful update. A changed account that has not yet succeeded keeps
  // differing, so each start clears its caches again.
  for (const snapshot& sn : snapshots(st.suffix)) nvram_set(sn.buf, nvram_safe_get(sn.current));
  nvram_async_commit();
  return 0;
}
