// The WAN DHCP client: udhcpc's command line, its stop, and the events of its script.
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/airbag/airbag.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "service/stop_daemon.h"
#include "wan/wan.h"

// Builds and launches the udhcpc command line, stops the client, and handles the events udhcpc
// reports by running its script. start_dhcpc links the script path to /sbin/rc, clears the
// previous lease settings and starts the client; an event then reads the lease from environment
// variables, checks it and stores it in nvram. On bound and renew, dhcpc_bound compares the lease
// with the stored values and, if it differs, sets up the interface and follows the branch for
// wan_proto. Settings in nvram carry the state from one event to the next. dhcpc_tv_main serves a
// separate interface from the same kind of environment.
static const char* const kPid = "/var/run/udhcpc.pid";
static const char* const kScript = "/tmp/dhcpc";

// An empty pidfile marks the main client. It uses kPid, and it alone gets the requested address,
// the host name and, outside dhcp_auth, the vendor class; the authentication options depend on
// wan_proto alone.
argv_t dhcpc_argv(const std::string& ifname, const std::string& pidfile, const std::string& script) {
  bool main_client = pidfile.empty();
  std::string hostname = nvram_safe_get("wan_hostname");
  std::string vendor = nvram_safe_get("dhcpc_vendorclass");
  std::string userclass = nvram_safe_get("dhcp_userclass");
  std::string auth = nvram_safe_get("dhcp_authentication");
  std::string clientid = nvram_safe_get("dhcp_clientid");
  std::string reqip = nvram_safe_get("dhcpc_requestip");
  bool dhcp_auth = nvram_match("wan_proto", "dhcp_auth");

  argv_t a = {"udhcpc", "-i", ifname, "-p", main_client ? kPid : pidfile,
              "-s", script.empty() ? kScript : script, "-O", "routes"};
  // Options requested here by name come back to the script as the environment variables that
  // write_lease_routes reads.
  if (nvram_default_matchi("dhcpc_121", 1, 1))
    a.insert(a.end(), {"-O", "msstaticroutes", "-O", "staticroutes"});
  if (dhcp_auth) {
    if (!auth.empty()) a.insert(a.end(), {"-x", "0x5a:" + auth});
    if (!clientid.empty()) a.insert(a.end(), {"-x", "0x3d:" + clientid});
    if (!vendor.empty()) a.insert(a.end(), {"-V", vendor});
    if (!userclass.empty()) {
      std::string hex = "0x4d:";
      // The user class is plain text, so it is turned into hex byte by byte: "AB" gives 0x4d:4142.
      // With a signed char, a byte above 0x7F would widen to a negative int and print more than
      // two digits.
      for (unsigned char c : userclass) hex += strfmt("%02X", c);
      a.insert(a.end(), {"-x", hex});
    }
  }
  if (main_client) {
    if (!dhcp_auth && !vendor.empty()) a.insert(a.end(), {"-V", vendor});
    if (!reqip.empty()) a.insert(a.end(), {"-r", reqip});
    if (!hostname.empty()) {
      std::string h = "hostname:" + hostname;
      // The limit covers the "hostname:" prefix too: 127 - 9 leaves 118 characters for the name
      // itself.
      if (h.size() > 127) h.resize(127);
      a.insert(a.end(), {"-x", h});
    }
  }
  return a;
}

// Deletes a matching rule before appending it, so repeated starts do not pile up copies. On the
// first start the delete finds nothing, and its failure is ignored.
static void mangle_pair(const char* tool, const char* chain, const argv_t& rule) {
  for (const char* op : {"-D", "-A"}) {
    argv_t a = {tool, "-t", "mangle", op, chain};
    a.insert(a.end(), rule.begin(), rule.end());
    _evalpid(a);
  }
}

