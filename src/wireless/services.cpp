// Small wireless services: virtual interfaces, client-bridge relay, dual-link routing,
// security LEDs, band steering and the wland / radio_timer daemons.
#include <json-c/json.h>

#include "lan/lan.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/wireless/wireless.h"
#include "service/stop_daemon.h"
#include "wireless/legacy.h"
#include "wireless/wifi.h"

namespace {
// Starts and stops small wireless services from nvram settings, mostly by running network tools or
// launching a daemon in the background. The services are independent of each other; those that
// need addresses or interface names check them first and log what is missing. Band steering is the
// one with several stages: the SSIDs of eligible interfaces are collected, turned into JSON and
// sent over ubus to the freshly started daemon.
std::string nv(std::string_view I, const char* name) {
  return nvram_nget("%.*s_%s", (int)I.size(), I.data(), name);
}
std::string nvd(std::string_view I, const char* name, std::string_view def) {
  std::string v = nv(I, name);
  return v.empty() ? std::string(def) : v;
}
}  // namespace

void start_vifs() {
  int n = getdevicecount();
  for (int i = 0; i < n; i++) {
    for (const std::string& V : split_words(nvram_nget("wlan%d_vifs", i))) {
      if (!valid_ifname(V)) continue;
      // The filter is set through iwpriv, so mac80211 interfaces are left out. It comes before the
      // station test, so stations get it too.
      if (!is_mac80211(V)) set_legacy_macfilter(V);
      if (nvd(V, "mode", "ap") == "sta") continue;
      if (nvd(V, "bridged", "1") == "1") {
        // The interface comes up without an address and then joins its bridge. If no bridge is
        // found it stays up on its own.
        ifconfig(V, 0x1043, "0.0.0.0");
        std::string br = port_bridge(V);
        if (!br.empty()) br_add_interface(br, V);
      } else {
        int mtu = getMTU(V), txq = getTXQ(V);
        // Only positive values are applied. This happens even when the address check below fails,
        // in which case the interface is not brought up here.
        if (mtu > 0) setMTU(V, mtu);
        if (txq > 0) setTXQ(V, txq);
        std::string ip = nv(V, "ipaddr"), mask = nv(V, "netmask");
        if (valid_ipv4(ip) && valid_ipv4(mask)) ifconfig(V, 0x1043, ip, mask);
        else tv_loginfo("vifs", "%s: no valid address/netmask", V.c_str());
      }
    }
  }
}

void stop_vifs() {
  int n = getdevicecount();
  // The mode is not looked at, so station interfaces that start_vifs passes over are taken down as
  // well.
  for (int i = 0; i < n; i++)
    for (const std::string& V : split_words(nvram_nget("wlan%d_vifs", i)))
      if (valid_ifname(V)) ifconfig(V, 0);
}

void start_stabridge() {
  std::string W = getWET();
  if (W.empty()) return;
  std::string br = port_bridge(W), lan = nvram_safe_get("lan_ipaddr");
  // The relay needs both the bridge it serves and the LAN address passed with -L, so nothing
  // starts without them.
  if (!valid_ifname(br) || !valid_ipv4(lan)) {
    tv_loginfo("relayd", "no bridge or LAN address for %s", W.c_str());
    return;
  }
  std::vector<std::string> argv = {"relayd", "-I", br, "-I", W};
  // Only an explicit "0" asks for a fixed gateway; an unset value leaves the choice to relayd.
  // With a bad gateway the relay is not started at all.
  if (nv(W, "relayd_gw_auto") == "0") {
    std::string gw = nv(W, "relayd_gw_ipaddr");
    if (!valid_ipv4(gw)) {
      tv_loginfo("relayd", "%s_relayd_gw_ipaddr is no IPv4 address", W.c_str());
      return;
    }
    argv.insert(argv.end(), {"-G", gw});
  }
  argv.insert(argv.end(), {"-L", lan, "-D", "-B"});
  if (nv(W, "relayd_debug") == "1") {
    // Debug output goes to the system log; every word is quoted for the pipeline.
    std::string cmd;
    for (const std::string& a : argv) cmd += shell_quote(a) + " ";
    // The pipe to logger needs a shell, and the trailing & keeps the caller from waiting. Without
    // debugging the argument list is run directly.
    tv_system(cmd + "-dd 2>&1 | /usr/bin/logger &");
  } else {
    eval_bg(argv);
  }
}

