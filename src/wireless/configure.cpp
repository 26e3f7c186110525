// Radio bring-up and teardown: interfaces, tuning, daemons, bridges and WDS links.
#include <glob.h>
#include <unistd.h>

#include <cstdio>

#include "lan/lan.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/wireless/wireless.h"
#include "service/registry.h"
#include "service/stop_daemon.h"
#include "wireless/legacy.h"
#include "wireless/wifi.h"

namespace {

// Virtual interface names become file names (/tmp/<vif>_wpa_supplicant.conf): only valid ones.
bool vif_name_ok(std::string_view R, const std::string& vif) {
  if (valid_ifname(vif)) return true;
  tv_loginfo("wireless", "%.*s_vifs: \"%s\" is no interface name, skipped", (int)R.size(), R.data(),
             vif.c_str());
  return false;
}

constexpr int IF_UP = 0x1043;  // up|broadcast|running|multicast

// The length is passed along because a string_view need not end in a null byte. nv("wlan0",
// "mode") reads wlan0_mode.
std::string nv(std::string_view I, const char* name) {
  return nvram_nget("%.*s_%s", (int)I.size(), I.data(), name);
}
std::string nvd(std::string_view I, const char* name, std::string_view def) {
  std::string v = nv(I, name);
  // A setting stored as empty is treated like an unset one.
  return v.empty() ? std::string(def) : v;
}
int nvi(std::string_view I, const char* name, int def) {
  long long n;
  // Text that does not parse gives the default, but the number is not range-checked; callers that
  // need limits apply them.
  return parse_int(nv(I, name), n) ? (int)n : def;
}
std::string key_of(std::string_view I, const char* name) { return std::string(I) + "_" + name; }

// Driver tuning files exist only for some drivers; a missing one is no error.
void tune(const std::string& path, std::string_view value) {
  if (f_exists(path)) writeproc(path, value);
}

bool in(std::string_view v, std::initializer_list<const char*> l) {
  for (const char* s : l)
    if (v == s) return true;
  return false;
}

void set_compression(std::string_view X) {
  std::string th = nvd(X, "fc_th", "512");
  int fc = nvi(X, "fc", 0);
  const char* alg = fc == 1 ? "lzo" : fc == 2 ? "lzma" : fc == 3 ? "lz4" : fc == 4 ? "zstd" : nullptr;
  // Compression needs both a known fc code and a threshold from 0 to 1048576. fc 3 with threshold
  // 512 sends "compr lz4 512"; fc 0 or a bad threshold sends "off".
  if (alg && valid_uint_range(th, 0, 1 << 20)) eval_va("iw", "dev", X, "set", "compr", alg, th);
  else eval_va("iw", "dev", X, "set", "compr", "off");
}

void clone_mac(std::string_view ifname, const char* source) {
  std::string mac = nvram_safe_get(source);
  // The address is changed only when cloning is enabled and the source holds a valid, nonzero MAC.
  if (nvram_matchi("mac_clone_enable", 1) && !mac.empty() && mac != "00:00:00:00:00:00" && valid_mac(mac))
    set_hwaddr(ifname, mac);
}

// iw arguments that join / set a mesh or IBSS frequency with the channel-width keyword.
void freq_tail(std::vector<std::string>& argv, std::string_view I, int channel) {
  std::string width = gethtmode(I);
  argv.push_back(std::to_string(channel));
  argv.push_back(width);
  // iw needs no centre frequency for NOHT, HT20, HT40+ or HT40-, so the list ends with the width
  // keyword.
  if (width == "NOHT" || starts_with(width, "HT")) return;
  int s = 1, o = 0;
  get_channeloffset(I, &s, &o);
  // channel is a frequency in MHz here, and the offset counts 5 MHz steps. With 5180, sign 1 and
  // offset 6 the centre is 5180 + 30 = 5210.
  argv.push_back(std::to_string(channel + 5 * s * o));
  if (width == "80+80MHz") argv.push_back("5775");
}

bool psk_mesh(std::string_view I) { return has_any(key_of(I, "akm"), {"psk", "psk2", "psk3"}); }

void leds_for(int radio, int sec, int own) {
  // Only radios 0 and 1 have LEDs assigned; for higher numbers this does nothing.
  if (radio == 0) led_control(17, sec), led_control(11, own);
  else if (radio == 1) led_control(18, sec), led_control(12, own);
}

void reg_domain() {
  std::string iso = getIsoName(nvram_default_get("wlan0_regdomain", "UNITED_STATES"));
  // Going through the world domain 00 first means that the country is not set on top of an earlier
  // country. DE is used when no code is found for the stored name.
  eval_va("iw", "reg", "set", "00");
  eval_va("iw", "reg", "set", iso.empty() ? "DE" : iso);
}

// Despite its name this serves every radio for which configure_single finds mac80211. Stage A
// creates interfaces and writes the daemon files; stage B starts supplicants, sets addresses and
// bridges, and tunes the driver. The hostapd files of access-point radios are only collected in
// files, because configure_wifi starts one shared daemon after the last radio. A radio whose
// net_mode is disabled goes through neither stage.
void configure_single_ath9k(int radio, std::vector<std::string>& files) {
  std::string R = strfmt("wlan%d", radio);
  int phyidx = get_ath9k_phy_idx(radio);
  std::string phy = strfmt("phy%d", phyidx);
  tv_debug(1, "mac80211: start %s", "configure_single_ath9k");
  fprintf(stderr, "ath9k configure_single: phy%d wlan%d\n", phyidx, radio);
  std::string mode = nvd(R, "mode", "ap");
  bool disabled = nvd(R, "net_mode", "mixed") == "disabled";
  std::string dbgfs = "/sys/kernel/debug/ieee80211/" + phy;

  // Stage A: interfaces.
  if (radio == 0) led_control(11, 1);
  else if (radio == 1) led_control(12, 1);
  // True while the radio's own interface is a client, so that the first access-point vif still has
  // to be created and has to open the hostapd file.
  bool sta_first = false;
  if (!disabled) {
    if (radio == 0) led_control(11, 0);
    else if (radio == 1) led_control(12, 0);
    const char* tq = nv(R, "turbo_qam") == "1" ? "1" : "0";
    for (const char* sub : {"/ath10k/turboqam", "/mt76/turboqam", "/brcmfmac/turboqam", "/turboqam"})
      tune(dbgfs + sub, tq);

    int tx = mac80211_get_avail_tx_antenna(R), rx = mac80211_get_avail_rx_antenna(R);
    std::string rxs = nv(R, "rxantenna"), txs = nv(R, "txantenna");
    // With both settings present, a value that does not parse or lies outside 0 to the available
    // value is replaced by the available one and written back. With 3 available, a stored 7
    // becomes 3.
    if (!rxs.empty() && !txs.empty()) {
      long long t = 0, r = 0;
      bool clamped = false;
      if (parse_int(txs, t) && t >= 0 && t <= tx) tx = (int)t; else clamped = true;
      if (parse_int(rxs, r) && r >= 0 && r <= rx) rx = (int)r; else clamped = true;
      if (clamped) {
        nvram_nseti(tx, "%s_txantenna", R.c_str());
        nvram_nseti(rx, "%s_rxantenna", R.c_str());
      }
    } else {
      if (txs.empty()) nvram_nseti(tx, "%s_txantenna", R.c_str());
      if (rxs.empty()) nvram_nseti(rx, "%s_rxantenna", R.c_str());
    }
    // mac80211 refuses an antenna change on a running phy, so this comes before any interface of
    // the radio is brought up.
    mac80211_set_antennas(R, tx, rx);

    bool adhoc = false;
    int channel = nvi(R, "channel", 0);
    // Access-point modes start out as managed too; hostapd switches the interface to AP type
    // itself.
    if (in(mode, {"ap", "wdsap", "apup", "sta", "wet"})) {
      eval_va("iw", phy, "interface", "add", R, "type", "managed");
    } else if (mode == "wdssta" || mode == "wdssta_mtik") {
      // A station needs four-address frames to work as a bridge port, since three-address frames
      // cannot carry a separate source address for the hosts behind it.
      eval_va("iw", phy, "interface", "add", R, "type", "managed", "4addr", "on", "mtikwds",
              mode == "wdssta_mtik" ? "on" : "off");
    } else if (mode == "mesh") {
      nvram_default_get(key_of(R, "akm"), "disabled");
      // An open mesh gets its mesh_id at creation. With a psk type the interface is created
      // without one, and joining is left to wpa_supplicant.
      if (!psk_mesh(R)) eval_va("iw", phy, "interface", "add", R, "type", "mp", "mesh_id", nv(R, "ssid"));
      else eval_va("iw", phy, "interface", "add", R, "type", "mp");
      std::vector<std::string> argv = {"iw", "dev", R, "set", "freq"};
      freq_tail(argv, R, channel);
      _evalpid(argv);
    } else {
      // Modes not named above end here, infra and tdma included. adhoc is handed on to
      // setup_supplicant for the client modes among them.
      adhoc = true;
      eval_va("iw", phy, "interface", "add", R, "type", "ibss");
      // An IBSS join fails while the interface is down, so it is raised first.
      ifconfig(R, IF_UP);
      std::vector<std::string> argv = {"iw", "dev", R, "ibss", "join", nv(R, "ssid")};
      freq_tail(argv, R, channel);
      _evalpid(argv);
    }
    uint8_t mac[6];
    // Recorded only once, and before clone_mac can replace the address, so hwaddr keeps the one
    // the interface came up with.
    if (wl_hwaddr(R, mac) == 0 && nv(R, "hwaddr").empty())
      nvram_nset(strfmt("%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]),
                 "%s_hwaddr", R.c_str());
    int dist = nvi(R, "distance", 500);
    // Zero or a negative distance selects iw's automatic setting; an unset one means 500.
    eval_va("iw", "phy", phy, "set", "distance", dist <= 0 ? std::string("auto") : std::to_string(dist));
    eval_va("iw", "dev", R, "set", "power_save", "off");
    setRTS(R);

    // Client modes write a supplicant file, and the remaining modes start the hostapd file with
    // the radio itself as entry 0.
    if (mode == "sta") {
      clone_mac(R, "def_hwaddr");
      setup_supplicant(R, adhoc);
      sta_first = true;
    } else if (in(mode, {"wdssta", "wdssta_mtik", "wet", "infra", "mesh", "tdma"})) {
      clone_mac(R, "def_whwaddr");
      setup_supplicant(R, adhoc);
      sta_first = true;
    } else {
      write_hostapd_conf(R, true, 0);
    }

    int k = 0;
    for (const std::string& vif : split_words(nv(R, "vifs"))) {
      // Counted before the skips, as control_position does, so both give a vif the same number. If
      // the first of two vifs is disabled, the second is still 2.
      k++;
      if (!vif_name_ok(R, vif)) continue;
      if (nv(vif, "mode") == "disabled") continue;
      if (nv(vif, "mode") == "mesh") {
        if (!psk_mesh(vif)) eval_va("iw", phy, "interface", "add", vif, "type", "mp", "mesh_id", nv(vif, "ssid"));
        else eval_va("iw", phy, "interface", "add", vif, "type", "mp");
        setup_supplicant(vif, false);
      } else {
        // hostapd creates its additional interfaces itself but expects its first one to exist.
        // When the radio is a client, that first one is this vif, so it is added by hand.
        if (sta_first) eval_va("iw", phy, "interface", "add", vif, "type", "managed");
        write_hostapd_conf(R, sta_first, k);
      }
      set_compression(vif);
      setRTS(vif);
      sta_first = false;
    }
    set_compression(R);
  }

  // Stage B: daemons, addresses and tuning.
  if (!disabled) {
    long long bw = 0;
    parse_int(nv(R, "channelbw"), bw);
    bool ath5k = is_ath5k(R);
    // The width is held between 2 and 20, or 40 on ath5k: a setting of 40 becomes 20 on an ath9k
    // radio, while 5 stays 5.
    bw = std::max(2LL, std::min(bw, ath5k ? 40LL : 20LL));
    tune(dbgfs + (ath5k ? "/ath5k/chanbw" : "/ath9k/chanbw"), std::to_string(bw));
    // iw takes power in hundredths of a dBm, so the default of 16 is sent as 1600.
    std::string pwr = std::to_string(100 * nvi(R, "txpwrdbm", 16));
    eval_va("iw", "phy", phy, "set", "txpower", "fixed", pwr);

    if (in(mode, {"sta", "wdssta", "wdssta_mtik", "infra", "mesh", "tdma", "wet"})) {
      // Above 0 when the radio also carries an enabled vif; supplicant_argv uses it to choose the
      // hostapd control socket.
      int ctrl = control_position(R);
      std::vector<std::string> argv = supplicant_argv(R, mode, ctrl);
      // An empty list means that this mode needs no supplicant, which happens for tdma without an
      // enabled vif.
      if (!argv.empty()) {
        run_opts o;
        o.log = true;
        _evalpid(argv, o);
      }
      std::string own_ap = "/tmp/" + R + "_hostap.conf";
      // In mesh and infra modes the supplicant gets no hostapd socket, and this radio's access
      // points are started here on their own instead of through files.
      if (ctrl > 0 && (mode == "mesh" || mode == "infra") && f_exists(wl_path(own_ap)))
        start_hostapd({own_ap}, R);
    } else {
      std::string f = "/tmp/" + R + "_hostap.conf";
      // A file that was never written (802.1X-only radio) would make the shared daemon fail
      // for every radio.
      if (f_exists(wl_path(f))) files.push_back(f);
    }

    // A plain station is never made a bridge port, as its three-address frames cannot carry other
    // hosts' addresses. It gets an address only when bridged is switched off.
    if (mode == "sta") {
      if (nvi(R, "bridged", 1) == 0) wl_own_address(R);
    } else if (nvi(R, "bridged", 1) == 1) {
      wl_bridge_port(R);
      ifconfig(R, IF_UP, "0.0.0.0");
    } else {
      wl_own_address(R);
    }

    for (const std::string& vif : split_words(nv(R, "vifs"))) {
      if (!valid_ifname(vif)) continue;  // logged when the files were written
      std::string vm = nv(vif, "mode");
      if (vm == "disabled") continue;
      if (vm == "mesh") {
        std::vector<std::string> argv = {"wpa_supplicant"};
        // The bridge is passed with -b so that the supplicant also receives frames that arrive
        // through it. wl_bridge_port adds the interface to that bridge after the start.
        if (nvi(vif, "bridged", 1) == 1) argv.push_back("-b"), argv.push_back(port_bridge(vif));
        std::string d = nv(vif, "wpa_debug");
        argv.push_back(d == "1" ? "-Bds" : d == "2" ? "-Bdds" : d == "3" ? "-Bddds" : "-B");
        argv.push_back("-Dnl80211");
        argv.push_back("-i" + vif);
        argv.push_back("-c");
        argv.push_back("/tmp/" + vif + "_wpa_supplicant.conf");
        run_opts o;
        o.log = true;
        _evalpid(argv, o);
      }
      // Mesh vifs come through here as well, after their supplicant has started; sta vifs are left
      // without address or bridge.
      if (vm != "sta") {
        if (nvi(vif, "bridged", 1) == 1) wl_bridge_port(vif);
        else wl_own_address(vif);
      }
    }

    if (in(mode, {"ap", "wdsap", "apup"})) {
      // Ten numbered WDS slots exist per radio. A slot is used when its interface and peer are set
      // and its enable value is neither empty nor 0.
      for (int j = 1; j <= 10; j++) {
        std::string wif = nvram_nget("%s_wds%d_if", R.c_str(), j);
        std::string peer = nvram_nget("%s_wds%d_hwaddr", R.c_str(), j);
        if (wif.empty() || nvram_nmatch("0", "%s_wds%d_enable", R.c_str(), j) ||
            nvram_nget("%s_wds%d_enable", R.c_str(), j).empty() || peer.empty())
          continue;
        if (!valid_ifname(wif) || !valid_mac(peer)) {
          tv_loginfo("wireless", "%s WDS link %d: bad interface name or peer address, skipped", R.c_str(), j);
          continue;
        }
        eval_va("iw", phy, "interface", "add", wif, "type", "wds");
        // The peer has to be set while the link is down, since the kernel refuses it on a running
        // interface. Addresses and bridges for these links follow at the end of configure_wifi.
        eval_va("iw", "dev", wif, "set", "peer", peer);
        ifconfig(wif, IF_UP, "0.0.0.0");
      }
    }
    // Power was set for the phy earlier; this repeats it on the interface, now that it exists and
    // its daemon has been started.
    eval_va("iw", "dev", R, "set", "txpower", "fixed", pwr);
    if (is_ath9k(R)) tune(dbgfs + "/ath9k/ani", nvd(R, "intmit", "1"));
    if (has_airtime_fairness(R)) tune(dbgfs + "/airtime_flags", nvi(R, "atf", 1) == 1 ? "3" : "0");
  }
  tv_debug(1, "mac80211: leave %s", "configure_single_ath9k");
}
}  // namespace

// An interface with its own address, or a port of the bridge its settings name.
void wl_own_address(std::string_view X) {
  int mtu = getMTU(X), txq = getTXQ(X);
  // A zero or negative MTU or queue length leaves the driver's own value alone.
  if (mtu > 0) setMTU(X, mtu);
  if (txq > 0) setTXQ(X, txq);
  std::string ip = nv(X, "ipaddr"), mask = nv(X, "netmask");
  if (valid_ipv4(ip) && valid_ipv4(mask)) ifconfig(X, IF_UP, ip, mask);
  else tv_loginfo("wireless", "%.*s: no valid address/netmask, left down", (int)X.size(), X.data());
}

void wl_bridge_port(std::string_view X) {
  // The interface is raised without an address, as the bridge holds it. If no bridge is found, it
  // stays up on its own.
  ifconfig(X, IF_UP, "0.0.0.0");
  std::string br = port_bridge(X);
  if (!br.empty()) br_add_interface(br, X);
}

void setRTS(std::string_view X) {
  tv_debug(1, "mac80211: start %s", "setRTS");
  nvram_default_get(key_of(X, "protmode"), "None");
  nvram_default_get(key_of(X, "rts"), "0");
  std::string v = nvram_default_get(key_of(X, "rtsvalue"), "500");
  // The threshold is sent only when rts is exactly "1" and the value fits 0 to 65535; otherwise
  // RTS is switched off explicitly, which also clears an earlier threshold.
  if (nv(X, "rts") == "1" && valid_uint_range(v, 0, 65535)) eval_va("iwconfig", X, "rts", v);
  else eval_va("iwconfig", X, "rts", "off");
  tv_debug(1, "mac80211: leave %s", "setRTS");
}

// Returns the 1-based place of the first enabled ap or wdsap vif, else that of the last enabled
// vif, else 0. With a disabled vif, a sta vif and an ap vif in that order, the result is 3.
// Disabled vifs are passed over but still counted, which keeps the number in step with the hostapd
// file entries.
int control_position(std::string_view R) {
  int k = 0, last = 0;
  for (const std::string& vif : split_words(nv(R, "vifs"))) {
    k++;
    if (nv(vif, "net_mode") == "disabled" || nv(vif, "mode") == "disabled") continue;
    std::string m = nvd(vif, "mode", "ap");
    if (m == "ap" || m == "wdsap") return k;
    last = k;
  }
  return last;
}

// Builds the supplicant command line; an empty list means that none is to be started. For a
// bridged wdssta on wlan0 with ctrl 1 it holds -b with the bridge and -H /var/run/hostapd/wlan0.1;
// with ctrl 0 the -H pair is missing. A plain sta never gets -b.
std::vector<std::string> supplicant_argv(std::string_view I, std::string_view mode, int ctrl) {
  std::string d = nv(I, "wpa_debug");
  std::string dbg = d == "1" ? "-Bds" : d == "2" ? "-Bdds" : d == "3" ? "-Bddds" : "-B";
  std::string id(I);
  bool bridged = nvi(I, "bridged", 1) == 1;
  bool with_bridge;
  std::string socket;
  if (ctrl > 0) {
    // mesh and infra run beside hostapd without a control socket; the other modes are tied to it
    // through -H.
    if (mode == "mesh" || mode == "infra") {
      with_bridge = bridged;
    } else {
      with_bridge = bridged && in(mode, {"wdssta", "wdssta_mtik", "wet"});
      socket = strfmt("/var/run/hostapd/%s.%d", id.c_str(), ctrl);
    }
  } else {
    // Without an access point beside it, tdma has no use for a supplicant.
    if (mode == "tdma") return {};
    with_bridge = bridged && in(mode, {"wdssta", "mesh", "wdssta_mtik", "wet"});
  }
  std::vector<std::string> argv = {"wpa_supplicant", "-P", "/var/run/" + id + "_wpa_supplicant.pid"};
  if (with_bridge) argv.push_back("-b"), argv.push_back(port_bridge(I));
  argv.push_back(dbg);
  argv.push_back("-Dnl80211");
  argv.push_back("-i" + id);
  if (!socket.empty()) argv.push_back("-H"), argv.push_back(socket);
  argv.push_back("-c");
  argv.push_back("/tmp/" + id + "_wpa_supplicant.conf");
  return argv;
}

// A legacy radio is its driver's parent device wifiN; a wlanN interface alone is no radio.
static bool legacy_radio_present(int radio) { return ifexists(strfmt("wifi%d", radio)); }

void configure_single(int radio, std::vector<std::string>& files) {
  if (radio == 0) led_control(17, 1);
  else if (radio == 1) led_control(18, 1);
  std::string R = strfmt("wlan%d", radio);
  // mac80211 is checked first; the legacy path is taken only if the parent device wifiN exists.
  if (is_mac80211(R)) configure_single_ath9k(radio, files);
  else if (legacy_radio_present(radio)) configure_single_legacy(radio);
  else tv_loginfo("wireless", "%s: no radio device, not configured", R.c_str());
  // The marker is written in all three cases, so it says that the radio was handled, not that it
  // works.
  write_file(wl_path(strfmt("/tmp/wlan%d_configured", radio)), "", 0644);
}

void delete_ath9k_devices(std::string_view phy) {
  tv_debug(1, "mac80211: start %s", "delete_ath9k_devices");
  // An empty phy widens the pattern to the interfaces of all phys.
  std::string pattern = ieee80211_root() + "/" + (phy.empty() ? std::string("phy*") : std::string(phy)) +
                        "/device/net/*";
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    // glob has already copied the names, so deleting interfaces does not disturb the loop. Each
    // one leaves its bridge and goes down before it is deleted.
    for (size_t i = 0; i < g.gl_pathc; i++) {
      std::string p = g.gl_pathv[i];
      std::string ifname = p.substr(p.rfind('/') + 1);
      if (!valid_ifname(ifname)) continue;
      std::string br = getBridge(ifname);
      if (!br.empty()) br_del_interface(br, ifname);
      ifconfig(ifname, 0);
      eval_va("iw", "dev", ifname, "del");
    }
  }
  globfree(&g);
  tv_debug(1, "mac80211: leave %s", "delete_ath9k_devices");
}