void start_dhcpc(const std::string& ifname, const std::string& pidfile, const std::string& script) {
  // Made fresh every time: whatever holds the name (a planted script, link or folder) is replaced.
  if (symlink_force("/sbin/rc", kScript) != 0)
    tv_logerr("dhcpc", "cannot make %s: %s", kScript, strerror(errno));
  bool main_client = pidfile.empty();

  wanlib::set_all({{"wan_get_dns", ""}, {"wan_gateway", ""}, {"wan_ipaddr", ""},
                  {"wan_netmask", ""}, {"wan_get_domain", ""}});
  stop_daemon("udhcpc", "DHCP client");

  argv_t a = dhcpc_argv(ifname, main_client ? "" : pidfile, script);

  if (nvram_match("wan_priority", "1") && isvlan(ifname)) {
    eval_va("vconfig", "set_egress_map", ifname, "0", "6");
    eval_va("vconfig", "set_egress_map", ifname, "1", "0");
    insmod("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter "
           "ip6table_mangle xt_DSCP xt_CLASSIFY");
    bool v6 = nvram_match("ipv6_enable", "1");
    for (const char* tool : {"iptables", "ip6tables"}) {
      if (std::string_view(tool) == "ip6tables" && !v6) break;
      mangle_pair(tool, "PREROUTING", {"-i", ifname, "-j", "MARK", "--set-mark", "0x100000"});
      mangle_pair(tool, "POSTROUTING", {"-o", ifname, "-j", "MARK", "--set-mark", "0x100000"});
      mangle_pair(tool, "POSTROUTING",
                  {"-m", "mark", "--mark", "0x100000", "-j", "CLASSIFY", "--set-class", "0:1"});
    }
    if (v6)
      mangle_pair("ip6tables", "POSTROUTING",
                  {"-o", ifname, "-p", "udp", "--dport", "547", "-j", "CLASSIFY", "--set-class",
                   "0:0"});
  }

  // the authentication option carries the line's credential: not into the log
  argv_t shown = a;
  for (std::string& w : shown)
    if (starts_with(w, "0x5a:")) w = "0x5a:****";
  tv_loginfo("udhcpc", "start %s", mask_secrets(shown).c_str());
  eval_bg(a, false);
}

void stop_dhcpc() {
  int pid = pid_from_file(kPid, "udhcpc");
  // kill reads 0 and negative numbers as process groups or broadcasts, and 1 is init, so only a
  // pid above 1 is signalled.
  if (pid > 1) {
    tv_loginfo("udhcpc", "udhcp client process successfully stopped");
    kill(pid, SIGTERM);
  }
  std::string data = nvram_safe_get("3gdata");
  if (data == "sierradirectip") {
    std::string ctl = nvram_safe_get("3gcontrol");
    if (starts_with(ctl, "/dev/")) eval_va("comgt", "-d", ctl, "-s", "/etc/comgt/hangup-dip.comgt");
  } else if (data == "qmi") {
    std::string pdh = nvram_safe_get("3g_pdh");
    // uqmi ends the session named by this handle. A value outside the unsigned 32-bit range skips
    // the call, but the status file is reset either way.
    if (valid_uint_range(pdh, 0, 0xffffffffLL))
      eval_va("/usr/sbin/uqmi", "-s", "-d", "/dev/cdc-wdm0", "--stop-network", pdh);
    write_file("/tmp/qmistatus", "0\n");
  }
}

// The expiry is counted in uptime, so setting the wall clock does not move it. At uptime 1000 a
// lease of 3600 seconds gives "4600".
std::string lease_expiry_text(uint64_t uptime, uint64_t seconds) {
  return std::to_string(uptime + seconds);
}

int write_lease_expiry(uint64_t seconds) {
  if (write_file("/tmp/udhcpc.expires", lease_expiry_text(wanlib::uptime(), seconds)) != 0) {
    fprintf(stderr, "/tmp/udhcpc.expires: %s\n", strerror(errno));
    return -1;
  }
  return 0;
}

// A netmask: dotted with contiguous bits.
static bool valid_netmask(const std::string& m) {
  uint32_t v;
  if (!parse_ipv4(m, v)) return false;
  uint32_t inv = ~v;
  return (inv & (inv + 1)) == 0;
}

// False means the variable is unset, and out is then left alone. A variable that is set but empty
// returns true, which is how a lease can clear the name servers or the domain.
static bool env_get(const char* name, std::string& out) {
  const char* v = getenv(name);
  if (!v) return false;
  out = chomp(v);
  return true;
}