void start_duallink() {
  std::string role = nvram_safe_get("duallink");
  if (role != "master" && role != "slave") return;
  // The role picks the outgoing link for LAN traffic: master uses table 200, which leads through
  // wlan1, and slave uses table 100 through wlan0.
  const char* mine = role == "master" ? "200" : "100";
  std::string ip0 = nvram_safe_get("wlan0_ipaddr"), m0 = nvram_safe_get("wlan0_netmask"),
              ip1 = nvram_safe_get("wlan1_ipaddr"), m1 = nvram_safe_get("wlan1_netmask"),
              gw0 = nvram_safe_get("wlan0_duallink_parent"), gw1 = nvram_safe_get("wlan1_duallink_parent");
  // All six values are checked before the first command, so an incomplete setup leaves existing
  // routes and rules untouched.
  for (const std::string* v : {&ip0, &m0, &ip1, &m1, &gw0, &gw1})
    if (!valid_ipv4(*v)) {
      tv_loginfo("duallink", "wireless link addresses incomplete, nothing set up");
      return;
    }
  eval_va("ip", "route", "flush", "table", "100");
  eval_va("ip", "route", "flush", "table", "200");
  // Removes what an earlier run with this role added, so repeated starts do not pile up
  // duplicates. On a first run there is nothing to delete, hence the silent calls.
  eval_va_silence("ip", "rule", "del", "fwmark", "1", "table", mine);
  eval_va_silence("iptables", "-t", "mangle", "-D", "PREROUTING", "-i", "br0", "-j", "MARK", "--set-mark", "1");
  // Each table gets the link's own subnet first and then a default route through that link's
  // duallink_parent.
  eval_va("ip", "route", "add", get_network(ip0, m0) + "/" + std::to_string(getmask(m0)), "dev", "wlan0", "src",
          ip0, "table", "100");
  eval_va("ip", "route", "add", "default", "via", gw0, "table", "100");
  eval_va("ip", "route", "add", get_network(ip1, m1) + "/" + std::to_string(getmask(m1)), "dev", "wlan1", "src",
          ip1, "table", "200");
  eval_va("ip", "route", "add", "default", "via", gw1, "table", "200");
  // Packets entering from br0 get mark 1, and the rule below sends marked packets to the chosen
  // table. The rule comes last, when the tables are already filled.
  eval_va("iptables", "-t", "mangle", "-A", "PREROUTING", "-i", "br0", "-j", "MARK", "--set-mark", "1");
  eval_va("ip", "rule", "add", "fwmark", "1", "table", mine);
}

void start_ses_led_control() {
  // Both LEDs are set to 1 first; the loop then only sets 0, so a radio with nothing secured keeps
  // the 1.
  led_control(17, 1);
  led_control(18, 1);
  auto secured = [](std::string_view I) {
    std::string key = std::string(I) + "_akm";
    return nvram_match(key, "wep") ||
           has_any(key, {"psk", "psk2", "psk3", "owe", "psk2-sha256", "wpa", "wpa2", "wpa3", "wpa3-128",
                         "wpa3-192", "wpa2-sha256", "wpa2-sha384"});
  };
  int n = getdevicecount();
  for (int i = 0; i < n; i++) {
    std::string R = strfmt("wlan%d", i);
    if (nv(R, "net_mode") == "disabled") continue;
    // Only the first two radios have an LED here. 0 stands for none and is tested before each
    // call.
    int led = i == 0 ? 17 : i == 1 ? 18 : 0;
    std::string m = nv(R, "mode");
    if ((m == "ap" || m == "wdsap" || m == "apup") && secured(R) && led) led_control(led, 0);
    // One secured virtual interface is enough, even if the radio itself is open or runs in another
    // mode.
    for (const std::string& V : split_words(nv(R, "vifs")))
      if (secured(V) && led) led_control(led, 0);
  }
}

