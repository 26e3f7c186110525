// Extra bridges (`bridges`), bridge ports (`bridgesif`), network hotplug events and the
// getbridge / setportprio commands.
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lan/lan.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"

namespace {

bool field(std::string_view entry, int n, std::string& out) { return getentrybyidx(out, entry, n); }

// parse_int writes out before the range test, so out may hold a rejected number; read it only
// after a true result.
bool number_in(const std::string& s, long long lo, long long hi, long long& out) {
  return parse_int(s, out) && out >= lo && out <= hi;
}

bool name_ok(std::string_view name, const char* what) {
  if (valid_ifname(name)) return true;
  tv_loginfo("bridge", "skipped invalid %s name", what);
  return false;
}

}  // namespace

// "br1>STP>100>1400" gives name br1, mode STP, has_prio and has_mtu true, and leaves the forward
// delay at 15 and the maximum age at 20.
std::vector<bridge_def> parse_bridges(std::string_view value) {
  std::vector<bridge_def> out;
  for (const std::string& w : split_words(value)) {
    bridge_def b;
    // Reading ends here instead of skipping the entry, so entries after it are not returned even
    // when they are complete.
    if (!field(w, 0, b.name) || !field(w, 1, b.mode) || b.name.empty()) break;
    b.has_prio = field(w, 2, b.prio);
    b.has_mtu = field(w, 3, b.mtu);
    std::string v;
    // An absent or empty field keeps the default that bridge_def sets, so the two timers are not
    // blanked by ">>".
    if (field(w, 4, v) && !v.empty()) b.fwd_delay = v;
    if (field(w, 5, v) && !v.empty()) b.max_age = v;
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<bridgeif_def> parse_bridgesif(std::string_view value, bool stop_at_gap) {
  std::vector<bridgeif_def> out;
  for (const std::string& w : split_words(value)) {
    bridgeif_def e;
    if (!field(w, 0, e.bridge) || !field(w, 1, e.port) || e.bridge.empty() || e.port.empty()) {
      if (stop_at_gap) break;
      continue;
    }
    std::string v;
    // The loop ends at the first absent field, so opt has no gaps and opt[i] is field i + 2.
    // apply_port_settings relies on this mapping.
    for (int n = 2; n <= 5 && field(w, n, v); n++) e.opt.push_back(v);
    out.push_back(std::move(e));
  }
  return out;
}

// ---- spanning tree ----------------------------------------------------------------------------

static const bridge_def* find_bridge_def(const std::vector<bridge_def>& defs, std::string_view br) {
  // The result points into defs, so the caller must keep that vector alive while using it. With
  // duplicate names the first entry wins.
  for (const bridge_def& b : defs)
    if (b.name == br) return &b;
  return nullptr;
}

__attribute__((weak)) std::string getBridgeSTPType(std::string_view br) {
  std::string lan = nvram_safe_get("lan_ifname");
  // br0 follows lan_stp even when lan_ifname names another interface, so a `bridges` entry called
  // br0 has no effect on its mode here.
  if (br == "br0" || (!lan.empty() && br == lan)) {
    std::string stp = nvram_safe_get("lan_stp");
    // Both spellings become "On", which names no protocol, so set_bridge_stp then enables STP
    // without forcing a version.
    if (stp == "1" || stp == "On") return "On";
    if (stp == "STP" || stp == "RSTP" || stp == "MSTP") return stp;
    return "Off";
  }
  auto defs = parse_bridges(nvram_safe_get("bridges"));
  // The mode is returned as configured. getBridgeSTP compares it with "Off" only, so a protocol
  // name counts as on.
  if (const bridge_def* b = find_bridge_def(defs, br)) return b->mode;
  return "Off";
}

__attribute__((weak)) int getBridgeSTP(std::string_view br) { return getBridgeSTPType(br) != "Off"; }

// Picks the setting through a pointer to member, so both timers share one lookup. Only 1 to 999 is
// taken: "30" gives 30, while "0", "1000", plain text or a bridge without an entry gives def.
static int bridge_number(std::string_view br, std::string bridge_def::*f, int def) {
  auto defs = parse_bridges(nvram_safe_get("bridges"));
  long long n;
  if (const bridge_def* b = find_bridge_def(defs, br))
    if (parse_int(b->*f, n) && n > 0 && n < 1000) return (int)n;
  return def;
}

__attribute__((weak)) int getBridgeMaxAge(std::string_view br) {
  return bridge_number(br, &bridge_def::max_age, 20);
}

__attribute__((weak)) int getBridgeForwardDelay(std::string_view br) {
  return bridge_number(br, &bridge_def::fwd_delay, 15);
}

// Sets the kernel's STP switch first, then registers the bridge with mstpd or removes it. "RSTP"
// ends in state 1, addbridge and setforcevers rstp; "Off" ends in state 0 and delbridge.
void set_bridge_stp(std::string_view br, std::string_view mode) {
  if (!valid_ifname(br)) return;
  std::string b(br);
  bool off = mode == "Off";
  br_set_stp_state(br, off ? 0 : 1);
  eval_va("mstpctl", off ? "delbridge" : "addbridge", b);
  // Stays null for "Off", "On" and unknown modes, so no version is forced for them. The bridge has
  // to be added before this step, because mstpctl sets the version on a bridge mstpd already
  // manages.
  const char* vers = mode == "STP" ? "stp" : mode == "MSTP" ? "mstp" : mode == "RSTP" ? "rstp" : nullptr;
  if (vers) eval_va("mstpctl", "setforcevers", b, vers);
}

// ---- ports --------------------------------------------------------------------------------------

void apply_port_settings(std::string_view br, std::string_view port, const bridgeif_def& e) {
  using setter = int (*)(std::string_view, std::string_view, int);
  // The row order must match the field order of a `bridgesif` entry, since opt[i] is checked and
  // applied with fields[i]. A new setting needs its row at the same position, and the limit of 4
  // below raised.
  static const struct { setter fn; long long lo, hi; const char* what; } fields[] = {
      {br_set_port_prio, 0, 63, "port priority"},
      {br_set_port_hairpin, 0, 1, "hairpin"},
      {br_set_port_stp, 0, 1, "port stp"},
      {br_set_path_cost, 1, 65535, "path cost"},
  };
  for (size_t i = 0; i < e.opt.size() && i < 4; i++) {
    long long n;
    if (!number_in(e.opt[i], fields[i].lo, fields[i].hi, n)) {
      // An empty field is a silent way to leave a setting alone. Options "32", "", "1" set
      // priority 32 and port STP 1, keep hairpin and path cost, and log nothing.
      if (!e.opt[i].empty()) tv_loginfo("bridge", "skipped invalid %s of a bridge port", fields[i].what);
      continue;
    }
    fields[i].fn(br, port, (int)n);
  }
}

std::string find_port_bridge(std::string_view port) {
  // The first entry naming the port decides, and entries behind an incomplete one are not
  // considered.
  for (const bridgeif_def& e : parse_bridgesif(nvram_safe_get("bridgesif"), true))
    if (e.port == port) return e.bridge;
  return "";
}

std::string port_bridge(std::string_view port) {
  std::string br = find_port_bridge(port);
  if (br.empty()) br = nvram_safe_get("lan_ifname");
  // Last resort when the store has no lan_ifname, so callers always get a non-empty name. It may
  // still be an invalid one, which attach_lan_port checks.
  if (br.empty()) br = "br0";
  return br;
}

int write_sysnet_hex(std::string_view file, unsigned long value, std::string_view ifname) {
  // The name becomes part of a path below /sys, so it is checked before the path is built.
  if (!valid_ifname(ifname)) return -1;
  std::string path = "/sys/class/net/" + std::string(ifname) + "/" + std::string(file);
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[32];
  int n = snprintf(buf, sizeof buf, "%lx", value);
  // Sysfs handles each write as a complete value, so a short write is reported as failure and not
  // continued.
  int r = write(fd, buf, n) == n ? 0 : -1;
  close(fd);
  return r;
}

// The result has either no entries or exactly eight. With 4 CPUs the mask is 0xf and the values
// are 1, 2, 4, 8, 0, 0, 0, 0.
std::vector<unsigned long> rps_queue_masks(int ncpu) {
  std::vector<unsigned long> out;
  if (ncpu <= 1) return out;
  // Shifting by the full width of the type is undefined in C++, so at 64 CPUs with a 64-bit long
  // the mask is set to all ones directly.
  unsigned long mask = ncpu >= (int)(8 * sizeof(unsigned long)) ? ~0UL : (1UL << ncpu) - 1;
  for (int k = 0; k < 8; k++) out.push_back(mask & (1UL << k));
  return out;
}

std::string sta_vif_radio(std::string_view ifname) {
  if (!starts_with(ifname, "wlan")) return "";
  // The last dot counts, so "wlan0.1.sta2" belongs to "wlan0.1", while "wlan0.1" alone is no
  // station interface.
  size_t dot = ifname.rfind('.');
  if (dot == std::string_view::npos || !starts_with(ifname.substr(dot + 1), "sta")) return "";
  return std::string(ifname.substr(0, dot));
}

// ---- services -----------------------------------------------------------------------------------

void start_bridging() {
  for (const bridge_def& b : parse_bridges(nvram_safe_get("bridges"))) {
    if (!name_ok(b.name, "bridge")) continue;
    long long n, mtu;
    // mtu is assigned only inside number_in, so it must not be read unless mtu_ok is true.
    bool mtu_ok = b.has_prio && b.has_mtu && number_in(b.mtu, 68, 65535, mtu);
    if (b.has_prio && b.has_mtu && !b.mtu.empty()) {
      if (mtu_ok) nvram_nset(b.mtu, "%s_mtu", b.name.c_str());
      else tv_loginfo("bridge", "skipped invalid MTU of bridge %s", b.name.c_str());
    }
    br_add_bridge(b.name);
    // The bridge has to exist before this and the following settings, which all address it by
    // name.
    set_bridge_stp(b.name, b.mode);
    if (number_in(b.max_age, 0, 1000, n)) br_set_bridge_max_age(b.name, (int)n);
    else tv_loginfo("bridge", "skipped invalid maximum age of bridge %s", b.name.c_str());
    if (number_in(b.fwd_delay, 0, 1000, n)) br_set_bridge_forward_delay(b.name, (int)n);
    else tv_loginfo("bridge", "skipped invalid forward delay of bridge %s", b.name.c_str());
    if (b.has_prio && !b.prio.empty()) {
      if (number_in(b.prio, 0, 65535, n)) br_set_bridge_prio(b.name, (int)n);
      else tv_loginfo("bridge", "skipped invalid priority of bridge %s", b.name.c_str());
    }
    if (mtu_ok) setMTU(b.name, (int)mtu);
    // A bridge may have its own <name>_hwaddr; without one it shares lan_hwaddr. br0 takes
    // lan_hwaddr in either case.
    std::string mac = nvram_nget("%s_hwaddr", b.name.c_str());
    if (b.name == "br0" || mac.empty()) mac = nvram_safe_get("lan_hwaddr");
    if (valid_mac(mac)) set_hwaddr(b.name, mac);
    // Brought up last, so the bridge starts with its timers, priority, MTU and MAC already in
    // place.
    if_set_flags(b.name, IFF_UP, 0);
  }
  run_start("set_routes");
}

void stop_bridging() {
  for (const std::string& w : split_words(nvram_safe_get("bridges"))) {
    std::string name;
    // Only the name is needed here, so an entry without a mode is still torn down, unlike in
    // parse_bridges.
    if (!field(w, 0, name) || name.empty()) break;
    if (!valid_ifname(name) || !ifexists(name)) continue;
    // The kernel refuses to delete a bridge that is still up, so it goes down first.
    ifconfig(name, 0);
    br_del_bridge(name);
  }
}

void start_bridgesif() {
  set_bridge_stp("br0", getBridgeSTPType("br0"));
  for (const bridgeif_def& e : parse_bridgesif(nvram_safe_get("bridgesif"), false)) {
    // stop_bridgesif skips the same prefix; keep both tests alike, or ports would be added without
    // being removed, or the reverse.
    if (starts_with(e.bridge, "EOP")) continue;
    if (!name_ok(e.bridge, "bridge") || !name_ok(e.port, "port")) continue;
    br_add_interface(e.bridge, e.port);
    // Port settings belong to the bridge membership, so they can be applied only after the port
    // has been added.
    apply_port_settings(e.bridge, e.port, e);
  }
}

void stop_bridgesif() {
  for (const bridgeif_def& e : parse_bridgesif(nvram_safe_get("bridgesif"), true)) {
    if (starts_with(e.bridge, "EOP")) continue;
    if (!valid_ifname(e.bridge) || !valid_ifname(e.port)) continue;
    if (ifexists(e.port)) br_del_interface(e.bridge, e.port);
  }
}

void start_hotplug_net() {
  const char* iface = getenv("INTERFACE");
  const char* action = getenv("ACTION");
  if (!iface || !action) return;
  std::string_view ifname(iface), act(action);
  if (!valid_ifname(ifname)) {
    tv_loginfo("hotplug", "ignored event for an invalid interface name");
    return;
  }
  if (act == "add") {
    auto masks = rps_queue_masks((int)sysconf(_SC_NPROCESSORS_ONLN));
    // An empty list means a single CPU, where steering has nothing to spread. Otherwise all eight
    // indexes below are valid.
    if (!masks.empty()) {
      // Eight is an upper limit. For a queue the device lacks, the open fails and the ignored -1
      // leaves the other queues unaffected.
      for (int k = 0; k < 8; k++) write_sysnet_hex(strfmt("queues/rx-%d/rps_cpus", k), masks[k], ifname);
      for (int k = 0; k < 8; k++) write_sysnet_hex(strfmt("queues/tx-%d/xps_cpus", k), masks[k], ifname);
      // The flow table size is read as a decimal number by the kernel.
      for (int k = 0; k < 8; k++)
        writeint(strfmt("/sys/class/net/%s/queues/rx-%d/rps_flow_cnt", iface, k), 256);
      writeprocsysnet("core/rps_sock_flow_entries", "1024");
    }
  }
  std::string radio = sta_vif_radio(ifname);
  if (radio.empty()) return;
  // The station interface inherits from its radio: for "wlan0.sta1" the setting read is
  // wlan0_bridged.
  bool bridged = nvram_nmatch("1", "%s_bridged", radio.c_str());
  if (act == "add") {
    if_set_flags(ifname, IFF_UP, 0);
    if (!bridged) return;
    // The bridge is looked up by the radio's name, and so are the port settings below, but both
    // are applied to the new interface.
    br_add_interface(port_bridge(radio), ifname);
    for (const bridgeif_def& e : parse_bridgesif(nvram_safe_get("bridgesif"), false))
      if (e.port == radio && valid_ifname(e.bridge)) apply_port_settings(e.bridge, ifname, e);
  } else if (act == "remove") {
    ifconfig(ifname, 0);
    if (bridged) br_del_interface(port_bridge(radio), ifname);
  }
}

void stop_hotplug_net() {}

int getbridge_main(int argc, char** argv) {
  if (argc < 2) {
    fputs("syntax: getbridge [ifname]\n", stderr);
    return -1;
  }
  std::string br;
  // For an invalid name br stays empty, so the command prints an empty line and still returns 0.
  if (valid_ifname(argv[1])) br = port_bridge(argv[1]);
  printf("%s\n", br.c_str());
  return 0;
}

int setportprio_main(int argc, char** argv) {
  if (argc < 3) {
    fputs("syntax: setportprio [bridge] [ifname]\n", stderr);
    return -1;
  }
  std::string_view br(argv[1]), port(argv[2]);
  if (!valid_ifname(br) || !valid_ifname(port)) {
    fputs("setportprio: invalid interface name\n", stderr);
    return -1;
  }
  // Entries are matched by port alone. The settings go to the bridge given on the command line,
  // whatever bridge the entry names.
  for (const bridgeif_def& e : parse_bridgesif(nvram_safe_get("bridgesif"), false))
    if (e.port == port) apply_port_settings(br, port, e);
  return 0;
}
