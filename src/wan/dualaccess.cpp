// Dual access (PPPoE over the static or DHCP address of the same device) and the pppoecd
// PPPoE client of the two numbered connections.
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/wireless/wireless.h"
#include "service/registry.h"
#include "service/stop_daemon.h"
#include "wan/ppplinks.h"
#include "wan/wan.h"

// Brings up PPPoE in two ways. dual_link_start stops the other clients, sets the static address
// unless pptp_use_dhcp is 1, writes an options file and runs pppd with it. pppoecd_start builds a
// command line for connection 0 or 1 and runs pppoecd in the background; with demand dial it then
// waits for the interface and publishes its addresses in nvram. Both use /tmp/ppp, where links to
// /sbin/rc act as the daemon's hooks, so the directory and links must exist before the daemon
// starts.
static constexpr int kUp = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

// An echo every 3 seconds with 20 allowed failures gives up on a silent peer after about 3 x 20 =
// 60 seconds, and persist makes pppd connect again instead of exiting.
std::string dual_pppoe_options_text() {
  std::string o;
  auto line = [&o](std::string_view l) { o.append(l); o += '\n'; };
  o += pppoe_link_options(nvram_safe_get("wan_ifname"), "pppoe_dual");
  for (const char* l : {"persist", "lcp-echo-interval 3", "lcp-echo-failure 20", "lcp-echo-adaptive"})
    line(l);
  // The lone comma leaves out both the local and the remote interface identifier, so pppd picks
  // them.
  if (nvram_matchi("ipv6_enable", 1)) line("ipv6 ,");
  return o;
}

// VDSL VLAN devices of the WAN device are removed; dual access never creates them.
static void remove_vdsl_vlans(const std::string& wan_ifname) {
  // A WAN device named vlan2 gives eth0.0007 and then eth0.0008; one named eth1 gives eth1.0008
  // and then eth1.0007.
  std::string parent = starts_with(wan_ifname, "vlan") ? "eth0" : wan_ifname;
  std::string v7 = parent + ".0007", v8 = parent + ".0008";
  const std::string& first = parent == "eth0" ? v7 : v8;
  const std::string& second = parent == "eth0" ? v8 : v7;
  for (const std::string* v : {&first, &second})
    if (valid_ifname(*v) && ifexists(*v)) eval_va("vconfig", "rem", *v);
}

// The other clients are stopped before the checks, so a refused wan_ifname or a failed write of
// the options file returns with them down and no pppd started.
void dual_link_start(int redial) {
  std::string sta = getSTA();
  std::string wan_ifname = nvram_safe_get("wan_ifname");
  std::string dev = sta.empty() ? wan_ifname : sta;
  run_stop("pppoe");
  run_stop("pptp");
  run_stop("l2tp");
  run_stop("pppoe_dual");
  if (!nvram_matchi("pptp_use_dhcp", 1)) {
    std::string ip = nvram_safe_get("wan_ipaddr_static"), nm = nvram_safe_get("wan_netmask_static");
    if (valid_ifname(dev) && valid_ipv4(ip) && valid_ipv4(nm)) ifconfig(dev, kUp, ip, nm);
    else tv_loginfo("pppoe_dual", "static address refused: %s/%s", ip.c_str(), nm.c_str());
  }
  ensure_private_dir("/tmp/ppp", 0755);
  if (!valid_ifname(wan_ifname)) {
    tv_loginfo("pppoe_dual", "wan_ifname refused: not an interface name");
    return;
  }
  remove_vdsl_vlans(wan_ifname);
  // holds the password: owner only
  if (write_file_atomic("/tmp/ppp/options.pppoe", dual_pppoe_options_text(), 0600) != 0) {
    fprintf(stderr, "/tmp/ppp/options.pppoe: %s\n", strerror(errno));
    return;
  }
  symlink_force("/sbin/rc", "/tmp/ppp/ip-up");
  symlink_force("/sbin/rc", "/tmp/ppp/ip-down");
  unlink_quiet("/tmp/ppp/log");
  unlink_quiet("/tmp/ppp/connect-log");
  unlink_quiet("/tmp/ppp/set-pppoepid");
  stop_dhcpc();
  run_stop("pptp");
  stop_daemon("pppd", "daemon");
  run_start("pppmodules");
  log_eval_va("pppd", "file", "/tmp/ppp/options.pppoe");
  // With redial 1 no further redialer is started; other values start one.
  if (redial != 1) start_redial();
  wan_done(nvram_safe_get("pppoe_ifname"));
}

