// Routing: default routes, the user's static routes and policy rules, the DHCP route lists.
#include <cctype>
#include <cstdlib>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "wan/wan.h"

// Turns routing settings and DHCP route lists into argument vectors for ip(8) and runs them
// without a shell. The parsing functions validate every field and return an empty vector for an
// entry to skip; the apply functions run what is left. start_set_routes ties them together in a
// fixed order: default routes, static routes, removal of old policy rules, new policy rules, then
// the route lists. These separators split the fields inside a static route or policy rule entry,
// while whitespace splits the entries.
static const char* const kSeps = "><:,";

static std::string joined(const argv_t& a) {
  std::string s;
  for (const auto& w : a) {
    if (!s.empty()) s += ' ';
    s += w;
  }
  return s;
}

static int run_argv(const argv_t& a, bool quiet = false) {
  tv_debug(0, "%s\n", joined(a).c_str());
  run_opts o;
  o.silence = quiet;
  return _evalpid(a, o);
}

static bool uint_text(std::string_view s, long long hi) { return valid_uint_range(s, 0, hi); }

// A netmask with contiguous bits; its prefix length in *len.
static bool mask_len(const std::string& mask, int* len) {
  uint32_t m;
  if (!parse_ipv4(mask, m)) return false;
  uint32_t inv = ~m;
  if ((inv & (inv + 1)) != 0) return false;
  int n = 0;
  while (m & 0x80000000u) {
    n++;
    m <<= 1;
  }
  *len = n;
  return true;
}

// One token for ip(8): letters, digits and . _ : / - only.
static bool ip_token(std::string_view s) {
  // A leading dash is refused so that ip cannot take the value for an option.
  if (s.empty() || s.size() > 64 || s[0] == '-') return false;
  for (unsigned char c : s)
    if (!(isalnum(c) || c == '.' || c == '_' || c == ':' || c == '/' || c == '-')) return false;
  return true;
}

static bool hex_flags(const std::string& s, unsigned long* out) {
  if (s.empty()) {
    *out = 0;
    return true;
  }
  std::string_view v = s;
  // A bare "0x" keeps its prefix and then fails on the 'x' in the digit check. The limit of eight
  // digits keeps the value within 32 bits.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v.remove_prefix(2);
  if (v.empty() || v.size() > 8) return false;
  for (unsigned char c : v)
    if (!isxdigit(c)) return false;
  *out = strtoul(std::string(v).c_str(), nullptr, 16);
  return true;
}

argv_t static_route_argv(const std::string& entry, std::string* replace_default) {
  std::string dst, mask, gw, metric, dev;
  if (!getentrybyidx_d(dst, entry, 0, kSeps) || !getentrybyidx_d(mask, entry, 1, kSeps) ||
      !getentrybyidx_d(gw, entry, 2, kSeps) || !getentrybyidx_d(metric, entry, 3, kSeps) ||
      !getentrybyidx_d(dev, entry, 4, kSeps))
    return {};
  int len = 0;
  if (!valid_ipv4(dst) || !mask_len(mask, &len) || !valid_ipv4(gw) || !uint_text(metric, 0xffffffffLL) ||
      (dev != "any" && !valid_ifname(dev))) {
    tv_loginfo("set_routes", "static route refused: %s", entry.c_str());
    return {};
  }
  std::string fl;
  unsigned long flags = 0;
  getentrybyidx_d(fl, entry, 6, kSeps);
  if (!hex_flags(fl, &flags)) {
    tv_loginfo("set_routes", "static route refused (flags): %s", entry.c_str());
    return {};
  }
  // A default route without a gateway is skipped. One without the table flag (4) also hands its
  // gateway to the caller, since it belongs in the main table.
  if (dst == "0.0.0.0") {
    if (gw == "0.0.0.0") return {};
    if (!(flags & 4) && replace_default) *replace_default = gw;
  }
  argv_t a = {"ip", "route", "add", "to", dst + "/" + std::to_string(len)};
  if (gw != "0.0.0.0") a.insert(a.end(), {"via", gw});
  if (dev != "any") a.insert(a.end(), {"dev", dev});
  if (metric != "0") a.insert(a.end(), {"metric", metric});
  // Each row ties a flag bit to a field, a keyword and a check. Flags 9 (1 + 8) add src from field
  // 7 and mtu from field 10. A flagged but empty field is ignored, while an invalid one refuses
  // the whole route.
  struct opt { unsigned bit; int field; const char* kw; bool (*ok)(std::string_view); };
  static const opt opts[] = {
      {1, 7, "src", [](std::string_view v) { return valid_ipv4(v); }},
      {2, 8, "scope", [](std::string_view v) { return ip_token(v); }},
      {4, 9, "table", [](std::string_view v) { return ip_token(v); }},
      {8, 10, "mtu", [](std::string_view v) { return valid_uint_range(v, 68, 65535); }},
      {16, 11, "advmss", [](std::string_view v) { return valid_uint_range(v, 1, 65535); }},
  };
  for (const opt& o : opts) {
    std::string v;
    if (!(flags & o.bit) || !getentrybyidx_d(v, entry, o.field, kSeps) || v.empty()) continue;
    if (!o.ok(v)) {
      tv_loginfo("set_routes", "static route refused (%s): %s", o.kw, entry.c_str());
      return {};
    }
    a.insert(a.end(), {o.kw, v});
  }
  return a;
}

