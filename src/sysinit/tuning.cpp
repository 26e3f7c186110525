// Kernel tuning: connection tracking and TCP at boot, stored kernel parameters, sensor
// limits, radio switches.
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "sysinit/sysinit.h"

namespace tvboot {

namespace {
// Turns stored settings into live kernel state by writing files under /proc/sys and /sys and by
// changing interface flags. The boot sequences call tuning_step for connection tracking and TCP,
// while sysctl_apply goes through the settings named like kernel parameters and hands each to a
// callback that either writes or removes it. Radio switching acts on the wlan interfaces, with one
// operation per radio and one for the whole range. An empty setting falls back to a default or
// leaves the kernel value alone, depending on the parameter.
std::string value_or(const char* key, const char* def) {
  std::string v = nvram_safe_get(key);
  return v.empty() ? def : v;
}

// The dot belongs to the prefix, so "net.core.x" passes while a setting such as "network_mode"
// does not.
bool sysctl_key(std::string_view k) {
  for (const char* p : {"net.", "vm.", "kernel.", "fs.", "dev.", "abi.", "user."})
    if (starts_with(k, p)) return true;
  return false;
}
}  // namespace

void tuning_step() {
  start_conntrack_step();
  // Kernels with pluggable congestion control have this file and take one name; for others,
  // separate switches are written below.
  if (f_exists("/proc/sys/net/ipv4/tcp_available_congestion_control")) {
    writeprocsysnet("ipv4/tcp_congestion_control", value_or("tcp_congestion_control", "westwood"));
  } else {
    std::string cc = nvram_safe_get("tcp_congestion_control");
    // Any value other than westwood or bic, even an empty one, selects vegas here: "cubic" writes
    // 0, 1 and 0 to the three switches. In the branch above an empty setting means westwood
    // instead.
    bool westwood = cc == "westwood", bic = cc == "bic", vegas = !westwood && !bic;
    writeprocsysnet("ipv4/tcp_westwood", westwood ? "1" : "0");
    writeprocsysnet("ipv4/tcp_vegas_cong_avoid", vegas ? "1" : "0");
    writeprocsysnet("ipv4/tcp_bic", bic ? "1" : "0");
    writeprocsysnet("ipv4/tcp_vegas_alpha", value_or("net.ipv4.vegas_alpha", "3"));
    writeprocsysnet("ipv4/tcp_vegas_beta", value_or("net.ipv4.vegas_beta", "3"));
  }
}

void start_conntrack_step() {
  std::string max = nvram_safe_get("ip_conntrack_max");
  std::string tcp = value_or("ip_conntrack_tcp_timeouts", "3600");
  std::string udp = value_or("ip_conntrack_udp_timeouts", "180");
  // Without a stored maximum the kernel keeps its own limit, whereas the timeouts, in seconds,
  // always have a default.
  if (!max.empty()) {
    writeprocsysnet("ipv4/ip_conntrack_max", max);
    writeprocsysnet("ipv4/netfilter/ip_conntrack_max", max);
    writeprocsysnet("nf_conntrack_max", max);
  }
  // Each value goes to both the older ip_conntrack path and the newer nf_conntrack one, because
  // the name depends on the kernel.
  writeprocsysnet("ipv4/netfilter/ip_conntrack_tcp_timeout_established", tcp);
  writeprocsysnet("netfilter/nf_conntrack_tcp_timeout_established", tcp);
  writeprocsysnet("ipv4/netfilter/ip_conntrack_udp_timeout", udp);
  writeprocsysnet("netfilter/nf_conntrack_udp_timeout", udp);
}

// Matches the callback type of sysctl_apply, which passes null for the unused argument.
void write_sysctl_setting(const char* dir, const char* key, const char* file, const char* unused,
                          int cleanup) {
  if (!dir) return;
  // Cleanup deletes the stored setting only; the value now active in the kernel is not touched.
  if (cleanup) {
    nvram_unset(key);
    return;
  }
  std::string v = nvram_safe_get(key);
  if (v.empty()) return;
  std::string path = std::string(dir) + "/" + file;
  if (path.size() > 127) {
    tv_loginfo("sysctl", "path too long, %s not written", key);
    return;
  }
  // There is no O_CREAT, so only an existing parameter can be opened.
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, v.data(), v.size()) < 0) {
    // an unwritable parameter is skipped
  }
  close(fd);
}

