// The nat table: DNS redirects, transparent proxy, remote management, one-to-one mappings,
// the DMZ host, source NAT and NAT loopback; address ranges as CIDR blocks.
#include <cstdint>

#include "firewall/firewall.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

using fw::cat;

namespace {

bool nv1(const char* key) { return nvram_matchi(key, 1); }

// The default applies when nvram_get reports no value; a value it does report is returned as is,
// even if empty.
std::string get_or(const char* key, const char* def) {
  std::string v;
  if (!nvram_get(key, v)) return def;
  return v;
}

// ---- range to CIDR blocks ---------------------------------------------------------------------
void append_block(std::string& out, uint32_t a, int bits) { out += cat(ipv4_text(a), '/', bits, ' '); }

// Shifting a 32-bit value by 32 is undefined in C++, so zero bits has its own case. 24 bits give
// 0xffffff00.
uint32_t block_mask(int bits) { return bits == 0 ? 0 : (0xffffffffu << (32 - bits)); }

void split_range(std::string& out, uint32_t a, uint32_t b) {
  int p = 0;
  while (p < 32 && ((a ^ b) & (0x80000000u >> p)) == 0) p++;
  if (p == 32) { append_block(out, a, 32); return; }
  if (p == 31) { append_block(out, a, 31); return; }
  uint32_t first = a & block_mask(p), last = first | ~block_mask(p);
  if (a == first && b == last) { append_block(out, first, p); return; }
  // The ends first differ at bit p, so a lies in the lower half and b in the upper. A half is
  // emitted whole, as one address, or split again; the recursion ends because the new pair shares
  // at least p + 1 bits.
  uint32_t lo_first = a & block_mask(p + 1), lo_last = lo_first | ~block_mask(p + 1);
  if (a == lo_last) append_block(out, a, 32);
  else if (a == lo_first) append_block(out, lo_first, p + 1);
  else split_range(out, a, lo_last);
  uint32_t hi_first = b & block_mask(p + 1), hi_last = hi_first | ~block_mask(p + 1);
  if (b == hi_first) append_block(out, b, 32);
  else if (b == hi_last) append_block(out, hi_first, p + 1);
  else split_range(out, hi_first, b);
}

}  // namespace

std::string range_to_cidr_list(std::string_view first, std::string_view last) {
  std::string out;
  uint32_t a, b;
  // Unparsable addresses and reversed ranges give an empty string, which also keeps split_range to
  // its a <= b rule.
  if (!parse_ipv4(first, a) || !parse_ipv4(last, b) || a > b) return out;
  split_range(out, a, b);
  return out;
}

// ---- DNS redirects ----------------------------------------------------------------------------
void dns_redirect_rules(fw_run& r, bool with_wan) {
  const fw_ctx& c = r.c;
  // The LAN address is the target or the fallback target of the redirects below, so without a
  // usable one nothing is added.
  if (!c.lan_ok) return;
  const std::string& L = c.lan_if;
  const std::string& ip = c.lan_ipaddr;
  // DNAT ends the walk through the nat rules at the first match. For an interface with these
  // rules, UDP port 53 is therefore settled here, and the plain DNS redirects added later do not
  // see it.
  auto tor3 = [&](const std::string& i) {
    r.add("-A PREROUTING", cat("-i ", i, " -p udp --dport 53 -j DNAT --to ", ip, ":5353"));
    r.add("-A PREROUTING", cat("-i ", i, " -p udp --dport 5353 -j DNAT --to ", ip, ":5353"));
    r.add("-A PREROUTING", cat("-i ", i, " -p tcp --syn -j DNAT --to ", ip, ":9040"));
  };
  auto others = fw::other_ifaces(c, with_wan);
  if (nv1("tor_enable")) {
    if (nv1("tor_transparent")) tor3("br0");
    for (const auto& n : others)
      if (nvram_nmatch("1", "%s_tor", n.c_str()) && fw::is_routed_interface(c, n)) tor3(n);
  }
  if (nv1("dnsmasq_enable")) {
    if (nv1("dns_redirectdot")) {
      r.add("-A PREROUTING", cat("-i ", L, " -p udp --dport 853 -j DNAT --to ", ip, ":53"));
      r.add("-A PREROUTING", cat("-i ", L, " -p tcp --dport 853 -j DNAT --to ", ip, ":53"));
    }
    if (nv1("dns_redirect")) {
      r.add("-A PREROUTING", cat("-i ", L, " -p udp --dport 53 -j DNAT --to ", ip));
      r.add("-A PREROUTING", cat("-i ", L, " -p tcp --dport 53 -j DNAT --to ", ip));
    }
  }
  for (const auto& n : others) {
    if (!nvram_nmatch("1", "%s_dns_redirect", n.c_str())) continue;
    std::string t = nvram_nget("%s_dns_ipaddr", n.c_str());
    if (!valid_ipv4(t) || t == "0.0.0.0") {
      if (!t.empty() && t != "0.0.0.0") r.note(cat("skipped ", n, "_dns_ipaddr \"", t, "\""));
      t = ip;
    }
    r.add("-A PREROUTING", cat("-i ", n, " -p udp --dport 53 -j DNAT --to ", t));
    r.add("-A PREROUTING", cat("-i ", n, " -p tcp --dport 53 -j DNAT --to ", t));
  }
}

