// Port forwards (single, range, UPnP) with their deferred filter lines, and port triggers.
#include "firewall/firewall.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

using fw::cat;

namespace {

bool proto_ok(const std::string& p) { return p == "tcp" || p == "udp" || p == "both"; }
// An entry marked "both" passes this test and has_udp, which is how one stored entry becomes a TCP
// rule and a UDP rule further down.
bool has_tcp(const std::string& p) { return p == "tcp" || p == "both"; }
bool has_udp(const std::string& p) { return p == "udp" || p == "both"; }

// "a-b" or "a": the first port.
std::string first_port(const std::string& s) { return s.substr(0, s.find('-')); }

// The text checks run first, so parse_int sees nothing but valid ports. Equal ends pass, making 80
// to 80 a one-port range, while 90 to 80 is refused.
bool port_pair_ok(const std::string& a, const std::string& b) {
  long long x, y;
  return fw::valid_port_text(a) && fw::valid_port_text(b) && parse_int(a, x) && parse_int(b, y) && x <= y;
}

}  // namespace

// ---- UPnP mappings ----------------------------------------------------------------------------
void upnp_rules(fw_run& r) {
  // Turns stored UPnP mappings into DNAT rules in the upnp chain, which nat_prerouting_rules hooks
  // into PREROUTING behind the static forwards, and into deferred filter lines that accept or drop
  // the translated packet.
  const fw_ctx& c = r.c;
  const std::string W = c.wan_if.empty() ? std::string("br0") : c.wan_if;
  for (int n = 0; n < 50; n++) {
    std::string v = nvram_nget("forward_port%d", n);
    // Slots may have gaps, so an empty one is passed over instead of ending the scan of numbers 0
    // to 49.
    if (v.empty()) continue;
    if (v.size() > 1000) v.resize(1000);
    // ext>ip:int:proto:state..., the last three fields ended by ':' or ','
    auto gt = v.find('>');
    if (gt == std::string::npos) continue;
    std::string ext = first_port(v.substr(0, gt));
    std::string rest = v.substr(gt + 1);
    auto colon = rest.find(':');
    if (colon == std::string::npos) continue;
    std::string ip = rest.substr(0, colon);
    std::vector<std::string> f;
    std::string cur;
    for (size_t i = colon + 1; i <= rest.size() && f.size() < 3; i++) {
      if (i == rest.size() || rest[i] == ':' || rest[i] == ',') {
        f.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(rest[i]);
      }
    }
    std::string in = f.size() > 0 ? first_port(f[0]) : "", proto = f.size() > 1 ? f[1] : "",
                state = f.size() > 2 ? f[2] : "";
    int last = get_single_ip(ip, 3);
    if (!valid_ipv4(ip) || last == 0 || last == 255) continue;
    if (!fw::valid_port_text(ext) || !fw::valid_port_text(in) || !proto_ok(proto) || !c.lan_prefix_ok) {
      r.note(cat("skipped forward_port", n, " \"", v, "\""));
      continue;
    }
    // A missing state counts as on. A mapping that is off gets no DNAT but still leaves a drop
    // line for its LAN address and port.
    bool on = state != "off";
    for (const char* p : {"tcp", "udp"}) {
      if ((p[0] == 't' && !has_tcp(proto)) || (p[0] == 'u' && !has_udp(proto))) continue;
      if (on)
        r.add("-A upnp", cat("-i ", W, " -p ", p, " -d ", c.wan_addr, " --dport ", ext, " -j DNAT --to-destination ",
                             c.lan_prefix, last, ':', in));
      // Filtering happens after DNAT, so the line matches the LAN address and internal port, not
      // the external ones. Deferred lines bring their own newline, unlike the text given to r.add.
      r.defer(cat("-A upnp -i ", W, " -p ", p, " -m ", p, " -d ", c.lan_prefix, last, " --dport ", in, " -j ",
                  on ? c.t_accept : c.t_drop, '\n'));
    }
  }
}

