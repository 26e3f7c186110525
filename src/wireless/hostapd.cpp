// hostapd configuration of the access-point interfaces and the hostapd start.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lan/lan.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/wireless/wireless.h"
#include "wireless/wifi.h"

namespace {
// Placement of the radio header, kept for a later turbo-QAM section of the same radio.
struct placement {
  // The centre of a wide channel is freq + 5 * dir * offset in MHz, so dir is a sign (0 leaves the
  // centre on freq) and offset counts 5 MHz steps. freq2 is the centre of the second segment and
  // matters just for 80+80.
  int freq = 0, dir = 0, offset = 6, freq2 = 0;
  std::string vhtcaps;
} g_place;

// Joins interface and setting into one nvram key: nv("wlan0", "akm") reads wlan0_akm. The view is
// printed with an explicit length because a string_view need not end in a zero byte.
std::string nv(std::string_view I, const char* name) {
  return nvram_nget("%.*s_%s", (int)I.size(), I.data(), name);
}
// An empty value counts as unset here, so a setting cannot be deliberately blank where this helper
// is used.
std::string nvd(std::string_view I, const char* name, std::string_view def) {
  std::string v = nv(I, name);
  return v.empty() ? std::string(def) : v;
}
// Text that parse_int rejects gives def, so a mistyped number behaves like a missing one. Range
// checks are left to the callers.
int nvi(std::string_view I, const char* name, int def) {
  long long n;
  std::string v = nv(I, name);
  return parse_int(v, n) ? (int)n : def;
}
// Builds the full key name for helpers that take a key instead of a value, such as nvhas, has_any
// and nvram_set.
std::string key_of(std::string_view I, const char* name) {
  return std::string(I) + "_" + name;
}
// Touches an LED for radio index 0 or 1; other indexes have no LED here and are ignored.
void sec_led(std::string_view I) {
  int r = wl_radio_index(I);
  if (r == 0) led_control(17, 0);
  else if (r == 1) led_control(18, 0);
}
// Writes nothing unless the interface is marked bridged and port_bridge yields a valid name, so
// hostapd is never handed a malformed bridge name.
void bridge_line(conf_text& f, std::string_view I) {
  if (nv(I, "bridged") != "1") return;
  std::string br = port_bridge(I);
  if (valid_ifname(br)) f.linef("bridge=%s", br.c_str());
}
// The -1 masks select all hostapd modules. wpa_debug value 3 maps to level 0, hostapd's most
// verbose one; any value other than 1, 2 or 3 writes no syslog level and leaves hostapd's default.
void logger_lines(conf_text& f, std::string_view I) {
  f.line("logger_syslog=-1");
  std::string d = nv(I, "wpa_debug");
  if (d == "1") f.line("logger_syslog_level=1");
  else if (d == "2") f.line("logger_syslog_level=2");
  else if (d == "3") f.line("logger_syslog_level=0");
  f.line("logger_stdout=-1");
  f.line("logger_stdout_level=2");
}
void wep_lines(conf_text& f, std::string_view I) {
  std::string am = nv(I, "authmode");
  // auth_algs is a bit mask: 1 is open system, 2 is shared key, and 3 allows both. An unknown or
  // empty authmode falls back to open.
  f.line(am == "shared" ? "auth_algs=2" : am == "auto" ? "auth_algs=3" : "auth_algs=1");
  for (int i = 1; i <= 4; i++) {
    std::string k = nv(I, strfmt("key%d", i).c_str());
    // Settings number the keys 1 to 4 while hostapd numbers them 0 to 3, so key1 becomes wep_key0.
    // Empty slots are left out, and wep_key_index applies the same shift to the default key.
    if (!k.empty()) f.kv(strfmt("wep_key%d", i - 1), k, "hostapd");
  }
  f.linef("wep_default_key=%d", wep_key_index(I));
}
// Writes the VHT width code and centre frequencies in MHz. F is the primary channel, s the
// direction and o the distance in 5 MHz steps. With F=5500, s=1, o=6 at width 80 the centre is
// 5500 + 30 = 5530; at width 160 with o=14 it is 5570. Width 40 ignores o, since its centre is 10
// MHz from the primary: 5510. Narrower widths need no centre.
void vht_oper_lines(conf_text& f, int width, int F, int s, int o, int F2) {
  if (width == 8080) {
    f.line("vht_oper_chwidth=3");
    f.linef("vht_oper_centr_freq_seg0_idx_freq=%d", F + 5 * s * o);
    f.linef("vht_oper_centr_freq_seg1_idx_freq=%d", F2);
  } else if (width == 160) {
    f.line("vht_oper_chwidth=2");
    f.linef("vht_oper_centr_freq_seg0_idx_freq=%d", F + 5 * s * o);
  } else if (width == 80) {
    f.line("vht_oper_chwidth=1");
    f.linef("vht_oper_centr_freq_seg0_idx_freq=%d", F + 5 * s * o);
  } else if (width == 40) {
    f.line("vht_oper_chwidth=0");
    f.linef("vht_oper_centr_freq_seg0_idx_freq=%d", F + 10 * s);
  } else {
    f.line("vht_oper_chwidth=0");
  }
}
// These words call for management frame protection. wpa3-192 is not in this list, so
// write_security_section tests for it separately wherever that matters.
const std::initializer_list<const char*> NEWER = {"wpa3", "wpa3-128", "wpa2-sha256", "wpa2-sha384",
                                                  "psk2-sha256", "psk3", "owe"};
// Any of these words beside a newer one makes management frame protection optional instead of
// required, so older stations can still join.
const std::initializer_list<const char*> OLDER = {"psk", "psk2", "wpa", "wpa2"};
// Members of this list get sae_require_mfp when protection is on, and okc=1 when the cipher comes
// from the crypto setting.
const std::initializer_list<const char*> SAELIKE = {"wpa3", "wpa3-128", "wpa3-192", "psk3", "owe"};
// A match here makes write_security_section add the RADIUS server lines.
const std::initializer_list<const char*> ENTERPRISE = {"wpa", "wpa2", "wpa3", "wpa3-128", "wpa3-192",
                                                       "wpa2-sha256", "wpa2-sha384"};
// write_hostapd_conf enters the security section just for words found here, and that section
// mirrors each one into its own nvram flag. A new key management word must be added here as well
// as to the flags and key management text.
const std::initializer_list<const char*> AKM_WORDS = {"psk", "psk2", "psk2-sha256", "psk3", "owe", "wpa",
                                                      "wpa2", "wpa2-sha256", "wpa2-sha384", "wpa3",
                                                      "wpa3-128", "wpa3-192"};

// Decides whether VHT rates are offered on 2.4 GHz. Widths below 80 need 256-QAM support and the
// turbo_qam setting; 80 and above additionally need the superchannel, regulatory and fwtype
// conditions.
bool turbo_qam(std::string_view R, std::string_view I, int width) {
  return has_qam256(I) && has_2ghz(I) &&
         (width < 80 || (issuperchannel() && nv(R, "regulatory") == "0" && nv(R, "fwtype") == "tarvex")) &&
         nv(R, "turbo_qam") == "1";
}

void radio_header(conf_text& f, std::string_view R, std::string_view I, bool follows_sta) {
  static const char* const FIXED[] = {
      "driver=nl80211", "ctrl_interface=/var/run/hostapd", "wmm_ac_bk_cwmin=4", "wmm_ac_bk_cwmax=10",
      "wmm_ac_bk_aifs=7", "wmm_ac_bk_txop_limit=0", "wmm_ac_bk_acm=0", "wmm_ac_be_aifs=3",
      "wmm_ac_be_cwmin=4", "wmm_ac_be_cwmax=10", "wmm_ac_be_acm=0", "wmm_ac_vi_aifs=2",
      "wmm_ac_vi_cwmin=3", "wmm_ac_vi_cwmax=4", "wmm_ac_vi_txop_limit=94", "wmm_ac_vi_acm=0",
      "wmm_ac_vo_aifs=2", "wmm_ac_vo_cwmin=2", "wmm_ac_vo_cwmax=3", "wmm_ac_vo_txop_limit=47",
      "wmm_ac_vo_acm=0", "tx_queue_data3_aifs=7", "tx_queue_data3_cwmin=15", "tx_queue_data3_cwmax=1023",
      "tx_queue_data3_burst=0", "tx_queue_data2_aifs=3", "tx_queue_data2_cwmin=15",
      "tx_queue_data2_cwmax=63", "tx_queue_data1_aifs=1", "tx_queue_data1_cwmin=7",
      "tx_queue_data1_cwmax=15", "tx_queue_data1_burst=3.0", "tx_queue_data0_aifs=1",
      "tx_queue_data0_cwmin=3", "tx_queue_data0_cwmax=7", "tx_queue_data0_burst=1.5"};
  for (const char* l : FIXED) f.line(l);
  std::string iso = getIsoName(nvram_default_get("wlan0_regdomain", "UNITED_STATES"));
  // The fallback keeps country_code from being empty when the regulatory domain has no known ISO
  // name.
  f.linef("country_code=%s", iso.empty() ? "DE" : iso.c_str());

  std::string mode = nv(R, "net_mode");
  bool ath5k = is_ath5k(R);
  static const std::initializer_list<const char*> BURST = {"ac-only", "mixed", "acn-mixed", "ax6-only",
                                                           "ax5-only", "ax-only", "axg-only", "xacn-mixed"};
  bool burst = false;
  for (const char* m : BURST) burst |= mode == m;
  // Best effort traffic gets either a transmit queue burst or a TXOP limit, never both non-zero.
  // ath5k radios take the burst variant whatever the mode.
  if (!ath5k && !burst) {
    f.line("tx_queue_data2_burst=0");
    f.line("wmm_ac_be_txop_limit=64");
  } else {
    f.line("tx_queue_data2_burst=2.0");
    f.line("wmm_ac_be_txop_limit=0");
  }
  if (has_ac(R) && !is_ac_mode(mode)) f.line("ieee80211ac=0");

  int width = wl_width_code(R);
  // WEP turns 802.11n off for the radio even if the mode allows it, because HT rates may not be
  // used with WEP.
  bool nmode = is_ht_mode(mode) && nv(R, "akm") != "wep";
  int s = 0, o = 6;
  std::string ht40 = "HT20";
  // get_channeloffset returns the HT40 text and fills the direction, plus the offset for widths of
  // 80 and above. Without 802.11n the defaults stay: HT20, direction 0, offset 6.
  if (nmode) {
    if (width == 8080 || width == 160 || width == 80) ht40 = get_channeloffset(R, &s, &o);
    else if (width == 40) ht40 = get_channeloffset(R, &s, nullptr);
  }
  int F = 0, F2 = 0;
  // Supplies a fixed, self-consistent channel when no real one is known. The offsets match the
  // centre formula: width 80 gives 5500 + 5 * 6 = 5530 and width 160 gives 5500 + 5 * 14 = 5570,
  // while 8080 adds 5775 as the second segment. The wide cases always use 5 GHz; the band argument
  // counts just for width 40 and below.
  auto placeholder = [&](bool five) {
    if (width == 8080) F = 5500, s = 1, o = 6, ht40 = "HT40+", F2 = 5775;
    else if (width == 160) F = 5500, s = 1, o = 14, ht40 = "HT40+";
    else if (width == 80) F = 5500, s = 1, o = 6, ht40 = "HT40+";
    else {
      F = five ? 5500 : 2437;
      ht40 = width == 40 ? "HT40+" : "HT20";
    }
  };
  // With follows_sta the configured channel is not read at all and no channel search is run; the
  // placeholder fills the mandatory fields.
  if (follows_sta) {
    placeholder(has_5ghz(R));
  } else {
    F = nvi(R, "channel", 0);
    F2 = nvi(R, "channel2", 0);
    // A channel of 0, or one that cannot be parsed, asks for automatic selection. If the search
    // returns nothing, 5 and 6 GHz radios use the placeholder and others use 2437 MHz, so F is
    // never left at 0 by a failed search.
    if (F == 0) {
      fprintf(stderr, "call mac80211autochannel for interface: %.*s\n", (int)R.size(), R.data());
      ifconfig(R, 0x1043);
      // Translates the width into the flag given to the channel search; 160 and 8080 share the
      // value 4, and 20 MHz or less passes 0.
      int wflag = width == 40 ? 1 : width == 80 ? 2 : (width == 160 || width == 8080) ? 4 : 0;
      auto ac = mac80211autochannel(R, wflag);
      if (ac) {
        F = ac->freq;
        fprintf(stderr, "mac80211autochannel interface: %.*s frequency: %d\n", (int)R.size(), R.data(), F);
        // The position bits would refine the placement; the library reports none.
      } else if (has_5ghz(R) || has_6ghz(R)) {
        placeholder(true);
      } else {
        F = 2437;
      }
    }
  }
  if (nmode && !ath5k) {
    // The three mixed modes let stations without 802.11n join; every other HT mode makes 802.11n
    // mandatory.
    if (mode != "mixed" && mode != "ng-only" && mode != "na-only") f.line("require_ht=1");
    f.line("ieee80211n=1");
    // The 20/40 setting lets the width change at run time. Any other setting fixes it, and noscan
    // stops hostapd from dropping to 20 MHz after finding overlapping networks.
    if (nv(R, "channelbw") == "2040") {
      f.line("dynamic_ht40=1");
    } else {
      f.line("noscan=1");
      f.line("dynamic_ht40=0");
    }
  }
  if (!ath5k) {
    // LDPC is forced on for 802.11ac modes and axg-only; in other modes the ldpc setting decides
    // and defaults to on.
    bool ldpc = is_ac_mode(mode) || mode == "axg-only" ? true : nvi(R, "ldpc", 1) == 1;
    int smps = nvi(R, "smps", 0);
    std::string caps = mac80211_get_caps(R, nvi(R, "shortgi", 1) == 1, nvi(R, "gf", 0) == 1, width > 20,
                                         ldpc, smps);
    std::string smps_flag;
    // The power save flag is added just when the driver reports support for the chosen kind, since
    // hostapd refuses to start with HT capabilities the hardware lacks.
    if (smps == 1 && has_static_smps(R)) smps_flag = "[SMPS-STATIC]";
    if (smps == 2 && has_dynamic_smps(R)) smps_flag = "[SMPS-DYNAMIC]";
    if (!ht40.empty()) f.linef("ht_capab=[%s]%s%s", ht40.c_str(), caps.c_str(), smps_flag.c_str());
    else if (!smps_flag.empty()) f.linef("ht_capab=%s%s", caps.c_str(), smps_flag.c_str());
  }
  // Store the final values, after the automatic channel or placeholder has replaced the configured
  // ones; saving earlier would give the turbo-QAM section a different centre.
  g_place.freq = F, g_place.dir = s, g_place.offset = o, g_place.freq2 = F2;
  g_place.vhtcaps = mac80211_get_vhtcaps(R, nvi(R, "shortgi", 1) == 1,
                                         width == 80 || width == 160 || width == 8080, width == 160,
                                         width == 8080, nvi(R, "subf", 0) == 1, nvi(R, "mubf", 0) == 1);
  // The frequency is tested as well as the band support, so a dual-band radio currently on 2.4 GHz
  // gets no VHT lines from here.
  if (has_ac(R) && (has_5ghz(R) || has_6ghz(R)) && F >= 4000 && is_ac_mode(mode)) {
    if (!g_place.vhtcaps.empty()) f.linef("vht_capab=%s", g_place.vhtcaps.c_str());
    if (mode == "ac-only") {
      f.line("ieee80211ac=1"), f.line("require_vht=1"), f.line("ieee80211d=1"), f.line("ieee80211h=1");
    } else if (mode == "acn-mixed") {
      f.line("ieee80211ac=1"), f.line("require_ht=1"), f.line("ieee80211d=1"), f.line("ieee80211h=1");
    } else if (mode == "mixed") {
      f.line("ieee80211ac=1"), f.line("ieee80211d=1"), f.line("ieee80211h=1");
    }
    f.line("no_country_ie=1");
    vht_oper_lines(f, width, F, s, o, F2);
  }
  // Rates.
  long long dl = 0, ll = 1;
  parse_int(nvram_default_get(key_of(R, "cell_density"), "0"), dl);
  parse_int(nvram_default_get(key_of(R, "legacy"), "1"), ll);
  int den = (int)dl;
  bool L = ll != 0;
  // Rates are in units of 100 kbit/s, so 55 is 5.5 Mbit/s and 240 is 24. Above 4000 MHz, density 0
  // or 1 keeps all OFDM rates, 2 starts at 12 Mbit/s, and other values start at 24. Raising the
  // lowest rate keeps distant, slow stations off a crowded cell.
  if (F >= 4000) {
    f.line("hw_mode=a");
    if (den == 0 || den == 1) f.line("supported_rates=60 90 120 180 240 360 480 540"), f.line("basic_rates=60 120 240");
    else if (den == 2) f.line("supported_rates=120 180 240 360 480 540"), f.line("basic_rates=120 240");
    else f.line("supported_rates=240 360 480 540"), f.line("basic_rates=240");
  } else if (mode == "b-only") {
    f.line("hw_mode=b");
    if (den == 0 || den == 1) f.line("supported_rates=55 110"), f.line("basic_rates=55 110");
    else if (den > 2) f.line("supported_rates=110"), f.line("basic_rates=110");
  } else {
    // On 2.4 GHz the legacy switch adds the 802.11b rates: all four at density 0 or 1, just 11
    // Mbit/s at density 2. From density 3 up the list begins at 24 Mbit/s and the switch has no
    // effect.
    f.line("hw_mode=g");
    if (den == 0 || den == 1) {
      if (!L) f.line("supported_rates=60 90 120 180 240 360 480 540"), f.line("basic_rates=60 90 120 240");
      else f.line("supported_rates=10 20 55 60 90 110 120 180 240 360 480 540"), f.line("basic_rates=55 60 110 120 240");
    } else if (den == 2) {
      if (!L) f.line("supported_rates=120 180 240 360 480 540"), f.line("basic_rates=120 240");
      else f.line("supported_rates=110 120 180 240 360 480 540"), f.line("basic_rates=110 120 240");
    } else {
      f.line("supported_rates=240 360 480 540"), f.line("basic_rates=240");
    }
  }
  // hostapd receives the channel number and the frequency, both derived from the same F so they
  // cannot disagree: 2437 MHz is channel 6 and 5500 MHz is channel 100.
  f.linef("channel=%d", ieee80211_mhz2ieee(F));
  f.linef("frequency=%d", F);
  int bcn = nvi(R, "bcn", 100);
  // Radios with a beacon limit may not beacon faster than every 100 units once they carry virtual
  // interfaces: a setting of 50 becomes 100, while 200 is kept.
  if (!nv(R, "vifs").empty() && has_beacon_limit(R) && bcn < 100) bcn = 100;
  f.linef("beacon_int=%d", bcn);
  int atp = nvi(R, "at_policy", -1);
  // A missing or out-of-range policy writes no line, which leaves the choice to hostapd.
  if (atp >= 0 && atp <= 2) f.linef("airtime_mode=%d", atp);
  f.line("");
  f.linef("interface=%.*s", (int)I.size(), I.data());
}
// Zone name -> POSIX TZ text for the 802.11v time advertisement.
struct tz_entry { const char* zone; const char* tz; };
// POSIX offsets count westward, so CET-1 is one hour ahead of UTC and EST5 is five hours behind.
// The first entry is also the fallback for unknown zones, so moving it changes what zone_tz
// returns for them.
constexpr tz_entry TZ_TABLE[] = {
    {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"}, {"Europe/Vienna", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Zurich", "CET-1CEST,M3.5.0,M10.5.0/3"}, {"Europe/Paris", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Amsterdam", "CET-1CEST,M3.5.0,M10.5.0/3"}, {"Europe/Rome", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Madrid", "CET-1CEST,M3.5.0,M10.5.0/3"}, {"Europe/Warsaw", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Stockholm", "CET-1CEST,M3.5.0,M10.5.0/3"}, {"Europe/London", "GMT0BST,M3.5.0/1,M10.5.0"},
    {"Europe/Dublin", "IST-1GMT0,M10.5.0,M3.5.0/1"}, {"Europe/Lisbon", "WET0WEST,M3.5.0/1,M10.5.0"},
    {"Europe/Helsinki", "EET-2EEST,M3.5.0/3,M10.5.0/4"}, {"Europe/Athens", "EET-2EEST,M3.5.0/3,M10.5.0/4"},
    {"Europe/Kiev", "EET-2EEST,M3.5.0/3,M10.5.0/4"}, {"Europe/Moscow", "MSK-3"},
    {"Europe/Istanbul", "<+03>-3"}, {"America/New_York", "EST5EDT,M3.2.0,M11.1.0"},
    {"America/Chicago", "CST6CDT,M3.2.0,M11.1.0"}, {"America/Denver", "MST7MDT,M3.2.0,M11.1.0"},
    {"America/Phoenix", "MST7"}, {"America/Los_Angeles", "PST8PDT,M3.2.0,M11.1.0"},
    {"America/Anchorage", "AKST9AKDT,M3.2.0,M11.1.0"}, {"Pacific/Honolulu", "HST10"},
    {"America/Sao_Paulo", "<-03>3"}, {"Asia/Tokyo", "JST-9"}, {"Asia/Shanghai", "CST-8"},
    {"Asia/Kolkata", "IST-5:30"}, {"Asia/Dubai", "<+04>-4"}, {"Asia/Singapore", "<+08>-8"},
    {"Australia/Sydney", "AEST-10AEDT,M10.1.0,M4.1.0/3"}, {"Pacific/Auckland", "NZST-12NZDT,M9.5.0,M4.1.0/3"},
    {"UTC", "UTC0"},
};
// Returns a pointer into the static table and never null, so the caller can print it directly; an
// empty or unlisted zone gets the first entry.
const char* zone_tz(std::string_view zone) {
  for (const tz_entry& e : TZ_TABLE)
    if (zone == e.zone) return e.tz;
  return TZ_TABLE[0].tz;
}
}  // namespace

// Converts the stored key number 1 to 4 into hostapd's index 0 to 3. A missing or out-of-range
// number selects the first key.
int wep_key_index(std::string_view I) {
  int k = nvi(I, "key", 1);
  return (k >= 1 && k <= 4) ? k - 1 : 0;
}

// Picks the BSSID in steps: a cloned address for wlan0 if enabled and parseable, then the radio's
// stored hwaddr, then the address from wl_hwaddr. For k of 1 and up, the interface's own stored
// hwaddr wins, and otherwise one is derived from the base. write_hostapd_conf saves the result
// back to that key, so a derived address is reused on later runs.
std::string ap_bssid(std::string_view R, std::string_view I, int k) {
  uint8_t mac[6] = {0};
  std::string clone = nvram_safe_get("def_whwaddr");
  bool have = false;
  if (nvram_matchi("mac_clone_enable", 1) && clone != "00:00:00:00:00:00" && !clone.empty() && R == "wlan0")
    have = ether_atoe(clone, mac);
  if (!have) have = ether_atoe(nv(R, "hwaddr"), mac);
  if (!have) wl_hwaddr(R, mac);
  if (k >= 1) {
    uint8_t own[6];
    if (ether_atoe(nv(I, "hwaddr"), own)) {
      memcpy(mac, own, 6);
    } else {
      int brand = getRouterBrand();
      if (brand == 1052929 || brand == 1057025) {
        // Marks the address as locally administered and varies the last octet by the low four bits
        // of k. The octet wraps: FE with k=3 becomes 01, with no carry into the octet before it.
        mac[0] |= 0x02;
        mac[5] = (uint8_t)(mac[5] + (k & 15));
      } else {
        // Varies the first octet instead. Starting from 00, k=1, 2 and 3 give 02, 06 and 0A. The
        // value is always even, so the multicast bit is never flipped; it repeats after 64
        // interfaces because just eight bits are kept.
        mac[0] ^= (uint8_t)(((k - 1) * 4) | 2);
      }
    }
  }
  return strfmt("%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

void load_crypto_modules(std::string_view I) {
  // The base ciphers are loaded for every interface, even an open one. The Galois mode modules
  // follow when management frame protection is requested or a newer key type is used.
  insmod("crypto_hash crypto_null aead ctr ccm cmac");
  int mfp = nvi(I, "mfp", 0);
  if (mfp == 1 || mfp == -1 ||
      has_any(key_of(I, "akm"), {"psk3", "owe", "wpa3", "wpa3-192", "wpa3-128", "wpa2-sha256",
                                 "wpa2-sha384", "psk2-sha256"}))
    insmod("gf128mul ghash-generic gcm");
}

// Appends the enabled ciphers to pairwise in table order and, if group is not null, the group
// ciphers that go with them without repeats. With ccmp and gcmp on and notkip false, pairwise
// gains "CCMP GCMP" and group gains "CCMP TKIP GCMP". Existing text in either string is kept, so
// callers wanting a fresh list must pass empty strings.
void build_cipher_list(std::string_view I, std::string& pairwise, std::string* group, bool notkip) {
  std::string akm = key_of(I, "akm");
  struct c { const char* name; bool on; const char* groups; const char* groups_notkip; };
  const c list[] = {
      {"CCMP", nv(I, "ccmp") == "1", "CCMP TKIP", "CCMP"},
      {"TKIP", nv(I, "tkip") == "1", "TKIP", "TKIP"},
      {"CCMP-256", nv(I, "ccmp-256") == "1", "CCMP-256 GCMP-256 GCMP CCMP TKIP", "CCMP-256 GCMP-256 GCMP CCMP"},
      {"GCMP-256", nv(I, "gcmp-256") == "1" || nvhas(akm, "wpa3-192"), "GCMP-256 GCMP CCMP TKIP", "GCMP-256 GCMP CCMP"},
      {"GCMP", nv(I, "gcmp") == "1" || nvhas(akm, "wpa3-128"), "GCMP CCMP TKIP", "GCMP CCMP"},
  };
  for (const c& e : list) {
    if (!e.on) continue;
    strspcattach(pairwise, e.name);
    if (!group) continue;
    for (const std::string& g : split_words(notkip ? e.groups_notkip : e.groups))
      if (!strhas(*group, g)) strspcattach(*group, g);
  }
}

void setMacFilter(conf_text& f, std::string_view I) {
  tv_debug(1, "mac80211: start %s", "setMacFilter");
  std::string mm = nv(I, "macmode");
  if (mm == "deny" || mm == "allow") {
    const char* kind = mm == "deny" ? "deny" : "accept";
    std::string name = strfmt("/tmp/%.*s_%s", (int)I.size(), I.data(), kind);
    f.linef("%s_mac_file=%s", kind, name.c_str());
    // With 0, stations are accepted unless listed in the deny file; with 1, they are refused
    // unless listed in the accept file. The file is written even when no entry is valid, and in
    // allow mode an empty file lets nobody in.
    f.line(mm == "deny" ? "macaddr_acl=0" : "macaddr_acl=1");
    std::string list;
    for (const std::string& m : split_words(nv(I, "maclist"))) {
      if (valid_mac(m)) list += m + "\n";
      else tv_loginfo("hostapd", "%.*s: MAC list entry is no MAC address, skipped", (int)I.size(), I.data());
    }
    write_file(wl_path(name), list, 0644);
  }
  tv_debug(1, "mac80211: leave %s", "setMacFilter");
}

void write_radius_lines(conf_text& f, std::string_view I) {
  f.line("ieee8021x=1");
  std::string local = nvd(I, "local_ip", "0.0.0.0");
  std::string own;
  // hostapd needs an address to present to the RADIUS server. Without a configured local one the
  // WAN address is used, or the LAN address if WAN is disabled or has none yet. Only a configured
  // address is also bound as the client source.
  if (local == "0.0.0.0") {
    own = get_wan_ipaddr();
    if (nvram_match("wan_proto", "disabled") || own.empty() || own == "0.0.0.0")
      own = nvram_safe_get("lan_ipaddr");
  } else {
    f.kv("radius_client_addr", local, "hostapd");
    own = local;
  }
  f.kv("own_ip_addr", own, "hostapd");
  f.line("eap_server=0");
  f.line("auth_algs=1");
  f.kv("radius_retry_primary_interval", nvd(I, "radius_retry", "600"), "hostapd");
  f.text += hostapd_eap_get_types();
  // Order matters: each auth_server_addr line starts a new server entry, and the port and secret
  // after it apply to that entry. The second server below is written as a complete group for the
  // same reason, and skipped if its address or port is unset.
  f.kv("auth_server_addr", nv(I, "radius_ipaddr"), "hostapd");
  f.kv("auth_server_port", nv(I, "radius_port"), "hostapd");
  f.kv("auth_server_shared_secret", nv(I, "radius_key"), "hostapd");
  std::string r2 = nvd(I, "radius2_ipaddr", "0.0.0.0");
  if (!r2.empty() && r2 != "0.0.0.0" && !nv(I, "radius2_port").empty()) {
    f.kv("auth_server_addr", r2, "hostapd");
    f.kv("auth_server_port", nv(I, "radius2_port"), "hostapd");
    f.kv("auth_server_shared_secret", nv(I, "radius2_key"), "hostapd");
  }
  if (nv(I, "acct") == "1") {
    f.kv("acct_server_addr", nv(I, "acct_ipaddr"), "hostapd");
    f.kv("acct_server_port", nv(I, "acct_port"), "hostapd");
    f.kv("acct_server_shared_secret", nv(I, "acct_key"), "hostapd");
  }
}

// Turns the words in the akm setting into WPA versions, frame protection, credentials, key
// management and ciphers. Several words may be active together, so the choices depend on
// combinations. first tells whether this is the radio's first section, and affects just the TKIP
// fallback.
void write_security_section(conf_text& f, std::string_view I, bool first) {
  std::string akm = key_of(I, "akm");
  auto has = [&](const char* w) { return nvhas(akm, w); };
  bool psk = has("psk"), psk2 = has("psk2"), psk256 = has("psk2-sha256"), psk3 = has("psk3"),
       owe = has("owe"), wpa = has("wpa"), wpa2 = has("wpa2"), wpa2_256 = has("wpa2-sha256"),
       wpa2_384 = has("wpa2-sha384"), wpa3 = has("wpa3"), wpa3_128 = has("wpa3-128"), wpa3_192 = has("wpa3-192");
  bool saelike = has_any(akm, SAELIKE), older = has_any(akm, OLDER), newer = has_any(akm, NEWER);
  sec_led(I);
  bridge_line(f, I);
  logger_lines(f, I);
  f.kv("eapol_version", nvd(I, "eapol_version", "1"), "hostapd");
  f.line("eapol_key_index_workaround=0");
  if (nvi(I, "disable_eapol_key_retries", 0) == 1) f.line("wpa_disable_eapol_key_retries=1");
  if (nv(I, "ssid_protection") == "1") f.line("ssid_protection=1");
  // Bit 0 enables WPA and bit 1 enables WPA2/RSN. The words psk and psk2 together give 3; psk3
  // alone gives 2, as SAE exists only under RSN.
  int wpabits = ((psk || wpa) ? 1 : 0) |
                ((psk2 || psk256 || psk3 || owe || wpa2 || wpa2_256 || wpa2_384 || wpa3 || wpa3_128 || wpa3_192) ? 2 : 0);
  f.linef("wpa=%d", wpabits);
  // Each active word is mirrored into its own key, such as wlan0_psk2=1. The OWE transition check
  // in write_hostapd_conf reads the owe flag of a companion interface.
  for (const char* w : AKM_WORDS)
    if (has(w)) nvram_set(key_of(I, w), "1");
  int mfp = nvi(I, "mfp", 0);
  // The order of tests sets the priority. Newer types alone require protection (2), so psk3 gives
  // 2. Mixing in an older type makes it optional (1), so "psk2 psk3" gives 1 unless mfp is 1,
  // which forces 2. MBO also raises plain networks to optional, and 0 is written just when nothing
  // above asked for protection.
  if ((wpa3_192 || newer) && !older) {
    f.line("ieee80211w=2");
    if (saelike) f.line("sae_require_mfp=1");
  } else if (mfp == 1) {
    f.line("ieee80211w=2");
    if (saelike) f.line("sae_require_mfp=1");
  } else if (newer || wpa3_192 || mfp == -1) {
    f.line("ieee80211w=1");
    if (saelike) f.line("sae_require_mfp=1");
  } else if (nvi(I, "mbo", 0) == 1) {
    f.line("ieee80211w=1");
  } else if (mfp == 0) {
    f.line("ieee80211w=0");
  }
  // SAE alone uses its own password. As soon as a PSK type is present, all types share wpa_psk,
  // because hostapd falls back to the passphrase for SAE when no sae_password is given.
  if (psk3 && !psk && !psk2 && !psk256) {
    f.kv("sae_password", nv(I, "sae_key"), "hostapd");
  } else if (psk || psk2 || psk256 || psk3) {
    std::string key = nv(I, "wpa_psk");
    // WPA passphrases have 8 to 63 characters, so exactly 64 means a raw key in hex and needs the
    // other option name.
    f.kv(key.size() == 64 ? "wpa_psk" : "wpa_passphrase", key, "hostapd");
  }
  std::string km = "wpa_key_mgmt=";
  if (psk || psk2) km += "WPA-PSK ";
  if (psk3) km += "SAE ";
  if (owe) km += "OWE ";
  if (psk256) km += "WPA-PSK-SHA256 ";
  if (wpa || wpa2 || wpa3) km += "WPA-EAP ";
  if (wpa2_256) km += "WPA-EAP-SHA256 ";
  if (wpa2_384) km += "WPA-EAP-SHA384 ";
  if (wpa3_128) km += "WPA-EAP-SUITE-B ";
  if (wpa3_192) km += "WPA-EAP-SUITE-B-192 ";
  bool ft = nvi(I, "ft", 0) == 1;
  // The fast transition variants are added beside the plain ones, not instead of them, so stations
  // without 802.11r can still connect.
  if (ft) {
    if (psk3) km += "FT-SAE ";
    if (psk || psk2 || psk256) km += "FT-PSK ";
    if (wpa3_192) km += "FT-EAP-SHA384 ";
    if (wpa || wpa2 || wpa3 || wpa3_128 || wpa2_256 || wpa2_384) km += "FT-EAP ";
  }
  f.line(km);
  if (owe) {
    f.kv("owe_transition_ifname", nv(I, "owe_ifname"), "hostapd");
    f.line("owe_groups=19 20 21");
  }
  if (psk3) f.line("sae_groups=19 20 21");
  bool nonowe = psk || psk2 || psk256 || psk3 || wpa || wpa2 || wpa2_256 || wpa2_384 || wpa3 || wpa3_128 || wpa3_192;
  // OWE has no fast transition variant in the list above, so an OWE-only network gets no mobility
  // settings.
  if (ft && nonowe) {
    f.kv("nas_identifier", nv(I, "nas"), "hostapd");
    f.kv("mobility_domain", nv(I, "domain"), "hostapd");
    f.linef("ft_over_ds=%d", nvi(I, "ft_over_ds", 0));
    f.line("ft_psk_generate_local=1");
    f.line("pmk_r1_push=1");
    f.linef("reassociation_deadline=%d", nvi(I, "deadline", 1000));
  }
  if (has_any(akm, ENTERPRISE)) write_radius_lines(f, I);
  std::string pairwise;
  // Passing null skips the group list; hostapd then chooses the group cipher from the pairwise
  // ones.
  build_cipher_list(I, pairwise, nullptr, false);
  // No per-cipher flag is set, so the single crypto setting decides. The matching flag is stored
  // too, which means the next run finds it through build_cipher_list and takes the other branch.
  if (pairwise.empty()) {
    std::string c = nv(I, "crypto");
    if (c == "aes") nvram_set(key_of(I, "ccmp"), "1"), f.line("wpa_pairwise=CCMP");
    else if (c == "ccmp-256") nvram_set(key_of(I, "ccmp-256"), "1"), f.line("wpa_pairwise=CCMP-256");
    else if (c == "gcmp") nvram_set(key_of(I, "gcmp"), "1"), f.line("wpa_pairwise=GCMP");
    else if (c == "gcmp-256") nvram_set(key_of(I, "gcmp-256"), "1"), f.line("wpa_pairwise=GCMP-256");
    else if (c == "tkip") {
      nvram_set(key_of(I, "tkip"), "1");
      if (!first) f.line("ieee80211n=0");
      f.line("wpa_pairwise=TKIP");
    } else if (c == "tkip+aes") {
      nvram_set(key_of(I, "tkip"), "1"), nvram_set(key_of(I, "ccmp"), "1");
      f.line("wpa_pairwise=TKIP CCMP");
    }
    if (!saelike) f.line("okc=0"), f.line("disable_pmksa_caching=1");
    else f.line("okc=1");
  } else {
    f.linef("wpa_pairwise=%s", pairwise.c_str());
    // The management frame cipher must match the suite: 256-bit for wpa3-192, 128-bit GMAC for
    // wpa3-128, and CMAC for other protected types. wpa3-192 is tested first, so it wins when both
    // are set.
    if (wpa3_192) f.line("group_mgmt_cipher=BIP-GMAC-256"), f.line("okc=1");
    else if (wpa3_128) f.line("group_mgmt_cipher=BIP-GMAC-128"), f.line("okc=1");
    else if (mfp == -1 || mfp == 1 || newer) f.line("group_mgmt_cipher=AES-128-CMAC"), f.line("okc=1");
    else f.line("okc=0"), f.line("disable_pmksa_caching=1");
  }
  std::string rekey = nv(I, "wpa_gtk_rekey");
  f.kv("wpa_group_rekey", rekey, "hostapd");
  f.linef("wpa_strict_rekey=%d", nvi(I, "wpa_strict_rekey", 0));
}

// The pre-shared key hostapd takes: 64 hex digits or a passphrase of 8 to 63 printable
// ASCII characters. Any other value makes hostapd refuse the file shared by every radio.
static bool ap_key_usable(std::string_view I) {
  std::string akm = key_of(I, "akm");
  if (nvhas(akm, "wep") || !has_any(akm, AKM_WORDS)) return true;
  bool psk = nvhas(akm, "psk") || nvhas(akm, "psk2") || nvhas(akm, "psk2-sha256");
  if (!psk) return true;  // SAE alone takes sae_key
  std::string key = nv(I, "wpa_psk");
  if (key.size() == 64) {
    for (unsigned char c : key)
      if (!isxdigit(c)) return false;
    return true;
  }
  if (key.size() < 8 || key.size() > 63) return false;
  for (unsigned char c : key)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

void write_hostapd_conf(std::string_view R, bool first, int k) {
  std::string I = (k == 0 && first) ? std::string(R) : strfmt("%.*s.%d", (int)R.size(), R.data(), k);
  bool follows_sta = I != R && nv(R, "mode") != "mesh";
  load_crypto_modules(I);
  if (nv(I, "akm") == "8021X") return;
  std::string path = wl_path(strfmt("/tmp/%.*s_hostap.conf", (int)R.size(), R.data()));
  if (!ap_key_usable(I)) {
    tv_loginfo("hostapd", "%s_wpa_psk is no passphrase of 8 to 63 printable ASCII characters nor 64 hex digits; "
               "interface left out", I.c_str());
    return;
  }
  if (!first && !f_exists(path)) {
    tv_loginfo("hostapd", "%s left out: its radio's own interface is not configured", I.c_str());
    return;
  }
  conf_text f;
  if (first) radio_header(f, R, I, follows_sta);
  else f.linef("bss=%s", I.c_str());

  int width = wl_width_code(R);
  f.line(nvi(I, "m2u", 0) == 1 ? "multicast_to_unicast=1" : "multicast_to_unicast=0");
  bool tq = turbo_qam(R, I, width);
  if (first && tq) {
    f.linef("vht_capab=%s", g_place.vhtcaps.c_str());
    f.line("ieee80211ac=1");
    vht_oper_lines(f, width, g_place.freq, g_place.dir, g_place.offset, g_place.freq2);
  }
  f.line("no_country_ie=1");
  if (tq) f.line("vendor_vht=1");
  if (k == 0) f.kv("preamble", nvd(I, "preamble", "1"), "hostapd");
  f.kv("disassoc_low_ack", nvd(I, "d_lowack", "1"), "hostapd");
  std::string imode = nv(I, "mode");
  if (imode == "wdsap" || imode == "apup") f.line("wds_sta=1");
  if (imode == "apup") f.line("apup=1");
  f.kv("wmm_enabled", nvd(I, "wmm", "1"), "hostapd");
  if (has_uapsd(R)) f.kv("uapsd_advertisement_enabled", nvd(I, "uapsd", "0"), "hostapd");
  std::string bssid = ap_bssid(R, I, k);
  f.linef("bssid=%s", bssid.c_str());
  nvram_set(key_of(I, "hwaddr"), bssid);
  fprintf(stderr, "setup %s %s\n", I.c_str(), bssid.c_str());
  setMacFilter(f, I);
  if (nvi(I, "ap_isolate", 0) == 1) f.line("ap_isolate=1");
  f.line(nvi(I, "closed", 0) == 1 ? "ignore_broadcast_ssid=1" : "ignore_broadcast_ssid=0");
  f.kv("max_num_sta", nvd(I, "maxassoc", "256"), "hostapd");
  f.kv("dtim_period", nvd(I, "dtim", "2"), "hostapd");
  std::string ssid = nvd(I, "ssid", "tar-vex");
  if (ssid_is_plain(ssid)) f.linef("ssid=%s", ssid.c_str());
  else f.linef("ssid2=%s", to_hex(ssid.substr(0, 32)).c_str());
  f.line("utf8_ssid=1");
  bridge_line(f, I);

  std::string akm = key_of(I, "akm");
  if (nvhas(akm, "wep")) {
    sec_led(I);
    logger_lines(f, I);
    wep_lines(f, I);
  } else if (nv(I, "akm") == "disabled" || nv(I, "akm").empty()) {
  } else if (has_any(akm, AKM_WORDS)) {
    write_security_section(f, I, first);
  } else if (nvhas(akm, "radius")) {
    write_radius_lines(f, I);
  }
  f.kv("signal_connect", nvd(I, "connect", "-128"), "hostapd");
  f.kv("signal_stay", nvd(I, "stay", "-128"), "hostapd");
  f.kv("signal_poll_time", nvd(I, "poll_time", "10"), "hostapd");
  f.kv("signal_strikes", nvd(I, "strikes", "3"), "hostapd");
  int atp = nvi(R, "at_policy", -1);
  if (atp == 1 || atp == 2) f.linef("airtime_bss_weight=%d", nvi(I, "at_weight", 1));
  if (atp == 2) f.linef("airtime_bss_limit=%d", nvi(I, "at_limit", 0));
  nvram_default_get(key_of(I, "protmode"), "None");
  nvram_default_get(key_of(I, "rts"), "0");
  std::string rtsv = nvram_default_get(key_of(I, "rtsvalue"), "500");
  if (nv(I, "rts") == "1") f.kv("rts_threshold", rtsv, "hostapd");
  std::string owe_if = nv(I, "owe_ifname");
  if (!owe_if.empty() && strhas(nv(R, "vifs"), owe_if) && nv(owe_if, "net_mode") != "disabled" &&
      nv(owe_if, "mode") != "disabled" && nv(owe_if, "owe") == "1")
    f.linef("owe_transition_ifname=%s", owe_if.c_str());
  if (nv(I, "80211v") == "1") {
    f.linef("wnm_sleep_mode=%d", nv(I, "wnm_sleep_mode") == "1");
    f.linef("wnm_sleep_mode_no_keys=%d", nv(I, "wnm_sleep_mode_no_keys") == "1");
    f.linef("bss_transition=%d", nv(I, "bss_transition") == "1");
    if (nv(I, "proxy_arp") == "1" && nv(I, "bridged") == "1") f.line("ap_isolate=1"), f.line("proxy_arp=1");
    else f.line("proxy_arp=0");
    if (nv(I, "time_advertisement") == "1") {
      f.line("time_advertisement=2");
      f.linef("time_zone=%s", zone_tz(nv(I, "time_zone")));
    } else {
      f.line("time_advertisement=0");
    }
  }
  if (nv(I, "80211k") == "1") {
    f.linef("rrm_neighbor_report=%d", nvi(I, "rrm_neighbor_report", 0));
    f.linef("rrm_beacon_report=%d", nvi(I, "rrm_beacon_report", 0));
  }
  if (nv(I, "mbo") == "1") {
    f.line("mbo=1");
    f.kv("mbo_cell_data_conn_pref", nvd(I, "mbo_cell_data_conn_pref", "0"), "hostapd");
  }
  f.line("");
  std::string extra = nv(I, "config");
  if (!extra.empty()) f.line(extra);
  f.line("");
  if (first || !f_exists(path)) write_secret_file(path, f.text);
  else append_secret_file(path, f.text);
}

std::vector<std::string> hostapd_argv(const std::vector<std::string>& files, std::string_view I) {
  std::string pid = I.empty() ? "/var/run/global_hostapd.pid"
                              : strfmt("/var/run/%.*s_hostapd.pid", (int)I.size(), I.data());
  std::string dbg = I.empty() ? nvram_safe_get("wpa_debug") : nv(I, "wpa_debug");
  std::vector<std::string> argv = {"hostapd", "-B", "-P", pid};
  if (dbg == "1" || dbg == "2" || dbg == "3") {
    argv.push_back(dbg == "1" ? "-d" : dbg == "2" ? "-dd" : "-ddd");
    argv.push_back("-f");
    argv.push_back(I.empty() ? "/tmp/hostapd_debug" : strfmt("/tmp/%.*s_debug", (int)I.size(), I.data()));
  }
  for (const std::string& f : files)
    if (!f.empty()) argv.push_back(f);
  return argv;
}

void start_hostapd(const std::vector<std::string>& files, std::string_view I) {
  std::vector<std::string> argv = hostapd_argv(files, I);
  // The daemon (root) appends its debug log wherever the name leads: made ours first.
  if (argv.size() > 5 && argv[5] == "-f") {
    int fd = open_own_file(wl_path(argv[6]), O_WRONLY | O_APPEND, 0600);
    if (fd < 0) {
      tv_logerr("hostapd", "cannot make %s: %s", argv[6].c_str(), strerror(errno));
      argv.erase(argv.begin() + 5, argv.begin() + 7);
    } else {
      close(fd);
    }
  }
  int old = pid_from_file(wl_path(argv[3]), "hostapd");
  if (old > 0) kill(old, SIGTERM);
  run_opts o;
  o.background = true;
  o.log = true;
  _evalpid(argv, o);
}

// Secures an interface on the madwifi driver, where each interface has its own file and its own
// hostapd. WEP and WPA types write a file and start hostapd; radius alone starts the wrt-radauth
// helper, and anything else clears the key with iwconfig.
void setup_legacy_ap_security(std::string_view I) {
  if (nv(I, "akm") == "8021X") return;
  load_crypto_modules(I);
  std::string akm = key_of(I, "akm");
  bool wpa_word = has_any(akm, {"psk", "psk2", "psk2-sha256", "psk3", "wpa", "wpa2", "wpa2-sha256",
                                "wpa2-sha384", "wpa3", "wpa3-192", "wpa3-128"});
  std::string path = strfmt("/tmp/%.*s_hostap.conf", (int)I.size(), I.data());
  if (!nvhas(akm, "wep") && !wpa_word) {
    if (nv(I, "akm") == "radius") {
      // The type setting is one lower than the option number: 0 or empty gives -n1, 1 gives -n2
      // and 2 gives -n3. Other values pass no such option.
      std::string t = nv(I, "radmactype");
      std::vector<std::string> argv = {"wrt-radauth"};
      if (t.empty() || t == "0") argv.push_back("-n1");
      else if (t == "1") argv.push_back("-n2");
      else if (t == "2") argv.push_back("-n3");
      for (const std::string& v : {std::string(I), nv(I, "radius_ipaddr"), nv(I, "radius_port"),
                                   nv(I, "radius_key"), std::string("1"), std::string("1"), std::string("0")})
        argv.push_back(v);
      eval_bg(argv, false);
    } else {
      eval_va("iwconfig", I, "key", "off");
    }
    return;
  }
  conf_text f;
  f.linef("interface=%.*s", (int)I.size(), I.data());
  if (wpa_word) {
    f.line("driver=madwifi");
    // Each file holds a single interface, so its section is always the first one.
    write_security_section(f, I, true);
    f.line("");
    std::string extra = nv(I, "config");
    if (!extra.empty()) f.line(extra);
  } else {
    sec_led(I);
    bridge_line(f, I);
    f.line("driver=madwifi");
    f.line("logger_syslog=-1");
    f.line("logger_syslog_level=2");
    f.line("logger_stdout=-1");
    f.line("logger_stdout_level=2");
    f.line("debug=0");
    wep_lines(f, I);
  }
  // The file must be complete before hostapd starts, because it reads the configuration at launch.
  write_secret_file(wl_path(path), f.text);
  start_hostapd({path}, I);
}
