// Bonding devices (`bondings`: bond>member) with one global mode.
#include <net/if.h>

#include "lan/lan.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

namespace {

// Builds the bonding devices from NVRAM settings and takes them down again. start_bonding begins
// with stop_bonding, loads the module once with the arguments from bonding_insmod_argv, attaches
// each configured member, and last puts the bonds into their bridges. Mode, bond count and hash
// policy are module arguments, so they hold for all bonds alike.
constexpr int IF_UP_FLAGS = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

struct bond_member { std::string bond, member; };

std::vector<bond_member> parse_bondings() {
  std::vector<bond_member> out;
  for (const std::string& w : split_words(nvram_safe_get("bondings"))) {
    bond_member b;
    // The first entry without both parts ends the list, and entries after it are not read.
    if (!getentrybyidx(b.bond, w, 0) || !getentrybyidx(b.member, w, 1)) break;
    out.push_back(std::move(b));
  }
  return out;
}

bool one_of(const std::string& v, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (v == w) return true;
  return false;
}

}  // namespace

// Answers from the saved setting, not from the live state of the bond.
int is_bond_member(std::string_view ifname) {
  for (const bond_member& b : parse_bondings())
    if (b.member == ifname) return 1;
  return 0;
}

namespace {
struct bond_opts {
  std::string mode, number, policy;
};

// The module's options from the settings; false when one is invalid.
bool bonding_opts(bond_opts& o) {
  o.mode = nvram_safe_get("bonding_type");
  if (o.mode.empty()) o.mode = "balance-rr";
  o.number = nvram_safe_get("bonding_number");
  if (o.number.empty()) o.number = "1";
  o.policy = nvram_safe_get("bonding_policy");
  if (o.policy.empty()) o.policy = "layer2+3";
  return (one_of(o.mode, {"balance-rr", "active-backup", "balance-xor", "broadcast", "802.3ad",
                          "balance-tlb", "balance-alb"}) || valid_uint_range(o.mode, 0, 6)) &&
         valid_uint_range(o.number, 1, 10) &&
         one_of(o.policy, {"layer2", "layer2+3", "layer3+4", "encap2+3", "encap3+4", "vlan+srcmac"});
}

// The module makes bond0 .. bond<bonding_number - 1> at its load, in the first network
// namespace only, and not when it was loaded already: such a device that is missing is made
// through rtnetlink with the module's options.
void ensure_bond(const std::string& bond) {
  bond_opts o;
  long long n, max;
  if (!bonding_opts(o) || ifexists(bond) || !starts_with(bond, "bond") || !parse_int(bond.substr(4), n) ||
      bond != strfmt("bond%lld", n) || !parse_int(o.number, max) || n < 0 || n >= max)
    return;
  eval_va("ip", "link", "add", bond, "type", "bond", "mode", o.mode, "miimon", "1000", "downdelay", "200",
          "updelay", "200", "xmit_hash_policy", o.policy);
}
}  // namespace

std::vector<std::string> bonding_insmod_argv() {
  bond_opts o;
  if (!bonding_opts(o)) return {};
  return {"insmod", "bonding", "miimon=1000", "downdelay=200", "updelay=200", "mode=" + o.mode,
          "max_bonds=" + o.number, "xmit_hash_policy=" + o.policy};
}

void stop_bonding() {
  // Ten names, bond0 to bond9, cover the largest bonding_number accepted for loading. Each bond
  // leaves its bridge and goes down before the module is removed.
  for (int n = 0; n < 10; n++) {
    std::string bond = strfmt("bond%d", n);
    if (!ifexists(bond)) continue;
    std::string br = find_port_bridge(bond);
    if (!br.empty() && valid_ifname(br)) br_del_interface(br, bond);
    ifconfig(bond, 0);
  }
  rmmod("bonding");
}

void start_bonding() {
  stop_bonding();
  std::vector<std::string> insmod_argv = bonding_insmod_argv();
  bool first = true;
  for (const bond_member& b : parse_bondings()) {
    if (!valid_ifname(b.bond) || !valid_ifname(b.member)) {
      tv_loginfo("bonding", "skipped invalid bondings entry");
      continue;
    }
    if (starts_with(b.member, "wlan") && nvram_nmatch("wdsap", "%s_mode", b.member.c_str())) {
      ifconfig(b.member, 0);
      eval_va("iwpriv", b.member, "wdssep", "0");
      if_set_flags(b.member, IFF_UP, 0);
    }
    if (first) {
      first = false;
      rmmod("qca-nss-vlan");
      rmmod("bonding");
      if (insmod_argv.empty()) tv_loginfo("bonding", "invalid bonding settings, module not loaded");
      else _evalpid(insmod_argv);
      insmod("qca-nss-vlan");
    }
    if (!insmod_argv.empty()) ensure_bond(b.bond);
    ifconfig(b.bond, IF_UP_FLAGS, "0.0.0.0");
    eval_va("ifenslave", b.bond, b.member);
  }
  int count = 1;
  std::string number = nvram_safe_get("bonding_number");
  long long v;
  if (parse_int(number, v) && v >= 0 && v <= 10) count = (int)v;
  for (int n = 0; n < count; n++) {
    std::string bond = strfmt("bond%d", n);
    std::string br = find_port_bridge(bond);
    if (!br.empty() && valid_ifname(br)) br_add_interface(br, bond);
  }
}