// ---- single-port forwards ---------------------------------------------------------------------
void port_forward_rule(fw_run& r, std::string_view proto, std::string_view src, std::string_view ext_port,
                       std::string_view ip, std::string_view int_port, bool disabled) {
  // Writes one forward for one protocol, so the caller splits "both" beforehand. An enabled
  // forward gets DNAT plus a deferred accept line, a disabled one just the deferred drop line.
  // Values go into the rule text unchanged, so they must have been checked already.
  const fw_ctx& c = r.c;
  const std::string& W = c.wan_if;
  const std::string& target = disabled ? c.t_drop : c.t_accept;
  if (!disabled) {
    if (src.empty())
      r.add("-A PREROUTING", cat("-p ", proto, " -m ", proto, " -d ", c.wan_addr, " --dport ", ext_port,
                                 " -j DNAT --to-destination ", ip, ':', int_port));
    else
      r.add("-A PREROUTING", cat("-p ", proto, " -m ", proto, " -s ", src, " -d ", c.wan_addr, " --dport ", ext_port,
                                 " -j DNAT --to-destination ", ip, ':', int_port));
    // This extra rule matches the arriving interface instead of wan_addr, so it also catches
    // packets sent to another address on that interface.
    if (fw::dual_access_wan())
      r.add("-A PREROUTING", cat("-i ", W, " -p ", proto, " -m ", proto, " --dport ", ext_port,
                                 " -j DNAT --to-destination ", ip, ':', int_port));
  }
  // A packet translated to the router's own address passes through INPUT, not FORWARD. Its line is
  // inserted at the head, ahead of whatever that chain already holds.
  const bool to_router = ip == c.lan_ipaddr;
  if (src.empty())
    r.defer(cat(to_router ? "-I INPUT" : "-A FORWARD", " -i ", W, " -p ", proto, " -m ", proto, " -d ", ip,
                " --dport ", int_port, " -j ", target, '\n'));
  else
    r.defer(cat(to_router ? "-I INPUT" : "-A FORWARD", " -p ", proto, " -m ", proto, " -s ", src, " -d ", ip,
                " --dport ", int_port, " -j ", target, '\n'));
}

void forward_spec_rules(fw_run& r) {
  for (const auto& e : split_words(nvram_safe_get("forward_spec"), " ")) {
    std::string f[7];
    bool ok = true;
    // Six fields are required, and a shorter entry is dropped without a note. The seventh, a
    // source limit, is optional, so the result of reading it is not tested; empty means no limit.
    for (int i = 0; i < 6; i++) ok = ok && getentrybyidx(f[i], e, i);
    if (!ok) continue;
    getentrybyidx(f[6], e, 6);
    if (!proto_ok(f[2]) || !fw::valid_port_text(f[3]) || !valid_ipv4(f[4]) || !fw::valid_port_text(f[5]) ||
        (!f[6].empty() && !fw::valid_net(f[6]))) {
      r.note(cat("skipped forward_spec entry \"", e, "\""));
      continue;
    }
    bool off = f[1] == "off";
    if (has_tcp(f[2])) port_forward_rule(r, "tcp", f[6], f[3], f[4], f[5], off);
    if (has_udp(f[2])) port_forward_rule(r, "udp", f[6], f[3], f[4], f[5], off);
  }
}

