// Bring-up and teardown of the older driver family's radios (see legacy.h).
#include "wireless/legacy.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "lan/lan.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/wireless/wireless.h"
#include "wireless/wifi.h"

namespace {
// Turns the nvram settings of one radio into wlanconfig, iwpriv and iwconfig commands and
// /proc/sys/dev/wifiN writes. Bring-up first creates the interfaces, then tunes them, joins them
// to a bridge or gives them an address, starts their security setup and finally adds the WDS
// links. The tuning functions read settings under one name and apply them to an interface, which
// can be a different one. Radio 0 has to be configured before the others, because the maxvaps mark
// carries over from radio to radio. Teardown goes by interface names found on the system, not by
// settings.
constexpr int IF_UP = 0x1043;  // up|broadcast|running|multicast
int maxvaps_mark = 0;

// The view need not end in a null byte, so its length is passed along: "wlan0" and "channel" read
// wlan0_channel.
std::string nv(std::string_view I, const char* name) {
  return nvram_nget("%.*s_%s", (int)I.size(), I.data(), name);
}
// A setting that is stored but empty gets the default just like an unset one.
std::string nvd(std::string_view I, const char* name, std::string_view def) {
  std::string v = nv(I, name);
  return v.empty() ? std::string(def) : v;
}
long nvl(std::string_view I, const char* name, long def) {
  long long n;
  return parse_int(nv(I, name), n) ? (long)n : def;
}

bool in(std::string_view v, std::initializer_list<const char*> l) {
  for (const char* s : l)
    if (v == s) return true;
  return false;
}
bool station_mode(std::string_view m) { return in(m, {"sta", "wdssta", "wdssta_mtik", "wet"}); }
bool wds_mode(std::string_view m) { return in(m, {"wdssta", "wdsap", "wdssta_mtik"}); }

// A setting handed to iwpriv as a number: its decimal text, else the default.
std::string num(std::string_view I, const char* name, const char* def) {
  std::string v = nv(I, name);
  long long n;
  // Hands back the stored text, not the parsed number. An empty setting takes the default
  // silently; only text that is not a number is logged.
  if (v.empty() || parse_int(v, n)) return v.empty() ? std::string(def) : v;
  tv_loginfo("wireless", "%.*s_%s: \"%s\" is no number, %s used", (int)I.size(), I.data(), name, v.c_str(), def);
  return def;
}

void param(int radio, const char* name, long value) {
  writevaproc(strfmt("%li", value), "/proc/sys/dev/wifi%d/%s", radio, name);
}

// When the hardware address cannot be read, the value already in nvram stays as it was.
void store_hwaddr(std::string_view I) {
  uint8_t m[6];
  if (wl_hwaddr(I, m) == 0)
    nvram_nset(strfmt("%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]), "%.*s_hwaddr",
               (int)I.size(), I.data());
}

void create(std::string_view name, std::string_view dev, const char* mode, bool nosbeacon) {
  std::vector<std::string> argv = {"wlanconfig", std::string(name), "create", "wlandev", std::string(dev),
                                   "wlanmode", mode};
  if (nosbeacon) argv.push_back("nosbeacon");
  _evalpid(argv);
}

// The radio's channel on an access-point-like interface.
void set_channel(std::string_view R, std::string_view I) {
  std::string ch = nvd(R, "channel", "0");
  long long f;
  // "0" asks for automatic selection and is not logged; other text that is no positive number is
  // logged and ends up automatic too. A stored 5180 goes out as "5180M".
  if (ch == "0" || !parse_int(ch, f) || f <= 0) {
    if (ch != "0") tv_loginfo("wireless", "%.*s_channel: \"%s\" is no frequency, automatic", (int)R.size(), R.data(), ch.c_str());
    eval_va("iwconfig", I, "channel", "0");
  } else {
    eval_va("iwconfig", I, "freq", ch + "M");
  }
}

void protmode(std::string_view X) {
  std::string p = nvram_default_get(std::string(X) + "_protmode", "None");
  // An unknown name gives a null pointer, so no command is sent and the driver keeps its current
  // setting.
  const char* v = p == "None" ? "0" : p == "CTS" ? "1" : p == "RTS/CTS" ? "2" : nullptr;
  if (v) eval_va("iwpriv", X, "protmode", v);
  else tv_loginfo("wireless", "%.*s_protmode: unknown \"%s\", left as it is", (int)X.size(), X.data(), p.c_str());
}

double rate_value(std::string_view s) {
  std::string t(s);
  char* end = nullptr;
  double v = strtod(t.c_str(), &end);
  // The whole text must be a number: "5.5" gives 5.5, while "11M" and an empty text give -1.
  // Callers test for a value above 0, so -1 acts like a rate that is not set.
  return (end && *end == 0 && !t.empty()) ? v : -1;
}

// WDS link j of the radio when it is to be set up: its interface name and peer address.
bool wds_link(std::string_view R, int j, std::string& wif, std::string& peer) {
  int n = (int)R.size();
  wif = nvram_nget("%.*s_wds%d_if", n, R.data(), j);
  peer = nvram_nget("%.*s_wds%d_hwaddr", n, R.data(), j);
  std::string en = nvram_nget("%.*s_wds%d_enable", n, R.data(), j);
  // A link that is incomplete or switched off is passed over silently; only an enabled one with
  // bad values is logged. Both output strings are overwritten in either case, so use them only
  // after a true result.
  if (wif.empty() || peer.empty() || en.empty() || en == "0") return false;
  if (valid_ifname(wif) && valid_mac(peer)) return true;
  tv_loginfo("wireless", "%.*s WDS link %d: bad interface name or peer address, skipped", n, R.data(), j);
  return false;
}
}  // namespace

const char* legacy_chanshift(std::string_view mhz) {
  long long s;
  if (!parse_int(mhz, s)) return "0";
  switch (s) {
    case 15: return "-3";
    case 10: return "-2";
    case 5: return "-1";
    case -5: return "1";
    case -10: return "2";
    case -15: return "3";
    default: return "0";
  }
}

bool legacy_minrate_fits(int width, bool xr, std::string_view rate) {
  double r = rate_value(rate);
  // Comparing doubles for equality works here because the listed rates are multiples of 0.5, which
  // binary floating point holds exactly.
  auto one_of = [r](std::initializer_list<double> l) {
    for (double v : l)
      if (r == v) return true;
    return false;
  };
  // At 20 without XR, or at 40, a minimum of 9 is refused and 6 fits. At 10, 36 is refused by the
  // limit of 27 and 2 by the list, while 9 fits.
  if ((width == 20 && !xr) || width == 40) return !one_of({27, 1.5, 2, 3, 4.5, 9, 13.5});
  if (width == 10) return !(r > 27 || one_of({1.5, 2, 13.5}));
  if (width == 5) return !(r > 13.5);
  if (width == 2) return !(r > 6.75);
  // Reached by 20 with XR on and by widths not named above; they accept every rate, as does text
  // that is no number in the other branches.
  return true;
}

std::vector<std::pair<const char*, long>> legacy_driver_params(int radio) {
  std::string R = strfmt("wlan%d", radio);
  std::vector<std::pair<const char*, long>> out;
  long distance = nvl(R, "distance", 500);
  // Polling overrides the distance setting and leaves dynack_count out of the list altogether.
  if (nvl(R, "pollingmode", 0) != 0) {
    out.emplace_back("distance", 100000);
  } else if (distance > 0) {
    // The pair's order depends on the case: a fixed distance follows dynack_count 0, while a
    // distance of 0 or less puts 100000 first and dynack_count 20 after it. With nothing stored
    // the result is dynack_count 0, distance 500.
    out.emplace_back("dynack_count", 0);
    out.emplace_back("distance", distance);
  } else {
    out.emplace_back("distance", 100000);
    out.emplace_back("dynack_count", 20);
  }
  out.emplace_back("csma", nvl(R, "csma", 1));
  out.emplace_back("intmit", nvl(R, "intmit", -1));
  long noise = nvl(R, "noise_immunity", 4);
  // A negative setting is replaced by the default of 4; zero is kept.
  out.emplace_back("noise_immunity", noise < 0 ? 4 : noise);
  out.emplace_back("ofdm_weak_det", nvl(R, "ofdm_weak_det", 1));
  if (isEMP(R) && nv(R, "cardtype") == "1") out.emplace_back("powerfix", 7);
  out.emplace_back("diversity", nvl(R, "diversity", 0));
  out.emplace_back("rxantenna", nvl(R, "rxantenna", 1));
  out.emplace_back("txantenna", nvl(R, "txantenna", 1));
  return out;
}

int legacy_maxvaps(int radio, int vifs) {
  if (radio == 0) maxvaps_mark = 0;
  // With 2, 6 and 0 virtual interfaces on radios 0, 1 and 2 the results are 4, 7 and 7: a later
  // radio never gets less than an earlier one.
  maxvaps_mark = std::max(maxvaps_mark, std::max(4, 1 + vifs));
  return maxvaps_mark;
}

void set_legacy_netmode(std::string_view P, std::string_view X) {
  std::string m = nvd(P, "net_mode", "mixed");
  // XR goes off before the mode changes and can come back on only in the branch for widths other
  // than 40.
  eval_va("iwpriv", X, "xr", "0");
  // An unknown mode name yields null and leaves the driver's mode alone; the remaining settings
  // are still applied.
  const char* code = m == "mixed" ? "0" : m == "b-only" ? "2" : m == "g-only" ? "3" : m == "ng-only" ? "7"
                     : m == "na-only" ? "6" : m == "bg-mixed" ? "3" : m == "a-only" ? "1" : nullptr;
  if (code) eval_va("iwpriv", X, "mode", code);
  if (m == "g-only") eval_va("iwpriv", X, "pureg", "1");
  if (nvl(P, "channelbw", 20) == 40) {
    // At width 40 these two modes are sent a second code that replaces the first: g-only goes from
    // 3 to 6, a-only from 1 to 5.
    if (m == "g-only") eval_va("iwpriv", X, "mode", "6");
    else if (m == "a-only") eval_va("iwpriv", X, "mode", "5");
  } else {
    eval_va("iwpriv", X, "xr", nvl(P, "xr", 0) == 1 ? "1" : "0");
  }
  eval_va("iwpriv", X, "ff", nvl(P, "ff", 0) == 1 ? "1" : "0");
}

void set_legacy_scanlist(std::string_view X) {
  std::string list = nvram_default_get(std::string(X) + "_scanlist", "default");
  // The list is emptied first, since the later commands only add to it. A setting of "2412 2437"
  // sends -ALL, +2412 and +2437.
  eval_va("iwpriv", X, "setscanlist", "-ALL");
  if (list.empty() || list == "default") {
    eval_va("iwpriv", X, "setscanlist", "+ALL");
    return;
  }
  for (const std::string& w : split_words(list)) {
    long long f;
    if (parse_int(w, f) && f > 0) eval_va("iwpriv", X, "setscanlist", "+" + w);
    else tv_loginfo("wireless", "%.*s_scanlist: \"%s\" is no channel, skipped", (int)X.size(), X.data(), w.c_str());
  }
}

void set_legacy_rts(std::string_view X) {
  std::string key(X);
  std::string rts = nvram_default_get(key + "_rts", "0");
  std::string v = nvram_default_get(key + "_rtsvalue", "500");
  // The threshold counts only when RTS is switched on; a bad value then turns RTS off instead of
  // reaching iwconfig. The protection mode below is applied either way.
  bool ok = valid_uint_range(v, 0, 65535);
  if (rts == "1" && !ok) tv_loginfo("wireless", "%s_rtsvalue: \"%s\" is no threshold, RTS off", key.c_str(), v.c_str());
  if (rts == "1" && ok) eval_va("iwconfig", X, "rts", v);
  else eval_va("iwconfig", X, "rts", "off");
  protmode(X);
}

void set_legacy_rates(std::string_view P, std::string_view X) {
  std::string minr = nvd(P, "minrate", "0"), maxr = nvd(P, "maxrate", "0");
  int width = (int)nvl(P, "channelbw", 20);
  // A minimum rate that the width cannot carry is also reset in nvram, so the stored setting
  // matches what the driver got. With width 20, XR off and minrate 9, nvram gets "0" and no
  // minrate command is sent.
  if (minr != "0" && !legacy_minrate_fits(width, nvl(P, "xr", 0) == 1, minr)) {
    nvram_nset("0", "%.*s_minrate", (int)P.size(), P.data());
    minr = "0";
  }
  if (nvd(P, "net_mode", "mixed") == "b-only") eval_va("iwconfig", X, "rate", "11M", "auto");
  if (rate_value(maxr) > 0) eval_va("iwpriv", X, "maxrate", maxr);
  if (rate_value(minr) > 0) eval_va("iwpriv", X, "minrate", minr);
}

void set_legacy_macfilter(std::string_view X) {
  // Sent before the mode is looked at, so an interface with neither deny nor allow gets this one
  // command and no addresses.
  eval_va("iwpriv", X, "maccmd", "3");
  std::string mode = nv(X, "macmode");
  if (mode != "deny" && mode != "allow") return;
  eval_va("iwpriv", X, "maccmd", mode == "deny" ? "2" : "1");
  for (const std::string& mac : split_words(nv(X, "maclist"))) {
    if (valid_mac(mac)) eval_va("iwpriv", X, "addmac", mac);
    else tv_loginfo("wireless", "%.*s_maclist: \"%s\" is no MAC address, skipped", (int)X.size(), X.data(), mac.c_str());
  }
}

void configure_single_legacy(int radio) {
  std::string R = strfmt("wlan%d", radio), D = strfmt("wifi%d", radio);
  // Such a device does not stay an access point: the stored mode is rewritten before it is read
  // below, so the rest of the function already sees "sta". An unset mode counts as "ap".
  if (iscpe() && nvd(R, "mode", "ap") == "ap") nvram_nset("sta", "%s_mode", R.c_str());
  if (nvd(R, "net_mode", "mixed") == "disabled") return;
  std::string mode = nvd(R, "mode", "ap");

  std::vector<std::string> vifs;
  for (const std::string& v : split_words(nv(R, "vifs"))) {
    if (valid_ifname(v)) vifs.push_back(v);
    else tv_loginfo("wireless", "%s_vifs: \"%s\" is no interface name, skipped", R.c_str(), v.c_str());
  }
  param(radio, "pollingmode", nvl(R, "pollingmode", 0));
  // Written before the first wlanconfig create, with only the valid interface names counted.
  param(radio, "maxvaps", legacy_maxvaps(radio, (int)vifs.size()));
  bool polling = nvl(R, "pollingmode", 0) != 0;

  // Interfaces: an access point's own first, then the virtual ones, else the own one last.
  std::string first;
  if (mode == "ap" || mode == "wdsap") {
    create(R, D, "ap", false);
    first = R;
  }
  for (const std::string& V : vifs) {
    std::string vm = nvd(V, "mode", "ap");
    if (station_mode(vm)) create(V, D, "sta", true);
    else if (vm == "ap" || vm == "wdsap") create(V, D, "ap", false);
    else create(V, D, "adhoc", true);
    store_hwaddr(V);
    // The first interface created is remembered, as WDS peers are added to it later. A station
    // radio with wlan0.1 and wlan0.2 creates wlan0.1, wlan0.2, wlan0 and remembers wlan0.1.
    if (first.empty()) first = V;
  }
  if (mode != "ap" && mode != "wdsap") {
    // A station radio gets nosbeacon only when it shares the device with virtual interfaces.
    if (station_mode(mode)) create(R, D, "sta", !vifs.empty());
    else create(R, D, "adhoc", true);
    if (first.empty()) first = R;
  }

  if (!vifs.empty()) set_legacy_netmode(R, vifs.front());
  set_legacy_netmode(R, R);
  // Polling forces WMM on, whatever the setting says; the same holds for the virtual access points
  // below.
  std::string wmm = polling ? "1" : num(R, "wmm", "0");
  eval_va("iwpriv", R, "bintval", num(R, "bcn", "100"));
  eval_va("iwpriv", R, "dtim_period", num(R, "dtim", "2"));
  eval_va("iwpriv", R, "wmm", wmm);
  eval_va("iwpriv", R, "doth", num(R, "doth", "0"));
  set_legacy_scanlist(R);
  set_legacy_netmode(R, R);
  set_legacy_rts(R);
  store_hwaddr(R);

  // The parameters are written in list order, which the distance and dynack_count pair relies on.
  for (const auto& [name, value] : legacy_driver_params(radio)) param(radio, name, value);

  const char* shift = legacy_chanshift(nvd(R, "chanshift", "0"));
  eval_va("iwpriv", R, "maxassoc", num(R, "maxassoc", "256"));
  eval_va("iwpriv", R, "channelshift", shift);
  if (wds_mode(mode)) eval_va("iwpriv", R, "wds", "1");
  eval_va("iwpriv", R, "wdssep", mode == "wdsap" ? "1" : "0");

  for (const std::string& V : vifs) {
    // The interface was created above all the same; it only misses this round of tuning.
    if (nv(V, "net_mode") == "disabled") continue;
    std::string vm = nvd(V, "mode", "ap");
    eval_va("iwpriv", V, "maxassoc", num(V, "maxassoc", "256"));
    eval_va("iwpriv", V, "channelshift", shift);
    set_legacy_scanlist(R);
    set_legacy_rts(V);
    eval_va("iwpriv", V, "bgscan", "0");
    if (!station_mode(vm)) {
      // The channel comes from the radio's setting, since its interfaces share one radio. Stations
      // are left out because they follow the access point they join.
      set_channel(R, V);
      // The "--" makes iwconfig take the next word as a name, even if the network is called "any"
      // or "off".
      eval_va("iwconfig", V, "essid", "--", nvd(V, "ssid", "tar-vex_vap"));
      eval_va("iwpriv", V, "hide_ssid", num(V, "closed", "0"));
      eval_va("iwpriv", V, "wmm", polling ? std::string("1") : num(V, "wmm", "0"));
      if (nvl(V, "ap_isolate", 0) == 1) eval_va("iwpriv", V, "ap_bridge", "0");
      if (wds_mode(vm)) eval_va("iwpriv", V, "wds", "1");
      eval_va("iwpriv", V, "addmtikie", "1");
      // A bond member keeps wdssep off even in wdsap mode.
      eval_va("iwpriv", V, "wdssep", vm == "wdsap" && !is_bond_member(V) ? "1" : "0");
    }
  }

  std::string ssid = nvd(R, "ssid", "tar-vex");
  eval_va("iwpriv", R, "addmtikie", "1");
  if (nvl(R, "ap_isolate", 0) == 1) eval_va("iwpriv", R, "ap_bridge", "0");
  if (mode == "infra") {
    std::string cell = nv(R, "cellid");
    if (valid_mac(cell)) eval_va("iwconfig", R, "ap", cell);
    else if (!cell.empty()) tv_loginfo("wireless", "%s_cellid: \"%s\" is no cell address, skipped", R.c_str(), cell.c_str());
  }
  eval_va("iwconfig", R, "essid", "--", ssid);
  eval_va("iwpriv", R, "hide_ssid", num(R, "closed", "0"));
  eval_va("iwpriv", R, "bgscan", "0");
  eval_va("iwpriv", R, "shpreamble", nvl(R, "preamble", 1) == 1 ? "1" : "0");
  if (station_mode(mode) || mode == "infra") eval_va("iwconfig", R, "essid", "--", ssid);
  eval_va("iwconfig", R, "txpower", num(R, "txpwrdbm", "16") + "dBm");
  set_legacy_rates(R, R);
  set_legacy_netmode(R, R);
  set_legacy_macfilter(R);
  for (const std::string& V : vifs) set_legacy_macfilter(V);
  if (!station_mode(mode)) set_channel(R, R);
  eval_va("iwpriv", R, "inact_tick", num(R, "inact_tick", "15"));
  eval_va("iwpriv", R, "inact", num(R, "inact", "300"));

  bool bridged = nvl(R, "bridged", 1) == 1;
  // A plain station is not brought up here unless bridged is 0, and an unset bridged counts as 1.
  // A wet interface comes up without an address first.
  if (mode == "sta" || mode == "wet") {
    if (mode == "wet") ifconfig(R, IF_UP, "0.0.0.0");
    if (nvl(R, "bridged", 1) == 0) wl_own_address(R);
  } else if (bridged) {
    wl_bridge_port(R);
    ifconfig(R, IF_UP, "0.0.0.0");
  } else {
    wl_own_address(R);
  }
  for (const std::string& V : vifs) {
    eval_va("iwpriv", V, "inact_tick", num(V, "inact_tick", "15"));
    eval_va("iwpriv", V, "inact", num(V, "inact", "300"));
    if (nvd(V, "mode", "ap") == "sta") continue;
    if (nvl(V, "bridged", 1) == 1) wl_bridge_port(V);
    else wl_own_address(V);
  }

  if (station_mode(mode)) setup_legacy_supplicant(R, "");
  else setup_legacy_ap_security(R);
  for (const std::string& V : vifs) {
    if (station_mode(nvd(V, "mode", "ap"))) setup_legacy_supplicant(V, "");
    else setup_legacy_ap_security(V);
  }

  std::string wif, peer;
  // All peers are added in this pass before the next one brings up the link interfaces, in
  // descending order. The radio's rates are applied again after each added peer.
  for (int j = 1; j <= 10; j++) {
    if (!wds_link(R, j, wif, peer)) continue;
    eval_va("iwpriv", first, "wds_add", peer);
    set_legacy_rates(R, first);
  }
  for (int j = 10; j >= 1; j--)
    if (wds_link(R, j, wif, peer)) ifconfig(wif, IF_UP, "0.0.0.0");

  if (mode == "infra") {
    // An infra interface is cycled down and up at the very end, which blocks the caller for a
    // second.
    ifconfig(R, 0, "0.0.0.0");
    sleep(1);
    ifconfig(R, IF_UP, "0.0.0.0");
  }
}

void deconfigure_single_legacy(int radio) {
  std::string R = strfmt("wlan%d", radio);
  // Names are tried by pattern, so interfaces are found even if the nvram lists have changed since
  // bring-up.
  for (int w = 0; w < 10; w++) {
    std::string wds = strfmt("wlan%d.wds%d", radio, w);
    if (!ifexists(wds)) continue;
    br_del_interface("br0", wds);
    ifconfig(wds, 0);
  }
  if (ifexists(R)) {
    br_del_interface("br0", R);
    ifconfig(R, 0);
  }
  for (int k = 1; k <= 9; k++) {
    std::string V = strfmt("wlan%d.%d", radio, k);
    if (ifexists(V)) ifconfig(V, 0);
  }
  // Everything has been taken down by now, the virtual interfaces included; only then does
  // destruction start, with the radio's own interface first.
  if (ifexists(R)) eval_va("wlanconfig", R, "destroy");
  for (int k = 1; k <= 9; k++) {
    std::string V = strfmt("wlan%d.%d", radio, k);
    if (ifexists(V)) eval_va("wlanconfig", V, "destroy");
  }
}
