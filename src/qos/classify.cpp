// Traffic classification: tc filters from marks to classes, and the mangle chains that set
// the marks per service and per client, with the diversion to the queue devices.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "firewall/firewall.h"
#include "lib/nvram/nvram.h"
#include "lib/qos/qos.h"
#include "lib/shutils/shutils.h"
#include "qos/qos.h"

namespace {

constexpr const char* TAG = "qos";

struct tc_level {
  int level;
  const char* prio4;
  const char* prio6;
};
// One row per service level. The level is both the number the mark is made from and the minor of
// the class, so level 20 goes to class 1:20. tc allows a single protocol per filter priority,
// which is why IPv4 and IPv6 have separate numbers.
constexpr tc_level kFilterTable[] = {
    {100, "15", "16"}, {10, "13", "14"}, {20, "11", "12"}, {30, "9", "10"}, {40, "3", "4"}};

void filter_table(const std::string& dev, bool v6) {
  for (const char* proto : {"ip", "ipv6"}) {
    const bool six = std::strcmp(proto, "ipv6") == 0;
    if (six && !v6) continue;
    for (const auto& l : kFilterTable)
      qos_mark_filter(dev, proto, six ? l.prio6 : l.prio4, l.level, "1:" + std::to_string(l.level));
  }
}

// Records end at "|"; fields are read like the firmware's scanf formats.
std::vector<std::string> records(std::string_view value) {
  // A closing "|" adds no empty record: "a|b|" and "a|b" both give a, b. An empty record in the
  // middle is kept, and the sscanf readers below stop at it.
  std::vector<std::string> v;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t e = value.find('|', pos);
    if (e == std::string_view::npos) e = value.size();
    v.emplace_back(value.substr(pos, e - pos));
    pos = e + 1;
  }
  return v;
}

// These are the levels of kFilterTable. A level accepted here without a row there would be marked
// but get no filter to its class.
bool valid_level(int l) { return l == 100 || l == 10 || l == 20 || l == 30 || l == 40; }

// A TCP flag name in any case (iptables takes "ack" as well), as the upper-case name; "" if none.
std::string tcp_flag_word(std::string_view w) {
  // The length is compared first because the view need not end in a zero byte, and so that "SYNC"
  // does not pass as SYN.
  for (const char* f : {"SYN", "ACK", "FIN", "RST", "URG", "PSH", "ALL", "NONE"})
    if (w.size() == std::strlen(f) && strncasecmp(w.data(), f, w.size()) == 0) return f;
  return "";
}

bool ports_text_ok(std::string_view p) {
  // A range such as "137:139" is split at the first colon and each end is checked on its own.
  auto c = p.find(':');
  if (c == std::string_view::npos) return valid_uint_range(p, 0, 65535);
  return valid_uint_range(p.substr(0, c), 0, 65535) && valid_uint_range(p.substr(c + 1), 0, 65535);
}

bool proto_name_ok(std::string_view s) {
  if (s.empty() || s.size() > 31) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// Rules that need the IMQ target; left out with one log line where it does not exist.
bool imq_ok() {
  // -1 means not asked yet. The answer is kept for the life of the process, so the log line
  // appears at most once.
  static int have = -1;
  if (have < 0) {
    have = (fw_extensions() & FW_EXT_IMQ) ? 1 : 0;
    if (!have) tv_loginfo(TAG, "left out (no IMQ): the diversions of incoming traffic to imq0/imq1");
  }
  return have == 1;
}

}  // namespace

std::vector<qos_svc_rec> qos_services(std::string_view value) {
  std::vector<qos_svc_rec> v;
  for (const auto& r : records(value)) {
    char name[32], proto[32], ports[32];
    int level;
    // The widths keep each word within its 32 bytes. "http tcp 80:80 20" fills all four fields; a
    // record with fewer gives a count below 4 and ends the list, keeping the records already read.
    if (std::sscanf(r.c_str(), "%31s %31s %31s %d", name, proto, ports, &level) != 4) break;
    v.push_back({name, proto, ports, level});
  }
  return v;
}

std::vector<qos_client_rec> qos_macs(std::string_view value) {
  std::vector<qos_client_rec> v;
  for (const auto& r : records(value)) {
    char who[32], origin[32];
    qos_client_rec c;
    // The origin word stands between the second and third numbers, so v[2] and v[3] come after it
    // in the text.
    if (std::sscanf(r.c_str(), "%31s %d %d %31s %d %d", who, &c.v[0], &c.v[1], origin, &c.v[2], &c.v[3]) != 6) break;
    c.who = who;
    c.origin = origin;
    v.push_back(c);
  }
  return v;
}