// Index 1 reads the login, service, ac and demand keys with the suffix "_1"; MTU, idle time,
// redial period and static address are shared by both connections.
std::vector<std::string> pppoecd_argv(int index, const std::string& dev) {
  const char* sfx = index == 1 ? "_1" : "";
  auto key = [sfx](const char* base) { return std::string(base) + sfx; };
  bool demand = nvram_matchi(key("ppp_demand"), 1);
  // Minutes to seconds: 5 becomes 300. It is passed only with demand dial; otherwise -i gets 0.
  int idle = nvram_geti("ppp_idletime") * 60;
  // Integer division drops the remainder: periods of 30 and 33 both give 5.
  int redial = nvram_geti("ppp_redialperiod") / 5 - 1;
  std::string mtu = nvram_safe_get("wan_mtu");
  std::vector<std::string> a = {"pppoecd", dev,
                                "-u", nvram_cut(key("ppp_username").c_str(), 79),
                                "-p", nvram_cut(key("ppp_passwd").c_str(), 79),
                                "-r", mtu, "-t", mtu,
                                "-i", demand ? std::to_string(idle) : "0",
                                "-I", "10", "-T", "20",
                                "-P", std::to_string(index),
                                "-N", std::to_string(redial),
                                "-C", "disconnected_pppoe"};
  if (index == 0) a.push_back("-R");
  std::string svc = nvram_safe_get(key("ppp_service"));
  if (!svc.empty()) {
    a.push_back("-s");
    a.push_back(svc);
  }
  std::string ac = nvram_safe_get(key("ppp_ac"));
  if (!ac.empty()) {
    a.push_back("-a");
    a.push_back(ac);
  }
  if (nvram_matchi("ppp_static", 1)) {
    a.push_back("-L");
    a.push_back(nvram_safe_get("ppp_static_ip"));
  }
  a.push_back("-k");
  return a;
}

// Serves both the local and the peer address request, because the kernel returns either one in the
// same union of ifreq. out is written only on success, so a string that was empty stays empty
// after a failure.
static bool ifreq_addr(int s, unsigned long req, const std::string& name, std::string& out) {
  struct ifreq ifr {};
  strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_addr.sa_family = AF_INET;
  if (ioctl(s, req, &ifr) != 0) return false;
  char buf[INET_ADDRSTRLEN];
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&ifr.ifr_addr);
  if (!inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) return false;
  out = buf;
  return true;
}

// Demand dial: pppoecd's interface has placeholder addresses until the first packet.
static void pppoecd_demand_pickup(int index) {
  // This socket sends nothing; it is the handle for the address ioctls, and each later return has
  // to close it.
  int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (s < 0) return;
  // pppoecd reports its interface through its pid hook: the name is read at each attempt
  std::string ifn;
  for (int i = 0; i < 6; i++) {
    ifn = nvram_nget("pppoe_ifname%d", index);
    if (valid_ifname(ifn) && ifconfig(ifn, kUp) == 0) break;
    sleep(1);
  }
  if (!valid_ifname(ifn)) {
    tv_loginfo("pppoecd", "demand dial: no interface in pppoe_ifname%d", index);
    close(s);
    return;
  }
  std::string addr, peer;
  for (int i = 0; i < 4 && !ifreq_addr(s, SIOCGIFADDR, ifn, addr); i++) {
    perror(ifn.c_str());
    sleep(1);
  }
  for (int i = 0; i < 4 && !ifreq_addr(s, SIOCGIFDSTADDR, ifn, peer); i++) {
    perror(ifn.c_str());
    sleep(1);
  }
  // The local address is required, but the peer is optional: without it wan_gateway keeps its
  // value.
  if (addr.empty()) {
    tv_loginfo("pppoecd", "demand dial: no address on %s", ifn.c_str());
    close(s);
    return;
  }
  const char* sfx = index == 1 ? "_1" : "";
  nvram_set(std::string("wan_ipaddr") + sfx, addr);
  nvram_set(std::string("wan_netmask") + sfx, "255.255.255.255");
  if (!peer.empty()) nvram_set(std::string("wan_gateway") + sfx, peer);
  wan_done(ifn);
  std::string act = nvram_safe_get("action_service");
  // A start requested through action_service dials at once instead of waiting for traffic. The key
  // is then unset so the request is not served twice.
  if (act == "start_pppoe" || act == "start_pppoe_1") {
    sleep(3);
    start_force_to_dial();
    nvram_unset("action_service");
  }
  close(s);
}

void pppoecd_start(int index) {
  if (index != 1) index = 0;
  std::string sta = getSTA();
  std::string dev = sta.empty() ? nvram_safe_get("wan_ifname") : sta;
  // Cleared before pppoecd starts, so that pppoecd_demand_pickup cannot take up the interface name
  // of an earlier run.
  nvram_set(strfmt("pppoe_ifname%d", index), "");
  if (!valid_ifname(dev)) {
    tv_loginfo("pppoecd", "WAN device refused: not an interface name");
    return;
  }
  std::vector<std::string> argv = pppoecd_argv(index, dev);
  ensure_private_dir("/tmp/ppp", 0755);
  symlink_force("/sbin/rc", "/tmp/ppp/ip-up");
  symlink_force("/sbin/rc", "/tmp/ppp/ip-down");
  symlink_force("/sbin/rc", "/tmp/ppp/set-pppoepid");
  unlink_quiet("/tmp/ppp/log");
  unlink_quiet("/tmp/ppp/options.pppoe");
  unlink_quiet("/tmp/ppp/connect-errors");
  run_start("pppmodules");
  eval_bg(argv);
  if (nvram_matchi(index == 1 ? "ppp_demand_1" : "ppp_demand", 1)) pppoecd_demand_pickup(index);
}
