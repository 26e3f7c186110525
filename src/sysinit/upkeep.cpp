// Settings upkeep at every boot: run-time keys reset, old value formats converted, the
// boot-failure counter, host name and login files.
#include "lib/digest/digest.h"
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "sysinit/sysinit.h"

namespace tvboot {

namespace {
// Next blank-separated word of v from pos (pos moves past it); false at the end.
bool next_word(const std::string& v, size_t& pos, std::string& w) {
  while (pos < v.size() && v[pos] == ' ') pos++;
  // At the end w keeps its old text, so callers must test the result before using it.
  if (pos >= v.size()) return false;
  size_t e = v.find(' ', pos);
  if (e == std::string::npos) e = v.size();
  w = v.substr(pos, e - pos);
  pos = e;
  return true;
}

// Strips spaces alone; tabs and newlines stay.
std::string trim_blanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// Entries of n fields ended by "|"; an old entry with fewer fields (down to min) has "|"
// in place of a field and gets "0" for the missing ones. drop() removes an entry.
// A malformed entry ends the walk; it and the rest are kept as they are.
std::string convert_bar_entries(const std::string& v, size_t n, size_t min,
                                bool (*drop)(const std::vector<std::string>&)) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t start = pos;
    std::vector<std::string> w;
    std::string word;
    size_t p = pos;
    // Stops at n words, so the "|" closing a full entry is not read here; the search from start
    // further down finds it.
    while (w.size() < n && next_word(v, p, word)) {
      w.push_back(word);
      if (word == "|") break;
    }
    if (w.empty()) break;
    // bar is the number of real fields: the words before the "|", or n when n words came without
    // one.
    size_t bar = w.back() == "|" ? w.size() - 1 : n;
    // Bad means too few fields before the bar, or a text that ran out with neither a bar nor n
    // words.
    bool bad = bar < min || (bar == n && w.size() < n);
    // A word of more than 31 characters also makes the entry malformed.
    for (const auto& x : w)
      if (x.size() > 31) bad = true;
    if (bad) {
      // Back to the start of the bad entry, so the tail appended after the loop holds it whole.
      pos = start;
      break;
    }
    std::vector<std::string> f(w.begin(), w.begin() + bar);
    while (f.size() < n) f.push_back("0");
    // drop() sees the padded list and may index any of the n fields.
    if (!drop || !drop(f)) {
      if (!out.empty()) out += ' ';
      for (const auto& x : f) out += x + ' ';
      out += '|';
    }
    // Searching from start, not from p, skips the closing bar of short and full entries alike.
    size_t nb = v.find('|', start);
    if (nb == std::string::npos) {
      pos = v.size();
      break;
    }
    pos = nb + 1;
  }
  // After a final bar pos equals v.size(), which substr takes as an empty tail; a larger start
  // would throw.
  std::string rest = trim_blanks(v.substr(std::min(pos, v.size())));
  if (!rest.empty()) {
    if (!out.empty()) out += ' ';
    out += rest;
  }
  return out;
}

// Index 3 exists because the caller pads the entry to six fields first.
bool drop_daemon_mac(const std::vector<std::string>& f) {
  return f[3] == "hostapd" || f[3] == "pppd";
}

// A digit must follow "ath": "ath0" and "ath0.1" match, "ath" and "athena" do not.
bool ath_word(std::string_view w) { return w.size() > 3 && starts_with(w, "ath") && isdigit((unsigned char)w[3]); }

