// Class trees of the shaper and the per-client classes and filters.
#include <cstdlib>

#include "firewall/firewall.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/qos/qos.h"
#include "lib/shutils/shutils.h"

namespace {

// Turns rates, device names and client numbers into tc and iptables command lines, run one by one
// through qos_exec. init_qos stores devices, rates and leaf discipline in qos_current() and builds
// one tree per usable device; add_client_classes reads that record to hang client classes below
// 1:1, so it has to come after init_qos. Marks and filters meet in one number, n +
// qos_sub_class(level): service_marks sets it on packets and qos_mark_filter leads it to the class
// of the same number. leaf_broken and u32_mark remember for the whole process what the kernel
// turned out to lack.
constexpr const char* TAG = "qos";
// Limits matching and setting to the class number, so the MARK rules leave the higher bits, such
// as 0x80000, as they were.
constexpr int kMarkMask = 0xffff;

// The five classes: level, htb/hfsc priority, share of the line rate in percent.
struct level_row {
  int level, prio, share;
};
// The shares add up to 100, so the guaranteed rates together fill the parent: a line of 10000 kbit
// gives 3000, 2500, 2000, 1500 and 1000. add_client_classes divides a client's rate by the same
// table.
constexpr level_row kLevels[] = {{100, 0, 30}, {10, 1, 25}, {20, 2, 20}, {30, 3, 15}, {40, 4, 10}};

// Never prints a zero rate: 10 percent of 5 kbit is 0 in integer arithmetic and comes out as
// "1kbit".
std::string kbit(long long v) { return strfmt("%lldkbit", v < 1 ? 1 : v); }
std::string num(int n) { return std::to_string(n); }

int tc(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "tc");
  return qos_exec(argv, false);
}

bool leaf_broken = false;  // the requested leaf discipline failed once: pfifo from then on

// An empty or unknown name ends at sfq. Its quantum is the MTU, so a flow may send one full-sized
// packet per turn. The first word is also the name that add_leaf logs.
std::vector<std::string> leaf_words(std::string_view aqd, int mtu) {
  if (aqd == "codel") return {"codel"};
  if (aqd == "fq_codel") return {"fq_codel"};
  if (aqd == "fq_codel_fast") return {"fq_codel_fast"};
  if (aqd == "pie") return {"pie"};
  if (aqd == "cake") return {"cake", "unlimited"};
  return {"sfq", "perturb", "10", "quantum", num(mtu)};
}

constexpr const char* kFallbackLeaf[] = {"pfifo", "limit", "128"};

// Leaf discipline under class 1:<cls> with handle <cls>:.
void add_leaf(const std::string& dev, const std::string& cls) {
  qos_devices& q = qos_current();
  std::vector<std::string> base = {"qdisc", "add", "dev", dev, "parent", "1:" + cls, "handle", cls + ":"};
  // The first try works on a copy, so base is still free of leaf words when the pfifo fallback
  // needs it. It runs silently because a kernel without the discipline is an expected case.
  if (!leaf_broken) {
    auto a = base;
    auto w = leaf_words(q.leaf, q.mtu);
    a.insert(a.end(), w.begin(), w.end());
    a.insert(a.begin(), "tc");
    if (qos_exec(a, true) == 0) return;
    // Holds for the leaves that follow on every device, so the failure is tried and logged once
    // and not for each class. init_qos clears it, and a new tree tries the requested discipline
    // again.
    leaf_broken = true;
    tv_loginfo(TAG, "leaf discipline %s not available here: using pfifo", w[0].c_str());
  }
  base.insert(base.end(), std::begin(kFallbackLeaf), std::end(kFallbackLeaf));
  tc(base);
}

// In the hfsc form rate becomes the link-share curve and ceil the upper limit, with a real-time
// guarantee only when realtime is set; prio and mtu are not used. In the htb form a negative prio
// leaves out both prio and quantum, as build_tree does for the inner class 1:1.
std::vector<std::string> class_args(bool hfsc, const std::string& dev, const std::string& parent,
                                    const std::string& id, long long rate, long long ceil, int prio,
                                    bool realtime, int mtu) {
  std::vector<std::string> a = {"class", "add", "dev", dev, "parent", parent, "classid", id};
  if (hfsc) {
    a.push_back("hfsc");
    if (realtime) a.insert(a.end(), {"rt", "rate", kbit(rate)});
    a.insert(a.end(), {"ls", "rate", kbit(rate), "ul", "rate", kbit(ceil)});
  } else {
    a.insert(a.end(), {"htb", "rate", kbit(rate), "ceil", kbit(ceil)});
    if (prio >= 0) a.insert(a.end(), {"prio", num(prio), "quantum", num(mtu)});
  }
  return a;
}

