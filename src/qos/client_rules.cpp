// Per-client classification: MAC, address and interface clients with their classes and marks.
#include <net/if.h>

#include "firewall/firewall.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/qos/qos.h"
#include "lib/shutils/shutils.h"
#include "qos/qos.h"

std::string qos_macs_path = "/tmp/aqos_macs";
std::string qos_ips_path = "/tmp/aqos_ips";

namespace {
constexpr const char* TAG = "qos";

// Needed because client_rules takes a bridged interface down at two places in LAN mode, and it
// should be listed once. The order of first appearance is kept.
void add_unique(std::vector<std::string>& list, const std::string& name) {
  for (const auto& n : list)
    if (n == name) return;
  list.push_back(name);
}
}  // namespace

// One list per process, made on first use. client_rules fills it, reraise_interfaces walks it, and
// start_qos empties it afterwards.
std::vector<std::string>& qos_restore_list() {
  static std::vector<std::string> list;
  return list;
}

// Expects FILTER_IN and FILTER_OUT to exist already, as it only appends to them. Order gives
// precedence: MAC rules come before address rules, and a client's own service filters come before
// its catch-all, which takes only packets that are still unmarked.
void client_rules() {
  const bool lan = nvram_match("wshaper_dev", "LAN");
  const std::string unmarked = qos_nfmark(0);
  const auto svcs = qos_services(nvram_safe_get("svqos_svcs"));
  const bool imq = fw_extensions() & FW_EXT_IMQ;
  std::string macs_file, ips_file;
  qos_insmod("xt_physdev");
  // Each accepted client takes a block of ten numbers, and its catch-all mark is built from n + 3.
  // Two MAC clients and one address client get 210, 220 and 230, with marks from 213, 223 and 233.
  // A skipped record uses no number.
  int n = 210;

  for (const auto& c : qos_macs(nvram_safe_get("svqos_macs"))) {
    if (!valid_mac(c.who)) {
      tv_loginfo(TAG, "skipped svqos_macs record \"%s\"", c.who.c_str());
      continue;
    }
    macs_file += c.who + "\n";
    add_client_classes(n, c.v[0], c.v[1], c.v[2], c.v[3]);
    for (const auto& s : svcs) add_client_mac_srvfilter(s.name, s.proto, s.ports, s.level, n, c.who);
    // Only FILTER_IN gets this rule: the source MAC is known for arriving frames, and iptables
    // doesn't allow the mac match on the POSTROUTING path.
    qos_mangle({"-A", "FILTER_IN", "-m", "mac", "--mac-source", c.who, "-m", "mark", "--mark", unmarked, "-j", "MARK",
                "--set-mark", qos_nfmark(n + 3)},
               true);
    n += 10;
  }

  for (const auto& c : qos_ips(nvram_safe_get("svqos_ips"))) {
    if (!fw::valid_net(c.who)) {
      tv_loginfo(TAG, "skipped svqos_ips record \"%s\"", c.who.c_str());
      continue;
    }
    ips_file += c.who + "\n";
    add_client_classes(n, c.v[0], c.v[1], c.v[2], c.v[3]);
    for (const auto& s : svcs) add_client_ip_srvfilter(s.name, s.proto, s.ports, s.level, n, c.who);
    const std::string mark = qos_nfmark(n + 3);
    // A client's address can be the source or the destination in either chain, hence four rules.
    // Once one has marked the packet, the next no longer finds it unmarked.
    for (auto [chain, dir] : {std::pair{"FILTER_OUT", "-s"}, {"FILTER_OUT", "-d"}, {"FILTER_IN", "-s"}, {"FILTER_IN", "-d"}})
      qos_mangle({"-A", chain, dir, c.who, "-m", "mark", "--mark", unmarked, "-j", "MARK", "--set-mark", mark}, false);
    n += 10;
  }

  std::vector<qos_client_rec> devs;
  for (const auto& c : qos_devs(nvram_safe_get("svqos_devs"))) {
    // 15 is the longest interface name Linux allows. It also keeps the chain names short enough
    // for iptables: "FILTER_" + 15 + "_OUT" is 26 characters.
    if (!valid_ifname(c.who) || c.who.size() > 15) {
      tv_loginfo(TAG, "skipped svqos_devs record \"%s\"", c.who.c_str());
      continue;
    }
    // The checked records are kept because three loops follow, and they must walk the same clients
    // in the same order for the numbers to agree.
    devs.push_back(c);
  }
  auto& restore = qos_restore_list();
  // A mac80211 interface is listed but stays up. reraise_interfaces makes the same exception, yet
  // a list with only such names still makes it run set_routes.
  auto take_down = [&](const std::string& i) {
    if (!qos_is_mac80211(i)) if_set_flags(i, 0, IFF_UP);
    add_unique(restore, i);
  };
  // This pass creates the chains of each interface and hooks them in; the service filters added in
  // the next pass need those chains to exist.
  for (const auto& c : devs) {
    const std::string& I = c.who;
    const std::string in = "FILTER_" + I + "_IN", out = "FILTER_" + I + "_OUT";
    for (const auto& ch : {in, out}) {
      qos_mangle({"-F", ch}, true, true);
      qos_mangle({"-X", ch}, true, true);
      qos_mangle({"-N", ch}, true, true);
    }
    // For a port of a bridge, iptables sees the bridge as the interface, so "-i" with the port's
    // name would not match. Such ports need the physdev match instead.
    const bool bridged = nvram_nmatch("1", "%s_bridged", I.c_str());
    if (lan) {
      if (!bridged) {
        if (imq) {
          qos_mangle_replace("-A", {"INPUT", "-i", I, "-j", "IMQ", "--todev", "0"}, true);
          qos_mangle_replace("-A", {"FORWARD", "-i", I, "-j", "IMQ", "--todev", "0"}, true);
        }
      } else {
        take_down(I);
        if (imq) {
          qos_mangle_replace("-A", {"INPUT", "-m", "physdev", "--physdev-in", I, "-j", "IMQ", "--todev", "0"}, true);
          qos_mangle_replace("-A", {"FORWARD", "-m", "physdev", "--physdev-in", I, "-j", "IMQ", "--todev", "0"}, true);
        }
      }
    }
    if (!bridged) {
      qos_mangle_replace("-A", {"FILTER_IN", "-i", I, "-j", in}, true);
      qos_mangle_replace("-A", {"FILTER_OUT", "-o", I, "-j", out}, true);
    } else {
      take_down(I);
      qos_mangle_replace("-A", {"FILTER_IN", "-m", "physdev", "--physdev-in", I, "-j", in}, true);
      // The outgoing port is known here only for bridged packets, so --physdev-is-bridged limits
      // the rule to them.
      qos_mangle_replace("-A", {"FILTER_OUT", "-m", "physdev", "--physdev-is-bridged", "--physdev-out", I, "-j", out},
                         true);
    }
  }

  // Kept so that the last loop can work out the same numbers again without storing them per
  // client.
  const int first_dev = n;
  for (const auto& c : devs) {
    const std::string in = "FILTER_" + c.who + "_IN", out = "FILTER_" + c.who + "_OUT";
    add_client_classes(n, c.v[0], c.v[1], c.v[2], c.v[3]);
    if (!c.service.empty()) {
      // A client with its own service gets the ports of the first entry with that name and uses
      // its fourth number as the level, not the level from svqos_svcs. An unknown name adds no
      // filter.
      for (const auto& f : get_filters_list()) {
        if (f.name != c.service) continue;
        std::string ports = strfmt("%d:%d", f.from, f.to);
        add_client_dev_srvfilter(c.service, qos_proto_name(f.proto), ports, c.v[3], n, in);
        add_client_dev_srvfilter(c.service, qos_proto_name(f.proto), ports, c.v[3], n, out);
        break;
      }
    } else if (!svcs.empty()) {
      for (const auto& s : svcs) {
        add_client_dev_srvfilter(s.name, s.proto, s.ports, s.level, n, in);
        add_client_dev_srvfilter(s.name, s.proto, s.ports, s.level, n, out);
      }
    }
    n += 10;
  }

  // With one MAC and one address client before them, first_dev is 230, so the interfaces get 233,
  // 243 and so on. m advances for clients with their own service too, although these get no
  // catch-all, to stay in step with n.
  int m = first_dev + 3;
  for (const auto& c : devs) {
    const std::string in = "FILTER_" + c.who + "_IN", out = "FILTER_" + c.who + "_OUT";
    if (c.service.empty())
      for (const auto& ch : {in, out})
        qos_mangle_replace("-A", {ch, "-m", "mark", "--mark", unmarked, "-j", "MARK", "--set-mark", qos_nfmark(m)}, true);
    // Comes after the service filters and the catch-all, since rules behind a RETURN would not be
    // reached.
    for (const auto& ch : {in, out}) qos_mangle_replace("-A", {ch, "-j", "RETURN"}, true);
    m += 10;
  }

  // Written even when no client was accepted, so entries from an earlier run don't stay behind.
  write_file_atomic(qos_macs_path, macs_file, 0644);
  write_file_atomic(qos_ips_path, ips_file, 0644);
}
