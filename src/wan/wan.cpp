// WAN bring-up and take-down: device preparation (MAC, MTU), the protocol paths, stop_wan.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/airbag/airbag.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/wireless/wireless.h"
#include "service/registry.h"
#include "service/stop_daemon.h"
#include "wan/wan.h"

// Brings the WAN link up and down for each protocol. start_wan registers a new link generation,
// prepares the device (MAC, MTU, queue length) while it is down, raises it and branches on
// wan_proto into a path that starts pppd, a DHCP client or a static address. Most results travel
// through nvram: wan_ipaddr, wan_gateway and action_service are read by later steps. stop_wan
// marks the link stopped before it tears services down, and again at the end.
static constexpr int kUp = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;  // 0x1043

static bool is_ppp_proto(const std::string& p) {
  return p == "pppoe" || p == "pppoe_dual" || p == "l2tp" || p == "pptp";
}

// PPP protocols only get their stored wan_mtu limited, and the device keeps its own MTU because
// the PPP link runs on top of it. PPPoE with wan_mtu 1500 stores 1492 and returns dev_mtu; DHCP
// with clamping on and 1400 returns 1400. For the non-PPP protocols 1500 counts as "no change" and
// also returns dev_mtu.
int wan_mtu_clamp(const std::string& proto, int dev_mtu) {
  int m = nvram_geti("wan_mtu");
  // an unset mtu_enable is the factory value 0
  bool clamp_off = nvram_default_matchi("mtu_enable", 0, 0);
  if (proto == "pppoe" || proto == "pppoe_dual") {
    if (clamp_off) {
      nvram_seti("mtu_enable", 1);
      nvram_seti("wan_mtu", 1492);
    } else if (m > 1492) {
      nvram_seti("wan_mtu", 1492);
    } else if (m < 576) {
      nvram_seti("wan_mtu", 576);
    }
  } else if (proto == "pptp" || proto == "l2tp") {
    if (m > 1460) nvram_seti("wan_mtu", 1460);
    else if (m < 1200) nvram_seti("wan_mtu", 1200);
  } else {
    if (clamp_off) nvram_seti("wan_mtu", 1500);
    else if (m < 576) nvram_seti("wan_mtu", 576);
  }
  int now = nvram_geti("wan_mtu");
  if (!is_ppp_proto(proto) && now != 1500) return now;
  return dev_mtu;
}

// An enabled, non-zero clone address wins over everything else. Otherwise the address is derived
// by MAC_ADD steps from a base: the usual wired case takes one step from the system MAC, while a
// wireless client interface takes two, so the two cases differ.
std::string wan_mac_choice(const std::string& proto, const std::string& dev) {
  std::string clone = nvram_safe_get("def_hwaddr");
  if (nvram_matchi("mac_clone_enable", 1) && !clone.empty() && clone != "00:00:00:00:00:00")
    return clone;
  std::string sta = getSTA();
  if (sta.empty()) sta = getWET();
  bool swap = nvram_matchi("port_swap", 1);
  if (!sta.empty() && (dev == sta || is_ppp_proto(proto))) {
    if (!swap) {
      if (wanlib::router_brand() == 48409) return nvram_safe_get("pci/1/1/macaddr");
      return MAC_ADD(MAC_ADD(getSystemMac()));
    }
    // With swapped ports the second Ethernet address is the base. If it is empty, one more step
    // from et0macaddr is taken instead.
    std::string et1 = nvram_safe_get("et1macaddr");
    if (!et1.empty()) return MAC_ADD(MAC_ADD(et1));
    return MAC_ADD(MAC_ADD(MAC_ADD(nvram_safe_get("et0macaddr"))));
  }
  std::string mac = getSystemMac();
  if (wanlib::router_brand() == 48409 || proto == "disabled") return mac;
  mac = MAC_ADD(mac);
  if (swap) {
    // With et1macaddr set the result is one step from it; without it, two steps from the system
    // MAC.
    std::string et1 = nvram_safe_get("et1macaddr");
    if (!et1.empty()) mac = et1;
    mac = MAC_ADD(mac);
  }
  return mac;
}