bool usable(std::string_view dev) { return !dev.empty() && dev != "xx"; }

void build_tree(std::string_view type, const std::string& dev, int rate) {
  qos_devices& q = qos_current();
  if (rate <= 0) {
    tv_loginfo(TAG, "no rate for %s: not shaped", dev.c_str());
    return;
  }
  // A tree left from an earlier start would keep its old rates: it goes first.
  qos_exec({"tc", "qdisc", "del", "dev", dev, "root"}, true);
  bool hfsc = type == "hfsc";
  // Adding the root discipline doubles as the test for hfsc. The type comes from the caller and
  // not from q.type, so each device makes its own attempt.
  if (hfsc && qos_exec({"tc", "qdisc", "add", "dev", dev, "root", "handle", "1:", "hfsc", "default", "30"}, true) != 0) {
    tv_loginfo(TAG, "hfsc not available on %s: using htb", dev.c_str());
    hfsc = false;
  }
  // "default 30" sends packets that no filter has claimed to class 1:30.
  if (!hfsc) tc({"qdisc", "add", "dev", dev, "root", "handle", "1:", "htb", "default", "30"});
  // Records what was built rather than what was asked for, because add_client_classes has to add
  // classes of the same kind.
  q.type = hfsc ? "hfsc" : "htb";
  // Class 1:1 caps the whole device at the line rate and is the common parent through which the
  // level classes lend each other unused bandwidth.
  if (hfsc) tc({"class", "add", "dev", dev, "parent", "1:", "classid", "1:1", "hfsc", "sc", "rate", kbit(rate), "ul",
                "rate", kbit(rate)});
  else tc(class_args(false, dev, "1:", "1:1", rate, rate, -1, false, q.mtu));
  for (const auto& l : kLevels) {
    std::string id = num(l.level);
    // The product is taken in long long: a rate above about 71 million kbit times 30 would not fit
    // an int. With rate 10000, class 1:30 is guaranteed 1500 kbit and may borrow up to 10000. The
    // class has to exist before add_leaf can attach to it.
    tc(class_args(hfsc, dev, "1:1", "1:" + id, (long long)rate * l.share / 100, rate, l.prio, l.level == 100, q.mtu));
    add_leaf(dev, id);
  }
}

int line_rate(const std::string& dev) {
  const qos_devices& q = qos_current();
  if (dev == q.wan) return q.uplink;
  if (dev == q.imq0) return q.downlink;
  return q.uplink;  // imq1: the LAN side's upload
}

// The IPv6 mirror is the same rule with only the program name changed. v6 is therefore false for
// rules that hold an IPv4 address, which ip6tables would reject.
void mangle(const std::vector<std::string>& words, bool v6) {
  std::vector<std::string> a = {"iptables", "-t", "mangle"};
  a.insert(a.end(), words.begin(), words.end());
  qos_exec(a, false);
  if (v6 && nvram_match("ipv6_enable", "1")) {
    a[0] = "ip6tables";
    qos_exec(a, false);
  }
}

// Takes a single port or a from:to pair, with each side checked on its own against 0 to 65535.
bool valid_ports_text(std::string_view p) {
  auto c = p.find(':');
  if (c == std::string_view::npos) return valid_uint_range(p, 0, 65535);
  return valid_uint_range(p.substr(0, c), 0, 65535) && valid_uint_range(p.substr(c + 1), 0, 65535);
}