// One field of each blank-separated entry converted from "athN" to "wlanN"; entries with
// fewer than min fields are kept as they are; missing fields up to defaults.size() filled.
std::string convert_entry_field(const std::string& v, char sep, size_t field, size_t min,
                                const std::vector<const char*>& fill, bool trailing_sep) {
  // For bridgesif, "br0>ath0>5" becomes "br0>wlan0>5>0>1>100": field 1 is renamed and fields 3 to
  // 5 come from fill. The fill is added even if the field held no ath name.
  std::string out;
  for (const auto& entry : split_words(v, " ")) {
    std::vector<std::string> f;
    size_t s = 0;
    while (true) {
      size_t e = entry.find(sep, s);
      f.push_back(entry.substr(s, e == std::string::npos ? std::string::npos : e - s));
      if (e == std::string::npos) break;
      s = e + 1;
    }
    // A separator at the end splits off an empty last field. It is removed here so that it does
    // not count as a field, and is put back after joining.
    bool had_trailing = trailing_sep && f.size() > 1 && f.back().empty();
    if (had_trailing) f.pop_back();
    std::string conv;
    // A short entry is copied with its separators untouched, which also keeps f[field] within
    // bounds.
    if (f.size() < min || field >= f.size()) {
      conv = entry;
    } else {
      if (ath_word(f[field])) f[field] = "wlan" + f[field].substr(3);
      for (size_t i = f.size(); i < fill.size(); i++) f.push_back(fill[i]);
      for (size_t i = 0; i < f.size(); i++) {
        if (i) conv += sep;
        conv += f[i];
      }
      // An entry of exactly min fields gets a closing separator even if it had none; a longer one
      // keeps the form it had.
      if (had_trailing || (trailing_sep && f.size() <= min)) conv += sep;
    }
    if (!out.empty()) out += ' ';
    out += conv;
  }
  return out;
}

// Skips the store write when the converted value equals the stored one.
void set_if_changed(const char* key, const std::string& v) {
  if (nvram_safe_get(key) != v) nvram_set(key, v);
}

// Works in two passes: first the keys and the blank-separated words of every pair, then the lists
// whose entries hold names between separators.
void rename_ath_store() {
  for (const auto& [key, value] : nvram_getall_pairs()) {
    std::string nk = ath_to_wlan_key(key);
    std::string nv = ath_to_wlan_words(value);
    if (nk.empty() && nv == value) continue;
    // A renamed key must have its old name removed, or both would stay in the store.
    if (!nk.empty()) nvram_unset(key);
    nvram_set(nk.empty() ? key : nk, nv);
  }
  // The first pass tests just the start of each word, so in "br0>ath0>5" the name is still the old
  // one. The lists are read again here because that pass may have rewritten them.
  std::string v;
  if (!(v = nvram_safe_get("bridgesif")).empty())
    set_if_changed("bridgesif", convert_entry_field(v, '>', 1, 3, {"", "", "", "0", "1", "100"}, false));
  if (!(v = nvram_safe_get("vlan_tags")).empty())
    set_if_changed("vlan_tags", convert_entry_field(v, '>', 0, 3, {}, false));
  if (!(v = nvram_safe_get("static_route")).empty())
    set_if_changed("static_route", convert_entry_field(v, ':', 4, 5, {}, true));
  if (!(v = nvram_safe_get("mdhcpd")).empty())
    set_if_changed("mdhcpd", convert_entry_field(v, '>', 0, 5, {}, false));
  if (!(v = nvram_safe_get("olsrd_interfaces")).empty())
    set_if_changed("olsrd_interfaces", convert_entry_field(v, '>', 0, 10, {}, false));
}
}  // namespace

// Entries need at least four fields, and the fourth decides about dropping: "m 100 200 pppd |"
// disappears, while "m 100 200 none |" becomes "m 100 200 none 0 0 |".
std::string convert_svqos_macs(const std::string& v) {
  return convert_bar_entries(v, 6, 4, drop_daemon_mac);
}
std::string convert_svqos_ips(const std::string& v) { return convert_bar_entries(v, 5, 3, nullptr); }

// An empty result means the key needs no new name. "ath0_ssid" gives "wlan0_ssid", and
// "bat_ath1_x" gives "bat_wlan1_x".
std::string ath_to_wlan_key(const std::string& key) {
  if (ath_word(key)) return "wlan" + key.substr(3);
  if (key.size() > 7 && starts_with(key, "bat_ath") && isdigit((unsigned char)key[7]))
    return "bat_wlan" + key.substr(7);
  return "";
}