// ---- remote management ------------------------------------------------------------------------
// Source blocks of the remote-management restriction; empty optional = anyone.
static bool remote_blocks(fw_run& r, std::vector<std::string>& blocks) {
  // False means that anyone may connect and blocks is left alone. True means only the sources in
  // blocks may, so true with an empty list keeps the services closed.
  if (fw::remote_anyone()) return false;
  std::string rip = get_or("remote_ip", "0.0.0.0 0");
  auto w = split_words(rip, " ");
  std::string first = w.size() > 0 ? w[0] : "", second = w.size() > 1 ? w[1] : "0";
  std::string last = fw::complete_ip(first, second);
  // An iptables -s match takes an address with a prefix length, not a range from first to last,
  // hence the conversion to blocks.
  std::string list = valid_ipv4(first) && valid_ipv4(last) ? range_to_cidr_list(first, last) : "";
  blocks = split_words(list, " ");
  if (blocks.empty()) r.note(cat("remote_ip \"", rip, "\" unusable: remote management stays closed"));
  return true;
}

// Maps the WAN port of the enabled services to the router's LAN address, with one rule per allowed
// source block. A service with a bad port is noted and skipped without holding up the others.
static void remote_management(fw_run& r) {
  const fw_ctx& c = r.c;
  if (!c.lan_ok) return;
  struct svc { bool on; const char* wan_key; std::string to; };
  std::string ssh_port = nvram_safe_get("sshd_port");
  const svc list[] = {
      {c.remote_web, "http_wanport", cat(c.lan_ipaddr, ':', c.web_admin_port)},
      {c.remote_ssh, "sshd_wanport", cat(c.lan_ipaddr, ':', ssh_port)},
      {c.remote_telnet, "telnet_wanport", cat(c.lan_ipaddr, ":23")},
  };
  for (const auto& s : list) {
    if (!s.on) continue;
    std::string wp = nvram_safe_get(s.wan_key);
    if (!fw::valid_port_text(wp)) { r.note(cat("skipped ", s.wan_key, " \"", wp, "\"")); continue; }
    // The string_view makes this a comparison of text; two plain char pointers would compare
    // addresses. The SSH port comes straight from nvram, so it is checked here before s.to is
    // used.
    if (s.wan_key == std::string_view("sshd_wanport") && !fw::valid_port_text(ssh_port)) {
      r.note(cat("skipped sshd_port \"", ssh_port, "\""));
      continue;
    }
    std::vector<std::string> blocks;
    if (!remote_blocks(r, blocks)) {
      r.add("-A PREROUTING", cat("-p tcp -d ", c.wan_addr, " --dport ", wp, " -j DNAT --to-destination ", s.to));
      continue;
    }
    for (const auto& b : blocks)
      r.add("-A PREROUTING",
            cat("-p tcp -s ", b, " -d ", c.wan_addr, " --dport ", wp, " -j DNAT --to-destination ", s.to));
  }
}

