// The IPv6 filter, rebuilt command by command after the IPv4 ruleset is loaded.
#include "firewall/firewall.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

using fw::cat;

namespace {

bool nv1(const char* key) { return nvram_matchi(key, 1); }
bool nv_is(const char* key, std::string_view v) { return nvram_match(key, v); }

using argv_t = std::vector<std::string>;

// Collects commands as separate argument words, in the order they are to run, without starting any
// of them.
struct cmds {
  std::vector<argv_t> list;
  // "ip6tables" followed by the words of text (blank separated) and then the target's words.
  void add(std::string_view prog, std::string_view text, std::string_view target = {}) {
    // Both texts are cut at blanks, so a target may be several words: "ACCEPT -m limit --limit
    // 30/minute" becomes five arguments.
    argv_t a{std::string(prog)};
    for (auto& w : split_words(text, " ")) a.push_back(w);
    for (auto& w : split_words(target, " ")) a.push_back(w);
    list.push_back(std::move(a));
  }
  void v6(std::string_view text, std::string_view target = {}) { add("ip6tables", text, target); }
  // For arguments that contain a blank themselves, such as the log prefix "ACCEPT ", whose
  // trailing blank add would lose.
  void v6words(argv_t words) {
    words.insert(words.begin(), "ip6tables");
    list.push_back(std::move(words));
  }
};

// Fills the three log chains, which must exist by now. LOG lets a packet go on to the next rule,
// so the LOG lines have to stand before the verdict that closes their chain.
void log_chains(cmds& c, const fw_ctx& x) {
  if (nv1("log_accepted"))
    c.v6words({"-A", "logaccept", "-m", "state", "--state", "NEW", "-j", "LOG", "--log-prefix", "ACCEPT ",
               "--log-tcp-sequence", "--log-tcp-options", "--log-ip-options"});
  c.v6("-A logaccept -j ACCEPT");
  if (nv1("log_dropped")) {
    c.v6words({"-A", "logdrop", "-m", "state", "--state", "NEW", "-j", "LOG", "--log-prefix", "DROP ",
               "--log-tcp-sequence", "--log-tcp-options", "--log-ip-options"});
    if (x.gateway && nv1("filter_invalid"))
      c.v6words({"-A", "logdrop", "-m", "state", "--state", "INVALID", "-j", "LOG", "--log-prefix", "DROP ",
                 "--log-tcp-sequence", "--log-tcp-options", "--log-ip-options"});
  }
  c.v6("-A logdrop -j DROP");
  if (nv1("log_rejected"))
    c.v6words({"-A", "logreject", "-j", "LOG", "--log-prefix", "WEBDROP ", "--log-tcp-sequence",
               "--log-tcp-options", "--log-ip-options"});
  // Packets other than TCP run off the end of this chain and return to the one that jumped here.
  c.v6("-A logreject -p tcp -j REJECT --reject-with icmp6-adm-prohibited");
}

}  // namespace