// Blanks are copied one by one, so a value without ath words comes back identical.
// rename_ath_store relies on this to skip unchanged pairs.
std::string ath_to_wlan_words(const std::string& value) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == ' ') {
      out += value[i++];
      continue;
    }
    size_t e = value.find(' ', i);
    if (e == std::string::npos) e = value.size();
    std::string_view w(value.data() + i, e - i);
    if (ath_word(w)) out += "wlan" + std::string(w.substr(3));
    else out += w;
    i = e;
  }
  return out;
}

// "5 16 18 21" becomes "5 16000 19000 18000". Results lie outside 16 to 31, so a second conversion
// leaves them alone.
std::string convert_port_vlans(const std::string& v) {
  std::string out;
  for (const auto& w : split_words(v, " ")) {
    long long n;
    std::string r = w;
    if (parse_int(w, n) && n >= 16 && n <= 31) {
      // Within 18 to 21 the numbers rotate by one: 18 to 19, 19 to 20, 20 to 21 and 21 to 18. The
      // rest of the range is just multiplied.
      if (n >= 18 && n <= 21) n = n == 21 ? 18 : n + 1;
      r = std::to_string(n * 1000);
    }
    if (!out.empty()) out += ' ';
    out += r;
  }
  return out;
}

// The first part runs at every boot, so its conversions must leave already converted values alone.
// The nvram_ver steps at the end run once per store.
void nvram_upkeep() {
  // run-time keys of the previous run
  nvram_safe_unset("wl0_hwaddr");
  nvram_set("wan_get_dns", "");
  nvram_set("openvpn_get_dns", "");
  nvram_set("filter_id", "1");
  nvram_set("ddns_change", "");
  nvram_safe_unset("action_service");
  nvram_set("wan_get_domain", "");
  nvram_safe_unset("sshd_keyready");
  nvram_set("ping_ip", "");
  nvram_set("ping_times", "");
  nvram_set("filter_port", "");
  // The cap of 1024 bounds the loop when the stored count is absurdly large; zero or a negative
  // count skips it.
  int tunnels = nvram_geti("oet_tunnels");
  for (int n = 1; n <= tunnels && n <= 1024; n++) nvram_nset("0", "oet%d_failstate", n);
  nvram_set("upnp_wan_proto", "");
  // Tries the names forward_port0 to forward_port999, so gaps in the numbering do not hide later
  // entries.
  for (int i = 0; i < 1000; i++) {
    std::string k = strfmt("forward_port%d", i);
    if (nvram_exists(k)) nvram_unset(k);
  }
  nvram_set("forward_cur", "0");
  // (hardware type 6 boards reset opo and ag0 here; not this family)

  for (int i = 1; i <= 4; i++)
    if (nvram_nmatch("full", "svqos_port%dbw", i)) nvram_nset("FULL", "svqos_port%dbw", i);

  // The numbering differs: filter_services runs from 0 to 7, tod from 1 to 20.
  for (int i = 0; i < 8; i++) nvram_nunset("filter_services%d", i);
  for (int i = 1; i <= 20; i++) nvram_nunset("tod%d_enabled", i);
  for (const char* k : {"3gcontrol", "3gdata", "wan_3g_mode", "wan_3g_signal", "wan_3g_status",
                        "wan_3g_imsi"})
    nvram_safe_unset(k);

  // Old numeric switches become words. Neither new word matches "0" or "1", so later boots change
  // nothing here.
  for (const char* k : {"openvpn_lzo", "openvpncl_lzo"}) {
    if (nvram_match(k, "0")) nvram_set(k, "no");
    else if (nvram_match(k, "1")) nvram_set(k, "adaptive");
  }

  for (const char* k : {"vdsl_state", "fromvdsl", "do_reboot"}) nvram_safe_unset(k);
  nvram_set("auth_time", "0");
  nvram_set("dist_type", "std");
  // The two values belong together: if either is empty, both are set again.
  if (nvram_empty("hopseq") || nvram_empty("hopdwell")) {
    nvram_set("hopdwell", "1000");
    nvram_set("hopseq", "0");
  }
  nvram_safe_unset("lasthour");

  // A name outside this list, including an empty one, falls back to "sfq". A new queue type must
  // be added here or it is lost at the next boot.
  std::string aqd = nvram_safe_get("svqos_aqd");
  if (aqd != "codel" && aqd != "fq_codel" && aqd != "fq_codel_fast" && aqd != "pie" && aqd != "cake")
    nvram_set("svqos_aqd", "sfq");

  std::string v = nvram_safe_get("svqos_macs");
  if (!v.empty()) set_if_changed("svqos_macs", convert_svqos_macs(v));
  v = nvram_safe_get("svqos_ips");
  if (!v.empty()) set_if_changed("svqos_ips", convert_svqos_ips(v));

  // Each step tests nvram_ver afresh after the one before has raised it, so an old store passes
  // through all later steps in a single boot. Keep the steps in rising order.
  if (nvram_geti("nvram_ver") < 5) {
    nvram_set("nvram_ver", "5");
    nvram_set("block_multicast", "1");
    rename_ath_store();
    nvram_async_commit();
  }
  if (nvram_geti("nvram_ver") < 6) {
    nvram_set("nvram_ver", "6");
    nvram_set("portvlan_count", "16");
    // Converts just the ports whose key exists, so no empty port keys are created.
    for (int p = 0; p <= 6; p++) {
      std::string k = strfmt("port%dvlans", p);
      std::string pv;
      if (nvram_get(k, pv)) nvram_set(k, convert_port_vlans(pv));
    }
    nvram_set("portvlanlist", "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15");
  }
  if (nvram_geti("nvram_ver") < 7) {
    nvram_set("nvram_ver", "7");
    nvram_set("wifi_display", "wlan0");
  }
  // No conversion belongs to this rise; it brings versions 7 and 8 to 9, where the next step picks
  // them up.
  if (nvram_geti("nvram_ver") < 9) nvram_set("nvram_ver", "9");
  // Every store below version 10 gets here, so port lists converted above in the same run are
  // removed again.
  if (nvram_geti("nvram_ver") <= 9) {
    nvram_set("nvram_ver", "10");
    for (int p = 0; p <= 6; p++) nvram_nunset("port%dvlans", p);
    nvram_set("vlans", "0");
    // The steps from 6 on have no commit of their own; this one stores them together.
    nvram_commit();
  }
}

