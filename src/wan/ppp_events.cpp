// pppd's ip-up / ip-down hooks, the pppoecd disconnect callback, checkwanip and wanup.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "sysinit/sysinit.h"
#include "service/stop_daemon.h"
#include "wan/wan.h"

// Turns PPP link events into NVRAM settings, routes and service restarts. ipup_main checks what
// pppd passes in the environment, stores it and finishes with wan_done; ipdown_main puts gateways
// back and adds up traffic; disconnected_pppoe_main restarts a pppoecd connection; checkwanip_main
// prints the address that ip-up stored. Both pppd hooks first wait here for a pending action,
// polling five times a second with one last check at the deadline, so 0 seconds means a single
// check. On false they log and carry on, so an event is not lost to a stuck action.
bool wait_action_done(int seconds) {
  for (int i = 0; i < seconds * 5; i++) {
    if (!check_action()) return true;
    usleep(200 * 1000);
  }
  return !check_action();
}

// An unset variable gives "". With strip_blanks, spaces and tabs are dropped wherever they stand,
// not just at the ends, and the result is cut to 127 bytes.
std::string env_value(const char* name, bool strip_blanks) {
  const char* v = getenv(name);
  if (!v) return "";
  std::string s;
  for (const char* p = v; *p; p++)
    if (!strip_blanks || (*p != ' ' && *p != '\t')) s += *p;
  if (s.size() > 127) s.resize(127);
  return s;
}

static bool parse_u63(std::string_view s, long long& out) {
  // Empty text counts as zero, so a counter that was never stored can start from nothing.
  if (s.empty()) {
    out = 0;
    return true;
  }
  return parse_int(s, out) && out >= 0;
}

bool sum_u64_text(std::string_view old_total, std::string_view add, std::string& out) {
  long long a, b;
  if (!parse_u63(old_total, a) || !parse_u63(add, b)) return false;
  // Tested before adding, because signed overflow is undefined. As b is not negative, the
  // subtraction cannot overflow: a total of LLONG_MAX plus 1 is refused, while "" plus "1500"
  // gives "1500".
  if (a > LLONG_MAX - b) return false;
  out = strfmt("%lld", a + b);
  return true;
}

bool add_traffic(const char* key, const char* env) {
  const char* v = getenv(env);
  std::string sum;
  // A missing variable adds zero. When either number is bad, the stored total stays untouched.
  if (!sum_u64_text(nvram_safe_get(key), v ? chomp(v) : "", sum)) {
    tv_loginfo("pppd", "%s not updated: bad counter", key);
    return false;
  }
  nvram_set(key, sum);
  return true;
}

// The link marker: argument appended without a newline; errno on failure.
static int append_link(const char* path, const std::string& text) {
  if (append_file(path, text) != 0) {
    int e = errno;
    perror(path);
    return e;
  }
  return 0;
}