// Mangle rules that mark one service for one client: prefix selects the client (and chain).
void service_marks(const std::vector<std::string>& prefix, std::string_view name, std::string_view proto,
                   std::string_view ports, int level, int n, bool v6) {
  // Client 210 at level 20 has sub-class 4, so the mark is 214, written 0xd6/0xffff.
  const std::string mark = qos_nfmark(n + qos_sub_class(level));
  // Matches packets that have no class number yet. The first rule that fits a packet therefore
  // decides, and later rules leave its mark alone, which makes the order of calls significant.
  const std::string unmarked = qos_nfmark(0);
  auto rule = [&](std::vector<std::string> match) {
    std::vector<std::string> w = prefix;
    w.insert(w.end(), match.begin(), match.end());
    w.insert(w.end(), {"-m", "mark", "--mark", unmarked, "-j", "MARK", "--set-mark", mark});
    mangle(w, v6);
  };
  // The protocol is searched for as a substring, so a text that names both tcp and udp gets rules
  // for each, just as "both" does.
  const bool both = proto.find("both") != std::string_view::npos;
  if (both || proto.find("udp") != std::string_view::npos || proto.find("tcp") != std::string_view::npos) {
    // Checked before the text reaches a command line. A bad value ends the whole call, so the
    // service gets no ndpi or ipp2p rule either.
    if (!valid_ports_text(ports)) {
      tv_loginfo(TAG, "skipped service %.*s: ports \"%.*s\"", (int)name.size(), name.data(), (int)ports.size(),
                 ports.data());
      return;
    }
    for (const char* p : {"udp", "tcp"}) {
      if (!both && proto.find(p) == std::string_view::npos) continue;
      // One rule for the port as destination and one for it as source, so packets to the service
      // and its replies get the same mark.
      rule({"-p", p, "-m", p, "--dport", std::string(ports)});
      rule({"-p", p, "-m", p, "--sport", std::string(ports)});
    }
  }
  // These names stop here, after any port rules, and never reach the ndpi match below.
  if (name == "windows-telemetry" || name == "ubnt-telemetry" || name == "ad-telemetry") return;
  unsigned ext = fw_extensions();
  if (proto.find("dpi") != std::string_view::npos && (ext & FW_EXT_NDPI) && valid_plain_text(name))
    rule({"-m", "ndpi", "--proto", std::string(name)});
  // A name without an ipp2p option adds no rule. "bittorrent" yields the option "--bit", matched
  // on tcp only.
  if (proto.find("p2p") != std::string_view::npos && (ext & FW_EXT_IPP2P))
    if (const char* o = p2p_option(name)) rule({"-p", "tcp", "-m", "ipp2p", std::string("--") + o});
}

int u32_mark = -1;  // unknown, 1 supported, 0 missing
std::vector<qos_class_pair> classify_pairs;

void remember_pair(int n, const std::string& flowid) {
  // The same mark arrives once per device and protocol, always with the same class. Three devices
  // with IPv6 on make six calls but leave one pair.
  for (const auto& p : classify_pairs)
    if (p.mark == n) return;
  classify_pairs.push_back({n, flowid});
}

std::string output_default(const std::vector<std::string>& argv) { return eval_output(argv); }

}  // namespace

std::string (*qos_output)(const std::vector<std::string>& argv) = output_default;

void qos_mark_filter(const std::string& dev, const char* proto, const char* prio, int n, const std::string& flowid) {
  if (u32_mark == 0) {
    remember_pair(n, flowid);
    return;
  }
  int rc = tc({"filter", "add", "dev", dev, "protocol", proto, "parent", "1:", "prio", prio, "u32", "match", "mark",
               get_tcfmark(n, 1), get_tcfmark(n, 2), "flowid", flowid});
  // Only a filter that was accepted can be read back. After a failed add the state stays unknown,
  // and the next filter is probed instead.
  if (u32_mark < 0 && rc == 0) {
    std::string shown = qos_output({"tc", "filter", "show", "dev", dev, "parent", "1:", "protocol", proto, "prio", prio});
    u32_mark = shown.find("mark 0x") != std::string::npos ? 1 : 0;
    if (u32_mark == 0) {
      tv_loginfo(TAG, "u32 mark match not in this kernel: classes are chosen by CLASSIFY rules");
      qos_exec({"tc", "filter", "del", "dev", dev, "parent", "1:", "protocol", proto, "prio", prio}, true);
      remember_pair(n, flowid);
    }
  }
}

// Words that start with "-" are skipped, so the list cannot pass options to the tool. A module
// that fails does not stop the ones after it.
static void each_module(const char* tool, std::string_view list) {
  for (const auto& m : split_words(list, " \t\n"))
    if (m[0] != '-') qos_exec({tool, m}, true);
}
void qos_insmod(std::string_view list) { each_module("insmod", list); }
void qos_rmmod(std::string_view list) { each_module("rmmod", list); }