void start_hostapdwan() {}

void start_wland() {
  // The running daemon is stopped first, so a second start does not leave two of them.
  stop_daemon("wland", "daemon");
  eval_bg({"wland"});
}

void start_radio_timer() {
  bool timer = false, radio = false;
  for (int i = 0; i < 3; i++) {
    // The setting must exist as well as differ from 0, so an unset timer does not count as
    // enabled.
    timer |= nvram_invmatchi(strfmt("radio%d_timer_enable", i), 0) && nvram_exists(strfmt("radio%d_timer_enable", i));
    radio |= !nvram_nmatch("disabled", "wlan%d_net_mode", i);
  }
  // The two flags are gathered over all three radios and not paired: a timer on radio 0 and an
  // enabled wlan1 are enough.
  if (timer && radio) eval_bg({"radio_timer"});
}

// ---- band steering ------------------------------------------------------------------------
namespace {
bool steer_iface(std::string_view I) {
  if (nv(I, "mode") == "disabled") return false;
  return nv(I, "80211k") == "1" && nv(I, "80211v") == "1" && nv(I, "usteer") == "1";
}
// The name serves twice: min_snr is the JSON key and, as usteer_min_snr, the nvram setting. The
// number is used when that setting does not parse.
struct steer_num { const char* name; int def; };
// The numbers are split into three tables because json-c writes keys in the order they were added,
// and switches are placed between the groups.
constexpr steer_num NUMS_A[] = {{"sta_block_timeout", 30000}, {"local_sta_timeout", 120000},
    {"local_sta_update", 1000}, {"max_neighbor_reports", 6}, {"max_retry_band", 6},
    {"seen_policy_timeout", 30000}, {"measurement_report_timeout", 120000},
    {"load_balancing_threshold", 0}, {"band_steering_threshold", 0}, {"remote_update_interval", 1000},
    {"remote_node_timeout", 50}};
constexpr steer_num NUMS_B[] = {{"min_connect_snr", 0}, {"min_snr", 15}, {"min_snr_kick_delay", 5000},
    {"steer_reject_timeout", 60000}, {"roam_process_timeout", 5000}, {"roam_scan_snr", 20},
    {"roam_scan_tries", 6}, {"roam_scan_timeout", 60000}, {"roam_scan_interval", 15000},
    {"roam_trigger_snr", 15}, {"roam_trigger_interval", 180000}, {"roam_kick_delay", 100},
    {"signal_diff_threshold", 12}, {"initial_connect_delay", 0}};
constexpr steer_num NUMS_C[] = {{"load_kick_threshold", 75}, {"load_kick_delay", 10000},
    {"load_kick_min_clients", 10}, {"load_kick_reason_code", 5}, {"band_steering_interval", 120000},
    {"band_steering_min_snr", 20}, {"link_measurement_interval", 30000}, {"budget_5ghz", 5}};

void put_nums(json_object* o, const steer_num* list, size_t n) {
  for (size_t i = 0; i < n; i++) {
    long long v;
    std::string key = std::string("usteer_") + list[i].name;
    if (!parse_int(nvram_safe_get(key), v)) v = list[i].def;
    // The object takes over the new value, so it is not released here.
    json_object_object_add(o, list[i].name, json_object_new_int64(v));
  }
}
void put_bool(json_object* o, const char* name) {
  // An unset switch gives false, which relies on parse_int leaving v alone when it fails. Any
  // number other than 0 gives true.
  long long v = 0;
  parse_int(nvram_safe_get(std::string("usteer_") + name), v);
  json_object_object_add(o, name, json_object_new_boolean(v != 0));
}
}  // namespace

