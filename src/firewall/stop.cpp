// stop_firewall, the ruleset that stays loaded while the firewall is stopped, and the
// connection-tracking bypass used while there is no WAN.
#include "firewall/firewall.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"

using fw::cat;

// Nothing is translated or marked, and nothing new from the WAN reaches the router or the LAN.
// The user chains stay declared so that rule switches find them.
std::string closed_ruleset(const fw_ctx& c) {
  std::string s;
  s.reserve(2048);
  s += "*mangle\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n"
       ":OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\nCOMMIT\n";
  s += "*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
       ":POSTROUTING ACCEPT [0:0]\n:upnp - [0:0]\nCOMMIT\n";
  s += "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n";
  if (c.log_level > 0) s += ":logaccept - [0:0]\n:logdrop - [0:0]\n:logreject - [0:0]\n";
  s += ":trigger_out - [0:0]\n:upnp - [0:0]\n:lan2wan - [0:0]\n";
  for (int n = 1; n <= 20; n++) s += cat(":grp_", n, " - [0:0]\n:advgrp_", n, " - [0:0]\n");
  if (c.log_level > 0)
    s += "-A logaccept -j ACCEPT\n-A logdrop -j DROP\n-A logreject -p tcp -j REJECT --reject-with tcp-reset\n";
  auto w = wan_candidates(c);
  if (!w.empty()) {
    s += "-A INPUT -i lo -j ACCEPT\n-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n";
    for (const auto& n : w) {
      s += cat("-A INPUT -i ", n, " -p udp --sport 67 --dport 68 -j ACCEPT\n");
      s += cat("-A INPUT -i ", n, " -j DROP\n");
    }
    s += "-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT\n";
    for (const auto& n : w) s += cat("-A FORWARD -i ", n, " -j DROP\n");
  }
  s += "COMMIT\n";
  return s;
}

// One restore replaces the tables: there is no moment with the filter open to the WAN.
int load_closed_ruleset(const fw_ctx& ctx) {
  if (fw_load_ruleset(closed_ruleset(ctx), "/tmp/.ipt_stopped") == 0) return 0;
  tv_logerr("firewall", "closed ruleset not loaded: flushing and dropping new WAN traffic by commands");
  eval_va("iptables", "-w", "-t", "nat", "-F");
  eval_va("iptables", "-w", "-t", "mangle", "-F");
  for (const auto& n : wan_candidates(ctx)) {
    eval_va("iptables", "-w", "-I", "INPUT", "-i", n, "-m", "state", "--state", "NEW", "-j", "DROP");
    eval_va("iptables", "-w", "-I", "FORWARD", "-i", n, "-m", "state", "--state", "NEW", "-j", "DROP");
  }
  return -1;
}

void stop_firewall() {
  {
  firewall_lock lock;
  run_stop("qos");
  eval_va("iptables", "-t", "raw", "-F");
  if (nvram_invmatch("sfe", "0")) stop_sfe();
  fw_ctx ctx = fw_make_ctx(fw_system_env());
  load_closed_ruleset(ctx);
  for (const char* m : {"ipt_webstr", "ipt_layer7", "xt_layer7", "ipt_ipp2p", "xt_ipp2p"}) rmmod(m);
  if (nvram_invmatchi("apd_enable", 0))
    for (const char* m : {"ipt_mark", "xt_mark", "ipt_mac", "xt_mac"}) rmmod(m);
  remove_one_to_one_aliases(ctx.wan_if);
  start_sfe();
  }
  eval_va_silence("wrtbwmon", "setup", "/tmp/bw.db");
}

// Packets to the router itself stay tracked: the answers to its own DNS, NTP and tunnel
// control traffic must be seen as ESTABLISHED by the closed WAN.
std::vector<std::string> notrack_rule(const char* op) {
  return {"iptables", "-t", "raw", op, "PREROUTING", "-m", "addrtype", "!", "--dst-type", "LOCAL", "-j", "NOTRACK"};
}

void conntrack_bypass() {
  if (nvram_match("sfe", "1") || nvram_match("sfe", "4") || nvram_match("sfe", "5")) return;
  run_opts quiet;
  quiet.silence = true;
  _evalpid(notrack_rule("-D"), quiet);
  _evalpid(notrack_rule("-A"));
}