bool qos_u32_mark_missing() { return u32_mark == 0; }
const std::vector<qos_class_pair>& qos_classify_pairs() { return classify_pairs; }
// The pairs are a result of the probe, so both are reset together.
void qos_reset_probe() {
  u32_mark = -1;
  classify_pairs.clear();
}

int qos_exec_default(const std::vector<std::string>& argv, bool silent) {
  run_opts o;
  o.silence = silent;
  return _evalpid(argv, o);
}
int (*qos_exec)(const std::vector<std::string>& argv, bool silent) = qos_exec_default;

qos_devices& qos_current() {
  static qos_devices d;
  return d;
}

// ---- marks ------------------------------------------------------------------------------------
std::string qos_nfmark(int n) { return strfmt("0x%x/0x%x", (unsigned)n & kMarkMask, kMarkMask); }

// Class 30 gives value 0x1e and mask 0xffff.
std::string get_tcfmark(int level, int which) {
  return which == 2 ? strfmt("0x%x", kMarkMask) : strfmt("0x%x", (unsigned)level & kMarkMask);
}

// Mark fields per service: QoS classes in the low 16 bits (as qos_nfmark), the NAT-loopback
// flag bit 19, hotspot numbers 0..7 in bits 24-26 (bit 20 is the DHCP client's 0x100000).
std::string get_NFServiceMark(std::string_view chain, int n) {
  const unsigned v = static_cast<unsigned>(n);
  if (chain == "QOS") return qos_nfmark(n);
  if (chain == "FORWARD") return strfmt("0x%x/0x80000", v ? 0x80000u : 0u);
  if (chain == "HOTSPOT") return strfmt("0x%x/0x7000000", (v & 0x7u) << 24);
  return strfmt("0x%x/0xffffffff", v);
}

int qos_sub_class(int level) {
  switch (level) {
    case 100: return 1;
    case 10: return 2;
    case 20: return 4;
    case 40: return 5;
  }
  return 3;  // 30, the client's own default
}

int get_mtu_val() {
  int mtu = nvram_geti("wan_mtu");
  // A setting outside 576 to 9000 is replaced by 1500 and not clamped to the nearer end.
  return (mtu >= 576 && mtu <= 9000) ? mtu : 1500;
}

// ---- trees ------------------------------------------------------------------------------------
void init_qos(std::string_view type, int uplink, int downlink, std::string_view wandev, int mtu,
              std::string_view imq0, std::string_view aqd, std::string_view imq1) {
  // The record is filled before any tree is built, since build_tree and add_leaf take the MTU and
  // the leaf discipline from it.
  qos_devices& q = qos_current();
  q.wan = std::string(wandev);
  q.imq0 = std::string(imq0);
  q.imq1 = std::string(imq1);
  q.uplink = uplink;
  q.downlink = downlink;
  q.mtu = mtu > 0 ? mtu : 1500;
  q.leaf = std::string(aqd);
  q.type = std::string(type);
  leaf_broken = false;
  if (usable(q.wan)) build_tree(type, q.wan, uplink);
  if (usable(q.imq0)) build_tree(type, q.imq0, downlink);
  if (usable(q.imq1)) build_tree(type, q.imq1, uplink);
}

void deinit_qos(std::string_view wandev, std::string_view imq0, std::string_view imq1) {
  for (auto d : {wandev, imq0, imq1}) {
    if (!usable(d)) continue;
    qos_exec({"tc", "qdisc", "del", "dev", std::string(d), "root"}, true);  // nothing built: no error
    qos_exec({"tc", "qdisc", "del", "dev", std::string(d), "ingress"}, true);
  }
  // With the device names empty again, add_client_classes skips all three devices until the next
  // init_qos.
  qos_current() = qos_devices{};
}

bool qos_ingress_redirect(std::string_view dev, std::string_view to) {
  if (!usable(dev) || !ifexists(to)) return false;
  std::string d(dev);
  // An ingress discipline left from an earlier start would make the add below fail.
  qos_exec({"tc", "qdisc", "del", "dev", d, "ingress"}, true);
  if (tc({"qdisc", "add", "dev", d, "handle", "ffff:", "ingress"}) != 0) return false;
  // A u32 match of value 0 under mask 0 is true for every packet, so all protocols are redirected.
  return tc({"filter", "add", "dev", d, "parent", "ffff:", "protocol", "all", "prio", "1", "u32", "match", "u32", "0",
             "0", "action", "mirred", "egress", "redirect", "dev", std::string(to)}) == 0;
}

