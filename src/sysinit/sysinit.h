// Boot and orchestration: board bring-up, settings upkeep, module sets, user scripts, tuning.
// Registry operations (start_devinit, start_nvram, ...) are defined at global scope in the
// .cpp files of this folder; the helpers below are plain functions they share, written
// against paths given as parameters so the tests can point them at fixtures.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvboot {

// ---- board data (board.cpp) ---------------------------------------------------------------
// The board file "/etc/board" holds "id=<number>" and "model=<text>" lines. The identifier
// is what getRouterBrand gives on the device; the model fills TV_BOARD when it is unset.
struct board_info {
  int id = 0;
  std::string model;
};
board_info read_board_file(const std::string& path);
int board_id();                 // identifier of the running board (board file, cached)
std::string board_model();      // TV_BOARD, else the board file's model

// Flash partitions: "/proc/mtd" ("mtdN: size erase \"name\""); when the kernel has no MTD
// layer (a lab machine), "/etc/mtd" in the same format stands in for it.
int mtd_partition(const std::string& mtd_file, std::string_view name);  // -1 when absent
int getMTD(std::string_view name);

// Whether path is a mount point of this mount namespace.
bool is_mount_point(const std::string& path, const std::string& mountinfo = "/proc/self/mountinfo");

// MAC addresses.
std::string format_mac(const uint8_t* b);  // "%02X:%02X:%02X:%02X:%02X:%02X"
// First 16 bytes of the EEPROM: bytes 0-5 the first MAC, 6-11 the second.
bool read_eeprom_macs(const std::string& path, std::string& first, std::string& second);
// Boot-loader partition: WP188 when the big-endian word at 0x1F800 is 0x20021103; the MACs
// are at 0x1F810 and 0x1F818.
constexpr uint32_t WP188_MAGIC = 0x20021103;
constexpr long WP188_MAGIC_OFFSET = 0x1F800;
bool read_wp188_macs(const std::string& path, std::string& first, std::string& second);

// LEDs: the LED with that number follows state (0 off, 1 on) where the board has it
// (led_control of the platform layer).
void set_led(int led, int state);
void set_led_root(const std::string& sysfs_leds);  // tests

// ---- kernel modules and drivers (modules.cpp, module_tables.cpp) ---------------------------
struct module_table {
  const char* const* names;
  size_t count;
};
extern const module_table usb_net_candidates;
extern const module_table pci_net_candidates;
extern const char* const usb_base_modules;
extern const char* const fw_modules;
extern const char* const ppp_modules;
extern const char* const ppp_modules_unload;
extern const char* const vpn_modules_unload;
extern const char* const cf_crc_modules;
bool is_ath9k_id(std::string_view id);
bool is_ath5k_id(std::string_view id);

// Text the PCI fingerprint is taken from: "%x " of the device word of each line.
std::string pci_fingerprint_text(const std::string& listing);
std::string hash_text(std::string_view text);  // 40 hex characters
// Fingerprint of a bus listing ("" when it cannot be read).
std::string bus_fingerprint(const std::string& path);

// How detection loads, unloads and counts (the real one runs insmod/modprobe/rmmod).
struct module_ops {
  std::function<bool(const std::string&)> load;
  std::function<void(const std::string&)> unload;
  std::function<int()> eth_count;
};
module_ops system_module_ops(bool plain_insmod);
bool detect_drivers(const std::string& listing, const char* fp_key, const char* list_key,
                    const module_table& table, const module_ops& ops);
bool detect_pci_drivers();
bool detect_usb_drivers();
int count_ifaces(const std::string& sys_class_net, std::string_view prefix);
std::string pci_device_id(const std::string& slot);
int count_wireless(const std::string& sys_ieee80211);

// ---- settings upkeep (upkeep.cpp, defaults.cpp, defaults_table.cpp) -------------------------
struct default_pair {
  const char* key;
  const char* value;
};
extern const default_pair builtin_defaults[];
extern const size_t builtin_defaults_count;
extern const default_pair board_defaults[];
extern const size_t board_defaults_count;
const char* factory_user_hash();
const char* factory_pass_hash();
const char* build_revision();
std::string build_date_os();     // "Dec 22 2026"
std::string build_date_short();  // "12/22/26"

// Conversions of old value formats (pure).
std::string convert_svqos_macs(const std::string& v);
std::string convert_svqos_ips(const std::string& v);
std::string ath_to_wlan_key(const std::string& key);     // "" when unchanged
std::string ath_to_wlan_words(const std::string& value); // words "athN..." -> "wlanN..."
std::string convert_port_vlans(const std::string& v);
void nvram_upkeep();                  // the start of `nvram`
void restore_defaults_run(int radios);
// Boot-failure counter: what check_bootfails does for the stored count. The reboot is a
// callback so the step can be exercised without signalling init.
void check_bootfails_run(const std::function<void()>& reboot);

// Login files.
bool is_crypt_hash(std::string_view s);
std::string zencrypt(std::string_view text);  // "$1$" MD5-crypt with a fresh salt
int mkfiles_in(const std::string& root);       // root "" = the running system
std::string passwd_text(const std::string& hash);

// ---- user scripts (userscripts.cpp) ----------------------------------------------------------
extern const char* const script_dirs[];
extern const size_t script_dirs_count;
bool init_style_name(std::string_view name, char letter);  // S10name / K99name
// Paths run_scripts_in would run, in order (for tests and the runner itself).
std::vector<std::string> scripts_in(const std::string& dir, std::string_view pattern);
// timeout: seconds each script may run (0 = no limit; callers under the firewall lock set one).
void run_scripts_in(const std::string& dir, std::string_view pattern, int timeout = 0);
void run_scripts(std::string_view pattern, int timeout = 0);
void set_script_root(const std::string& root);  // tests: the folders under root
std::string user_script_text(const std::string& text);  // "#!/bin/sh\n" + text, CR removed
// Writes "/tmp/.<name>" from the setting; true only when it was written now, the one case in
// which it may be run. An empty setting removes the file.
bool write_user_script(const char* name);
bool write_user_script_to(const std::string& path, const std::string& text);

// ---- tuning (tuning.cpp) ---------------------------------------------------------------------
void tuning_step();
void start_conntrack_step();  // connection-tracking limits (the start of `conntrack`)
void write_sysctl_setting(const char* dir, const char* key, const char* file, const char* unused,
                          int cleanup);
// Walks the kernel parameters under proc_sys: every file gets a key "a.b.c" from its path.
void sysctl_apply(int mode, const std::string& proc_sys,
                  void (*cb)(const char*, const char*, const char*, const char*, int));
void radio_switch(int index, bool on);
int wireless_device_count();

}  // namespace tvboot

// Parts outside this folder that may not be linked in yet.
void usb_bring_up(int boot) __attribute__((weak));

// Board queries of the platform layer (board_platform.cpp).
int getRouterBrand();
void led_control(int led, int state);
