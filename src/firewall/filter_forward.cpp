// The FORWARD family: LAN, WAN and further routed networks, VPN pass-through, content blocking,
// the port forwards' filter lines, triggers, the DMZ host and the final drop.
#include "firewall/firewall.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

using fw::cat;

namespace {
bool nv1(const char* key) { return nvram_matchi(key, 1); }
bool nv_is(const char* key, std::string_view v) { return nvram_match(key, v); }
}  // namespace

// Lines are appended in the order the kernel tests them and the first final verdict wins, so
// moving a line changes the policy even when its text stays the same.
void forward_rules(fw_run& r) {
  const fw_ctx& c = r.c;
  const std::string& W = c.wan_if;
  const std::string& L = c.lan_if;
  const std::string &A = c.t_accept, &D = c.t_drop;
  const bool w = !W.empty();
  auto fwd = [&](const std::string& text) { r.add("-A FORWARD", text); };
  const auto others = fw::other_ifaces(c);
  auto isolated = [](const std::string& n) { return nvram_nmatch("1", "%s_isolation", n.c_str()); };

  // Stands ahead of the ESTABLISHED accept, so connections already running out through the WAN are
  // cut too, not just new ones.
  if (w && nv1("openvpncl_enable") && nv1("openvpncl_killswitch") && !nv_is("openvpncl_spbr", "1")) {
    fwd(cat("-o ", W, " -j ", D));
    tv_loginfo("openvpn", "General Killswitch for OpenVPN enabled via Firewall");
  }
  // Only NEW is dropped, so an isolated network can still answer. It must precede the line near
  // the end that accepts NEW from these same interfaces.
  if (c.lan_ok)
    for (const auto& n : others)
      if (isolated(n)) fwd(cat("-i ", n, " -d ", c.lan_ipaddr, '/', c.lan_netmask, " -m state --state NEW -j ", D));
  // Without restrictions, known connections are accepted here and skip the rest of the chain. With
  // them, the same accept is written after the lan2wan jumps, so packets of running connections
  // are checked as well.
  const bool restrictions = fw::restrictions_present();
  if (!restrictions) fwd(cat("-m state --state RELATED,ESTABLISHED -j ", A));
  if (w && nv1("filter_invalid")) {
    std::string wip = nvram_safe_get("wan_ipaddr");
    if (valid_ipv4(wip)) fwd(cat("! -s ", wip, " -o ", W, " -p tcp -m state --state INVALID -j ", D));
  }
  fwd("-j upnp");
  std::string tv = nvram_safe_get("tvnicfrom");
  if (nv1("dtag_vlan8") && nv1("wan_vdsl") && valid_ifname(tv)) {
    fwd(cat("-i ", tv, " -j ", A));
    fwd(cat("-o ", tv, " -j ", A));
  }
  for (const auto& n : others)
    if (fw::is_routed_interface(c, n) && nvram_nmatch("1", "%s_nat", n.c_str())) fwd(cat("-i ", n, " -j lan2wan"));
  fwd("-j lan2wan");
  // need() is tested last, so a missing extension is noted only when content blocking is really
  // configured.
  if (c.filter_on && c.webstr_mask != 0 && w && !L.empty() && r.need(FW_EXT_WEBSTR, "-m webstr")) {
    r.load("ipt_webstr");
    fwd(cat("-i ", L, " -o ", W, " -p tcp -m webstr --content ", c.webstr_mask, " -j ", c.t_reject));
  }
  if (restrictions) fwd(cat("-m state --state RELATED,ESTABLISHED -j ", A));
  if (!L.empty()) fwd(cat("-i ", L, " -o ", L, " -j ", A));
  // Traffic inside the LAN was accepted one line earlier; whatever else from the LAN gets this far
  // is dropped, and the LAN accepts below no longer match.
  if (nv1("pptpd_lockdown") && !L.empty()) fwd(cat("-i ", L, " -j ", D));
  if (c.filter_on && !L.empty()) {
    // Fields are protocol, first port and last port: tcp, 6000 and 6010 give "-p tcp --dport
    // 6000:6010", and "both" writes a tcp and a udp line. Incomplete or disabled entries are
    // skipped without a note.
    for (const auto& e : split_words(nvram_safe_get("filter_port"), " ")) {
      std::string p, a, b;
      if (!getentrybyidx(p, e, 0) || !getentrybyidx(a, e, 1) || !getentrybyidx(b, e, 2) || p == "disable") continue;
      long long x, y;
      // A reversed range must not get through: iptables refuses it, and one bad line makes
      // iptables-restore reject the table.
      if (!(p == "tcp" || p == "udp" || p == "both") || !fw::valid_port_text(a) || !fw::valid_port_text(b) ||
          !parse_int(a, x) || !parse_int(b, y) || x > y) {
        r.note(cat("skipped filter_port entry \"", e, "\""));
        continue;
      }
      if (p != "udp") fwd(cat("-i ", L, " -p tcp --dport ", a, ':', b, " -j ", D));
      if (p != "tcp") fwd(cat("-i ", L, " -p udp --dport ", a, ':', b, " -j ", D));
    }
  }
  if (nv_is("wk_mode", "ospf")) fwd(cat("-p ospf -j ", A));
  if (nv_is("wk_mode", "bgp")) {
    fwd(cat("-p tcp --sport 179 -j ", A));
    fwd(cat("-p tcp --dport 179 -j ", A));
  }
  if (nv_is("wk_mode", "olsr")) {
    fwd(cat("-p udp --dport 698 -j ", A));
    fwd(cat("-p udp --sport 698 -j ", A));
  }
  if (nv1("wl0_br1_enable")) {
    // With 1, br0 may open connections to br1 and only replies return; 2 is the mirror image. Any
    // other value lets br1 open to br0.
    if (nvram_matchi("wl0_br1_nat", 1)) {
      fwd(cat("-i br0 -o br1 -j ", A));
      fwd(cat("-o br0 -i br1 -m state --state ESTABLISHED,RELATED -j ", A));
    } else if (nvram_matchi("wl0_br1_nat", 2)) {
      fwd(cat("-o br0 -i br1 -j ", A));
      fwd(cat("-i br0 -o br1 -m state --state ESTABLISHED,RELATED -j ", A));
    } else {
      fwd(cat("-i br1 -o br0 -j ", A));
    }
    if (w) fwd(cat("-i br1 -o ", W, " -j ", A));
  }
  r.actions.push_back({fw_action::STATES_SERVICE, {}, "pptp_pass", "vpn_modules"});
  if (c.filter_on && w) {
    // PPTP needs two lines, as port 1723 carries only control and the tunnelled data travels as
    // GRE.
    if (nv1("pptp_pass") && c.lan_ok) {
      fwd(cat("-o ", W, " -s ", c.lan_ipaddr, '/', c.lan_bits, " -p tcp --dport 1723 -j ", A));
      fwd(cat("-o ", W, " -s ", c.lan_ipaddr, '/', c.lan_bits, " -p gre -j ", A));
    }
    if (nvram_matchi("pptp_pass", 0)) fwd(cat("-o ", W, " -p tcp --dport 1723 -j ", D));
    if (nvram_matchi("l2tp_pass", 0)) fwd(cat("-o ", W, " -p udp --dport 1701 -j ", D));
    if (nvram_matchi("ipsec_pass", 0)) fwd(cat("-o ", W, " -p udp --dport 500 -j ", D));
  }
  if (fw::multicast_on(c) > 0) {
    std::string mi;
    const bool iptv = (nv1("dtag_vlan8") && nv1("wan_vdsl")) ||
                      ((nv_is("wan_proto", "pptp") || nv_is("wan_proto", "l2tp") || nv_is("wan_proto", "pppoe_dual")) &&
                       nv1("pptp_iptv") && !tv.empty());
    // tv can be empty or malformed here, hence the name check before it goes into a rule.
    mi = iptv ? tv : W;
    if (!mi.empty() && valid_ifname(mi)) fwd(cat("-i ", mi, " -p udp --destination 224.0.0.0/4 -j ", A));
  }
  // The nat stage ran earlier and parked these filter lines; they go in here, ahead of the final
  // drop. Clearing the buffer keeps them from being written twice.
  if (!r.deferred.empty()) {
    r.out.append(r.deferred);
    r.out.push_back('\n');
    r.deferred.clear();
    r.deferred.shrink_to_fit();
  }
  // Lets the interface loop test the bit directly instead of calling need(), which leaves a note
  // when the extension is absent.
  const bool trig = r.c.env.ext & FW_EXT_TRIGGER;
  if (w && !L.empty()) {
    if (r.need(FW_EXT_TRIGGER, "-j TRIGGER --trigger-type in")) fwd(cat("-i ", W, " -o ", L, " -j TRIGGER --trigger-type in"));
    fwd(cat("-i ", L, " -j trigger_out"));
  }
  // The two parts are joined without a separator, so lan_prefix has to end in a dot: "192.168.1."
  // and "50" give 192.168.1.50.
  if (c.dmz && !L.empty()) fwd(cat("-o ", L, " -d ", c.lan_prefix, c.dmz_ip, " -j ", A));
  for (const auto& n : others) {
    if (isolated(n)) {
      fwd(cat("-i br0 -o ", n, " -m state --state NEW -j ", D));
      // Inserted with -I, so it lands at the head of INPUT, before the drop that input_rules
      // writes for new connections from isolated networks.
      if (nv1("privoxy_transp_enable") && c.lan_ok)
        r.line(cat("-I INPUT -i ", n, " -d ", c.lan_ipaddr, '/', c.lan_netmask, " -p tcp --dport 8118 -j ", A));
    }
    if (w) {
      if (trig) fwd(cat("-i ", W, " -o ", n, " -j TRIGGER --trigger-type in"));
      fwd(cat("-i ", n, " -j trigger_out"));
      fwd(cat("-i ", n, " -m state --state NEW -j ", A));
    }
  }
  if (!L.empty()) fwd(cat("-i ", L, " -m state --state NEW -j ", A));
  bridge_rules(r, "FORWARD", 1);
  // With the filter off no drop is written, and unmatched packets fall to the chain policy.
  if (c.filter_on) fwd(cat("-j ", D));
  // The function is a weak symbol, so its address is null when nothing defines it. Its lines fill
  // lan2wan and the group chains, so following the FORWARD drop does no harm.
  if (restriction_rules) restriction_rules(r, c.lan_prefix);
  port_trigger_rules(r, nvram_safe_get("port_trigger"));
}
