// The INPUT family: services of the router reachable from the WAN, brute-force limits,
// isolated networks, the final drop; and the rules for additional bridges.
#include "firewall/firewall.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

using fw::cat;

namespace {
// Builds the iptables INPUT chain from the settings and from a context that names the interfaces
// and the accept and drop targets. iptables takes the first rule that decides a packet, so the
// order of the calls is the policy: established traffic first, then the services with each limit
// ahead of its accept, then the local networks, and a drop of the remainder at the end. Rules,
// notes on refused settings and commands all go to the fw_run object. bridge_rules supplies the
// part for additional bridges just before that drop and can also write FORWARD and OUTPUT rules.
bool nv1(const char* key) { return nvram_matchi(key, 1); }
bool nv_is(const char* key, std::string_view v) { return nvram_match(key, v); }
}  // namespace

void input_rules(fw_run& r) {
  const fw_ctx& c = r.c;
  const std::string& W = c.wan_if;
  const std::string& L = c.lan_if;
  const std::string &A = c.t_accept, &D = c.t_drop;
  // Without a WAN interface the rules that name it are left out, as "-i" would have no argument.
  const bool w = !W.empty();
  auto in = [&](const std::string& text) { r.add("-A INPUT", text); };
  // A port from the settings, validated; empty when refused.
  auto port = [&](const char* key) {
    std::string p = nvram_safe_get(key);
    if (fw::valid_port_text(p)) return p;
    r.note(cat("skipped ", key, " \"", p, "\""));
    return std::string();
  };

  // Placed first so that replies to the router's own connections do not fall through to the final
  // drop, and so that the limits below see only packets that are not part of an accepted
  // connection.
  in(cat("-m state --state RELATED,ESTABLISHED -j ", A));
  if (nv1("filter_invalid")) in(cat("-m state --state INVALID -j ", D));
  if (nv1("dtag_vlan8") && nv1("wan_vdsl")) {
    std::string tv = nvram_safe_get("tvnicfrom");
    if (valid_ifname(tv)) in(cat("-i ", tv, " -j ", A));
  }
  if (w) {
    // Must stay ahead of the accept for port 1723 below, which would otherwise take the packet
    // before logbrute saw it.
    if (nv1("pptpd_enable") && nv1("limit_pptp")) in(cat("-i ", W, " -p tcp --dport 1723 -j logbrute"));
    if (nv_is("wan_proto", "dhcp") || nv_is("wan_proto", "dhcp_auth"))
      in(cat("-i ", W, " -p udp --sport 67 --dport 68 -j ", A));
  }
  const bool pptp = nv1("pptpd_enable") || nv1("pptpd_client_enable") || nv_is("wan_proto", "pptp");
  if (pptp) {
    if (w) {
      in(cat("-i ", W, " -p tcp --dport 1723 -j ", A));
      // Protocol 47 is GRE, which carries the tunnel's data; TCP port 1723 is only its control
      // connection.
      in(cat("-i ", W, " -p 47 -j ", A));
    }
    // A PPTP link's own GRE arrives on its underlay, which W no longer names once the link
    // is up (W is then the PPP interface); a kernel without the PPTP helper tracks it as new.
    if (nv_is("wan_proto", "pptp")) {
      std::string u = nvram_safe_get("pptp_ifname");
      if (valid_ifname(u) && u != W) in(cat("-i ", u, " -p 47 -j ", A));
    }
    if (nv1("pptpd_lockdown") && !L.empty()) {
      in(cat("-i ", L, " -p udp --sport 67 --dport 68 -j ", A));
      // Stands before the general accept for new LAN connections further down, so that rule no
      // longer lets LAN traffic in while lockdown is on.
      in(cat("-i ", L, " -j ", D));
    }
  }
  if (w && nv1("proftpd_enable") && nv1("proftpd_wan")) {
    std::string p = port("proftpd_port");
    if (!p.empty()) {
      if (nv1("limit_ftp")) in(cat("-i ", W, " -p tcp --dport ", p, " -j logbrute"));
      in(cat("-i ", W, " -p tcp --dport ", p, " -j ", A));
    }
  }
  if (w && nv1("lighttpd_enable") && nv1("lighttpd_wan")) {
    for (const char* key : {"lighttpd_port", "lighttpd_sslport"}) {
      std::string p = port(key);
      if (!p.empty()) in(cat("-i ", W, " -p tcp --dport ", p, " -j ", A));
    }
  }
  if (nv1("openvpn_enable")) {
    std::string proto = nvram_safe_get("openvpn_proto");
    bool udp = proto == "udp" || proto == "udp4" || proto == "udp6";
    bool tcp = proto == "tcp-server" || proto == "tcp4-server" || proto == "tcp6-server";
    // A protocol outside these six spellings opens no port. The tun2 rules below do not depend on
    // it and are still added.
    if (w && (udp || tcp)) {
      std::string p = port("openvpn_port");
      if (!p.empty()) in(cat("-i ", W, udp ? " -p udp --dport " : " -p tcp --dport ", p, " -j ", A));
    }
    if (nv_is("openvpn_tuntap", "tun")) {
      r.add("-A INPUT", cat("-i tun2 -j ", A));
      r.add("-A FORWARD", cat("-i tun2 -j ", A));
    }
  }
  // UDP port 520 is RIP. It is accepted on the WAN unless dr_wan_rx is 0, and the next rule does
  // the same for the LAN with dr_lan_rx.
  if (w && c.wan_active && nvram_invmatchi("dr_wan_rx", 0)) in(cat("-p udp -i ", W, " --dport 520 -j ", A));
  if (!L.empty() && nvram_invmatchi("dr_lan_rx", 0)) in(cat("-p udp -i ", L, " --dport 520 -j ", A));
  for (const auto& n : split_words(nvram_safe_get("no_route_if"), " ")) {
    if (valid_ifname(n)) in(cat("-p udp -i ", n, " --dport 520 -j ", D));
    else r.note(cat("skipped no_route_if word \"", n, "\""));
  }
  if (w) {
    // Protocol 41 is IPv6 carried inside IPv4, as used by tunnels such as 6in4.
    if (nv1("ipv6_enable")) in(cat("-i ", W, " -p 41 -j ", A));
    if (nv_is("wk_mode", "ospf")) in(cat("-i ", W, " -p ospf -j ", A));
    else if (nv_is("wk_mode", "bgp")) in(cat("-i ", W, " -p tcp --dport 179 -j ", A));
    else if (nv_is("wk_mode", "olsr")) in(cat("-i ", W, " -p udp --dport 698 -j ", A));
  }
  if (nv1("wl0_br1_enable") && !nvram_matchi("wl0_br1_nat", 1) && !nvram_matchi("wl0_br1_nat", 2))
    in(cat("-i br1 -j ", A));
  if (nv1("wl1_br1_enable") && !nvram_matchi("wl1_br1_nat", 1) && !nvram_matchi("wl1_br1_nat", 2))
    in(cat("-i br1 -j ", A));
  if (w && c.lan_ok) {
    // With allowed sources set, only connections that came through their source-checked DNAT
    // rules are accepted: one sent to the LAN address directly is not.
    const char* via = fw::remote_anyone() ? " -j " : " -m conntrack --ctstate DNAT -j ";
    // Matches the LAN address although the packet came from the WAN, because DNAT rewrites the
    // destination before the INPUT chain sees it.
    if (c.remote_web) in(cat("-i ", W, " -p tcp -d ", c.lan_ipaddr, " --dport ", c.web_admin_port, via, A));
    if (c.remote_ssh) {
      std::string p = port("sshd_port");
      if (!p.empty()) {
        // Uses the same source condition as the accept below, so logbrute is given only
        // connections that rule could let in.
        if (nv1("limit_ssh")) in(cat("-i ", W, " -p tcp -d ", c.lan_ipaddr, " --dport ", p, via, "logbrute"));
        in(cat("-i ", W, " -p tcp -d ", c.lan_ipaddr, " --dport ", p, via, A));
      }
    }
    if (c.remote_telnet) {
      if (nv1("limit_telnet")) in(cat("-i ", W, " -p tcp -d ", c.lan_ipaddr, " --dport 23", via, "logbrute"));
      in(cat("-i ", W, " -p tcp -d ", c.lan_ipaddr, " --dport 23", via, A));
    }
  }
  if (w) {
    // block_wan drops ICMP only while the filter is on; with the filter off, ICMP is accepted
    // whatever that setting says.
    if (c.wan_active) in(cat("-i ", W, " -p icmp -j ", (c.filter_on && nv1("block_wan")) ? D : A));
    in(cat("-i ", W, " -p igmp -j ", fw::multicast_on(c) ? A : D));
    // An inactive filter overrides block_snmp, and block_ident below works the same way.
    if (nv1("snmpd_enable") && (nvram_matchi("block_snmp", 0) || !c.filter_on))
      in(cat("-i ", W, " -p udp --dport 161 -j ", A));
    if (nv1("vncr_enable")) {
      in(cat("-p tcp -i ", W, " --dport 5900 -j ", A));
      in(cat("-p tcp -i ", W, " --dport 5500 -j ", A));
    }
    if (nv1("tor_enable")) {
      if (nv1("tor_relay")) in(cat("-p tcp -i ", W, " --dport 9001 -j ", A));
      if (nv1("tor_dir")) in(cat("-p tcp -i ", W, " --dport 9030 -j ", A));
    }
    if (nvram_matchi("block_ident", 0) || !c.filter_on) in(cat("-i ", W, " -p tcp --dport 113 -j ", A));
  }
  // Names the built-in ACCEPT and not the configured accept target, so loopback does not depend on
  // that setting.
  in("-i lo -m state --state NEW -j ACCEPT");
  if (!L.empty()) in(cat("-i ", L, " -m state --state NEW -j ", A));
  for (const auto& n : split_words(nvram_safe_get("no_firewall_if"), " ")) {
    if (valid_ifname(n)) in(cat("-i ", n, " -m state --state NEW -j ", A));
    else r.note(cat("skipped no_firewall_if word \"", n, "\""));
  }
  for (const auto& n : fw::other_ifaces(c)) {
    // An isolated network may reach only DHCP and DNS on the router. The three accepts must come
    // before the drop, and the drop before the routed-interface accept below, which would
    // otherwise let new connections in.
    if (nvram_nmatch("1", "%s_isolation", n.c_str())) {
      in(cat("-i ", n, " -p udp --dport 67 -j ", A));
      in(cat("-i ", n, " -p udp --dport 53 -j ", A));
      in(cat("-i ", n, " -p tcp --dport 53 -j ", A));
      in(cat("-i ", n, " -m state --state NEW -j ", D));
    }
    if (fw::is_routed_interface(c, n)) in(cat("-i ", n, " -j ", A));
  }
  bridge_rules(r, "INPUT", 0);
  // Has to stay last, since a rule appended after this unconditional jump would not be reached by
  // dropped packets.
  in(cat("-j ", D));
}