int ipup_main(int argc, char** argv) {
  std::string iface = env_value("IFNAME", false);
  // An empty name is let through here; any other must be valid because it becomes part of the pid
  // file path and is handed to ifconfig.
  if (!iface.empty() && !valid_ifname(iface)) {
    tv_loginfo("pppd", "IFNAME refused");
    return EINVAL;
  }
  if (!wan_event_begin("pppd", "ip-up", "pppd", iface.empty() ? "" : "/var/run/" + iface + ".pid")) return 0;
  std::string arg1 = argc > 1 && argv[1] ? argv[1] : "";
  // This short form only reports the link as done: the listener, the link marker and the address
  // settings are left alone.
  if (arg1 == "wwan0" && argc > 2 && argv[2] && std::string_view(argv[2]) == "fastpath") {
    wan_done("wwan0");
    return 0;
  }
  stop_daemon("listen", "activity listener");
  nvram_set("wan_iface", iface);
  if (!wait_action_done()) tv_loginfo("pppd", "pending action did not end; ip-up handled");
  if (!valid_ifname(arg1)) {
    tv_loginfo("pppd", "interface argument refused");
    return EINVAL;
  }
  ensure_private_dir("/tmp/ppp", 0755);
  // A marker that cannot be opened ends the hook with that errno, before any address is stored and
  // without wan_done.
  if (int e = append_link("/tmp/ppp/link", arg1)) return e;

  std::string proto = nvram_safe_get("wan_proto");
  nvram_set("pppd_pppifname", iface);
  if (proto == "pppoe" || proto == "pppoe_dual") nvram_set("pppoe_ifname", iface);

  std::string local = env_value("IPLOCAL", true);
  if (!local.empty()) {
    if (!valid_ipv4(local)) {
      tv_loginfo("pppd", "IPLOCAL refused");
    } else {
      if (!iface.empty()) ifconfig(iface, 0x1043, local, "255.255.255.255");
      if (proto == "pppoe" || proto == "pppoe_dual" || proto == "3g") {
        // The old wan_ipaddr is read while the list is built, before set_all runs, so
        // wan_ipaddr_buf receives the previous address.
        wanlib::set_all({{"wan_ipaddr_buf", nvram_safe_get("wan_ipaddr")},
                        {"wan_ipaddr", local},
                        {"wan_netmask", "255.255.255.255"}});
        if (proto == "3g") nvram_unset("3gnetmodetoggle");
      } else if (proto == "pptp") {
        // PPTP and L2TP run over an existing WAN address, so wan_ipaddr is kept and the tunnel's
        // address gets a key of its own, which checkwanip_main reads for these types.
        wanlib::set_all({{"wan_ipaddr_buf", nvram_safe_get("wan_ipaddr")}, {"pptp_get_ip", local}});
      } else if (proto == "l2tp") {
        wanlib::set_all({{"wan_ipaddr_buf", nvram_safe_get("wan_ipaddr")}, {"l2tp_get_ip", local}});
      }
    }
  }
  std::string remote = env_value("IPREMOTE", true);
  if (!remote.empty()) {
    if (!valid_ipv4(remote)) {
      tv_loginfo("pppd", "IPREMOTE refused");
    } else {
      nvram_set("wan_gateway", remote);
      if (proto == "pptp") replace_default_route(remote, iface);
    }
  }
  std::string dns;
  for (const char* k : {"DNS1", "DNS2"}) {
    std::string d = env_value(k, true);
    if (d.empty()) continue;
    if (!valid_ipv4(d)) {
      tv_loginfo("pppd", "%s refused", k);
      continue;
    }
    if (!dns.empty()) dns += ' ';
    dns += d;
  }
  // Refused servers are left out and the rest are joined by a space. With none left the key is
  // emptied, so servers of an earlier session do not linger.
  nvram_set("wan_get_dns", dns);
  for (auto [env, key] : {std::pair{"AC_NAME", "ppp_get_ac"}, std::pair{"SRV_NAME", "ppp_get_srv"}}) {
    const char* v = getenv(env);
    if (!v) continue;
    if (valid_plain_text(v)) nvram_set(key, v);
    else tv_loginfo("pppd", "%s refused", env);
  }
  if (const char* m = getenv("MTU")) {
    if (valid_uint_range(m, 68, 65535)) nvram_set("wan_run_mtu", m);
    else tv_loginfo("pppd", "MTU refused");
  }
  wan_done(iface);
  return 0;
}

int ipdown_main(int argc, char** argv) {
  if (!wait_action_done()) tv_loginfo("pppd", "pending action did not end; ip-down handled");
  tvboot::run_scripts(".ipdown");
  wanlib::led(4, 1);
  run_stop("ddns");
  run_stop("ntpc");
  unlink_quiet("/tmp/ppp/link");

  std::string proto = nvram_safe_get("wan_proto");
  std::string wan_ifname = nvram_safe_get("wan_ifname");
  // A stopped link gets no underlay routes or listener back; scripts and counters still run.
  const bool live = wan_link_hold();
  if (!live) tv_loginfo("pppd", "ip-down of a stopped WAN link: routes and listener left alone");
  // The empty branch keeps the route handling below from running for a stopped link.
  if (!live) {
  } else if (proto == "l2tp") {
    nvram_set("wan_get_dns", "");
    dns_to_resolv();
    std::string srv = nvram_safe_get("l2tp_server_ip"), buf = nvram_safe_get("wan_gateway_buf");
    // The host route to the L2TP server goes first; then the gateway saved in wan_gateway_buf
    // replaces the peer that ip-up stored, and the default route is added through it.
    if (valid_ipv4(srv)) route_del(wan_ifname, 0, srv, buf, "255.255.255.255");
    nvram_set("wan_gateway", buf);
    if (valid_ipv4(buf)) route_add(wan_ifname, 0, "0.0.0.0", buf, "0.0.0.0");
  } else if (proto == "pptp") {
    std::string buf = nvram_safe_get("wan_gateway_buf");
    nvram_set("wan_gateway", buf);
    if (valid_ipv4(buf)) replace_default_route(buf);
    std::string pif = nvram_safe_get("pptp_ifname");
    if (valid_ifname(pif)) {
      // Deleting before appending keeps copies of the rule from piling up over repeated link
      // drops.
      eval_va("iptables", "-t", "nat", "-D", "POSTROUTING", "-o", pif, "-j", "MASQUERADE");
      eval_va("iptables", "-t", "nat", "-A", "POSTROUTING", "-o", pif, "-j", "MASQUERADE");
    }
  }
  wanlib::set_all({{"pppoe_ifname", ""}, {"pppd_pppifname", ""}});

  if (nvram_matchi("ppp_traffic", 1)) {
    add_traffic("ppp_byte_in", "BYTES_RCVD");
    add_traffic("ppp_byte_out", "BYTES_SENT");
    time_t now = time(nullptr);
    nvram_set("ppp_byte_stamp", now <= 1087818159 ? "0" : strfmt("%lld", static_cast<long long>(now)));
    // One commit follows both counters and the time stamp, so they are saved together.
    nvram_async_commit();
  }
  if (live && nvram_matchi("ppp_demand", 1) &&
      (proto == "pptp" || proto == "l2tp" || proto == "pppoe_dual" || proto == "pppoe")) {
    // The old listener is stopped first so that repeated drops do not leave several running.
    stop_daemon("listen", "activity listener");
    eval_bg({"listen", nvram_safe_get("lan_ifname")});
  }
  return 1;
}

