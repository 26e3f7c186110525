// The managed switch through /proc/switch/<eth>: per-VLAN port lists, port enables and
// media, and the VLAN interfaces of the CPU port.
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "lan/lan.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

namespace {

// Programs the switch by writing text to its proc files, in two separate ways. start_setup_vlans
// works from per-port settings: build_switch_plan only reads nvram and returns a plan, which is
// then applied in order: CPU port interfaces, port enables and media, VLAN port lists.
// start_config_vlan instead copies ready-made per-VLAN port lists and adds a VLAN interface on the
// device whose MAC matches a setting. Both find their proc directory through switch_proc_root and
// switch_ifname, and neither checks the result of a proc write.
constexpr int IF_UP_FLAGS = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

// Logical port -> switch port. The boards of this firmware wire them one to one.
constexpr int PORT_MAP[6] = {0, 1, 2, 3, 4, 5};

// Write to an existing kernel file (never create one).
int write_existing(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return -1;
  // The text goes out in a single write, and a short count is reported as failure, not continued.
  ssize_t n = write(fd, text.data(), text.size());
  close(fd);
  return n == (ssize_t)text.size() ? 0 : -1;
}

std::vector<long long> numbers(const std::string& list) {
  std::vector<long long> out;
  long long v;
  for (const std::string& w : split_words(list))
    if (parse_int(w, v) && v >= 0) out.push_back(v);
  return out;
}

bool has(const std::vector<long long>& v, long long n) {
  for (long long x : v)
    if (x == n) return true;
  return false;
}

// The CPU port marker of the LAN VLAN ("5*", "8*", "7u").
bool cpu_port_marker() {
  std::string lan = nvram_safe_get("lan_ifnames");
  bool v0 = strhas(lan, "vlan0"), v1 = strhas(lan, "vlan1"), v2 = strhas(lan, "vlan2");
  std::string ports;
  // vlan1 counts only without vlan0, and vlan2 only without both; every other mix, including none
  // of them, reads vlan0ports.
  if (v1 && !v0) ports = nvram_safe_get("vlan1ports");
  else if (v2 && !v1 && !v0) ports = nvram_safe_get("vlan2ports");
  else ports = nvram_safe_get("vlan0ports");
  int marker = -1;
  if (ports.find("5*") != std::string::npos) marker = 5;
  if (ports.find("8*") != std::string::npos) marker = 8;
  if (ports.find("7u") != std::string::npos) marker = 7;
  return marker >= 0;
}

// With the marker set, a word starting with 5, 7 or 8 is cut to that digit plus a star: " 1 2 5t"
// becomes "1 2 5*". Without it only the spacing changes.
std::string rewrite_ports(const std::string& text, bool marker) {
  std::string out;
  for (const std::string& w : split_words(text)) {
    std::string word = w;
    char d = w[0];
    if (marker && (d == '5' || d == '7' || d == '8')) word = strfmt("%c*", d);
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

void vlan_interface(const std::string& swif, int id) {
  std::string name = strfmt("vlan%d", id);
  // The name type has to be set before the add, so that the new interface gets the name built
  // above, such as vlan3.
  eval_va("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD");
  eval_va("vconfig", "add", swif, std::to_string(id));
  // The WAN interface is only created here; its MAC, address and bridge are left alone.
  if (nvram_match("wan_ifname", name)) return;
  std::string mac = nvram_nget("%s_hwaddr", name.c_str());
  if (valid_mac(mac)) set_hwaddr(name, mac);
  if (nvram_nmatch("0", "%s_bridged", name.c_str())) {
    std::string ip = nvram_nget("%s_ipaddr", name.c_str());
    std::string mask = nvram_nget("%s_netmask", name.c_str());
    if (valid_ipv4(ip) && valid_ipv4(mask)) ifconfig(name, IF_UP_FLAGS, ip, mask);
    else ifconfig(name, IF_UP_FLAGS, "0.0.0.0");
  } else {
    // A bridged port carries no address of its own; it is brought up first and then joined to its
    // bridge, if port_bridge names a valid one.
    ifconfig(name, IF_UP_FLAGS, "0.0.0.0");
    std::string br = port_bridge(name);
    if (valid_ifname(br)) br_add_interface(br, name);
  }
}

}  // namespace

std::string switch_proc_root() {
  const char* r = getenv("TV_SWITCH_ROOT");
  return r && *r == '/' ? r : "/proc/switch";
}

std::string switch_ifname(const std::string& root) {
  // The first device with an enable file wins; eth0 is the answer even when none has one.
  for (const char* e : {"eth0", "eth1", "eth2"})
    if (f_exists(root + "/" + e + "/enable")) return e;
  return "eth0";
}

// The flags are looked at in this order, so half counts only when fixed is set: fixed, slow and
// half without ten give "100HD".
std::string switch_media_text(bool fixed, bool slow, bool ten, bool half) {
  if (!fixed) return "AUTO";
  if (slow) {
    if (ten) return half ? "10HD" : "10FD";
    return half ? "100HD" : "100FD";
  }
  return half ? "1000HD" : "1000FD";
}

switch_plan build_switch_plan() {
  switch_plan plan;
  std::vector<std::string> ids = split_words(nvram_safe_get("portvlanlist"));
  long long count = 16;
  std::string c = nvram_safe_get("portvlan_count");
  // Text that is no number, or one outside 0..4096, falls back to 16 VLANs.
  if (!c.empty() && !(parse_int(c, count) && count >= 0 && count <= 4096)) count = 16;
  // Maps a VLAN index to its id: with portvlanlist "10 20", index 1 is "20", while index 2 lies
  // past the list and stands for itself.
  auto vlan_id = [&](long long i) { return i < (long long)ids.size() ? ids[i] : std::to_string(i); };
  std::map<long long, std::string> texts;  // VLAN index -> port text
  for (int p = 0; p <= 5; p++) {
    std::string list = nvram_nget("port%dvlans", p);
    if (list.empty()) continue;
    int s = PORT_MAP[p];
    std::vector<long long> v = numbers(list);
    bool tagged = has(v, 16000);
    for (long long n : v) {
      // Numbers from 16000 up are flags in the same list, not VLAN indices. For port 2, "3 16000"
      // adds " 2t" to the text of index 3.
      if (n >= 16000) continue;
      if (n >= count) continue;
      long long id;
      if (!parse_int(vlan_id(n), id) || id < 0 || id > 4094) continue;
      if (p == 5) plan.cpu_vlans.push_back({(int)id, strfmt("vlan%lld", id)});
      texts[n] += strfmt(" %d%s", s, tagged ? "t" : "");
    }
    // Only ports 0 to 4 can be disabled or given a media; port 5 keeps an empty media, which
    // start_setup_vlans skips.
    switch_port_media pm{s, s <= 4 && has(v, 21000) ? "0" : "1", ""};
    if (s <= 4)
      pm.media = switch_media_text(has(v, 17000), has(v, 18000), has(v, 19000), has(v, 20000));
    plan.ports.push_back(pm);
  }
  bool marker = cpu_port_marker();
  // Indices without ports get an entry too, with empty text, so that their old port lists are
  // blanked as well.
  for (long long i = 0; i < count; i++) {
    long long id;
    if (!parse_int(vlan_id(i), id) || id < 0 || id > 4094) continue;
    plan.vlan_ports.push_back({std::to_string(id), rewrite_ports(texts[i], marker)});
  }
  return plan;
}

void start_setup_vlans() {
  if (!nvram_exists("port5vlans") || nvram_matchi("vlans", 0)) return;
  // In this case only the state is recorded, and the switch is not touched.
  if (nvram_matchi("wan_vdsl", 1) && !nvram_matchi("fromvdsl", 1)) {
    nvram_set("vdsl_state", "0");
    return;
  }
  std::string root = switch_proc_root();
  std::string swif = switch_ifname(root);
  std::string base = root + "/" + swif;
  switch_plan plan = build_switch_plan();
  for (const auto& [id, name] : plan.cpu_vlans) vlan_interface(swif, id);
  for (const switch_port_media& pm : plan.ports) {
    write_existing(strfmt("%s/port/%d/enable", base.c_str(), pm.port), pm.enable);
    if (pm.media.empty()) continue;
    std::string media = strfmt("%s/port/%d/media", base.c_str(), pm.port);
    if (pm.media == "AUTO") fprintf(stderr, "set port %d to AUTO\n", pm.port);
    write_existing(media, pm.media);
  }
  // All lists are blanked before the first is filled, so a port that moves between these VLANs is
  // not briefly a member of both.
  for (const auto& [id, text] : plan.vlan_ports)
    write_existing(base + "/vlan/" + id + "/ports", " ");
  for (const auto& [id, text] : plan.vlan_ports) {
    fprintf(stderr, "configure vlan ports to %s\n", text.c_str());
    write_existing(base + "/vlan/" + id + "/ports", text);
  }
}

void start_config_vlan() {
  std::string root = switch_proc_root();
  std::string base = root + "/" + switch_ifname(root);
  // The reset comes first, so that it cannot undo the settings written after it.
  write_existing(base + "/reset", "1");
  write_existing(base + "/enable_vlan", "1");
  for (int v = 0; v < 16; v++) {
    std::string ports = nvram_nget("vlan%dports", v);
    if (!ports.empty()) write_existing(strfmt("%s/vlan/%d/ports", base.c_str(), v), ports);
  }
  eval_va("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD");
  for (int v = 0; v < 16; v++) {
    std::string hw = nvram_nget("vlan%dhwname", v);
    if (hw.empty()) continue;
    // The hwname value is a key prefix: "et0" leads to et0macaddr, and that MAC then identifies
    // the parent interface.
    std::string mac = nvram_nget("%smacaddr", hw.c_str());
    if (mac.empty()) continue;
    uint8_t want[6], have[6];
    if (!ether_atoe(mac, want)) continue;
    for (unsigned idx = 1; idx <= 16; idx++) {
      char name[IF_NAMESIZE];
      if (!if_indextoname(idx, name)) continue;
      if (chomp(read_file_or(strfmt("/sys/class/net/%s/type", name))) != "1") continue;
      if (!ether_atoe(get_hwaddr(name), have) || memcmp(want, have, 6) != 0) continue;
      int flags = if_flags(name);
      // A parent that is already up is left as it is, since this call would replace its address
      // with 0.0.0.0.
      if (flags >= 0 && !(flags & IFF_UP)) ifconfig(name, IF_UP_FLAGS, "0.0.0.0");
      eval_va("vconfig", "add", name, std::to_string(v));
      // One parent per VLAN: the new interface inherits the parent's MAC and could itself match at
      // a later index.
      break;
    }
  }
}