// The offsets count from the start of the IP header. Low nibble 5 at byte 0 means a 20-byte
// header, which puts the TCP flags at 20 + 13 = 33. Without that test, byte 33 could be something
// else. Mask 0xffc0 on the total length at byte 2 leaves only values below 64, and 0x10 under mask
// 0xff is ACK with no other flag.
void init_ackprio(std::string_view wandev) {
  if (!usable(wandev)) return;
  // TCP, header without options, total length below 64, only ACK set: the top class.
  tc({"filter", "add", "dev", std::string(wandev), "parent", "1:", "protocol", "ip", "prio", "1", "u32",
      "match", "ip", "protocol", "6", "0xff", "match", "u8", "0x05", "0x0f", "at", "0", "match", "u16",
      "0x0000", "0xffc0", "at", "2", "match", "u8", "0x10", "0xff", "at", "33", "flowid", "1:100"});
}

void add_client_classes(int n, int uplimit, int downlimit, int lanlimit, int level) {
  const qos_devices& q = qos_current();
  const bool v6 = nvram_match("ipv6_enable", "1");
  struct dev_limit {
    std::string dev;
    int limit;
  };
  for (const auto& [dev, limit] : {dev_limit{q.wan, uplimit}, dev_limit{q.imq0, downlimit}, dev_limit{q.imq1, lanlimit}}) {
    if (!usable(dev)) continue;
    int line = line_rate(dev);
    if (line <= 0) continue;
    // A limit of 0 or one at or above the line rate gives the line rate. On a line of 10000, a
    // limit of 4000 stays 4000, and the client's level 30 class then gets 600 kbit with a ceiling
    // of 4000.
    int rate = (limit > 0 && limit < line) ? limit : line;
    const bool hfsc = q.type == "hfsc";
    std::string id = num(n);
    tc(class_args(hfsc, dev, "1:1", "1:" + id, rate, rate, 3, false, q.mtu));
    for (const auto& l : kLevels) {
      // Client 210 gets 211, 212, 214, 213 and 215 for the levels 100, 10, 20, 30 and 40.
      // service_marks uses the same function, which keeps marks and classes in step.
      int k = qos_sub_class(l.level);
      std::string sub = num(n + k);
      tc(class_args(hfsc, dev, "1:" + id, "1:" + sub, (long long)rate * l.share / 100, rate, l.prio, false, q.mtu));
      add_leaf(dev, sub);
      qos_mark_filter(dev, "ip", "5", n + k, "1:" + sub);
      // IPv6 has a priority of its own because tc keeps one protocol per filter priority on a
      // parent.
      if (v6) qos_mark_filter(dev, "ipv6", "6", n + k, "1:" + sub);
    }
  }
  (void)level;
}

void add_client_mac_srvfilter(std::string_view name, std::string_view proto, std::string_view ports, int level,
                              int n, std::string_view mac) {
  // An address that fails the check adds no rules at all. The mac match knows only the source
  // address, so one rule set in FILTER_IN is enough here.
  if (!valid_mac(mac)) return;
  service_marks({"-A", "FILTER_IN", "-m", "mac", "--mac-source", std::string(mac)}, name, proto, ports, level, n, true);
}

void add_client_ip_srvfilter(std::string_view name, std::string_view proto, std::string_view ports, int level,
                             int n, std::string_view ip) {
  if (!fw::valid_net(ip)) return;
  std::string a(ip);
  // Both chains are covered with the client as source and as destination. A service with protocol
  // "both" needs four port rules per call, so one client takes 16 iptables commands.
  service_marks({"-A", "FILTER_OUT", "-s", a}, name, proto, ports, level, n, false);
  service_marks({"-A", "FILTER_OUT", "-d", a}, name, proto, ports, level, n, false);
  service_marks({"-A", "FILTER_IN", "-s", a}, name, proto, ports, level, n, false);
  service_marks({"-A", "FILTER_IN", "-d", a}, name, proto, ports, level, n, false);
}

void add_client_dev_srvfilter(std::string_view name, std::string_view proto, std::string_view ports, int level,
                              int n, std::string_view chain) {
  // No address is part of the match, so the rules can be mirrored to IPv6.
  service_marks({"-A", std::string(chain)}, name, proto, ports, level, n, true);
}