// Here the bit number is also the field number, except that bit 0 stands for "not". Flags 82 (hex,
// bits 1 and 7) yield "from" with field 1 and "table" with field 7.
argv_t policy_rule_words(const std::string& entry, bool* refused) {
  if (refused) *refused = false;
  std::string f0;
  getentrybyidx(f0, entry, 0);
  unsigned long flags = 0;
  if (!hex_flags(f0, &flags)) {
    tv_loginfo("set_routes", "policy rule refused (flags): %s", entry.c_str());
    if (refused) *refused = true;
    return {};
  }
  // keyword order: "oif" (bit 15) follows "iif" (bit 9)
  static const struct { int bit; const char* kw; } kws[] = {
      {1, "from"},  {2, "to"},      {3, "priority"}, {4, "tos"},    {5, "fwmark"},
      {6, "realms"}, {7, "table"},  {8, "suppress_prefixlength"},     {9, "iif"},
      {15, "oif"},  {10, "nat"},    {11, "type"},    {12, "ipproto"}, {13, "sport"},
      {14, "dport"},
  };
  argv_t w;
  if (flags & 1) w.push_back("not");
  for (const auto& k : kws) {
    std::string v;
    if (!(flags & (1ul << k.bit)) || !getentrybyidx_d(v, entry, k.bit, kSeps) || v.empty())
      continue;
    // One bad value drops the whole rule; leaving out just that selector would make the rule match
    // more traffic than was asked for.
    if (!ip_token(v)) {
      tv_loginfo("set_routes", "policy rule refused (%s): %s", k.kw, entry.c_str());
      if (refused) *refused = true;
      return {};
    }
    w.push_back(k.kw);
    w.push_back(v);
  }
  // "not" alone selects nothing
  if (w.size() == 1 && w[0] == "not") return {};
  return w;
}

void apply_policy_rules(const char* action, std::string_view list) {
  for (const std::string& e : split_words(list, " \t\r\n")) {
    argv_t w = policy_rule_words(e);
    if (w.empty()) continue;
    // Deleting the same rule first keeps a repeated add from piling up copies. The deletion may
    // fail when there is none, so its result is ignored.
    if (std::string_view(action) == "add") {
      argv_t d = {"ip", "rule", "del"};
      d.insert(d.end(), w.begin(), w.end());
      run_argv(d);
    }
    argv_t a = {"ip", "rule", action};
    a.insert(a.end(), w.begin(), w.end());
    run_argv(a);
  }
}

void flush_vpn_table() {
  eval_va("ip", "route", "flush", "table", "10");
  // Each call deletes one matching rule, so it repeats until ip reports failure; the count bounds
  // the loop.
  for (int i = 0; i < 1000; i++)
    if (eval_va("ip", "rule", "delete", "from", "0/0", "to", "0/0", "table", "10") != 0) break;
}