// ---- PREROUTING -------------------------------------------------------------------------------
void nat_prerouting_rules(fw_run& r) {
  // Rule order is priority, since the first DNAT that matches wins: DNS and proxy redirects,
  // remote management, ping, static forwards, UPnP, triggers and finally the DMZ host. Moving a
  // block changes which service gets a contested port.
  const fw_ctx& c = r.c;
  dns_redirect_rules(r, true);
  if (nv1("privoxy_transp_enable") && nv1("privoxy_enable") && c.lan_ok) {
    for (const auto& n : fw::other_ifaces(c)) {
      if (!nvram_nmatch("1", "%s_isolation", n.c_str())) continue;
      // Isolated networks leave the chain here for traffic to the LAN or to their own router
      // address, before the proxy rule below can redirect it.
      r.add("-A PREROUTING", cat("-i ", n, " -d ", c.lan_ipaddr, '/', c.lan_netmask, " -j RETURN"));
      std::string a = nvram_nget("%s_ipaddr", n.c_str());
      if (valid_ipv4(a)) r.add("-A PREROUTING", cat("-i ", n, " -d ", a, " -j RETURN"));
      else r.note(cat("skipped ", n, "_ipaddr \"", a, "\""));
    }
    std::string ex = nvram_safe_get("privoxy_transp_exclude");
    if (!ex.empty()) {
      if (fw::valid_net(ex)) r.add("-A PREROUTING", cat("-p tcp -s ", ex, " --dport 80 -j ACCEPT"));
      else r.note(cat("skipped privoxy_transp_exclude \"", ex, "\""));
    }
    // iptables refuses DROP in the nat table (the whole table would fail): the router's own
    // connections to its web port are left untranslated instead.
    r.add("-A PREROUTING", cat("-p tcp -s ", c.lan_ipaddr, " -d ", c.lan_ipaddr, " --dport ", c.web_admin_port, " -j RETURN"));
    // LAN clients opening the router's web pages are exempted ahead of the proxy rule; with the
    // web port at 80 they would otherwise be sent to port 8118.
    r.add("-A PREROUTING", cat("-p tcp -s ", c.lan_ipaddr, '/', c.lan_netmask, " -d ", c.lan_ipaddr, " --dport ",
                               c.web_admin_port, " -j ACCEPT"));
    r.add("-A PREROUTING", cat("-p tcp ! -d ", c.wan_addr, " --dport 80 -j DNAT --to ", c.lan_ipaddr, ":8118"));
  }
  remote_management(r);
  // Pings to the WAN address are answered by the router. Since this stands before the DMZ rule,
  // they do not reach the DMZ host.
  if (c.lan_ok) r.add("-A PREROUTING", cat("-p icmp -d ", c.wan_addr, " -j DNAT --to-destination ", c.lan_ipaddr));
  // Must run before the forwards below, which refill the list with their filter lines; clearing it
  // later would leave DNAT rules without matching accepts.
  r.deferred.clear();
  if (c.gateway) {
    r.procnet("netfilter/nf_conntrack_helper", [] {
      // Only "0" or "1" goes to the kernel setting; another stored value is replaced by "1".
      std::string v = nvram_default_get("net.netfilter.nf_conntrack_helper", "1");
      return (v == "0" || v == "1") ? v : std::string("1");
    }());
    // The forwards match on the WAN interface name, and an empty one would leave "-i" without its
    // argument.
    if (c.wan_if.empty()) {
      r.note("no WAN interface: forwards left out");
    } else {
      one_to_one_nat_rules(r, 0);
      if (nv1("upnp_enable")) upnp_rules(r);
      forward_spec_rules(r);
      forward_port_rules(r);
    }
    // The jump follows the static forwards, so a UPnP mapping cannot take a port that one of them
    // already handles.
    r.add("-A PREROUTING", "-j upnp");
    if (r.need(FW_EXT_TRIGGER, "-j TRIGGER --trigger-type dnat"))
      r.add("-A PREROUTING", cat("-d ", c.wan_addr, " -j TRIGGER --trigger-type dnat"));
  }
  // Matches whatever is sent to the WAN address, so it has to be last: the DMZ host gets what no
  // earlier rule claimed.
  if (c.dmz)
    r.add("-A PREROUTING", cat("-d ", c.wan_addr, " -j DNAT --to-destination ", c.lan_prefix, c.dmz_ip));
}