// Builds the list that ipv6_filter then runs. The first verdict wins, so accepts are appended
// before the closing reject, and whatever is added after it goes in at the head. Skipped settings
// are reported through notes; a null pointer discards the reports.
std::vector<argv_t> ipv6_filter_commands(const fw_ctx& x, std::vector<std::string>* notes) {
  cmds c;
  auto note = [&](std::string s) { if (notes) notes->push_back(std::move(s)); };
  std::string W = x.env.wan_face ? x.env.wan_face() : std::string();
  // A malformed name is treated like having no WAN: w turns false and the rules tied to W are left
  // out, while the rest is still built.
  if (!W.empty() && !valid_ifname(W)) {
    note(cat("IPv6: skipped WAN interface \"", W, "\""));
    W.clear();
  }
  const std::string& L = x.lan_if;
  const std::string &A = x.t_accept, &D = x.t_drop;
  const bool w = !W.empty();

  // Closed first: the chains are rebuilt under DROP policies.
  c.v6("-P INPUT DROP");
  c.v6("-P FORWARD DROP");
  c.v6("-F INPUT");
  c.v6("-F FORWARD");
  c.v6("-F OUTPUT");
  c.v6("-F");
  // A chain can be deleted only when it is empty and nothing jumps to it, so the flushes have to
  // come first.
  c.v6("-X");
  // Created empty now because ip6tables refuses a jump to a chain that does not exist; log_chains
  // fills them near the end.
  if (x.log_level > 0) {
    c.v6("-N logdrop");
    c.v6("-N logaccept");
    c.v6("-N logreject");
  }
  c.v6("-P OUTPUT ACCEPT");
  // A type 0 routing header lets the sender pick the hops. These drops stand ahead of the
  // ESTABLISHED accepts, which would otherwise pass such packets on a known connection.
  c.v6("-A INPUT -m rt --rt-type 0 -j", D);
  c.v6("-A FORWARD -m rt --rt-type 0 -j", D);
  c.v6("-A OUTPUT -m rt --rt-type 0 -j", D);
  c.v6("-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j", A);
  if (nv1("filter_invalid")) c.v6("-A INPUT -m conntrack --ctstate INVALID -j", D);

  if (w && (x.remote_web || x.remote_ssh || x.remote_telnet)) {
    if (!fw::remote_anyone()) {
      // The allowed sources are IPv4 ranges: nothing is opened for IPv6.
      note("IPv6 remote management closed: the allowed sources are IPv4 addresses");
    } else {
      if (x.remote_web) c.v6(cat("-A INPUT -i ", W, " -p tcp --dport ", x.web_admin_port, " -j"), A);
      if (x.remote_ssh) {
        std::string p = nvram_safe_get("sshd_port");
        if (fw::valid_port_text(p)) c.v6(cat("-A INPUT -i ", W, " -p tcp --dport ", p, " -j"), A);
        else note(cat("IPv6: skipped sshd_port \"", p, "\""));
      }
      if (x.remote_telnet) c.v6(cat("-A INPUT -i ", W, " -p tcp --dport 23 -j"), A);
    }
  }
  c.v6("-A INPUT -i lo -j", A);
  // ::1 is valid only inside a host, so as a source on another interface it is forged.
  c.v6("-A INPUT ! -i lo -s ::1/128 -j", D);
  c.v6("-A FORWARD -s ::1/128 -j", D);
  if (w) {
    c.v6(cat("-A INPUT -i ", W, " -s fc00::/7 -j"), D);
    c.v6(cat("-A FORWARD -i ", W, " -s fc00::/7 -j"), D);
  }
  c.v6("-A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -j", A);
  // DHCPv6 answers go from port 547 to port 546. The client asks by multicast, so conntrack cannot
  // tie the answer to the request and sees it as NEW.
  c.v6("-A INPUT -p udp --sport 547 --dport 546 -m conntrack --ctstate NEW -j", A);
  if (!L.empty()) c.v6(cat("-A INPUT -i ", L, " -j"), A);
  c.v6("-A INPUT -s fe80::/10 -j", A);
  c.v6("-A INPUT -d ff00::/8 -j", A);
  if (!L.empty()) c.v6(cat("-A FORWARD -m conntrack --ctstate NEW -i ", L, " -j"), A);
  // Without the WAN and its carrier device, as in the IPv4 rules.
  for (const auto& n : fw::other_ifaces(x, true)) {
    if (n == W || n.size() > 32 || !fw::is_routed_interface(x, n)) continue;
    // Like the LAN, these networks may open connections through the router and reach the router
    // itself.
    c.v6(cat("-A FORWARD -m conntrack --ctstate NEW -i ", n, " -j"), A);
    c.v6(cat("-A INPUT -i ", n, " -j"), A);
  }
  // The flushes above touch the filter table alone, so without this delete the mangle rule would
  // pile up with repeated runs.
  c.v6("-t mangle -D FORWARD -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");
  c.v6("-t mangle -A FORWARD -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");
  if (w && (nv_is("wan_proto", "iphone") || nv_is("wan_proto", "android") || nv_is("wan_proto", "3g"))) {
    // Not an ip6tables command: ipv6_filter recognises the first word and loads the module, which
    // must happen before the HL rules.
    c.list.push_back({"insmod", "xt_HL"});
    c.v6(cat("-t mangle -D POSTROUTING -o ", W, " -j HL --hl-set 65"));
    c.v6(cat("-t mangle -I POSTROUTING -o ", W, " -j HL --hl-set 65"));
  }
  c.v6("-A INPUT -p ipv6-icmp --icmpv6-type 128 -j", cat(A, " -m limit --limit 30/minute"));
  for (int n : {1, 2, 3, 4, 128, 129}) c.v6(cat("-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type ", n, " -j"), A);
  // Neighbour discovery must come from the same link. Routers lower the hop limit by one, so a
  // packet that still shows 255 has crossed none.
  for (int n : {133, 134, 135, 136, 141, 142})
    c.v6(cat("-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type ", n, " -m hl --hl-eq 255 -j"), A);
  for (int n : {130, 131, 132, 143})
    c.v6(cat("-A INPUT -s fe80::/10 -p ipv6-icmp -m icmp6 --icmpv6-type ", n, " -j"), A);
  for (int n : {148, 149}) c.v6(cat("-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type ", n, " -m hl --hl-eq 255 -j"), A);
  for (int n : {151, 152, 153})
    c.v6(cat("-A INPUT -s fe80::/10 -p ipv6-icmp -m icmp6 --icmpv6-type ", n, " -m hl --hl-eq 1 -j"), A);
  for (int n : {144, 145, 146, 147}) c.v6(cat("-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type ", n, " -j"), A);
  // Type 2, packet too big, has to reach the hosts behind the router: IPv6 routers do not
  // fragment, so path MTU discovery depends on it.
  for (int n : {1, 2, 3, 4, 128, 129}) c.v6(cat("-A FORWARD -p ipv6-icmp -m icmp6 --icmpv6-type ", n, " -j"), A);

  std::string typ = nvram_safe_get("ipv6_typ");
  // These tunnels carry IPv6 inside IPv4 protocol 41, so the outer packet is admitted by iptables.
  // It is inserted at the head because the IPv4 rules are already loaded.
  if (typ == "ipv6rd" || typ == "ipv6in4" || typ == "ipv6to4") c.add("iptables", "-I INPUT -p 41 -j", A);
  if (typ == "ipv6in4") {
    std::string end = nvram_safe_get("ipv6_tun_end_ipv4");
    if (!end.empty() && end != "0.0.0.0") {
      if (valid_ipv4(end)) c.add("iptables", cat("-I INPUT -p icmp -s ", end, " -j"), A);
      else note(cat("IPv6: skipped ipv6_tun_end_ipv4 \"", end, "\""));
    }
    c.v6("-A FORWARD -o ip6tun -j", A);
  }
  if (x.filter_on && !nv_is("wan_proto", "disabled")) {
    if (x.log_level <= 0) {
      c.v6("-A INPUT -j REJECT --reject-with icmp6-adm-prohibited");
      c.v6("-A FORWARD -j REJECT --reject-with icmp6-adm-prohibited");
    } else {
      c.v6("-A INPUT -j", x.t_reject);
      c.v6("-A FORWARD -j", x.t_reject);
      log_chains(c, x);
    }
  } else {
    // With the filter off, the accepts go in at the head and override the drops above. The log
    // chains are still filled, since an empty chain returns without a verdict.
    c.v6("-I INPUT -j", A);
    c.v6("-I FORWARD -j", A);
    if (x.log_level > 0) log_chains(c, x);
  }
  // The closing rules are in place by now, so these go in at the head; appended, they would sit
  // behind the reject and have no effect.
  if (nv1("openvpn_enable") && !nvram_empty("openvpn_v6netmask") && nv1("ipv6_enable")) {
    std::string proto = nvram_safe_get("openvpn_proto"), p = nvram_safe_get("openvpn_port");
    const bool udp = proto == "udp" || proto == "udp6", tcp = proto == "tcp-server" || proto == "tcp6-server";
    if ((udp || tcp) && w) {
      if (fw::valid_port_text(p)) c.v6(cat("-I INPUT -p ", udp ? "udp" : "tcp", " --dport ", p, " -i ", W, " -j"), A);
      else note(cat("IPv6: skipped openvpn_port \"", p, "\""));
    }
    if (nv_is("openvpn_tuntap", "tun")) {
      c.v6("-I INPUT -i tun2 -j", A);
      c.v6("-I FORWARD -i tun2 -j", A);
    }
  }
  // A returned member is not moved implicitly, so without std::move the whole list would be
  // copied.
  return std::move(c.list);
}

void ipv6_filter() { ipv6_filter(fw_make_ctx(fw_system_env())); }

void ipv6_filter(const fw_ctx& ctx) {
  insmod("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle");
  std::vector<std::string> notes;
  for (const auto& a : ipv6_filter_commands(ctx, &notes)) {
    if (a[0] == "insmod") {
      insmod(a[1]);
      continue;
    }
    run_opts o;
    // A delete before the add fails when the rule is not there yet.
    o.silence = a.size() > 3 && a[1] == "-t" && a[3] == "-D";
    _evalpid(a, o);
  }
  // Notes quote nvram text, which may hold a percent sign, so they are passed as an argument and
  // not as the format.
  for (const auto& n : notes) tv_loginfo("firewall", "%s", n.c_str());
}