static void apply_wan_mac(const std::string& proto, const std::string& dev,
                          const std::string& wan_if) {
  std::string mac = wan_mac_choice(proto, dev);
  if (proto == "disabled") return;
  uint8_t b[6] = {0};
  bool ok = ether_atoe(mac, b);
  bool zero = true;
  for (uint8_t x : b) zero = zero && x == 0;
  if (!ok || zero) {
    // No system call has failed here, so errno is set by hand to give perror a meaningful text.
    errno = EINVAL;
    perror("Write WAN mac fail : ");
    return;
  }
  // The MAC is left alone on wireless client, bridge and mobile interfaces. Elsewhere the device
  // is taken down first, since many drivers refuse a new address while it is up.
  if (getSTA().empty() && getWET().empty() && wan_if != "br0" &&
      wan_if != "wwan0") {
    ifconfig(dev, 0);
    set_hwaddr(dev, ether_etoa(b));
  }
}

static bool ifreq_addr(int s, unsigned long req, const char* name, std::string& out) {
  struct ifreq ifr{};
  // The zeroed structure and the limit of IFNAMSIZ - 1 keep the name terminated.
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(s, req, &ifr) != 0) return false;
  auto* sin = reinterpret_cast<struct sockaddr_in*>(req == SIOCGIFDSTADDR ? &ifr.ifr_dstaddr
                                                                          : &ifr.ifr_addr);
  char buf[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) return false;
  out = buf;
  return true;
}

// With demand dialling ppp0 exists before any session does, so its addresses are read by polling:
// up to six tries to raise it, then up to four for each address. Without a local address nothing
// is stored; without a peer address only wan_gateway stays as it was.
bool ppp_demand_pickup() {
  for (int i = 0; i < 6; i++) {
    if (ifconfig("ppp0", kUp) == 0) break;
    sleep(1);
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  std::string addr, peer;
  for (int i = 0; i < 4 && !ifreq_addr(s, SIOCGIFADDR, "ppp0", addr); i++) {
    perror("ppp0");
    sleep(1);
  }
  for (int i = 0; i < 4 && !ifreq_addr(s, SIOCGIFDSTADDR, "ppp0", peer); i++) {
    perror("ppp0");
    sleep(1);
  }
  close(s);
  if (addr.empty()) {
    tv_loginfo("pppoe", "demand dial: no address on ppp0");
    return false;
  }
  nvram_set("wan_ipaddr", addr);
  // A point-to-point link has a single local address, hence the host mask.
  nvram_set("wan_netmask", "255.255.255.255");
  if (!peer.empty()) nvram_set("wan_gateway", peer);
  wan_done("ppp0");
  return true;
}

// VLAN device <parent>.000<id>, created when missing.
static std::string ensure_vlan(const std::string& parent, const char* id) {
  // The name must match what vconfig creates under DEV_PLUS_VID, which pads the id to four digits:
  // eth0 with id 7 is eth0.0007. The name type is therefore set before the device is added.
  std::string name = strfmt("%s.000%s", parent.c_str(), id);
  if (!ifexists(name)) {
    eval_va("vconfig", "set_name_type", "DEV_PLUS_VID");
    eval_va("vconfig", "add", parent, id);
    ifconfig(name, kUp);
  }
  return name;
}

static void start_pppoe_path(int redial, const std::string& sta) {
  std::string wan_ifname = nvram_safe_get("wan_ifname");
  // The tagged devices are built on the physical port, so a wan_ifname such as vlan2 maps to eth0
  // here, while linkdev keeps the original name.
  std::string parent = starts_with(wan_ifname, "vlan") ? "eth0" : (sta.empty() ? wan_ifname : sta);
  std::string v7 = parent + ".0007", v8 = parent + ".0008";
  std::string linkdev = sta.empty() ? wan_ifname : sta;
  if (nvram_matchi("wan_vdsl", 1)) {
    // VLAN 8 gets a DHCP client with its own pid file and script, separate from the main WAN
    // client's.
    if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("dtag_bng", 0)) {
      std::string tv = ensure_vlan(parent, "8");
      nvram_set("tvnicfrom", tv);
      symlink_force("/sbin/rc", "/tmp/dhcpc_tv");
      start_dhcpc(tv, "/var/run/udhcpc_tv.pid", "/tmp/dhcpc_tv");
    }
    // With VDSL on, PPPoE runs over VLAN 7 instead of the plain device.
    linkdev = ensure_vlan(parent, "7");
  } else {
    // Without VDSL, tagged devices left from an earlier setup are removed.
    const std::string& first = parent == "eth0" ? v7 : v8;
    const std::string& second = parent == "eth0" ? v8 : v7;
    for (const std::string* v : {&first, &second})
      if (ifexists(*v)) eval_va("vconfig", "rem", *v);
  }

  if (!valid_ifname(linkdev)) {
    tv_loginfo("pppoe", "link device refused: not an interface name");
    return;
  }
  if (write_pppoe_options(linkdev) != 0) return;
  symlink_force("/sbin/rc", "/tmp/ppp/ip-up");
  symlink_force("/sbin/rc", "/tmp/ppp/ip-down");
  unlink_quiet("/tmp/ppp/log");
  unlink_quiet("/tmp/ppp/connect-log");
  unlink_quiet("/tmp/ppp/set-pppoepid");
  stop_dhcpc();
  run_stop("pptp");
  // This has to come before the launch below, as it stops pppd by name and would take the new one
  // too.
  stop_daemon("pppd", "PPP daemon");
  run_start("pppmodules");
  log_eval_va("pppd", "file", "/tmp/ppp/options.pppoe");

  if (nvram_matchi("ppp_demand", 1)) {
    // The pickup comes first because it stores the peer as wan_gateway, the address that the
    // forced dial pings to trigger the connection.
    ppp_demand_pickup();
    if (nvram_match("action_service", "start_pppoe")) {
      sleep(3);
      run_start("force_to_dial");
      nvram_unset("action_service");
    }
  } else if (redial != 1) {
    run_start("redial");
  }
}