// The has_ flags tell callers which settings to overwrite. A refused address, mask, router or
// lease time leaves its flag false, so the stored value stays. For dns and domain the flag follows
// the variable's presence, so a refused value clears the setting.
dhcp_lease_env read_lease_env() {
  dhcp_lease_env e;
  std::string v;
  if (env_get("ip", v)) {
    if (valid_ipv4(v)) e.has_ip = true, e.ip = v;
    else tv_loginfo("udhcpc", "address from the server refused");
  }
  if (env_get("subnet", v)) {
    if (valid_netmask(v)) e.has_subnet = true, e.subnet = v;
    else tv_loginfo("udhcpc", "subnet mask from the server refused");
  }
  if (env_get("router", v)) {
    std::vector<std::string> w = split_words(v, " \t");
    // The option may list several routers; the first one alone is used, and a bad first entry
    // refuses the whole list.
    if (!w.empty() && valid_ipv4(w[0])) e.has_router = true, e.router = w[0];
    else tv_loginfo("udhcpc", "router from the server refused");
  }
  if (env_get("dns", v)) {
    e.has_dns = true;
    for (const std::string& s : split_words(v, " \t")) {
      if (!valid_ipv4(s)) {
        tv_loginfo("udhcpc", "name server from the server refused");
        continue;
      }
      if (!e.dns.empty()) e.dns += ' ';
      e.dns += s;
    }
  }
  if (env_get("domain", v)) {
    e.has_domain = true;
    if (valid_dns_name(v)) e.domain = v;
    else if (!v.empty()) tv_loginfo("udhcpc", "domain name from the server refused");
  }
  if (env_get("lease", v)) {
    if (valid_uint_range(v, 0, 0xffffffffLL)) e.has_lease = true, e.lease = v;
    else tv_loginfo("udhcpc", "lease time from the server refused");
  }
  return e;
}

static std::string env_iface() {
  std::string i;
  env_get("interface", i);
  if (!i.empty() && !valid_ifname(i)) {
    tv_loginfo("udhcpc", "interface name refused");
    return "";
  }
  return i;
}

// In these modes dhcpc_bound holds the leased address and mask in local copies for the interface,
// and neither counts as a change. pppoe_dual shares the pptp_use_dhcp key, which dual_link_start
// tests as well.
static bool overlay_mode(const std::string& proto) {
  return (proto == "pptp" && nvram_matchi("pptp_use_dhcp", 1)) ||
         (proto == "l2tp" && nvram_matchi("l2tp_use_dhcp", 1)) ||
         (proto == "pppoe_dual" && nvram_matchi("pptp_use_dhcp", 1));
}

// Host routes to every learnt name server via gw.
static void dns_host_routes(const std::string& iface, const std::string& gw) {
  // A single-host route is more specific than a default route, so queries to these servers keep
  // using gw if the default route moves.
  for (const dns_entry& d : get_dns_list(0))
    if (valid_ipv4(d.ip)) route_add(iface, 0, d.ip, gw, "255.255.255.255");
}

// Saves the gateway under a second key for the tunnel server routes. If wan_gateway is unset the
// copy is unset too, so no earlier gateway lingers.
static void keep_gateway_buf() {
  std::string gw;
  if (nvram_get("wan_gateway", gw)) nvram_set("wan_gateway_buf", gw);
  else nvram_unset("wan_gateway_buf");
}

// A failed lookup leaves the stored address in place, so the last known server can still be tried.
// An empty name returns at once and also leaves it.
static void resolve_server(const char* name_key, const char* ip_key) {
  std::string name = nvram_safe_get(name_key);
  if (name.empty()) return;
  std::string ip = getIPFromName(name);
  if (ip != "0.0.0.0" && valid_ipv4(ip)) nvram_set(ip_key, ip);
  else tv_loginfo("udhcpc", "%s does not resolve; %s kept", name_key, ip_key);
}

// The lease's classless routes (option 121, else 249) as a route list at path; a lease
// without routes removes the previous lease's list.
static void write_lease_routes(const char* path, const std::string& iface) {
  const char* sr = getenv("staticroutes");
  const char* ms = getenv("msstaticroutes");
  if (!sr && !ms) unlink_quiet(path);
  else write_file_atomic(path, route_list_text(sr ? sr : ms, iface), 0644);
}

