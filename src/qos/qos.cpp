// The traffic shaper: registry entry "qos" (start_qos, stop_qos).
#include <dirent.h>
#include <net/if.h>

#include <cstdlib>

#include "firewall/firewall.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/qos/qos.h"
#include "lib/shutils/shutils.h"
#include "qos/qos.h"
#include "service/registry.h"

namespace {

constexpr const char* TAG = "qos";

// Always gives a non-empty name, because init_qos and deinit_qos are handed it directly: "xx" is
// used where there is no usable WAN interface.
std::string shaper_wan() {
  std::string w = safe_get_wan_face();
  if (w.empty() || w == "br0" || !valid_ifname(w)) return "xx";
  return w;
}

// imq devices are set up with kernel calls; where the device does not exist that is logged.
void setup_queue_device(const char* name) {
  if (!ifexists(name)) {
    tv_loginfo(TAG, "%s does not exist: download shaping has no queue device", name);
    return;
  }
  // The device is taken down before its MTU and queue length change, and comes up again only with
  // both set.
  if_set_flags(name, 0, IFF_UP);
  setMTU(name, 1500);
  setTXQ(name, 30);
  if_set_flags(name, IFF_UP, 0);
}

// Null means no extra module is needed or known; start_qos then relies on the fixed list it has
// loaded already.
const char* leaf_module(std::string_view aqd) {
  if (aqd == "codel") return "sch_codel";
  if (aqd == "fq_codel") return "sch_fq_codel";
  if (aqd == "fq_codel_fast") return "sch_fq_codel_fast";
  if (aqd == "pie") return "sch_pie";
  if (aqd == "cake") return "sch_cake";
  return nullptr;
}

}  // namespace

// Linux gives a network device this entry when it belongs to a cfg80211 wireless device.
bool qos_is_mac80211(std::string_view ifname) {
  return d_exists(std::string("/sys/class/net/") + std::string(ifname) + "/phy80211");
}

int count_client_bridges() {
  int n = 0;
  for (const auto& i : getIfList())
    if (nvram_nmatch("wet", "%s_mode", i.c_str())) n++;
  return n;
}

// Taking an interface down drops its routes, so set_routes runs once after the interfaces are up
// again. An empty list skips both.
void reraise_interfaces() {
  auto& list = qos_restore_list();
  if (list.empty()) return;
  for (const auto& i : list)
    if (!qos_is_mac80211(i)) if_set_flags(i, IFF_UP, 0);
  run_start("set_routes");
}

// The order matters: modules before the queue devices, devices before init_qos builds on them, and
// filters and marks last. qos_done becomes 1 only when the whole path was taken; the early returns
// leave it as it was.
void start_qos() {
  firewall_lock lock;  // re-entrant: start_firewall holds it already
  const std::string wan = shaper_wan();
  if (nvram_invmatch("tcp_congestion_control", "bbr")) writeprocsysnet("core/default_qdisc", "sfq");
  if (!nvram_matchi("wshaper_enable", 1)) {
    start_sfe();
    return;
  }
  stop_sfe();
  const bool wan_mode = nvram_match("wshaper_dev", "WAN");
  // Shaping on the WAN side needs a routed WAN, so a disabled WAN or an interface in "wet" mode
  // ends the start here.
  if (wan_mode && (nvram_match("wan_proto", "disabled") || count_client_bridges() != 0)) return;
  writeint("/sys/fast_classifier/skip_to_bridge_ingress", 1);
  if (nvram_empty("wshaper_downlink") || nvram_empty("wshaper_uplink")) return;
  const int down = nvram_geti("wshaper_downlink"), up = nvram_geti("wshaper_uplink");
  const int mtu = get_mtu_val();
  const std::string aqd = nvram_safe_get("svqos_aqd");
  for (const char* m : {"imq", "ipt_IMQ", "xt_IMQ", "sch_red", "sch_hfsc", "sch_htb", "sch_sfq", "sch_tbf", "sch_cbq"})
    qos_insmod(m);
  if (const char* m = leaf_module(aqd)) qos_insmod(m);
  setup_queue_device("imq0");
  if (wan_mode) {
    // WAN mode has no use for imq1, so it is taken down if present and init_qos gets an empty name
    // in its place.
    if (ifexists("imq1")) if_set_flags("imq1", 0, IFF_UP);
  } else {
    setup_queue_device("imq1");
  }
  init_qos(nvram_matchi("qos_type", 0) ? "htb" : "hfsc", up, down, wan, mtu, "imq0", aqd, wan_mode ? "" : "imq1");
  classify_traffic();
  reraise_interfaces();
  // The list outlives this call; left filled, it would make a later start in the same process
  // raise interfaces it had not taken down.
  qos_restore_list().clear();
  nvram_seti("qos_done", 1);
  run_firewall_scripts();
}

// Queues are removed before the modules are unloaded, since the kernel won't unload a scheduler
// that is in use. The deletions are silent because many interfaces have no root queue of their
// own.
void stop_qos() {
  firewall_lock lock;
  nvram_seti("qos_done", 0);
  deinit_qos(shaper_wan(), "imq0", "imq1");
  for (const char* prefix : {"ixp", "eth", "imq", "ppp", "tun", "tap", "vlan", "wlan", "wl", "ra", "rb"})
    for (const auto& i : getIfList(prefix))
      if (ifexists(i)) qos_exec({"tc", "qdisc", "del", "dev", i, "root"}, true);
  for (const char* k : {"bridge/bridge-nf-call-arptables", "bridge/bridge-nf-call-ip6tables", "bridge/bridge-nf-call-iptables"})
    writeprocsysnet(k, "0");
  for (const char* m : {"xt_IMQ", "ipt_IMQ", "imq", "sch_codel", "sch_fq_codel", "sch_fq_codel_fast", "sch_cake",
                        "sch_red", "sch_hfsc", "sch_htb", "sch_sfq", "sch_tbf", "sch_cbq"})
    qos_rmmod(m);
}