static void set_tvnicfrom() {
  if (nvram_matchi("pptp_iptv", 1)) nvram_set("tvnicfrom", nvram_safe_get("wan_iface"));
  else nvram_unset("tvnicfrom");
}

static void start_pppoe_dual_path(int redial, const std::string& sta) {
  set_tvnicfrom();
  if (nvram_matchi("pptp_use_dhcp", 1)) {
    nvram_set("wan_get_dns", "");
    start_dhcpc(sta.empty() ? nvram_safe_get("wan_ifname") : sta);
    return;
  }
  std::string dev = sta.empty() ? nvram_safe_get("wan_iface") : sta;
  std::string ip = nvram_safe_get("wan_ipaddr_static"), nm = nvram_safe_get("wan_netmask_static");
  if (valid_ipv4(ip)) ifconfig(dev, kUp, ip, nm);
  dns_to_resolv();
  std::string gw = nvram_safe_get("pptp_wan_gateway_static");
  if (valid_ipv4(gw)) {
    // The name servers get host routes through the access network's gateway. The default route
    // through it is then removed, which leaves the default free for the PPP link.
    for (const dns_entry& d : get_dns_list(0))
      if (valid_ipv4(d.ip)) route_add(dev, 0, d.ip, gw, "255.255.255.255");
    route_del(dev, 0, "0.0.0.0", gw, "0.0.0.0");
  }
  run_start("firewall");
  // The function is a weak symbol, so its address is null when the build does not include it.
  if (start_pppoe_dual_link) start_pppoe_dual_link(redial);
  else tv_loginfo("wan", "dual access PPPoE link not available in this build");
}