static bool cidr_text(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  return valid_ipv4(s.substr(0, slash)) && valid_uint_range(s.substr(slash + 1), 0, 32);
}

std::string route_list_text(std::string_view pairs, const std::string& dev) {
  std::vector<std::string> w = split_words(pairs, " \t");
  std::string out;
  if (!valid_ifname(dev)) return out;
  // Words are taken in pairs, so an odd word at the end is dropped. The lines built here have the
  // three fields that route_list_argv expects.
  for (size_t i = 0; i + 1 < w.size(); i += 2) {
    if (!cidr_text(w[i]) || !valid_ipv4(w[i + 1])) {
      tv_loginfo("udhcpc", "static route from the server refused: %s %s", w[i].c_str(),
                 w[i + 1].c_str());
      continue;
    }
    out += w[i] + " " + w[i + 1] + " " + dev + "\n";
  }
  return out;
}

std::vector<argv_t> route_list_argv(std::string_view text) {
  std::vector<argv_t> out;
  for (const std::string& line : split_words(text, "\n")) {
    std::vector<std::string> f = split_words(line, " \t\r");
    if (f.size() != 3 || !cidr_text(f[0]) || !valid_ipv4(f[1]) || !valid_ifname(f[2])) {
      tv_loginfo("set_routes", "route list line refused: %s", line.c_str());
      continue;
    }
    argv_t a = {"ip", "route", "replace", f[0]};
    if (f[1] != "0.0.0.0") a.insert(a.end(), {"via", f[1]});
    a.insert(a.end(), {"dev", f[2]});
    out.push_back(std::move(a));
  }
  return out;
}

void apply_route_list(const std::string& path, bool quiet) {
  std::string text;
  if (!read_file(path, text)) return;
  for (const argv_t& a : route_list_argv(text)) run_argv(a, quiet);
}

void replace_default_route(const std::string& gw, const std::string& dev) {
  // The old default goes first, so the new one does not have to compete with it.
  route_del("", 0, "0.0.0.0", "", "0.0.0.0");
  route_add(dev, 0, "0.0.0.0", gw, "0.0.0.0");
}

void del_default_routes(const std::string& ifname) {
  if (ifname.empty()) return;
  for (int i = 0; i < 64; i++)
    if (route_del(ifname, 0, "0.0.0.0", "", "0.0.0.0") != 0) break;
}

void start_set_routes() {
  std::string lgw = nvram_safe_get("lan_gateway");
  // The WAN gateway is handled after the LAN gateway and so wins when both are valid; a static
  // default route further down can still override it.
  if (lgw != "0.0.0.0" && valid_ipv4(lgw)) replace_default_route(lgw);

  std::string proto = nvram_safe_get("wan_proto");
  std::string wgw = proto == "pptp"   ? nvram_safe_get("pptp_get_ip")
                    : proto == "l2tp" ? nvram_safe_get("l2tp_get_ip")
                                      : nvram_safe_get("wan_gateway");
  if (wgw != "0.0.0.0" && valid_ipv4(wgw) && proto != "disabled") replace_default_route(wgw);

  for (const std::string& e : split_words(nvram_safe_get("static_route"), " \t\r\n")) {
    std::string dflt;
    argv_t a = static_route_argv(e, &dflt);
    if (a.empty()) continue;
    if (!dflt.empty()) replace_default_route(dflt);
    run_argv(a);
  }

  std::string old;
  // The file lists policy rules set earlier. They are deleted before the current ones are added,
  // and the file is removed so that they are deleted only once.
  if (read_file("/tmp/pbr_old", old)) {
    if (!old.empty()) apply_policy_rules("del", old);
    unlink_quiet("/tmp/pbr_old");
  }
  apply_policy_rules("add", nvram_safe_get("pbr_rule"));

  if (f_exists("/tmp/tvrouting")) apply_route_list("/tmp/tvrouting");
  if (f_exists("/tmp/udhcpstaticroutes")) apply_route_list("/tmp/udhcpstaticroutes");
}
