// Lists in settings: the entry splitter, the list readers of forwards, UPnP mappings,
// restrictions, schedules, routes, QoS classes, bridges, VLANs, shares and static leases, and
// the generators that read them from a private store (firewall ruleset, DHCP/DNS file).
#include <map>

#include "dns/dns.h"
#include "firewall/firewall.h"
#include "firewall/restrictions.h"
#include "fuzz_common.h"
#include "lan/lan.h"
#include "lib/shutils/shutils.h"
#include "qos/qos.h"
#include "storage/shares.h"
#include "wan/wan.h"

namespace {

// ---- the entry splitter and word lists ----------------------------------------------------
void check_entries(std::string_view v) {
  // Each string is a set of one-character separators, so the last one splits at a comma, a colon
  // or a greater-than sign alike.
  const std::string_view seps[] = {">", ":", "=", " ", ",:>"};
  for (std::string_view s : seps) {
    // One more than the number of separators, so an empty entry still has one empty field and
    // "a>b" split at ">" has two.
    size_t fields = 1;
    for (char c : v) fields += s.find(c) != std::string_view::npos;
    std::string joined, f;
    // The limit of 64 bounds the work on long inputs; entries with more fields skip the rebuild
    // comparison below because joined would be incomplete.
    for (size_t n = 0; n < fields && n < 64; n++) {
      FUZZ_CHECK(getentrybyidx_d(f, v, (int)n, s), v);
      // The length rebuilt so far is also the index of the next separator: after "a" from "a>b" it
      // is 1, and v[1] is ">". This holds as long as fields come back unaltered.
      if (n) joined += v[joined.size()];  // the separator that ended the previous field
      joined += f;
    }
    if (fields <= 64) {
      FUZZ_CHECK(joined == v, v);  // fields and separators give the entry back
      // Indexes start at 0, so the field count itself is the first index past the end and has to
      // fail, or give the default in entry_field.
      FUZZ_CHECK(!getentrybyidx_d(f, v, (int)fields, s), v);
      FUZZ_CHECK(entry_field(v, (int)fields, s, "dflt") == "dflt", v);
    }
  }
  std::string f;
  FUZZ_CHECK(!getentrybyidx(f, v, -1), v);
  size_t total = 0;
  for (const std::string& w : split_words(v, " \t")) {
    FUZZ_CHECK(!w.empty() && w.find_first_of(" \t") == std::string::npos, w);
    // The split is at blanks and tabs alone, so a word can still contain a line break; such words
    // are excused from the strhas lookup.
    FUZZ_CHECK(strhas(v, w) || w.find_first_of("\r\n") != std::string::npos, w);
    total += w.size();
  }
  FUZZ_CHECK(total <= v.size(), v);
  // For "$IF:eth0 br0$$" a result of "eth0" passes, while "eth0 br0" fails on its blank. The
  // default "none" is accepted for any input.
  std::string m = find_match_pattern(v, "$IF:", "none");
  FUZZ_CHECK(m == "none" || (v.find("$IF:" + m) != std::string_view::npos &&
                             m.find_first_of(" \t\r\n$") == std::string::npos),
             m);
}

// ---- list readers -------------------------------------------------------------------------
void check_readers(std::string_view v) {
  std::string s(v);
  // Upper bound for both bridge readers: they may drop words they refuse, but may not return more
  // records than there are words.
  size_t words = split_words(v, " ").size();
  auto bridges = parse_bridges(v);
  FUZZ_CHECK(bridges.size() <= words, s);
  for (const bridge_def& b : bridges) FUZZ_CHECK(!b.name.empty(), s);
  for (bool stop : {false, true}) {
    auto ports = parse_bridgesif(v, stop);
    FUZZ_CHECK(ports.size() <= words, s);
    for (const bridgeif_def& p : ports) FUZZ_CHECK(!p.bridge.empty() && !p.port.empty() && p.opt.size() <= 4, s);
  }
  for (const vlan_tag_def& t : parse_vlan_tags(v)) {
    // The parser may return tags that fail validation; the name and argument rules below apply to
    // the valid ones.
    if (!vlan_tag_valid(t)) continue;
    FUZZ_CHECK(valid_ifname(t.parent) && valid_ifname(t.name()), t.name());
    for (const std::string& a : vlan_qinq_argv(t)) FUZZ_CHECK(a.find_first_of(" \t\r\n") == std::string::npos, a);
  }

  tod_schedule t = parse_schedule(v);
  if (t.kind == tod_schedule::WINDOW) {
    FUZZ_CHECK(t.h1 >= 0 && t.h1 < 24 && t.h2 >= 0 && t.h2 < 24 && t.m1 >= 0 && t.m1 < 60 && t.m2 >= 0 && t.m2 < 60, s);
    FUZZ_CHECK(!t.days.empty() && t.days.find_first_not_of("0123456-,") == std::string::npos, t.days);
    // Printing with %d drops leading zeros, so 08:05 is read again as 8:5. The second reading may
    // come out as ALWAYS, but if it is another kind the day list has to be the same.
    tod_schedule again = parse_schedule(strfmt("%d:%d %d:%d %s", t.h1, t.m1, t.h2, t.m2, t.days.c_str()));
    FUZZ_CHECK(again.kind == tod_schedule::ALWAYS || again.days == t.days, t.days);
  } else {
    // Days belong to a time window; the other kinds must not carry any left over from a partly
    // read text.
    FUZZ_CHECK(t.days.empty(), t.days);
  }
  // The answer is discarded: the call has only to return for each day number from 0 to 6.
  for (int d = 0; d < 7; d++) (void)day_in_list(v, d);
  for (const std::string& i : rule_interfaces(v)) FUZZ_CHECK(!i.empty() && i.find_first_of(" $") == std::string::npos, i);

  // Records are divided by "|", so n bars allow at most n + 1 records in each of the four QoS
  // lists.
  size_t records = 0;
  for (char c : v) records += c == '|';
  FUZZ_CHECK(qos_services(v).size() <= records + 1 && qos_macs(v).size() <= records + 1 &&
                 qos_ips(v).size() <= records + 1 && qos_devs(v).size() <= records + 1,
             s);

  std::string dflt;
  // An empty vector stands for no command. Otherwise the words must form an ip command without
  // blanks inside a word, and the text left in dflt is not checked.
  argv_t route = static_route_argv(s, &dflt);
  for (const std::string& a : route) FUZZ_CHECK(!a.empty() && a.find_first_of(" \t\r\n") == std::string::npos, a);
  FUZZ_CHECK(route.empty() || route[0] == "ip", s);
  bool refused = false;
  argv_t rule = policy_rule_words(s, &refused);
  // A refused rule must give no words, but the reverse is not required: an empty result may come
  // without the refused flag.
  FUZZ_CHECK(!refused || rule.empty(), s);
  for (const std::string& a : rule) FUZZ_CHECK(!a.empty() && a.find_first_of(" \t\r\n") == std::string::npos, a);

  for (const auto& u : tvstorage::share_users(s)) (void)u;
  for (const auto& sh : tvstorage::shares(s)) FUZZ_CHECK(sh.users.size() <= v.size(), s);
  for (const auto& m : tvstorage::media_dirs(s)) (void)m;
}

// ---- generators on a private store ---------------------------------------------------------
struct list_key {
  const char* key;
  const char* good;  // an entry that is taken
  bool ruleset;      // read by the firewall (else by the DHCP/DNS file)
};
// The first input byte selects a row modulo the table size, so with 18 rows byte 20 selects
// forward_port0. Adding or moving rows changes what saved inputs test. A key must not also appear
// in kBase, and its good entry has to change the generated text.
const list_key kKeys[] = {
    {"forward_spec", "ok>on>tcp>8000>192.168.1.10>80", true},
    {"forward_port", "r>on>both>2000>2010>192.168.1.11", true},
    {"forward_port0", "8080>192.168.1.20:80:tcp:on", true},
    {"port_trigger", "t>on>tcp>6000>6001>6100>6101", true},
    {"static_route", "10.0.0.0:255.0.0.0:1.2.3.4:0:eth1:1", true},
    {"filter_rule1", "$STAT:1$NAME:kids$DENY:1$$", true},
    {"filter_tod3", "8:0 17:30 1-5", true},
    {"filter_ip_grp2", "10-20 0 0-0 50", true},
    {"filter_mac_grp2", "00:11:22:33:44:55", true},
    {"filter_port_grp2", "dns<&nbsp;>ping<&nbsp;>", true},
    {"filter_dport_grp2", "tcp>8000>8080", true},
    {"filter_web_host2", "example.com<&nbsp;>", true},
    {"filter_web_url2", "ads<&nbsp;>", true},
    {"filter_port", "tcp>1000>2000", true},
    {"no_firewall_if", "eth0", true},
    {"bridges", "br1>STP>100>1500>15>20", true},
    {"static_leases", "00:11:22:33:44:55=printer=192.168.1.20=", false},
    {"mdhcpd", "eth0>On>100>50>1440", false},
};

// Common ground for all generated outputs. Rules 2 and 3 exist here so that the group and time
// entries with those numbers in kKeys have a rule to belong to, and eth0 has an address for the
// mdhcpd entry.
const std::vector<std::pair<std::string, std::string>> kBase = {
    {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
    {"wan_proto", "dhcp"}, {"wan_ifname", "eth1"}, {"filter", "on"}, {"log_enable", "0"},
    {"sshd_port", "22"}, {"sshd_enable", "1"}, {"http_lanport", "80"}, {"http_wanport", "8080"},
    {"block_wan", "1"}, {"remote_ip_any", "1"}, {"dnsmasq_enable", "1"}, {"upnp_enable", "1"},
    {"filter_rule2", "$STAT:2$NAME:work$IF:eth0 br0$$"}, {"filter_rule3", "$STAT:1$NAME:night$$"},
    {"dhcp_start", "100"}, {"dhcp_num", "50"}, {"static_leasenum", "8"}, {"lan_proto", "dhcp"},
    {"dhcp_lease", "1440"}, {"dhcpfwd_enable", "0"}, {"mdhcpd_count", "2"}, {"eth0_ipaddr", "10.0.0.1"},
    {"eth0_netmask", "255.255.255.0"}};

// Answers are fixed instead of being asked of the machine, so the ruleset depends on the settings
// alone and two outputs can be compared as text. The WAN face eth1 agrees with wan_ifname in
// kBase.
fw_env fake_env() {
  fw_env e;
  e.wan_face = [] { return std::string("eth1"); };
  e.wan_ipaddr = [] { return std::string("198.51.100.7"); };
  e.gateway = [] { return true; };
  e.wan_active = [](std::string_view) { return true; };
  e.if_lists = [] { return std::string("lo eth0 eth1 br0"); };
  e.is_bridge = [](std::string_view n) { return n == "br0"; };
  e.is_vlan = [](std::string_view n) { return n.find('.') != std::string_view::npos; };
  // br1 counts as existing although if_lists leaves it out, since the good bridges entry names it.
  e.if_exists = [](std::string_view n) { return n == "lo" || n == "eth0" || n == "eth1" || n == "br0" || n == "br1"; };
  e.if_addr = [](std::string_view n) { return n == "eth1" ? std::string("198.51.100.7") : std::string(); };
  e.sta = [] { return std::string(); };
  e.ext = FW_EXT_ALL;
  return e;
}

// Settings text that may hold anything but NUL.
std::string value_of(std::string_view v) {
  // Replacing a NUL by a blank keeps the length, and makes two words of the text on either side.
  std::string s(v);
  for (char& c : s)
    if (!c) c = ' ';
  return s;
}

// Stores the value before building, because the builders read it from there, and leaves it stored;
// the caller has to unset the key before another one is tried.
std::string generate(const list_key& k, const std::string& value) {
  nvram_set(k.key, value);
  if (k.ruleset) {
    fw_ctx c = fw_make_ctx(fake_env());
    fw_run r(c);
    build_ruleset(r);
    // The crontab file is joined on so that one string covers both results; check_shape changes
    // its rules at the marker line.
    return r.out + "\n#crontab\n" + read_file_or(crontab_path());
  }
  dnsmasq_sys sys;
  sys.ifaces = {"lo", "eth0", "eth1", "br0"};
  sys.wan_face = "eth1";
  sys.ipv6_of = [](const std::string&) { return std::string(); };
  sys.upstream = [] { return std::vector<dns_entry>{{"192.0.2.53", 53}}; };
  return dnsmasq_build_conf(sys).text;
}

// Walks the output line by line and applies one of three grammars: crontab lines after the marker,
// firewall lines before it, or name=value lines for the DHCP/DNS file. A setting that smuggled in
// a line break would show up as a line of the wrong form.
void check_shape(const list_key& k, const std::string& out) {
  bool cron = false;
  size_t b = 0;
  while (b < out.size()) {
    size_t e = out.find('\n', b);
    if (e == std::string::npos) e = out.size();
    std::string_view l(out.data() + b, e - b);
    b = e + 1;
    // The cast matters where char is signed: a byte such as 0xC3 would be negative and fail,
    // though bytes from 0x80 up are allowed.
    for (char c : l) FUZZ_CHECK((unsigned char)c >= 0x20 && c != 0x7f, l);
    if (l.empty()) continue;
    if (l == "#crontab") {
      cron = true;
      continue;
    }
    if (cron) {  // "MM HH * * days root /sbin/filter add|del N"
      auto w = split_words(l, " ");
      // A line such as "0 8 * * 1-5 root /sbin/filter add 3" has nine words. The size is tested
      // first so that the indexes after it exist.
      FUZZ_CHECK(w.size() == 9 && w[2] == "*" && w[3] == "*" && w[5] == "root" && w[6] == "/sbin/filter", l);
      FUZZ_CHECK(w[4].find_first_not_of("0123456-,") == std::string::npos, l);
    } else if (k.ruleset) {
      FUZZ_CHECK(l[0] == '*' || l[0] == ':' || l == "COMMIT" || l[0] == '#' || l.rfind("-A ", 0) == 0 ||
                     l.rfind("-I ", 0) == 0 || l.rfind("-N ", 0) == 0,
                 l);
      // An odd number of quotes would mean that a quoted value is left open or was ended early by
      // its own text.
      size_t quotes = 0;
      for (char c : l) quotes += c == '"';
      FUZZ_CHECK(quotes % 2 == 0, l);
    } else {
      size_t eq = l.find('=');
      // Without "=" the position is npos and the name is the whole line, which is how options
      // without a value are checked.
      std::string_view name = l.substr(0, eq);
      FUZZ_CHECK(l[0] == '#' || (!name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") ==
                                                      std::string_view::npos),
                 l);
    }
  }
}

void check_generators(uint8_t which, std::string_view v) {
  fuzz::private_store();
  // Runs once per process, after the private store is in place. The paths have to point into the
  // scratch folder before the first generate, and the clock is fixed so that schedules give the
  // same answer in each run.
  static bool ready = [] {
    fw_ext_cache_path = fuzz::scratch() + "/fw_ext";
    fw_lock_path = fuzz::scratch() + "/fw_lock";
    fw_rule_path = fuzz::scratch() + "/rule";
    fw_crontab_path = fuzz::scratch() + "/crontab";
    qos_macs_path = fuzz::scratch() + "/aqos_macs";
    qos_ips_path = fuzz::scratch() + "/aqos_ips";
    restriction_set_clock(1200, 3);
    nvram_clear();
    for (auto& [k, val] : kBase) nvram_set(k, val);
    return true;
  }();
  (void)ready;
  // Outputs without the list and with the good entry alone, once per key.
  static std::map<std::string, std::pair<std::string, std::string>> known = [] {
    std::map<std::string, std::pair<std::string, std::string>> m;
    for (const list_key& k : kKeys) {
      // The key is unset after use, which would remove a base setting for all later runs.
      FUZZ_CHECK(!nvram_exists(k.key), k.key);  // not one of the base settings
      m[k.key] = {generate(k, ""), generate(k, k.good)};
      // Without this the good entry would still be present in the baselines of the keys that
      // follow.
      nvram_unset(k.key);
      FUZZ_CHECK(m[k.key].first != m[k.key].second, k.key);  // the good entry is read
    }
    return m;
  }();
  const list_key& k = kKeys[which % (sizeof kKeys / sizeof *kKeys)];
  std::string value = value_of(v);
  auto it = known.find(k.key);
  std::string out = generate(k, value);
  check_shape(k, out);
  // An entry that changes nothing alone changes nothing next to a good one (refusing it
  // keeps the rest of the list).
  bool spaced = std::string_view(k.key) == "forward_spec" || std::string_view(k.key) == "forward_port" ||
                std::string_view(k.key) == "port_trigger" || std::string_view(k.key) == "static_route" ||
                std::string_view(k.key) == "static_leases" || std::string_view(k.key) == "filter_port" ||
                std::string_view(k.key) == "no_firewall_if" || std::string_view(k.key) == "bridges";
  // Here first is the output for an empty value and second the one for the good entry. If "junk"
  // has no effect on static_leases, the good lease followed by " junk" must give exactly the file
  // of the good lease alone.
  if (spaced && out == it->second.first) {
    std::string both = generate(k, std::string(k.good) + " " + value);
    FUZZ_CHECK(both == it->second.second, value);
  }
  // Returns the store to kBase, so the result of an input does not depend on the one before it.
  nvram_unset(k.key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte, and size - 1 below would wrap around.
  if (size == 0) return 0;
  std::string_view v(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_entries(v);
  check_readers(v);
  check_generators(data[0], v);
  return 0;
}