// ---- one-to-one mappings ----------------------------------------------------------------------
void one_to_one_nat_rules(fw_run& r, int mode) {
  // Called twice per ruleset. Mode 0, from PREROUTING, sets up the alias addresses, inbound DNAT
  // and deferred filter lines; mode 1, from POSTROUTING, adds the outbound SNAT.
  const fw_ctx& c = r.c;
  const std::string& W = c.wan_if;
  int k = 0;
  for (const auto& e : split_words(nvram_safe_get("forward_ip"), " ")) {
    std::string name, state, pub, priv;
    if (!getentrybyidx(name, e, 0) || !getentrybyidx(state, e, 1) || !getentrybyidx(pub, e, 2) ||
        !getentrybyidx(priv, e, 3))
      continue;
    // Counted before the address check, so an entry with a bad address still uses up its alias
    // number. Entries with fewer than four fields do not.
    int idx = k++;
    if (!valid_ipv4(pub) || !valid_ipv4(priv)) {
      r.note(cat("skipped forward_ip entry \"", e, "\""));
      continue;
    }
    bool on = state != "off";
    if (mode == 0) {
      if (on) {
        r.run({"ifconfig", cat(W, ':', idx), pub, "netmask", "255.255.255.255", "up"});
        r.add("-A PREROUTING", cat("-i ", W, " -d ", pub, " -j DNAT --to-destination ", priv));
        r.defer(cat("-A FORWARD -i ", W, " -d ", priv, " -j ", c.t_accept, '\n'));
      } else {
        r.defer(cat("-A FORWARD -i ", W, " -d ", priv, " -j ", c.t_drop, '\n'));
      }
    } else if (on) {
      // Makes connections opened by the private host leave with its own public address instead of
      // the shared WAN address.
      r.add("-A POSTROUTING", cat("-o ", W, " -s ", priv, " -j SNAT --to-source ", pub));
    }
  }
}

void remove_one_to_one_aliases(const std::string& wan_if) {
  if (wan_if.empty()) return;
  auto words = split_words(nvram_safe_get("forward_ip"), " ");
  // Counts words, not complete entries, so it reaches at least the alias numbers handed out for
  // the same list. With three words, one of them incomplete, aliases 0 and 1 exist and 0 to 2 are
  // cleared; failures for the surplus are silenced.
  for (size_t i = 0; i < words.size(); i++) {
    run_opts o;
    o.silence = true;
    _evalpid({"ifconfig", cat(wan_if, ':', (int)i), "0.0.0.0"}, o);
  }
}

// ---- POSTROUTING ------------------------------------------------------------------------------
static void snat_net(fw_run& r, const std::string& addr, const std::string& mask, const std::string& what) {
  const fw_ctx& c = r.c;
  int bits = fw::mask_bits(mask);
  if (!valid_ipv4(addr) || bits < 0) {
    r.note(cat("skipped ", what, " \"", addr, '/', mask, "\""));
    return;
  }
  r.add("-A POSTROUTING", cat("-s ", addr, '/', bits, " -o ", c.wan_if, " -j SNAT --to-source ", c.wan_addr));
}

static void loopback_pair(fw_run& r, const std::string& i, const std::string& addr, int bits) {
  // Has to precede the MASQUERADE rule, so that broadcasts keep their source address.
  r.add("-A POSTROUTING", cat("-o ", i, " -m pkttype --pkt-type broadcast -j RETURN"));
  // When a LAN client reaches a LAN server through the WAN address, the server would answer the
  // client directly, from an address the client did not contact. With the router as source, the
  // answer comes back through it and is translated.
  r.add("-A POSTROUTING", cat("-o ", i, " -s ", addr, '/', bits, " -d ", addr, '/', bits, " -j MASQUERADE"));
}