// The stored kernel parameters are the settings named like sysctl keys ("net.ipv4.x") whose
// file exists under proc_sys; each is handed to the callback with its folder and file name.
void sysctl_apply(int mode, const std::string& proc_sys,
                  void (*cb)(const char*, const char*, const char*, const char*, int)) {
  for (const auto& kv : nvram_getall_pairs()) {
    const std::string& key = kv.first;
    if (!sysctl_key(key)) continue;
    // Dots become slashes: "net.ipv4.ip_forward" leads to /proc/sys/net/ipv4/ip_forward, which is
    // then split into the folder up to ipv4 and the file ip_forward. The original key is kept for
    // the settings lookup.
    std::string rel = key;
    for (char& c : rel)
      if (c == '.') c = '/';
    std::string path = proc_sys + "/" + rel;
    if (!f_exists(path)) continue;
    // A slash is always found, because one was put between proc_sys and rel.
    size_t slash = path.rfind('/');
    std::string dir = path.substr(0, slash), file = path.substr(slash + 1);
    cb(dir.c_str(), key.c_str(), file.c_str(), nullptr, mode == 1);
  }
}

// A negative index means the whole range, otherwise one radio is switched.
void radio_switch(int index, bool on) {
  int first = index < 0 ? 0 : index;
  int last = index < 0 ? std::max(wireless_device_count(), 1) - 1 : index;
  // The range reaches at least wlan3: two radios give last = 1, raised to 3, while six give 5.
  // Numbers without an interface are skipped in the loop, so the wider range does no harm.
  if (index < 0) last = std::max(last, 3);
  for (int r = first; r <= last; r++) {
    std::string name = strfmt("wlan%d", r);
    if (!ifexists(name)) continue;
    // a radio whose configuration disables it stays off
    if (on && nvram_nmatch("disabled", "wlan%d_net_mode", r)) continue;
    // Switching on passes IFF_UP as the second argument, switching off as the third. The check for
    // a disabled radio applies only when switching on.
    if (on) if_set_flags(name, IFF_UP, 0);
    else if_set_flags(name, 0, IFF_UP);
    tv_loginfo("radio", "%s switched %s", name.c_str(), on ? "on" : "off");
  }
}

}  // namespace tvboot

using namespace tvboot;

void start_conntrack() { start_conntrack_step(); }
void stop_conntrack() {}

void start_sysctl_config() { sysctl_apply(0, "/proc/sys", write_sysctl_setting); }
// Mode 1 reaches the callback as its cleanup flag, so stored parameters whose file exists are
// removed from the settings.
void start_sysctl_cleanup() { sysctl_apply(1, "/proc/sys", write_sysctl_setting); }

void start_hwmon() {
  // The hwmon files take thousandths of a degree, so the setting is in tenths: 550 becomes 55000,
  // which is 55 degrees.
  int max = nvram_geti("hwmon_temp_max") * 100;
  int hyst = nvram_geti("hwmon_temp_hyst") * 100;
  // The chip's folder and its attribute prefix both vary, giving temp_max in one and temp1_max in
  // the other. Both variants are written without testing which exists.
  static const char* const dirs[][2] = {
      {"/sys/devices/platform/IXP4XX-I2C.0/i2c-adapter:i2c-0/0-0028", "temp"},
      {"/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0028", "temp1"}};
  for (const auto& d : dirs) {
    writeproc(strfmt("%s/%s_max", d[0], d[1]), strfmt("%d\n", max));
    writeproc(strfmt("%s/%s_max_hyst", d[0], d[1]), strfmt("%d\n", hyst));
  }
  tv_loginfo("hwmon", "successfully started");
}
void stop_hwmon() {}

void start_radio_on() { radio_switch(-1, true); }
void start_radio_on_0() { radio_switch(0, true); }
void start_radio_on_1() { radio_switch(1, true); }
void start_radio_on_2() { radio_switch(2, true); }
void start_radio_off() { radio_switch(-1, false); }
void start_radio_off_0() { radio_switch(0, false); }
void start_radio_off_1() { radio_switch(1, false); }
void start_radio_off_2() { radio_switch(2, false); }
// Stopping has no effect on the radios; switching them off is the start of radio_off.
void stop_radio_on() {}
void stop_radio_on_0() {}
void stop_radio_on_1() {}
void stop_radio_on_2() {}
void stop_radio_off() {}
void stop_radio_off_0() {}
void stop_radio_off_1() {}
void stop_radio_off_2() {}