// Without a reset by start_reset_bootfails, boot_fails goes 1, 2, 3, 4 over four boots. The fifth
// boot finds 4, clears the store and leaves 6, which ends the counting.
void check_bootfails_run(const std::function<void()>& reboot) {
  if (nvram_match("no_bootfails", "1")) return;
  int n = nvram_geti("boot_fails");
  if (n <= 0) {
    tv_loginfo("init", "no previous bootfails detected! (all ok)");
    // Counts this boot as failed in advance; start_reset_bootfails takes it back.
    nvram_set("boot_fails", "1");
    nvram_async_commit();
  } else if (n <= 3) {
    tv_loginfo("init", "boot failed %d times, will reset after 5 attempts", n);
    // start_reset_bootfails leaves this key alone, so the last failure count stays readable after
    // a good boot.
    nvram_seti("boot_last_fail", n + 1);
    nvram_seti("boot_fails", n + 1);
    nvram_async_commit();
  } else if (n <= 5) {
    tv_loginfo("init", "boot failed %d times, do reset and reboot", 5);
    // These values and the two switches below must be read before nvram_clear() wipes them.
    std::string ip = nvram_safe_get("lan_ipaddr"), mask = nvram_safe_get("lan_netmask"),
                gw = nvram_safe_get("lan_gateway");
    bool open = nvram_matchi("boot_fail_open", 1), keepip = nvram_matchi("boot_fail_keepip", 1);
    // The store that failed is kept beside the flash image before it is cleared.
    std::string flash = nvram_current_config().flash_path;
    // Takes the folder part: "/data/store.bin" leads to "/data/nvram_bootfail.bin", and a bare
    // file name to "./nvram_bootfail.bin".
    std::string dir = flash.substr(0, flash.rfind('/') == std::string::npos ? 0 : flash.rfind('/'));
    std::string copy = (dir.empty() ? std::string(".") : dir) + "/nvram_bootfail.bin";
    // A failed copy is logged and the reset still goes ahead.
    if (nvram_backup(copy) != 0) tv_loginfo("init", "could not save the store to %s", copy.c_str());
    nvram_clear();
    // Written after the clear, which would otherwise erase it. The value 6 selects the last branch
    // at the next boot, so the store is not cleared over and over.
    nvram_set("boot_last_fail", "6");
    nvram_set("boot_fails", "6");
    // Unless boot_fail_open is 1, the radios stay disabled, since their settings were just wiped.
    if (!open)
      for (int i = 0; i < 4; i++) {
        nvram_nset("disabled", "wlan%d_net_mode", i);
        nvram_nset("disabled", "wl%d_net_mode", i);
      }
    if (keepip) {
      nvram_set("lan_ipaddr", ip);
      nvram_set("lan_netmask", mask);
      nvram_set("lan_gateway", gw);
    }
    // Must be finished before the reboot, or the next boot would find the old count and reset
    // again.
    nvram_commit();
    reboot();
  } else {
    tv_loginfo("init", "boot still failed after reset. hopeless. do not alter count anymore");
  }
}