static void start_pptp_path(int redial, const std::string& sta) {
  set_tvnicfrom();
  stop_dhcpc();
  run_stop("pppoe");
  run_stop("vpn_modules");
  std::string user = nvram_cut("ppp_username", 79), pass = nvram_cut("ppp_passwd", 79);
  // Modules, secrets and forwarding are set up on a full start only; a redial relies on what that
  // start left behind.
  if (redial == 0) {
    run_start("pppmodules");
    insmod("gre pptp");
    if (write_pptp_options) write_pptp_options(nvram_safe_get("pptp_server_name"), user);
    if (write_ppp_secrets(user, pass) != 0) return;
    if (writeprocsysnet("ipv4/ip_forward", "1") != 0) perror("/proc/sys/net/ipv4/ip_forward");
  }
  if (!write_pptp_options) {
    // the PPTP link (its options file) is not part of this build
    tv_loginfo("wan", "PPTP link not available in this build; pppd not started");
    return;
  }
  std::string dev = sta.empty() ? nvram_safe_get("wan_ifname") : sta;
  nvram_set("pptp_ifname", dev);
  if (!nvram_matchi("pptp_use_dhcp", 1)) {
    std::string gw = nvram_safe_get("pptp_wan_gateway");
    std::string ip = nvram_safe_get("wan_ipaddr"), nm = nvram_safe_get("wan_netmask");
    if (valid_ipv4(ip)) ifconfig(dev, kUp, ip, nm);
    dns_to_resolv();
    std::vector<dns_entry> dns = get_dns_list(0);
    bool gw_ok = valid_ipv4(gw);
    if (gw_ok) {
      for (const dns_entry& d : dns)
        if (valid_ipv4(d.ip)) route_add(dev, 0, d.ip, gw, "255.255.255.255");
      // This default route is temporary: it lets the server name be resolved over the access
      // network before the tunnel exists. It is removed again right after the lookup, together
      // with the name server routes.
      route_add(dev, 0, "0.0.0.0", gw, "0.0.0.0");
    }
    std::string srv = getIPFromName(nvram_safe_get("pptp_server_name"));
    if (gw_ok) {
      route_del(dev, 0, "0.0.0.0", gw, "0.0.0.0");
      for (const dns_entry& d : dns)
        if (valid_ipv4(d.ip)) route_del(dev, 0, d.ip, gw, "255.255.255.255");
    }
    nvram_set("pptp_server_ip", srv);
    // The host route keeps packets to the PPTP server on the access network, even once the default
    // route points into the tunnel.
    if (gw_ok && gw != "0.0.0.0" && valid_ipv4(srv) && srv != "0.0.0.0")
      route_add(dev, 0, srv, gw, "255.255.255.255");
  } else {
    nvram_set("wan_get_dns", "");
    // Cleared before the client starts, so that a 1 left from an earlier lease cannot end the wait
    // at once. The wait lasts up to 60 seconds and the start goes on either way.
    nvram_unset("dhcpc_done");
    start_dhcpc(dev);
    for (int i = 0; i < 60 && !nvram_matchi("dhcpc_done", 1); i++) sleep(1);
    stop_dhcpc();
    // The options are written again because the server address is taken from pptp_server_ip after
    // the DHCP exchange.
    if (write_pptp_options) write_pptp_options(nvram_safe_get("pptp_server_ip"), user);
  }
  eval_bg({"pppd", "file", "/tmp/ppp/options.pptp"});
  if (nvram_matchi("ppp_demand", 1)) {
    std::string act = nvram_safe_get("action_service");
    if (act == "start_pptp" || act == "start_l2tp") {
      run_start("force_to_dial");
      nvram_unset("action_service");
    } else {
      eval_bg({"listen", nvram_safe_get("lan_ifname")});
    }
  }
  run_stop("wland");
  run_stop("firewall");
  run_start("firewall");
  run_start("wland");
}

// The WAN interface; the WAN device itself when the WAN is disabled.
static std::string wan_face() {
  std::string f = safe_get_wan_face();
  return f.empty() ? get_wan_device() : f;
}

