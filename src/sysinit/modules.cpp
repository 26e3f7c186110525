// Module sets, Ethernet driver detection on PCI and USB, wireless drivers.
#include "lib/digest/digest.h"
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/wireless/wireless.h"
#include "service/registry.h"
#include "sysinit/sysinit.h"
#include "wireless/wifi.h"

namespace tvboot {

// Finds out which network and wireless drivers the machine needs and loads or unloads the module
// sets. For wired adapters, a bus listing is reduced to a hash; if it equals the stored one, the
// remembered drivers are loaded, otherwise candidates are tried one by one and judged by whether a
// new eth interface appears. Wireless drivers are chosen by PCI device id and kept only if the
// count of radios rises. The stored hash and driver list link one boot to the next, while the
// radio counters live only in the process.
std::string pci_fingerprint_text(const std::string& listing) {
  std::string text;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find('\n', pos);
    if (end == std::string::npos) end = listing.size();
    // Only the first 511 characters of a line are parsed. pos still moves past the real line end,
    // so the cut-off rest is not read as another line.
    std::string line = listing.substr(pos, std::min<size_t>(end - pos, 511));
    pos = end + 1;
    unsigned slot = 0, dev = 0;
    // A line starting "0018 168c0029" yields dev 0x168c0029. The slot is parsed only to reach the
    // second field and does not enter the text; lines without two hex numbers are skipped.
    if (sscanf(line.c_str(), "%x %x", &slot, &dev) != 2) continue;
    char piece[32];
    snprintf(piece, sizeof piece, " %x ", dev);
    // An eight-digit device word makes a piece of 10 characters, so 51 devices fill 510 and the
    // 52nd ends the loop. Devices after that do not affect the fingerprint.
    if (text.size() + strlen(piece) > 511) break;
    text += piece;
  }
  return text;
}

std::string hash_text(std::string_view text) {
  return digest_hex(sha1(text));
}

// Tests the last 11 characters, so a fixture path ending in pci/devices is treated like the one
// under /proc.
static bool is_pci_listing(const std::string& path) {
  return path.size() >= 11 && path.compare(path.size() - 11, 11, "pci/devices") == 0;
}

// An empty result means the listing could not be read. A readable but empty listing still gives a
// 40-digit hash, so the two cases stay distinct.
std::string bus_fingerprint(const std::string& path) {
  std::string content;
  if (!read_file(path, content)) return "";
  if (is_pci_listing(path)) return hash_text(pci_fingerprint_text(content));
  return hash_text(content);
}

int count_ifaces(const std::string& sys_class_net, std::string_view prefix) {
  return static_cast<int>(ifaces_in(sys_class_net, prefix).size());
}

// A candidate the kernel's module tree lacks cannot load: it is not tried. One already
// loaded counts as loaded without running the tool, and one that is not loaded is not
// unloaded.
module_ops system_module_ops(bool plain_insmod) {
  module_ops ops;
  auto tree = std::make_shared<std::optional<module_tree>>();
  const char* tool = plain_insmod ? "insmod" : "modprobe";
  ops.load = [tree, tool](const std::string& m) {
    if (!*tree) *tree = read_module_tree();
    if (!(*tree)->has(m)) return false;
    module_state st = kernel_modules().of(m);
    if (st == module_state::LOADED || st == module_state::BUILTIN) return true;
    return eval_va(tool, m) == 0;
  };
  ops.unload = [plain_insmod](const std::string& m) {
    module_state st = kernel_modules().of(m);
    if (st == module_state::ABSENT || st == module_state::BUILTIN) return;
    if (plain_insmod)
      eval_va("rmmod", m);
    else
      eval_va("modprobe", "-r", m);
  };
  ops.eth_count = [] { return count_ifaces("/sys/class/net", "eth"); };
  return ops;
}

bool detect_drivers(const std::string& listing, const char* fp_key, const char* list_key,
                    const module_table& table, const module_ops& ops) {
  std::string fp = bus_fingerprint(listing);
  if (fp.empty()) return false;
  std::string known = nvram_safe_get(list_key);
  // Unchanged hardware: the drivers found last time, or none when none was found.
  if (nvram_match(fp_key, fp)) {
    for (const auto& m : split_words(known)) ops.load(m);
    return !known.empty();
  }
  int base = ops.eth_count();
  nvram_unset(list_key);
  std::string kept;
  bool found = false;
  for (size_t i = 0; i < table.count; i++) {
    std::string m = table.names[i];
    bool loaded = ops.load(m);
    int now = loaded ? ops.eth_count() : base;
    if (loaded && now > base) {
      if (!kept.empty()) kept += ' ';
      kept += m;
      nvram_set(list_key, kept);
      base = now;
      found = true;
    } else {
      ops.unload(m);
    }
  }
  nvram_set(fp_key, fp);
  nvram_commit();
  return found;
}

bool detect_pci_drivers() {
  return detect_drivers("/proc/bus/pci/devices", "pci_detected", "pcidrivers", pci_net_candidates,
                        system_module_ops(false));
}

bool detect_usb_drivers() {
  insmod(usb_base_modules);
  return detect_drivers("/proc/bus/usb/devices", "usb_detected", "usbdrivers", usb_net_candidates,
                        system_module_ops(true));
}

// Reads bus 0 of PCI domain 0; slot is device and function, such as "0a.0". Splitting strips the
// newline that sysfs appends, and an absent device gives an empty string.
std::string pci_device_id(const std::string& slot) {
  std::string text;
  if (!read_file("/sys/bus/pci/devices/0000:00:" + slot + "/device", text)) return "";
  auto words = split_words(text, " \t\r\n");
  return words.empty() ? "" : words[0];
}