// Accepts the MD5 crypt form: "$1$", a salt of 1 to 8 characters, "$" and 22 hash characters.
// Neither ":" nor a newline passes, so an accepted value cannot break a passwd line.
bool is_crypt_hash(std::string_view s) {
  auto alpha = [](char c) { return isalnum((unsigned char)c) || c == '.' || c == '/'; };
  if (!starts_with(s, "$1$")) return false;
  size_t d = s.find('$', 3);
  // The salt starts at index 3, so d == 3 is an empty salt and d == 11 one of eight characters.
  if (d == std::string_view::npos || d == 3 || d > 11) return false;
  for (size_t i = 3; i < d; i++)
    if (!alpha(s[i])) return false;
  std::string_view h = s.substr(d + 1);
  if (h.size() != 22) return false;
  for (char c : h)
    if (!alpha(c)) return false;
  return true;
}

std::string zencrypt(std::string_view text) {
  static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char rnd[8];
  if (getrandom(rnd, sizeof rnd, 0) != sizeof rnd) return "";
  std::string salt = "$1$";
  for (unsigned char c : rnd) salt += alphabet[c & 63];
  return md5_crypt(text, salt);
}

// root and reboot share user id 0 and the hash; logging in as reboot runs /sbin/reboot instead of
// a shell. The hash goes in unescaped, so callers must pass a checked one.
std::string passwd_text(const std::string& hash) {
  return strfmt("root:%s:0:0:Root User,,,:/tmp/root:/bin/sh\n"
                "reboot:%s:0:0:Root User,,,:/tmp/root:/sbin/reboot\n"
                "nobody:x:99:99:Nobody:/:/bin/false\n",
                hash.c_str(), hash.c_str());
}

// An existing file keeps its contents and mode.
static void touch(const std::string& path) {
  if (!f_exists(path)) write_file(path, "", 0644);
}