std::vector<qos_client_rec> qos_ips(std::string_view value) {
  std::vector<qos_client_rec> v;
  for (const auto& r : records(value)) {
    char who[32];
    qos_client_rec c;
    if (std::sscanf(r.c_str(), "%31s %d %d %d %d", who, &c.v[0], &c.v[1], &c.v[2], &c.v[3]) != 5) break;
    c.who = who;
    v.push_back(c);
  }
  return v;
}

std::vector<qos_client_rec> qos_devs(std::string_view value) {
  std::vector<qos_client_rec> v;
  for (const auto& r : records(value)) {
    char who[32], svc[32];
    qos_client_rec c;
    int got = std::sscanf(r.c_str(), "%31s %d %d %d %d %31s", who, &c.v[0], &c.v[1], &c.v[2], &c.v[3], svc);
    if (got < 5) break;
    c.who = who;
    // The service word is optional. With five fields svc was never written, so the count must be
    // tested before it is read; "none" is stored as an empty service.
    if (got == 6 && std::strcmp(svc, "none") != 0) c.service = svc;
    v.push_back(c);
  }
  return v;
}

void qos_mangle(const std::vector<std::string>& words, bool v6, bool silent) {
  std::vector<std::string> a = {"iptables", "-t", "mangle"};
  a.insert(a.end(), words.begin(), words.end());
  qos_exec(a, silent);
  // IPv6 needs both the caller's flag and the setting, so callers may pass true without looking at
  // ipv6_enable themselves.
  if (v6 && nvram_match("ipv6_enable", "1")) {
    a[0] = "ip6tables";
    qos_exec(a, silent);
  }
}

void qos_mangle_replace(const char* op, const std::vector<std::string>& rule, bool v6) {
  std::vector<std::string> d = {"-D"};
  d.insert(d.end(), rule.begin(), rule.end());
  // On a first run there is nothing to delete, hence the silent call. Deleting first keeps
  // repeated runs from stacking copies of a rule in the built-in chains, which are not flushed
  // here.
  qos_mangle(d, v6, true);
  std::vector<std::string> a = {op};
  a.insert(a.end(), rule.begin(), rule.end());
  qos_mangle(a, v6);
}