// Works in two halves. The first stores the lease and notes whether the address, mask, gateway or
// domain differs from nvram; the second runs only after a difference and sets up the interface,
// routes and services.
int dhcpc_bound() {
  nvram_unset("dhcpc_done");
  std::string iface = env_iface();
  std::string proto = nvram_safe_get("wan_proto");
  if (proto == "iphone") stop_daemon("ipheth-loop", "IPhone Pairing Daemon");

  write_lease_routes("/tmp/udhcpstaticroutes", iface);
  apply_route_list("/tmp/udhcpstaticroutes", true);

  dhcp_lease_env e = read_lease_env();
  bool overlay = overlay_mode(proto);
  bool changed = false;
  std::string ip_copy, mask_copy;
  if (e.has_ip) {
    if (overlay) ip_copy = e.ip;
    else changed = e.ip != nvram_safe_get("wan_ipaddr");
    nvram_set("wan_ipaddr", e.ip);
  }
  if (e.has_subnet) {
    if (overlay) {
      mask_copy = e.subnet;
    } else {
      // The comparison has to come before nvram_set, which would otherwise make old and new equal.
      changed |= e.subnet != nvram_safe_get("wan_netmask");
      nvram_set("wan_netmask", e.subnet);
    }
  }
  if (e.has_router) {
    changed |= e.router != nvram_safe_get("wan_gateway");
    nvram_set("wan_gateway", e.router);
  }
  if (e.has_dns) nvram_set("wan_get_dns", e.dns);
  if (e.has_domain) {
    changed |= e.domain != nvram_safe_get("wan_get_domain");
    nvram_set("wan_get_domain", e.domain);
  }
  if (e.has_lease) {
    nvram_set("wan_lease", e.lease);
    // read_lease_env has already limited the lease time to an unsigned 32-bit number, so the
    // conversion needs no check of its own.
    write_lease_expiry(strtoull(e.lease.c_str(), nullptr, 10));
  }
  if (!changed) return 0;
  // A false answer ends the event before the firewall or the interface is touched; the values
  // stored above remain.
  if (!wan_link_current("udhcpc", "the lease")) return 0;

  run_stop("firewall");
  std::string addr = overlay ? ip_copy : nvram_safe_get("wan_ipaddr");
  std::string mask = overlay ? mask_copy : nvram_safe_get("wan_netmask");
  if (!iface.empty() && valid_ipv4(addr)) {
    ifconfig(iface, IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST, addr,
             valid_netmask(mask) ? mask : "");
  }

  std::string gw = nvram_safe_get("wan_gateway");
  if (!wan_link_current("udhcpc", "the routes and the completion")) return 0;
  if (proto == "heartbeat") {
    int fails = 0;
    // Clears several default routes, with two bounds to end the loop. With two routes present, two
    // deletes succeed and the next eleven fail, so it stops after 13 tries.
    for (int i = 0; i < 256 && fails < 11; i++)
      if (route_del(iface, 0, "0.0.0.0", "", "0.0.0.0") != 0) fails++;
    if (valid_ipv4(gw)) route_add(iface, 0, "0.0.0.0", gw, "0.0.0.0");
    dns_to_resolv();
    run_start("firewall");
    run_stop("wland");
    run_start("wland");
    run_start("heartbeat_boot");
  } else if (proto == "pptp" && nvram_matchi("pptp_use_dhcp", 1)) {
    // The resolver settings and the host routes to the name servers come first, because
    // resolve_server below has to look up a name.
    dns_to_resolv();
    dns_host_routes(iface, gw);
    route_add(iface, 0, "0.0.0.0", gw, "0.0.0.0");
    keep_gateway_buf();
    resolve_server("pptp_server_name", "pptp_server_ip");
    std::string srv = nvram_safe_get("pptp_server_ip");
    if (valid_ipv4(srv)) {
      std::string nm = nvram_safe_get("wan_netmask");
      if (gw == "0.0.0.0" || nm == "0.0.0.0")
        route_add(iface, 0, srv, nvram_safe_get("wan_gateway_buf"), "255.255.255.255");
      else
        route_add(iface, 0, srv, gw, nm);
    }
  } else if (proto == "l2tp" && nvram_matchi("l2tp_use_dhcp", 1)) {
    dns_to_resolv();
    dns_host_routes(iface, gw);
    keep_gateway_buf();
    resolve_server("l2tp_server_name", "l2tp_server_ip");
    if (valid_ipv4(gw)) route_del(iface, 0, gw, "", "255.255.255.255");
    std::string srv = nvram_safe_get("l2tp_server_ip");
    // The host route sends packets for the L2TP server through the saved gateway, so they do not
    // follow a default route into the tunnel.
    if (valid_ipv4(srv))
      route_add(iface, 0, srv, nvram_safe_get("wan_gateway_buf"), "255.255.255.255");
    run_start("firewall");
    run_start("l2tp_boot");
  } else if (proto == "pppoe_dual" && nvram_matchi("pptp_use_dhcp", 1)) {
    dns_to_resolv();
    run_start("firewall");
    // The function is declared weak, so its address is null in a build that does not link a
    // definition; calling it untested would crash.
    if (start_pppoe_dual_link) start_pppoe_dual_link(0);
    else tv_loginfo("udhcpc", "dual access PPPoE link not available in this build");
  } else {
    wan_done(iface);
  }
  // Asked once more because the branches above take time; dhcpc_done is set only if the link is
  // still current.
  if (!wan_link_current("udhcpc", "dhcpc_done")) return 0;
  nvram_set("dhcpc_done", "1");
  return 0;
}