// root is a prefix for all paths written here, empty on the running system. A failure to write
// passwd or group ends the work with -1.
int mkfiles_in(const std::string& root) {
  // Root's home, its login keys and the account files: folders root made, nobody else's.
  for (const char* d : {"/tmp/root", "/tmp/root/.ssh", "/tmp/etc"}) ensure_private_dir(root + d, 0700);
  std::string hash = nvram_safe_get("http_passwd");
  if (!is_crypt_hash(hash)) {
    tv_loginfo("mkfiles", "http_passwd is no password hash, logins locked");
    // No password hashes to "*", so password logins stay closed.
    hash = "*";
  }
  if (write_file_atomic(root + "/tmp/etc/passwd", passwd_text(hash), 0644) != 0) {
    perror("/tmp/etc/passwd");
    return -1;
  }
  if (write_file_atomic(root + "/tmp/etc/group", "root:x:0:\nnobody:x:99:\n", 0644) != 0) {
    perror("/tmp/etc/group");
    return -1;
  }
  // mkdir makes one level at a time, so parents come before children. Its result is ignored
  // because the folders may exist already.
  for (const char* d : {"/var/spool", "/var/spool/cron", "/var/lock", "/var/lock/subsys",
                        "/var/spool/cron/crontabs"})
    mkdir((root + d).c_str(), 0700);
  touch(root + "/var/spool/cron/crontabs/root");
  for (const char* d : {"/var/lib", "/var/lib/misc", "/var/tmp", "/var/log"})
    mkdir((root + d).c_str(), 0700);
  touch(root + "/var/log/messages");
  // The sticky bit lets everyone create files in /tmp but remove just their own.
  chmod((root + "/tmp").c_str(), 01777);
  // dns_to_resolv() takes no prefix, so it is left out when building under another root.
  if (root.empty()) dns_to_resolv();
  // A one-time request from setuserpasswd_main. It is removed before the starts, and handled after
  // passwd has been written.
  if (nvram_matchi("unblock", 1)) {
    nvram_unset("unblock");
    run_start("telnetd");
    run_start("sshd");
  }
  return 0;
}

}  // namespace tvboot

using namespace tvboot;

void start_nvram() { nvram_upkeep(); }

void start_check_bootfails() {
  check_bootfails_run([] {
    // The signal only asks process 1 to act; the sleep holds this start step meanwhile so that it
    // does not return at once.
    kill(1, SIGTERM);
    sleep(20);
  });
}

void start_reset_bootfails() {
  // No store write when the counter is unset or already 0.
  if (nvram_invmatchi("boot_fails", 0) && !nvram_empty("boot_fails")) {
    nvram_set("boot_fails", "0");
    nvram_async_commit();
  }
}

void start_hostname() {
  std::string name = nvram_safe_get("router_name");
  if (name.empty()) name = "tar-vex";
  // The call takes a length, so no closing zero is counted. A failure is logged and the domain is
  // still set.
  if (sethostname(name.data(), name.size()) != 0) tv_debug(1, "sethostname failed\n");
  std::string dom = nvram_safe_get("wan_domain");
  if (!dom.empty() && setdomainname(dom.data(), dom.size()) != 0) tv_debug(1, "setdomainname failed\n");
}

void start_mkfiles() { mkfiles_in(""); }

int setpasswd_main(int argc, char** argv) {
  start_mkfiles();
  return 0;
}

int setuserpasswd_main(int argc, char** argv) {
  if (argc < 3 || !argv[1] || !argv[2]) {
    fprintf(stderr, "usage: setuserpasswd [username] [password]\n");
    return 22;
  }
  // Must compare before http_passwd is replaced below. The mark makes mkfiles_in start telnetd and
  // sshd.
  if (nvram_match("http_passwd", factory_pass_hash())) nvram_set("unblock", "1");
  // Both are hashed before either is stored, so a failure leaves the old name and password as a
  // pair.
  std::string u = zencrypt(argv[1]), p = zencrypt(argv[2]);
  if (u.empty() || p.empty()) {
    fprintf(stderr, "setuserpasswd: could not hash the credentials\n");
    return 1;
  }
  nvram_set("http_username", u);
  nvram_set("http_passwd", p);
  nvram_async_commit();
  // Rebuilds passwd from the new hash, so the change takes effect without a reboot.
  start_mkfiles();
  return 0;
}