// Rebuilds the classification from the settings: old filters go, the three chains are emptied and
// hooked in, incoming traffic is diverted, then the client, service and control packet rules are
// added. Rules run in the order they are appended, so moving a block changes which mark or class a
// packet ends up with.
void classify_traffic() {
  const std::string pkts = nvram_safe_get("svqos_pkts");
  const bool lan = nvram_match("wshaper_dev", "LAN");
  const bool wan_mode = nvram_match("wshaper_dev", "WAN");
  std::string wan = safe_get_wan_face();
  // An empty name stands for "no usable WAN interface" from here on; each rule that names the
  // interface is guarded by that test.
  if (wan == "br0" || !valid_ifname(wan)) wan.clear();
  const bool v6 = nvram_match("ipv6_enable", "1");
  const std::string unmarked = qos_nfmark(0);

  qos_insmod("ipt_mark xt_mark ipt_CONNMARK xt_CONNMARK ipt_mac xt_mac");
  if (lan) {
    // Bridged frames pass iptables only with these settings on; without them traffic between
    // bridge ports would miss the mangle chains.
    for (const char* k : {"bridge/bridge-nf-call-arptables", "bridge/bridge-nf-call-ip6tables", "bridge/bridge-nf-call-iptables"})
      writeprocsysnet(k, "1");
    qos_insmod("ebtables");
  }
  if (!wan.empty()) qos_exec({"tc", "filter", "del", "dev", wan}, true);
  // Both queue devices are cleared in every mode, so filters left by an earlier LAN run do not
  // survive a change of wshaper_dev.
  qos_exec({"tc", "filter", "del", "dev", "imq0"}, true);
  qos_exec({"tc", "filter", "del", "dev", "imq1"}, true);
  if (wan_mode && !wan.empty()) {
    filter_table(wan, v6);
    init_ackprio(wan);
  }
  filter_table("imq0", v6);
  if (lan) filter_table("imq1", v6);

  for (const char* ch : {"SVQOS_SVCS", "FILTER_OUT", "FILTER_IN"}) {
    // On a repeated run -X fails for a chain that is still jumped to, and -N then fails because it
    // exists. The flush before them makes the chain empty either way, so the errors are silenced.
    qos_mangle({"-F", ch}, true, true);
    qos_mangle({"-X", ch}, true, true);
    qos_mangle({"-N", ch}, true, true);
  }
  // Restoring comes first: a packet of a connection that was already classified gets its mark back
  // and skips the service rules, which are entered only with the mark of level 0.
  qos_mangle({"-A", "FILTER_OUT", "-j", "CONNMARK", "--restore-mark"}, true);
  qos_mangle({"-A", "FILTER_IN", "-j", "CONNMARK", "--restore-mark"}, true);
  // The jumps come after the chains are created, since iptables refuses a jump to a chain that
  // does not exist.
  qos_mangle_replace("-I", {"PREROUTING", "-j", "FILTER_IN"}, true);
  qos_mangle_replace("-I", {"POSTROUTING", "-j", "FILTER_OUT"}, true);

  auto to_imq = [&](std::vector<std::string> rule) {
    if (imq_ok()) qos_mangle_replace("-A", rule, true);
  };
  // Incoming WAN traffic to imq0: the IMQ target, else a tc redirect to an imq0 device.
  auto wan_to_imq0 = [&] {
    // The extension is tested directly, not through imq_ok, so that nothing is logged as left out
    // when the tc redirect can do the job.
    if (fw_extensions() & FW_EXT_IMQ) {
      to_imq({"INPUT", "-i", wan, "-j", "IMQ", "--todev", "0"});
      to_imq({"FORWARD", "-i", wan, "-j", "IMQ", "--todev", "0"});
    } else if (qos_ingress_redirect(wan, "imq0")) {
      tv_loginfo(TAG, "no IMQ target: traffic arriving on %s is redirected to imq0 by tc", wan.c_str());
    } else {
      imq_ok();  // logs what is left out
    }
  };
  if (wan_mode && !wan.empty()) {
    wan_to_imq0();
  } else if (lan && (count_client_bridges() != 0 || nvram_match("wan_proto", "disabled"))) {
    to_imq({"INPUT", "-j", "IMQ", "--todev", "1"});
    to_imq({"FORWARD", "-j", "IMQ", "--todev", "1"});
  } else if (lan && !wan.empty()) {
    wan_to_imq0();
    // Traffic from the WAN already goes to imq0, so it is excluded here. Forwarded packets leaving
    // by the WAN are excluded as well, leaving imq1 with local traffic and packets for the router
    // itself.
    to_imq({"INPUT", "!", "-i", wan, "-j", "IMQ", "--todev", "1"});
    to_imq({"FORWARD", "!", "-i", wan, "!", "-o", wan, "-j", "IMQ", "--todev", "1"});
  }
  // The chains exist by now and hold no service jump yet, so whatever this appends to FILTER_IN or
  // FILTER_OUT is tried ahead of the service rules.
  client_rules();

  if (!wan.empty()) {
    std::string wip = get_wan_ipaddr();
    // Covers packets from inside that are addressed to the router's own WAN address. They are
    // marked after the FILTER_IN jump, so this mark replaces the one set there, and the save that
    // follows must stay behind it to store the new mark in the connection.
    if (wan != "wwan0" && valid_ipv4(wip) && wanactive(wip) &&
        (nvram_matchi("block_loopback", 0) || nvram_match("filter", "off"))) {
      // An IPv4 destination: this rule has no IPv6 form.
      qos_mangle_replace("-A", {"PREROUTING", "!", "-i", wan, "-d", wip, "-j", "MARK", "--set-mark",
                                get_NFServiceMark("FORWARD", 1)}, false);
      qos_mangle_replace("-A", {"PREROUTING", "-j", "CONNMARK", "--save-mark"}, true);
    }
  }
  if (nvram_match("wk_mode", "ospf"))
    qos_mangle({"-A", "FILTER_OUT", "-p", "ospf", "-j", "MARK", "--set-mark", unmarked}, true);

  const unsigned ext = fw_extensions();
  for (const auto& s : qos_services(nvram_safe_get("svqos_svcs"))) {
    if (!valid_level(s.level)) {
      tv_loginfo(TAG, "skipped service record \"%s\"", s.name.c_str());
      continue;
    }
    // the name matters only to the ndpi rules, which take a protocol name
    const bool name_ok = proto_name_ok(s.name);
    const std::string mark = qos_nfmark(s.level);
    // MARK does not end the walk through the chain, so the last matching record wins: with port 80
    // listed at level 10 and later at level 30, the packet leaves with the mark of 30.
    auto svc = [&](std::vector<std::string> match) {
      std::vector<std::string> w = {"-A", "SVQOS_SVCS"};
      w.insert(w.end(), match.begin(), match.end());
      w.insert(w.end(), {"-j", "MARK", "--set-mark", mark});
      qos_mangle(w, true);
    };
    const bool both = s.proto.find("both") != std::string::npos;
    const bool udp = both || s.proto.find("udp") != std::string::npos;
    const bool tcp = both || s.proto.find("tcp") != std::string::npos;
    // Ports matter only to the udp and tcp rules. A bad port text drops just those; the ndpi and
    // p2p parts of the same record are still handled.
    if ((udp || tcp) && !ports_text_ok(s.ports)) {
      tv_loginfo(TAG, "skipped service %s: ports \"%s\"", s.name.c_str(), s.ports.c_str());
    } else {
      if (udp) {
        // The chain serves both directions, so the service port may be the destination or the
        // source; each case needs its own rule.
        svc({"-p", "udp", "-m", "udp", "--dport", s.ports});
        svc({"-p", "udp", "-m", "udp", "--sport", s.ports});
      }
      if (tcp) {
        svc({"-p", "tcp", "-m", "tcp", "--dport", s.ports});
        svc({"-p", "tcp", "-m", "tcp", "--sport", s.ports});
      }
    }
    // Records with these names get port rules only.
    if (s.name == "windows-telemetry" || s.name == "ubnt-telemetry" || s.name == "ad-telemetry") continue;
    const bool ndpi = s.proto.find("dpi") != std::string::npos || s.proto.find("risk") != std::string::npos;
    if (ndpi && !name_ok) {
      tv_loginfo(TAG, "left out the ndpi rule of service \"%s\": not a protocol name", s.name.c_str());
      continue;
    }
    if (s.proto.find("dpi") != std::string::npos) {
      qos_insmod("xt_ndpi");
      if (ext & FW_EXT_NDPI) svc({"-m", "ndpi", "--proto", s.name});
      else tv_loginfo(TAG, "left out (no ndpi): service %s", s.name.c_str());
    }
    if (s.proto.find("risk") != std::string::npos) {
      qos_insmod("xt_ndpi");
      std::string dep = get_dep_by_name(s.name);
      int risk = get_risk_by_name(s.name);
      // An empty dep yields no rule and no log line.
      if (!(ext & FW_EXT_NDPI)) tv_loginfo(TAG, "left out (no ndpi): service %s", s.name.c_str());
      else if (!dep.empty()) svc({"-m", "ndpi", "--proto", dep, "--risk", std::to_string(risk)});
    }
    if (s.proto.find("p2p") != std::string::npos) {
      if (const char* opt = p2p_option(s.name)) {
        qos_insmod("ipt_ipp2p");
        qos_insmod("xt_ipp2p");
        if (ext & FW_EXT_IPP2P) svc({"-p", "tcp", "-m", "ipp2p", std::string("--") + opt});
        else tv_loginfo(TAG, "left out (no ipp2p): service %s", s.name.c_str());
      }
    }
  }

  qos_mangle({"-A", "FILTER_IN", "-m", "mark", "--mark", unmarked, "-j", "SVQOS_SVCS"}, true);
  // Stores the mark just chosen in the connection, where the restore at the head of both chains
  // finds it for later packets.
  qos_mangle({"-A", "FILTER_IN", "-j", "CONNMARK", "--save-mark"}, true);
  qos_mangle({"-A", "FILTER_IN", "-j", "RETURN"}, true);
  qos_mangle({"-A", "FILTER_OUT", "-m", "mark", "--mark", unmarked, "-j", "SVQOS_SVCS"}, true);

  // Where tc cannot match marks, the class is chosen here (the control packets below still win).
  for (const auto& p : qos_classify_pairs())
    qos_mangle({"-A", "FILTER_OUT", "-m", "mark", "--mark", qos_nfmark(p.mark), "-j", "CLASSIFY", "--set-class", p.flowid},
               true);
  for (const auto& r : records(pkts)) {
    // Only the first word of a record counts; blank records are passed over.
    auto words = split_words(r, " \t");
    if (words.empty()) continue;
    const std::string& w = words[0];
    if (w == "ICMP") {
      qos_mangle({"-A", "FILTER_OUT", "-p", "icmp", "-j", "CLASSIFY", "--set-class", "1:100"}, false);
      if (v6)  // the IPv6 form names its own ICMP
        qos_exec({"ip6tables", "-t", "mangle", "-A", "FILTER_OUT", "-p", "ipv6-icmp", "-j", "CLASSIFY",
                  "--set-class", "1:100"}, false);
    } else if (const std::string f = tcp_flag_word(w); !f.empty()) {
      // The flag is both mask and expected value: "ack" becomes ACK ACK, which matches whatever
      // the other flags are. The length limit keeps large data packets, which also carry ACK, out
      // of class 1:100.
      qos_mangle({"-A", "FILTER_OUT", "-p", "tcp", "-m", "tcp", "--tcp-flags", f, f, "-m", "length", "--length",
                  "0:64", "-j", "CLASSIFY", "--set-class", "1:100"},
                 true);
    } else {
      tv_loginfo(TAG, "skipped svqos_pkts word \"%s\"", w.c_str());
    }
  }
  // CLASSIFY sets the class and leaves the mark alone, so a control packet sent to 1:100 does not
  // pull the rest of its connection along when the mark is saved.
  qos_mangle({"-A", "FILTER_OUT", "-j", "CONNMARK", "--save-mark"}, true);
  qos_mangle({"-A", "FILTER_OUT", "-j", "RETURN"}, true);
  qos_mangle({"-A", "SVQOS_SVCS", "-j", "RETURN"}, true);
}