// ---- port-range forwards ----------------------------------------------------------------------
void forward_port_rules(fw_run& r) {
  const fw_ctx& c = r.c;
  const std::string& W = c.wan_if;
  const bool dual = fw::dual_access_wan();
  const std::string dmz_host = c.dmz ? c.lan_prefix + c.dmz_ip : std::string();
  for (const auto& e : split_words(nvram_safe_get("forward_port"), " ")) {
    std::string f[6];
    bool ok = true;
    for (int i = 0; i < 6; i++) ok = ok && getentrybyidx(f[i], e, i);
    if (!ok) continue;
    std::string target = f[5];
    // The target may be a bare host number: "20" with the prefix 192.168.1. becomes 192.168.1.20.
    // Without a usable prefix it stays "20" and fails the address check below.
    if (!valid_ipv4(target) && valid_uint_range(target, 1, 254) && c.lan_prefix_ok) target = c.lan_prefix + target;
    if (!proto_ok(f[2]) || !port_pair_ok(f[3], f[4]) || !valid_ipv4(target)) {
      r.note(cat("skipped forward_port entry \"", e, "\""));
      continue;
    }
    const std::string &a = f[3], &b = f[4];
    const bool on = f[1] != "off";
    for (const char* p : {"tcp", "udp"}) {
      const bool tcp = p[0] == 't';
      if ((tcp && !has_tcp(f[2])) || (!tcp && !has_udp(f[2]))) continue;
      if (on) {
        // No port follows the target, so DNAT keeps the one the packet came with: for 5000:5010, a
        // packet to 5003 reaches the target on 5003. That is why the filter line can test the same
        // range.
        r.add("-A PREROUTING", cat("-p ", p, " -d ", c.wan_addr, " --dport ", a, ':', b, " -j DNAT --to-destination ", target));
        if (dual)
          r.add("-A PREROUTING", cat("-i ", W, " -p ", p, tcp ? "" : " -m udp", " --dport ", a, ':', b,
                                     " -j DNAT --to-destination ", target));
        r.defer(cat("-A FORWARD -i ", W, " -p ", p, " -m ", p, " -d ", target, " --dport ", a, ':', b, " -j ",
                    c.t_accept, '\n'));
      } else {
        // A disabled forward to the DMZ host leaves the port to the DMZ rule.
        if (c.dmz && (target == dmz_host || target == nvram_safe_get("dmz_ipaddr"))) continue;
        r.defer(cat("-A FORWARD -i ", W, tcp ? " -p tcp" : "  -p udp", " -m ", p, " -d ", target, " --dport ", a, ':',
                    b, " -j ", c.t_drop, '\n'));
      }
    }
  }
}

// ---- port triggers ----------------------------------------------------------------------------
void port_trigger_rules(fw_run& r, std::string_view value) {
  bool any = false;
  for (const auto& e : split_words(value, " ")) {
    std::string f[7];
    bool ok = true;
    for (int i = 0; i < 7; i++) ok = ok && getentrybyidx(f[i], e, i);
    // Tested before completeness, so a switched-off entry is left out without a note even if the
    // rest of it is malformed.
    if (f[1] == "off") continue;
    if (!ok || !proto_ok(f[2]) || !port_pair_ok(f[3], f[4]) || !port_pair_ok(f[5], f[6])) {
      r.note(cat("skipped port_trigger entry \"", e, "\""));
      continue;
    }
    // The extension is asked for once, at the first usable entry, and not at all if there is none.
    // If it cannot be had, the remaining entries are pointless too.
    if (!any && !r.need(FW_EXT_TRIGGER, "port triggers")) return;
    any = true;
    // The match range is needed in two spellings: --dport takes 6000:6010, the TRIGGER options
    // take 6000-6010.
    const std::string match = cat(f[3], '-', f[4]), relate = cat(f[5], '-', f[6]);
    if (f[2] == "both") {
      for (const char* p : {"tcp", "udp"})
        r.add("-A", cat("trigger_out -p ", p, " --dport ", f[3], ':', f[4],
                        " -j TRIGGER --trigger-type out --trigger-proto all --trigger-match ", match,
                        " --trigger-relate ", relate));
    } else {
      r.add("-A", cat("trigger_out -p ", f[2], " -m ", f[2], " --dport ", f[3], ':', f[4],
                      " -j TRIGGER --trigger-type out --trigger-proto ", f[2], " --trigger-match ", match,
                      " --trigger-relate ", relate));
    }
  }
}