int disconnected_pppoe_main(int argc, char** argv) {
  int idx = argc > 1 && argv[1] && std::string_view(argv[1]) == "1" ? 1 : 0;
  // No argument or "0" means connection 0 and "1" means connection 1; anything else ends here
  // without touching a link.
  if (argc > 1 && argv[1] && std::string_view(argv[1]) != "0" && idx == 0) return 0;
  bool demand = idx ? nvram_matchi("ppp_demand_1", 1) : nvram_matchi("ppp_demand", 1);
  // While another action is pending, the restart is left to it.
  if (!demand || !nvram_empty("action_service")) return 0;
  long long pid = 0;
  std::string p = nvram_nget("pppoe_pid%d", idx);
  // The process name is compared because the stored pid may since have gone to another program.
  // Requiring more than 1 rules out init and the values with which kill addresses whole groups,
  // and the upper bound makes the cast to pid_t fit.
  if (parse_int(p, pid) && pid > 1 && pid < INT_MAX &&
      chomp(read_file_or(strfmt("/proc/%lld/comm", pid))) == "pppoecd")
    kill(static_cast<pid_t>(pid), SIGTERM);
  else if (!p.empty())
    tv_loginfo("pppoecd", "pppoe_pid%d does not name a pppoecd process", idx);
  unlink_quiet(idx ? "/tmp/ppp/link_1" : "/tmp/ppp/link");
  nvram_nunset("pppoe_ifname%d", idx);
  nvram_set(idx ? "wan_get_dns_1" : "wan_get_dns", "");
  // Declared weak, so its address is null when the PPPoE client is not linked in.
  if (start_pppoecd) start_pppoecd(idx);
  else tv_loginfo("pppoecd", "PPPoE client not available in this build");
  // Runs after the DNS key was emptied and before dnsmasq restarts, so that the restart sees the
  // rewritten resolver file.
  dns_to_resolv();
  run_restart("dnsmasq");
  return 0;
}

int checkwanip_main(int argc, char** argv) {
  if (!wanlib::check_wan_link(0)) return -1;
  std::string proto = nvram_safe_get("wan_proto");
  if (proto == "disabled") return -1;
  std::string ip = nvram_safe_get(proto == "pptp" ? "pptp_get_ip"
                                  : proto == "l2tp" ? "l2tp_get_ip"
                                                    : "wan_ipaddr");
  // the IPv6 address for "ipv6" as argument, or for a provider identifier naming IPv6
  const char* prov = getenv("INADYN_PROVIDER");
  if ((argc > 1 && strcmp(argv[1], "ipv6") == 0) || (prov && strstr(prov, "ipv6"))) {
    std::string typ = nvram_safe_get("ipv6_typ");
    std::string wan_if = safe_get_wan_face();
    std::vector<std::string> v6;
    bool v6typ = typ == "ipv6native" || typ == "ipv6pd" || typ == "ipv6in4";
    if (typ == "ipv6native" || typ == "ipv6pd") v6 = getifaddrs6(wan_if);
    else if (typ == "ipv6in4") v6 = getifaddrs6("ip6tun");
    auto global = [](const std::vector<std::string>& l) {
      for (const std::string& a : l)
        if (!starts_with(a, "fe80")) return true;
      return false;
    };
    if (v6typ && !global(v6)) v6 = getifaddrs6(wan_if);
    for (const std::string& a : v6)
      if (!starts_with(a, "fe80")) {
        ip = a;
        break;
      }
  }
  if (ip.empty() || ip == "0.0.0.0") return -1;
  printf("%s\n", ip.c_str());
  return 0;
}

void start_wanup() { tvboot::run_scripts(".wanup"); }