// Waits for a pending action, then lets wan_event_begin turn the event away, which returns 0.
// Names are matched as substrings and the first match wins; a missing or unknown event returns 22.
static int dhcpc_event(int argc, char** argv) {
  if (!wait_action_done()) tv_loginfo("udhcpc", "pending action did not end; event handled");
  if (argc < 2 || !argv[1]) return 22;
  std::string ev = argv[1];
  if (!wan_event_begin("udhcpc", ("event " + (valid_plain_text(ev) ? ev : std::string("?"))).c_str(), "udhcpc",
                       kPid))
    return 0;
  if (ev.find("deconfig") != std::string::npos) {
    airbag_setpostinfo("dhcpc deconfig");
    std::string iface = env_iface();
    if (!iface.empty()) {
      // The addresses go but the interface is kept up, since udhcpc still needs it to send its
      // next requests.
      if_flush_addrs(iface);
      if_set_flags(iface, IFF_UP, 0);
    }
    write_lease_expiry(0);
    wanlib::set_all({{"wan_ipaddr", "0.0.0.0"}, {"wan_netmask", "0.0.0.0"},
                    {"wan_gateway", "0.0.0.0"}, {"wan_get_dns", ""}, {"wan_lease", "0"}});
    unlink_quiet("/tmp/get_lease_time");
    unlink_quiet("/tmp/lease_time");
    return 0;
  }
  if (ev.find("bound") != std::string::npos) {
    airbag_setpostinfo("dhcpc bound");
    return dhcpc_bound();
  }
  if (ev.find("renew") != std::string::npos) {
    airbag_setpostinfo("dhcpc renew");
    dhcpc_bound();
    return 0;
  }
  if (ev.find("update") != std::string::npos) {
    airbag_setpostinfo("dhcpc update");
    dhcp_lease_env e = read_lease_env();
    int count = 0;
    // Writes only values that were delivered and differ, and counts them, so the host and domain
    // names are applied at most once. Unlike bound, an update leaves interface, routes and
    // firewall alone.
    auto upd = [&count](bool has, const char* key, const std::string& v) {
      if (has && v != nvram_safe_get(key)) {
        nvram_set(key, v);
        count++;
      }
    };
    upd(e.has_ip, "wan_ipaddr", e.ip);
    upd(e.has_subnet, "wan_netmask", e.subnet);
    upd(e.has_router, "wan_gateway", e.router);
    upd(e.has_dns, "wan_get_dns", e.dns);
    upd(e.has_domain, "wan_get_domain", e.domain);
    upd(e.has_lease, "wan_lease", e.lease);
    if (e.has_lease) write_lease_expiry(strtoull(e.lease.c_str(), nullptr, 10));
    if (count) wanlib::set_host_domain_name();
    return 0;
  }
  if (ev.find("mbim") != std::string::npos) {
    airbag_setpostinfo("dhcpc renew");
    run_stop("firewall");
    wan_done(nvram_safe_get("wan_ifname"));
    nvram_set("dhcpc_done", "1");
    return 0;
  }
  return 22;
}

int dhcpc_main(int argc, char** argv) { return dhcpc_event(argc, argv); }

// Treats bound, renew and update alike: the address goes to tvnicaddr and the interface, the
// routes to a list of their own. A deconfig returns 0 and changes nothing, as does a lease without
// a valid address or interface.
int dhcpc_tv_main(int argc, char** argv) {
  if (!wait_action_done()) tv_loginfo("udhcpc", "pending action did not end; event handled");
  if (argc < 2 || !argv[1]) return 22;
  std::string ev = argv[1];
  if (ev.find("deconfig") != std::string::npos) return 0;
  if (ev.find("bound") == std::string::npos && ev.find("renew") == std::string::npos &&
      ev.find("update") == std::string::npos)
    return 22;
  std::string iface = env_iface();
  dhcp_lease_env e = read_lease_env();
  if (!e.has_ip || iface.empty()) return 0;
  std::string mask = e.has_subnet ? e.subnet : "";
  nvram_set("tvnicaddr", e.ip);
  ifconfig(iface, IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST, e.ip, mask);
  write_lease_routes("/tmp/tvrouting", iface);
  apply_route_list("/tmp/tvrouting");
  return 0;
}
