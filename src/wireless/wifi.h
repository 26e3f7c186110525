// Wireless subsystem: radio bring-up, hostapd and wpa_supplicant configuration, supervision.
// Plain functions other areas and the tests call; the registry operations are defined in the
// .cpp files of this folder (start_configurewifi, vhtcaps_main, ...).
#pragma once
#include <string>
#include <string_view>
#include <vector>

// Folder prefixed to every file this subsystem writes or reads under /tmp and /var/run
// ("" on the device; a temporary folder in the unit tests).
extern std::string wl_root;
std::string wl_path(std::string_view path);

// ---- text helpers ---------------------------------------------------------------------------
// Config file content built in memory and written owner-only (0600) at the end.
struct conf_text {
  std::string text;
  void line(std::string_view s) { text.append(s); text.push_back('\n'); }
  void linef(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // "key=value" unless the value holds a line break (logged, skipped; secret not shown).
  void kv(std::string_view key, std::string_view value, const char* tag = "wireless");
};
int write_secret_file(const std::string& path, std::string_view content);
int append_secret_file(const std::string& path, std::string_view content);
bool ssid_is_plain(std::string_view ssid);  // printable ASCII, 1..32 bytes, no quote/backslash
std::string to_hex(std::string_view bytes);
bool has_any(std::string_view key, std::initializer_list<const char*> words);

// ---- capability and mode selection ----------------------------------------------------------
int wl_width_code(std::string_view ifname);  // 20, 40, 80, 160, 8080, 5, 10
bool is_ht_mode(std::string_view net_mode);
bool is_ac_mode(std::string_view net_mode);
const char* gethtmode(std::string_view ifname);

// ---- access point configuration -------------------------------------------------------------
void write_hostapd_conf(std::string_view radio, bool first, int position);
void write_security_section(conf_text& f, std::string_view ifname, bool first);
void write_radius_lines(conf_text& f, std::string_view ifname);
void build_cipher_list(std::string_view ifname, std::string& pairwise, std::string* group, bool notkip);
void setMacFilter(conf_text& f, std::string_view ifname);
void load_crypto_modules(std::string_view ifname);
void start_hostapd(const std::vector<std::string>& files, std::string_view ifname);
std::vector<std::string> hostapd_argv(const std::vector<std::string>& files, std::string_view ifname);
void setup_legacy_ap_security(std::string_view ifname);
int wep_key_index(std::string_view ifname);  // `<if>_key` - 1, 0 when outside 1..4
std::string ap_bssid(std::string_view radio, std::string_view ifname, int position);

// ---- station, mesh and ad-hoc configuration -------------------------------------------------
void setup_supplicant(std::string_view ifname, bool adhoc);
void write_eap_networks(conf_text& f, std::string_view ifname, std::string_view ssid, bool mac80211);
void write_eap_keymgmt(conf_text& f, std::string_view ifname);
void write_mesh_ibss_params(conf_text& f, std::string_view ifname, bool adhoc, bool mesh);
void write_sgi_line(std::string_view ifname, conf_text& f);
void write_bssid_line(conf_text& f, std::string_view ifname);
void write_ssid_line(conf_text& f, std::string_view ssid);
void setup_legacy_supplicant(std::string_view ifname, std::string_view ssid);
void set_mesh_params(std::string_view ifname);

// ---- radio bring-up -------------------------------------------------------------------------
void configure_wifi();
void deconfigure_wifi();
void configure_single(int radio, std::vector<std::string>& hostapd_files);
void delete_ath9k_devices(std::string_view phy);
void setRTS(std::string_view ifname);
void wl_own_address(std::string_view ifname);  // MTU, queue and `<if>_ipaddr`/`_netmask`
void wl_bridge_port(std::string_view ifname);  // up without address, into its bridge
// Position in `<radio>_vifs` of the access point a station radio's supplicant talks to; 0 none.
int control_position(std::string_view radio);
std::vector<std::string> supplicant_argv(std::string_view ifname, std::string_view mode, int ctrl_pos);

// ---- supervision ----------------------------------------------------------------------------
void check_all_wireless_daemons(int mode);
void check_wireless_daemon(std::string_view ifname, int mode);

// ---- small services -------------------------------------------------------------------------
std::vector<std::string> usteer_ssids(bool wait_bus);
std::string usteer_config(const std::vector<std::string>& ssids);