// The band-steering configuration for the given SSIDs (JSON text).
std::string usteer_config(const std::vector<std::string>& ssids) {
  json_object* o = json_object_new_object();
  json_object_object_add(o, "syslog", json_object_new_boolean(1));
  long long dl = 1;
  parse_int(nvram_safe_get("usteer_debug_level"), dl);
  json_object_object_add(o, "debug_level", json_object_new_int64(dl));
  // Needs ipv6_enable set to 1; an unset usteer_ipv6 then counts as on, and only "0" turns it off.
  json_object_object_add(o, "ipv6", json_object_new_boolean(!nvram_match("usteer_ipv6", "0") &&
                                                            nvram_match("ipv6_enable", "1")));
  put_bool(o, "local_mode");
  put_nums(o, NUMS_A, std::size(NUMS_A));
  put_bool(o, "assoc_steering");
  put_nums(o, NUMS_B, std::size(NUMS_B));
  put_bool(o, "load_kick_enabled");
  put_nums(o, NUMS_C, std::size(NUMS_C));
  put_bool(o, "prefer_5ghz");
  put_bool(o, "prefer_he");
  json_object* ifs = json_object_new_array();
  json_object_array_add(ifs, json_object_new_string("br0"));
  json_object_object_add(o, "interfaces", ifs);
  json_object* list = json_object_new_array();
  for (const std::string& s : ssids) json_object_array_add(list, json_object_new_string(s.c_str()));
  json_object_object_add(o, "ssid_list", list);
  json_object* ev = json_object_new_array();
  for (const char* e : {"auth_req_deny", "assoc_req_deny", "load_kick_client", "signal_kick"})
    json_object_array_add(ev, json_object_new_string(e));
  json_object_object_add(o, "event_log_types", ev);
  // The text returned by json-c belongs to the object, so it is copied before the object is
  // released. That release frees the nested arrays and values too.
  std::string text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  json_object_put(o);
  return text;
}

std::vector<std::string> usteer_ssids(bool wait_bus) {
  std::vector<std::string> out;
  auto add = [&](const std::string& I) {
    // Waits up to ten seconds for each interface's hostapd object. This comes before the duplicate
    // check, so an interface whose SSID is already listed is waited for as well.
    if (wait_bus) eval_va("ubus", "-t", "10", "wait_for", "hostapd." + I);
    std::string s = nv(I, "ssid");
    for (const std::string& x : out)
      if (x == s) return;
    out.push_back(s);
  };
  int n = getdevicecount();
  for (int i = 0; i < n; i++) {
    std::string R = strfmt("wlan%d", i);
    // A radio without both 80211k and 80211v drops out together with its virtual interfaces. Its
    // usteer setting, in contrast, decides only about its own SSID.
    if (nv(R, "net_mode") == "disabled" || nv(R, "mode") == "disabled" || nv(R, "80211k") != "1" ||
        nv(R, "80211v") != "1")
      continue;
    if (nv(R, "usteer") == "1") add(R);
    for (const std::string& V : split_words(nv(R, "vifs")))
      if (steer_iface(V)) add(V);
  }
  return out;
}

void start_usteer() {
  std::vector<std::string> ssids = usteer_ssids(true);
  if (ssids.empty()) return;
  std::string json = usteer_config(ssids);
  eval_bg({"usteerd", "-i", "br0", "-s", "-v", "1"});
  // The daemon runs in the background, so its ubus object may not exist yet; set_config can only
  // reach it once it does.
  eval_va("ubus", "-t", "10", "wait_for", "usteer");
  eval_va("ubus", "call", "usteer", "set_config", json);
  if (nvram_match("usteer_debug", "1")) write_file("/tmp/usteer.json", json, 0644);
}
