// Tagged sub-interfaces (`vlan_tags`): 802.1Q through vconfig, 802.1ad through ip link.
#include <net/if.h>

#include "lan/lan.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"

namespace {

// Creates and removes the tagged interfaces listed in one nvram setting. Both start and stop get
// their list from valid_tags, which parses the setting and drops entries that fail vlan_tag_valid.
// Start creates the 802.1ad interfaces before the 802.1Q ones, gives each its address through
// tag_address and finally has the routes set again; stop removes them in the opposite order.
constexpr int IF_UP_FLAGS = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

void tag_address(const std::string& name) {
  std::string bridged = nvram_nget("%s_bridged", name.c_str());
  // An unset value counts as bridged, so the interface comes up without an address.
  if (bridged.empty() || bridged == "1") {
    ifconfig(name, IF_UP_FLAGS, "0.0.0.0");
    return;
  }
  std::string ip = nvram_nget("%s_ipaddr", name.c_str());
  std::string mask = nvram_nget("%s_netmask", name.c_str());
  if (valid_ipv4(ip) && valid_ipv4(mask)) {
    ifconfig(name, IF_UP_FLAGS, ip, mask);
  } else {
    tv_loginfo("vlantagging", "%s: invalid address, brought up without one", name.c_str());
    ifconfig(name, IF_UP_FLAGS, "0.0.0.0");
  }
}

std::vector<vlan_tag_def> valid_tags() {
  std::vector<vlan_tag_def> out;
  for (vlan_tag_def& t : parse_vlan_tags(nvram_safe_get("vlan_tags"))) {
    if (vlan_tag_valid(t)) out.push_back(std::move(t));
    else tv_loginfo("vlantagging", "skipped invalid vlan_tags entry");
  }
  return out;
}

}  // namespace

std::vector<vlan_tag_def> parse_vlan_tags(std::string_view value) {
  std::vector<vlan_tag_def> out;
  for (const std::string& w : split_words(value)) {
    vlan_tag_def t;
    // Parent and id are required: an entry lacking either ends the parse, keeping the entries
    // before it and dropping those after. The two later fields are optional and leave the struct's
    // defaults in place.
    if (!getentrybyidx(t.parent, w, 0) || !getentrybyidx(t.id, w, 1)) break;
    std::string v;
    if (getentrybyidx(v, w, 2)) t.prio = v;
    if (getentrybyidx(v, w, 3)) t.qinq = v == "1";
    out.push_back(std::move(t));
  }
  return out;
}

// Parent must be an interface name, the id 1..4094, the priority 0..7 and the tagged
// name must fit the kernel's name size (a cut name would be another interface).
bool vlan_tag_valid(const vlan_tag_def& t) {
  return valid_ifname(t.parent) && valid_uint_range(t.id, 1, 4094) &&
         valid_uint_range(t.prio, 0, 7) && valid_ifname(t.name());
}

std::vector<std::string> vlan_qinq_argv(const vlan_tag_def& t) {
  std::vector<std::string> a{"ip", "link", "add", "link", t.parent, "name", t.name(),
                             "type", "vlan", "proto", "802.1ad", "id", t.id, "egress-qos-map"};
  // All eight internal priorities map to the one configured value: priority 3 gives "0:3", "1:3"
  // and so on up to "7:3".
  for (int k = 0; k < 8; k++) a.push_back(strfmt("%d:%s", k, t.prio.c_str()));
  return a;
}

void start_vlantagging() {
  auto tags = valid_tags();
  // 802.1ad goes first because a plain tag may name one of these interfaces as its parent.
  for (const vlan_tag_def& t : tags) {
    if (!t.qinq) continue;
    _evalpid(vlan_qinq_argv(t));
    tag_address(t.name());
  }
  for (const vlan_tag_def& t : tags) {
    if (t.qinq) continue;
    std::string name = t.name();
    // The name type is a global vconfig setting that other code changes, so it is set before each
    // add; the later calls address the interface by t.name().
    eval_va("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD");
    eval_va("vconfig", "add", t.parent, t.id);
    for (int k = 0; k < 8; k++) eval_va("vconfig", "set_egress_map", name, std::to_string(k), t.prio);
    tag_address(name);
  }
  run_start("set_routes");
}

void stop_vlantagging() {
  eval_va("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD");
  // The list comes from the current setting, so stop has to run before vlan_tags is changed, or
  // interfaces of removed entries stay behind.
  auto tags = valid_tags();
  for (const vlan_tag_def& t : tags)
    if (!t.qinq && ifexists(t.name())) eval_va("vconfig", "rem", t.name());
  for (const vlan_tag_def& t : tags)
    if (t.qinq && ifexists(t.name())) eval_va("ip", "link", "delete", t.name());
}
