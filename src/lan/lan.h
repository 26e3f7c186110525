// LAN and layer 2: the LAN bridge, extra bridges and their ports, VLAN tags, bonding and
// the switch. Plain functions other areas call; the registry operations are defined in
// the .cpp files of this folder (start_lan, start_bridging, ...).
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ---- LAN bring-up (lan.cpp) ----------------------------------------------------------------
// Port list and WAN default of the board with identifier `brand`.
std::string lan_board_ports(int brand);
std::string lan_board_wan(int brand);
// MAC of the WAN device in station mode (system MAC, plus the board / port-swap rules).
std::string wan_station_mac();
// Bridge membership or own address for one LAN port (`<port>_bridged`).
void attach_lan_port(std::string_view port);
// The LAN MAC choice for an interface (`lan_hwaddr`, `et0macaddr`), applied to it.
void set_lan_hwaddr(std::string_view ifname);

// ---- hosts file (hosts.cpp) -----------------------------------------------------------------
constexpr const char* HOSTS_FILE = "/tmp/hosts";
void write_hosts_file();
void append_host_entry(std::string_view name, std::string_view addr, bool with_domain);
// Same, on a file of the caller's choosing.
void write_hosts_file_at(const std::string& path);
void append_host_entry_at(const std::string& path, std::string_view name, std::string_view addr,
                          bool with_domain);

// ---- bridges (bridge.cpp) -------------------------------------------------------------------
// One `bridges` entry: name>mode>prio>mtu>forward delay>max age.
struct bridge_def {
  std::string name, mode;
  bool has_prio = false, has_mtu = false;
  std::string prio, mtu;
  std::string fwd_delay = "15", max_age = "20";
};
// Entries of `bridges` up to the first without name or mode.
std::vector<bridge_def> parse_bridges(std::string_view value);
// One `bridgesif` entry: bridge>port>prio>hairpin>stp>cost (optional fields may be absent).
struct bridgeif_def {
  std::string bridge, port;
  std::vector<std::string> opt;  // fields 2..5 that are present, in order
};
// All complete entries (stop_at_gap: end at the first entry without bridge or port,
// otherwise skip such entries).
std::vector<bridgeif_def> parse_bridgesif(std::string_view value, bool stop_at_gap);

void set_bridge_stp(std::string_view br, std::string_view mode);
// Applies fields 2..5 of an entry (priority, hairpin, port STP, path cost) to port in br.
void apply_port_settings(std::string_view br, std::string_view port, const bridgeif_def& e);
// Bridge that `bridgesif` assigns a port to, "" when none.
std::string find_port_bridge(std::string_view port);
// Bridge a port is meant for: its `bridgesif` bridge, else the LAN bridge (`lan_ifname`).
std::string port_bridge(std::string_view port);
// Lower-case hex without prefix into /sys/class/net/<ifname>/<file>; -1 when not writable.
int write_sysnet_hex(std::string_view file, unsigned long value, std::string_view ifname);
// Receive/transmit steering values: queue k -> mask(ncpu) & (1 << k), empty when ncpu <= 1.
std::vector<unsigned long> rps_queue_masks(int ncpu);
// Station interface of a radio ("wlan0.sta1" -> "wlan0"), "" for any other name.
std::string sta_vif_radio(std::string_view ifname);

// Spanning tree of a bridge: `lan_stp` for the LAN bridge ("1"/"On" or a protocol name),
// the `bridges` entry for the others. Weak: a platform library may provide its own.
int getBridgeSTP(std::string_view br);
std::string getBridgeSTPType(std::string_view br);  // "Off", "STP", "RSTP", "MSTP", "On"
int getBridgeMaxAge(std::string_view br);
int getBridgeForwardDelay(std::string_view br);

// ---- VLAN tags (vlan.cpp) -------------------------------------------------------------------
struct vlan_tag_def {
  std::string parent, id, prio = "0";
  bool qinq = false;  // 802.1ad
  std::string name() const { return parent + "." + id; }
};
std::vector<vlan_tag_def> parse_vlan_tags(std::string_view value);
bool vlan_tag_valid(const vlan_tag_def& t);
std::vector<std::string> vlan_qinq_argv(const vlan_tag_def& t);

// ---- bonding (bonding.cpp) ------------------------------------------------------------------
int is_bond_member(std::string_view ifname);
// insmod argument vector of the bonding module from the settings ({} when a value is invalid).
std::vector<std::string> bonding_insmod_argv();

// ---- switch (switch.cpp) --------------------------------------------------------------------
// Root of the switch's /proc interface: /proc/switch, or $TV_SWITCH_ROOT (absolute) where a
// test lays out a stand-in tree.
std::string switch_proc_root();
// The switch's Ethernet interface under a /proc/switch root.
std::string switch_ifname(const std::string& root);
struct switch_port_media { int port; std::string enable; std::string media; };  // media "" = none
struct switch_plan {
  std::vector<std::pair<std::string, std::string>> vlan_ports;  // (vlan id, port text)
  std::vector<switch_port_media> ports;
  std::vector<std::pair<int, std::string>> cpu_vlans;           // VLAN interfaces of port 5
};
// What setup_vlans writes, from the settings (pure apart from the store reads).
switch_plan build_switch_plan();
std::string switch_media_text(bool fixed, bool slow, bool ten, bool half);

// ---- board and wireless queries (platform.cpp, weak fallbacks) -------------------------------
int getRouterBrand();
void led_control(int led, int state);
int getdevicecount();
std::string getSTA();
std::string getWET();
std::string get_wdev();
int get_wl_instance(std::string_view ifname);