// Daemons are stopped before the interfaces are removed, so that hostapd and wpa_supplicant do not
// lose devices they are still using. The per-radio configuration files go too, because
// configure_single_ath9k takes the presence of a hostapd file as a sign that it was written for
// this run.
void deconfigure_wifi() {
  stop_daemon("wrt-radauth", "Radius daemon");
  stop_daemon("hostapd", "hostapd daemon");
  stop_daemon("wpa_supplicant", "wpa_supplicant daemon");
  glob_t g{};
  if (glob(wl_path("/var/run/ath*").c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; i++) unlink(g.gl_pathv[i]);
  globfree(&g);
  int n = getdevicecount();
  for (int i = 0; i < n; i++) {
    std::string R = strfmt("wlan%d", i);
    leds_for(i, 1, 1);
    if (!is_mac80211(R)) {
      if (legacy_radio_present(i)) deconfigure_single_legacy(i);
    } else {
      int phy = get_ath9k_phy_idx(i);
      tv_debug(1, "mac80211: start %s", "deconfigure_single_ath9k");
      fprintf(stderr, "ath9k deconfigure_single: phy%d wlan%d\n", phy, i);
      unlink_quiet(wl_path("/tmp/" + R + "_hostap.conf"));
      unlink_quiet(wl_path("/tmp/" + R + "_wpa_supplicant.conf"));
      delete_ath9k_devices(strfmt("phy%d", phy));
      tv_debug(1, "mac80211: leave %s", "deconfigure_single_ath9k");
    }
    // Removed for every radio, legacy or absent ones included, just as configure_single writes it
    // for each.
    unlink_quiet(wl_path(strfmt("/tmp/wlan%d_configured", i)));
  }
  invalidate_channelcache();
}

// Rebuilds the whole wireless setup: everything is torn down, the regulatory domain is set, the
// radios are configured, the shared hostapd is started, and then bridges and WDS links are
// attached. Steps that use an interface rely on the radio loop having created it.
void configure_wifi() {
  run_start("wifi_drivers");
  std::string sfe = nvram_safe_get("sfe");
  tune("/proc/sys/dev/nss/general/redirect", (sfe == "3" || sfe == "5") ? "1" : "0");
  invalidate_channelcache();
  deconfigure_wifi();
  int n = getdevicecount();
  bool reg = false;
  // One mac80211 radio is enough to require the regulatory domain; legacy radios alone skip both
  // calls.
  for (int i = 0; i < n && !reg; i++)
    if (is_mac80211(strfmt("wlan%d", i))) reg = true;
  if (reg) reg_domain();
  for (int i = 0; i < n; i++) adjust_regulatory(i);
  std::vector<std::string> files;
  // Radios run from the highest number down, which is also the order of their files on the hostapd
  // command line.
  for (int i = n - 1; i >= 0; i--) {
    unlink_quiet(wl_path(strfmt("/tmp/wlan%d_configured", i)));
    configure_single(i, files);
  }
  // One process serves the collected radios, so it has to wait until the loop has written the last
  // file.
  if (!files.empty()) start_hostapd(files, "");
  // Repeated because hostapd can request a country of its own when it starts.
  if (reg) reg_domain();
  for (int i = 0; i < n; i++) adjust_regulatory(i);
  for (int i = 0; i < n; i++) {
    // Power is set again after the regulatory calls, as a change of domain can alter the limit. A
    // radio without a phy is passed over.
    int phy = get_ath9k_phy_idx(i);
    if (phy < 0) continue;
    eval_va("iw", "phy", strfmt("phy%d", phy), "set", "txpower", "fixed",
            std::to_string(100 * nvram_default_ngeti(16, "wlan%d_txpwrdbm", i)));
  }
  invalidate_channelcache();
  killall("roaming_daemon", 9);
  if (getSTA().empty()) getWET();

  for (int i = 0; i < n; i++) {
    // Missing br1 settings are stored with defaults, so the reads below find a value.
    if (!nvram_exists(strfmt("wlan%d_br1_enable", i))) nvram_nset("0", "wlan%d_br1_enable", i);
    if (!nvram_exists(strfmt("wlan%d_br1_ipaddr", i))) nvram_nset("0.0.0.0", "wlan%d_br1_ipaddr", i);
    if (!nvram_exists(strfmt("wlan%d_br1_netmask", i))) nvram_nset("255.255.255.0", "wlan%d_br1_netmask", i);
    // br1 is rebuilt before the WDS loop, which adds ports to it.
    if (!nvram_nmatch("1", "wlan%d_br1_enable", i)) continue;
    ifconfig("br1", 0);
    br_del_bridge("br1");
    br_add_bridge("br1");
    br_set_stp_state("br1", getBridgeSTP("br1"));
    br_set_bridge_max_age("br1", getBridgeMaxAge("br1"));
    br_set_bridge_forward_delay("br1", getBridgeForwardDelay("br1"));
    std::string ip = nvram_nget("wlan%d_br1_ipaddr", i), mask = nvram_nget("wlan%d_br1_netmask", i);
    if (ip != "0.0.0.0" && valid_ipv4(ip) && valid_ipv4(mask)) {
      ifconfig("br1", IF_UP, ip, mask);
      br_set_stp_state("br1", getBridgeSTP("br1"));
    }
  }

  for (int i = 0; i < n; i++) {
    for (int j = 1; j <= 10; j++) {
      if (!nvram_exists(strfmt("wlan%d_wds%d_enable", i, j))) nvram_nset("0", "wlan%d_wds%d_enable", i, j);
      std::string wif = nvram_nget("wlan%d_wds%d_if", i, j);
      if (wif.empty() || !valid_ifname(wif)) continue;
      // Taken down whatever its enable value, so a link with 0 stays down.
      ifconfig(wif, 0);
      int en = nvram_ngeti("wlan%d_wds%d_enable", i, j);
      // The enable value picks the use: 1 gives the link its own address, 2 makes it a port of br1
      // if the radio has br1 enabled, and 3 a port of the bridge from port_bridge.
      if (en == 1) {
        std::string ip = nvram_nget("wlan%d_wds%d_ipaddr", i, j), mask = nvram_nget("wlan%d_wds%d_netmask", i, j);
        if (valid_ipv4(ip) && valid_ipv4(mask)) ifconfig(wif, IF_UP, ip, mask);
      } else if (en == 2 && nvram_nmatch("1", "wlan%d_br1_enable", i)) {
        ifconfig(wif, IF_UP);
        br_add_interface("br1", wif);
      } else if (en == 3) {
        ifconfig(wif, IF_UP);
        std::string br = port_bridge(wif);
        if (!br.empty()) br_add_interface(br, wif);
      }
    }
  }

  // Read after the radios are up, so wl0_hwaddr records the address wlan0 really uses, a cloned
  // one included.
  std::string mac = get_hwaddr("wlan0");
  if (!mac.empty()) nvram_set("wl0_hwaddr", mac);
  std::string lan = nvram_safe_get("lan_ifname");
  if (!lan.empty()) set_lan_hwaddr(lan);
  startservice("resetleds", true);
  // phy0 to phy2 are tried without asking whether they exist, since tune passes over missing
  // files.
  for (int p = 0; p < 3; p++) tune(strfmt("/sys/kernel/debug/ieee80211/phy%d/ath11k/ext_rx_stats", p), "1");
}

void start_configurewifi() { configure_wifi(); }
void start_deconfigurewifi() { deconfigure_wifi(); }