void nat_postrouting_rules(fw_run& r) {
  const fw_ctx& c = r.c;
  const std::string& W = c.wan_if;
  // Without gateway mode the function ends in this block, so none of the network, loopback or
  // procnet steps below take place.
  if (!c.gateway) {
    r.actions.push_back({fw_action::BYPASS, {}, {}, {}});
    if (!W.empty() && c.wan_active && nv1("wl_br1_enable"))
      r.add("-A POSTROUTING", cat("-o ", W, " -j SNAT --to-source ", c.wan_addr));
    return;
  }
  if (nv1("dtag_vlan8") && nv1("wan_vdsl")) {
    std::string from = nvram_safe_get("tvnicfrom"), addr = nvram_safe_get("tvnicaddr");
    if (valid_ifname(from) && valid_ipv4(addr))
      r.add("-A POSTROUTING", cat("-o ", from, " -j SNAT --to-source ", addr));
    else r.note(cat("skipped IPTV source NAT \"", from, "\" \"", addr, "\""));
  }
  if (!W.empty() && c.wan_active && !nvram_matchi("br0_nat", 0)) {
    // Has to come before the LAN rule: both match a mapped host, and the first SNAT decides which
    // address it gets.
    one_to_one_nat_rules(r, 1);
    if (c.lan_ok) snat_net(r, c.lan_ipaddr, c.lan_netmask, "LAN");
    for (const auto& e : split_words(nvram_safe_get("static_route"), " ")) {
      std::string net, mask, f5;
      if (!getentrybyidx_d(net, e, 0, "><:,") || !getentrybyidx_d(mask, e, 1, "><:,") ||
          !getentrybyidx_d(f5, e, 5, "><:,"))
        continue;
      // Field 5 set to "1" asks for source NAT on the route's network; other routes are left
      // untranslated.
      if (f5 == "1") snat_net(r, net, mask, "static_route");
    }
  }
  if (fw::dual_access_wan() && !W.empty()) {
    std::string carrier = c.env.sta ? c.env.sta() : std::string();
    if (carrier.empty()) carrier = nvram_safe_get("wan_ifname");
    // The env callbacks may be unset, so they are tested before the call. No callback or a bad
    // interface name yields an empty address, which ends in the note below.
    std::string addr = c.env.if_addr && valid_ifname(carrier) ? c.env.if_addr(carrier) : std::string();
    if (valid_ifname(carrier) && valid_ipv4(addr))
      r.add("-A POSTROUTING", cat("-o ", carrier, " -j SNAT --to-source ", addr));
    else r.note(cat("skipped dual-access source NAT on \"", carrier, "\""));
  }
  auto others = fw::other_ifaces(c);
  auto nat_on = [](const std::string& n) {
    std::string v;
    // A network without a _nat setting is translated; once the setting exists, only "1" keeps it
    // on.
    return !nvram_get(n + "_nat", v) || v == "1";
  };
  if (!W.empty())
    for (const auto& n : others)
      if (fw::is_routed_interface(c, n) && nat_on(n))
        snat_net(r, nvram_nget("%s_ipaddr", n.c_str()), nvram_nget("%s_netmask", n.c_str()), n + " network");

  const bool filter_off = !c.filter_on;
  // Loopback is on if it is not blocked or if the filter is off altogether. The same filter_off
  // overrides the per-network setting below.
  const bool lan_loop = nvram_matchi("block_loopback", 0) || filter_off;
  if (lan_loop) r.load("xt_pkttype");
  const std::string block_loopback = nvram_safe_get("block_loopback");
  for (const auto& n : others) {
    if (!fw::is_routed_interface(c, n) || !nat_on(n)) continue;
    std::string bloop;
    // An unset or empty per-network value inherits the global one: with block_loopback at "0" and
    // no setting of its own, a network gets loopback, while its own "1" keeps it off.
    if (!nvram_get(cat(n, "_bloop"), bloop) || bloop.empty()) bloop = block_loopback;
    if (bloop == "0" || filter_off) {
      std::string addr = nvram_nget("%s_ipaddr", n.c_str());
      int bits = fw::mask_bits(nvram_nget("%s_netmask", n.c_str()));
      if (valid_ipv4(addr) && bits >= 0) loopback_pair(r, n, addr, bits);
      else r.note(cat("skipped NAT loopback on ", n));
      r.procnet(cat("ipv4/conf/", n, "/loop"), "1");
    } else {
      r.procnet(cat("ipv4/conf/", n, "/loop"), "0");
    }
  }
  // The LAN comes last and uses the prefix length already worked out in the context, so no mask
  // needs checking here.
  if (lan_loop && c.lan_ok) loopback_pair(r, c.lan_if, c.lan_ipaddr, c.lan_bits);
  r.procnet("ipv4/conf/br0/loop", lan_loop ? "1" : "0");
  r.run_silent(notrack_rule("-D"));
}