// Counts upward from phy0 and stops at the first index file that cannot be read, so n is both the
// count and the next number to try.
int count_wireless(const std::string& sys_ieee80211) {
  int n = 0;
  std::string v;
  while (read_file(sys_ieee80211 + "/phy" + std::to_string(n) + "/index", v)) n++;
  return n;
}

int wireless_device_count() { return count_wireless(ieee80211_root()); }

namespace {
// Counters of the wireless load, per process.
int wl_seen = 0;
int wl_loads = 0;

// Compares against the highest count seen so far. Two radios appearing at once still count as one
// load, and a call without a further radio returns 0.
int new_wireless_device() {
  int n = wireless_device_count();
  if (n > wl_seen) {
    wl_seen = n;
    wl_loads++;
    return 1;
  }
  return 0;
}

// Takes one module followed by its parameters, whereas the insmod calls elsewhere pass a string of
// module names.
bool load_module(const std::vector<std::string>& argv) {
  std::vector<std::string> a{"insmod"};
  a.insert(a.end(), argv.begin(), argv.end());
  return _evalpid(a) == 0;
}

}  // namespace

}  // namespace tvboot

using namespace tvboot;

void start_detectdrivers() {
  // A stored "0" can never equal a 40-digit hash, so this forces a full probe of both buses.
  nvram_set("usb_detected", "0");
  nvram_set("pci_detected", "0");
  detect_pci_drivers();
  detect_usb_drivers();
}

void start_drivers() {
  // The function is declared weak, so its address is null when it is not linked in and must be
  // tested before the call.
  if (usb_bring_up) usb_bring_up(1);
  else tv_debug(2, "usb bring-up not available\n");
}
void stop_drivers() {}

void start_drivers_net() {
  if (usb_bring_up) usb_bring_up(0);
  else tv_debug(2, "usb bring-up not available\n");
}

void start_loadfwmodules() { insmod(fw_modules); }

void start_pppmodules() { insmod(ppp_modules); }
void stop_pppmodules() { rmmod(ppp_modules_unload); }

const char* vpn_modules_deps() { return "pptp_pass"; }

void stop_vpn_modules() {
  rmmod(vpn_modules_unload);
  tv_loginfo("vpn modules", "vpn modules successfully unloaded");
  nvram_delstates(vpn_modules_deps());
}

void start_vpn_modules() {
  // Unloading comes first, so a restart after pptp_pass was switched off leaves the modules out.
  stop_vpn_modules();
  if (!nvram_matchi("pptp_pass", 1)) return;
  // The first string lists the nf_ and ip_ names of the same module, the second is the name for
  // the log. Tracking precedes NAT and GRE precedes PPTP, as the later ones build on the earlier.
  static const char* const sets[][2] = {
      {"nf_conntrack_proto_gre ip_conntrack_proto_gre", "nf_conntrack_proto_gre"},
      {"nf_nat_proto_gre ip_nat_proto_gre", "nf_nat_proto_gre"},
      {"nf_conntrack_pptp ip_conntrack_pptp", "nf_conntrack_pptp"},
      {"nf_nat_pptp ip_nat_pptp", "nf_nat_pptp"},
  };
  for (const auto& s : sets) {
    insmod(s[0]);
    tv_loginfo("vpn modules", "%s successfully loaded", s[1]);
  }
}

void start_wifi_drivers() {
  bool ath9k = false, ath5k = false;
  static const char hexdig[] = "0123456789abcdef";
  for (int i = 0; i < 16; i++) {
    char slot[8];
    // Covers function 0 of devices 00 to 0f; i = 10 gives "0a.0".
    snprintf(slot, sizeof slot, "0%c.0", hexdig[i]);
    std::string id = pci_device_id(slot);
    if (id.empty()) continue;
    if (is_ath9k_id(id)) ath9k = true;
    if (is_ath5k_id(id)) ath5k = true;
  }
  for (const char* m : {"xxhash", "zstd_common", "zstd_compress", "zstd_decompress",
                        "lzo_compress", "lzo_decompress", "lz4_compress", "lz4_decompress",
                        "lzma_compress", "lzma_decompress"})
    insmod(m);
  // The wireless stack is loaded only if compat went in.
  if (load_module({"compat"})) insmod("compat_firmware_class cfg80211 mac80211");
  insmod("ath");
  nvram_default_get("rate_control", "minstrel");

  if (ath5k) {
    tv_loginfo("sysinit", "load ATH5K 802.11 Driver");
    insmod("ath5k");
    if (!new_wireless_device()) rmmod("ath5k");
  }
  // An ath5k id opens this branch as well, so both ath9k drivers are tried on such a board and
  // removed again if no further radio appears.
  if (!nvram_match("no_ath9k", "1") && (ath9k || ath5k)) {
    tv_loginfo("sysinit", "load ATH9K 802.11n Driver");
    int od = nvram_default_geti("power_overdrive", 0);
    load_module({"ath9k", "overdrive=" + std::to_string(od)});
    if (!new_wireless_device()) rmmod("ath9k");
    load_module({"ath9k_htc"});
    if (!new_wireless_device()) rmmod("ath9k_htc");
    // ath is shared by these drivers, so it goes only if none of them, ath5k included, brought up
    // a radio.
    if (!wl_loads) rmmod("ath");
    delete_ath9k_devices("");  // every interface of every phy
  }
  insmod("thermal_sys hwmon");
  if (!nvram_match("noath11k", "1")) insmod("ath11k qrtr mhi qrtr-mhi ath11k_pci");
  // Polls once a second for at most six seconds and ends as soon as one radio is present.
  for (int i = 0; i < 6 && wireless_device_count() < 1; i++) sleep(1);
}