// Brings up each configured bridge and adds one accept rule for it. Mode 1 with a WAN interface
// gives a FORWARD rule from the bridge to the WAN whatever chain says; otherwise OUTPUT matches
// the bridge as the outgoing interface and other chains as the incoming one.
void bridge_rules(fw_run& r, std::string_view chain, int mode) {
  const fw_ctx& c = r.c;
  for (const auto& e : split_words(nvram_safe_get("bridges"), " ")) {
    std::string br;
    if (!getentrybyidx(br, e, 0) || br.empty()) continue;
    if (!valid_ifname(br)) {
      r.note(cat("skipped bridge \"", br, "\""));
      continue;
    }
    // Skips bridges that do not exist, and all of them when the context has no if_exists function.
    if (!c.env.if_exists || !c.env.if_exists(br)) continue;
    std::string ip, mask;
    // The address is set only when address and mask are both present, valid and not 0.0.0.0.
    // Otherwise the bridge is just brought up, which does not change its address.
    if (nvram_get(cat(br, "_ipaddr"), ip) && nvram_get(cat(br, "_netmask"), mask) && ip != "0.0.0.0" &&
        mask != "0.0.0.0" && valid_ipv4(ip) && fw::mask_bits(mask) >= 0)
      r.run({"ifconfig", br, ip, "netmask", mask, "up"});
    else
      r.run({"ifconfig", br, "up"});
    if (mode == 1 && !c.wan_if.empty())
      r.add("-A FORWARD", cat("-i ", br, " -o ", c.wan_if, " -j ", c.t_accept));
    else if (chain == "OUTPUT")
      r.add("-A", cat(chain, " -o ", br, " -j ", c.t_accept));
    else
      r.add("-A", cat(chain, " -i ", br, " -j ", c.t_accept));
  }
}