void start_wan(int redial) {
  // The new generation is recorded before the lock is taken, because the hold reports failure for
  // a link still marked stopped.
  wan_link_started();
  wan_link_hold();
  std::string wan_if = wan_face();
  std::string proto = nvram_safe_get("wan_proto");
  std::string sta = getSTA();
  // The wireless client interface may appear late, so it gets up to ten seconds.
  if (!sta.empty())
    for (int i = 0; i < 10 && !ifexists(sta); i++) sleep(1);
  rmmod("n_hdlc");
  std::string wan_ifname = nvram_safe_get("wan_ifname");
  if (wan_if != "wwan0" && !wan_ifname.empty()) if_set_flags(wan_ifname, IFF_ALLMULTI | IFF_PROMISC, 0);
  run_start("firewall");
  if (nvram_matchi("wan_testmode", 1)) {
    fprintf(stderr, "[SERVICE WAN] testmode\n");
    redial = 0;
  }
  std::string wan_dev = get_wan_device();
  if ((!nvram_matchi("dtag_vlan8", 1) && nvram_matchi("dtag_bng", 1)) || nvram_matchi("wan_vdsl", 0))
    run_stop("igmprt");

  int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (s < 0) {
    perror("socket");
    return;
  }
  // PPP protocols prepare the device beneath the link, the others the WAN interface itself. It
  // stays down until MAC and MTU are set.
  std::string dev = is_ppp_proto(proto) ? wan_dev : wan_if;
  ifconfig(dev, 0);
  apply_wan_mac(proto, dev, wan_if);
  int mtu = wan_mtu_clamp(proto, getMTU(dev));
  if (mtu > 0) setMTU(dev, mtu);
  int txq = getTXQ(wan_if);
  if (txq > 0) setTXQ(wan_if, txq);

  // A disabled WAN still records its hardware address and runs wan_done, but the device is not
  // raised again here.
  if (proto == "disabled") {
    std::string hw = get_hwaddr(dev);
    if (!hw.empty()) nvram_set("wan_hwaddr", hw);
    close(s);
    wan_done(wan_if);
    return;
  }
  ifconfig(dev, kUp);
  if (nvram_match("wl0_mode", "infra")) {
    eval_va("wl", "infra", "0");
    eval_va("wl", "ssid", nvram_safe_get("wl0_ssid"));
  }
  wanlib::set_host_domain_name();
  // Emptied before a protocol path runs, so that values of the previous link are not taken for the
  // new one.
  wanlib::set_all({{"pppd_pppifname", ""}, {"3gdata", ""}});

  if (proto == "3g") {
    if (start_wan_3g) start_wan_3g(redial);
    else tv_loginfo("wan", "mobile broadband link not available in this build");
  } else if (proto == "pppoe") {
    start_pppoe_path(redial, sta);
  } else if (proto == "pppoe_dual") {
    start_pppoe_dual_path(redial, sta);
  } else if (proto == "dhcp" || proto == "dhcp_auth" || proto == "heartbeat") {
    start_dhcpc(wan_if);
  } else if (proto == "pptp") {
    start_pptp_path(redial, sta);
  } else if (proto == "l2tp") {
    set_tvnicfrom();
    // With DHCP only the client is started here; otherwise the redial argument picks the L2TP
    // operation.
    if (nvram_matchi("l2tp_use_dhcp", 1)) {
      nvram_set("wan_get_dns", "");
      start_dhcpc(wan_dev);
    } else {
      run_start(redial ? "l2tp_redial" : "l2tp_boot");
    }
  } else {
    std::string ip = nvram_safe_get("wan_ipaddr"), nm = nvram_safe_get("wan_netmask");
    if (valid_ipv4(ip) && valid_ipv4(nm)) ifconfig(wan_if, kUp, ip, nm);
    else tv_loginfo("wan", "static address refused: %s/%s", ip.c_str(), nm.c_str());
    wan_done(wan_if);
    log_eval_va("gratarp", wan_if);
  }

  // A ppp interface has no Ethernet address, so the device beneath it is asked.
  std::string hwif = starts_with(wan_if, "ppp") ? wan_dev : wan_if;
  std::string hw = get_hwaddr(hwif);
  if (!hw.empty()) nvram_set("wan_hwaddr", hw);
  close(s);
  if (proto == "l2tp") del_default_routes(wan_if);
  br_set_stp_state("br0", wanlib::bridge_stp("br0"));
}

void start_wan_boot() {
  airbag_setpostinfo("start_wan_boot");
  start_wan(0);
}
void start_wan_redial() { start_wan(1); }

void start_wan_service() {
  run_stop("process_monitor");
  run_stop("ddns");
  run_start("process_monitor");
  run_start("ddns");
}

void stop_wan() {
  airbag_setpostinfo("stop_wan");
  // No event of this link is half-way through once this returns; later ones drop themselves.
  wan_link_stop_begin();
  // Looked up once at the start and kept, because pppd_pppifname is emptied before the interface
  // is taken down at the end.
  std::string wan_if = wan_face();
  nvram_seti("wanup", 0);
  wanlib::led(4, 1);
  unlink_quiet("/tmp/.wanuptime");
  run_stop("openvpnserverwan");
  run_stop("openvpn_wandone");
  run_stop("dhcpfwd");
  std::string data = nvram_safe_get("3gdata");
  if (data == "sierradirectip") {
    std::string ctl = nvram_safe_get("3gcontrol");
    // Only a path under /dev/ is passed to comgt as the modem's control device.
    if (starts_with(ctl, "/dev/")) eval_va("comgt", "-d", ctl, "-s", "/etc/comgt/hangup-dip.comgt");
  } else if (data == "mbim") {
    tv_system("/jffs/bin/stop-mbim.sh");
  }
  run_stop("firewall");
  if (stop_ipv6_tunnel) stop_ipv6_tunnel(wan_if);
  stop_pppoe();
  run_stop("pppoe_dual");
  run_stop("l2tp");
  stop_dhcpc();
  run_stop("heartbeat");
  run_stop("pptp");
  run_stop("ntpc");
  run_stop("redial");
  wanlib::set_all({{"wan_get_dns", ""}, {"pppd_pppifname", ""}});
  if (!wan_if.empty()) ifconfig(wan_if, 0);
  // what an event that outlived the wait may have set
  wan_link_stop_end();
  nvram_seti("wanup", 0);
  unlink_quiet("/tmp/.wanuptime");
}
