// The LAN bridge br0: port lists of the board, WAN name, MAC choices, addresses.
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "lan/lan.h"
#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"

namespace {

constexpr int IF_UP_FLAGS = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
constexpr const char* LAN_BRIDGE = "br0";

// For these protocols start_lan leaves the WAN name empty, so the port loop skips no port as WAN
// and the board's WAN port is set up like a LAN port.
bool no_wired_wan() {
  std::string p = nvram_safe_get("wan_proto");
  return p == "disabled" || p == "3g" || p == "iphone" || p == "android";
}

// Takes an address alias ("eth0:0") down, which removes its address.
void alias_down(int sock, const char* alias) {
  ifreq ifr{};
  // The structure starts zeroed and the last byte is never copied over, so the name stays
  // terminated even when it is too long.
  strncpy(ifr.ifr_name, alias, IFNAMSIZ - 1);
  // Fails when the alias does not exist, in which case there is nothing to take down.
  if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) return;
  ifr.ifr_flags &= ~IFF_UP;
  ioctl(sock, SIOCSIFFLAGS, &ifr);
}

void up_allmulti(const std::string& port) { if_set_flags(port, IFF_UP | IFF_ALLMULTI, 0); }

// Own address of a routed port or VLAN; "0.0.0.0" when the setting is not an address.
void give_own_address(const std::string& port) {
  std::string ip = nvram_nget("%s_ipaddr", port.c_str());
  std::string mask = nvram_nget("%s_netmask", port.c_str());
  if (!valid_ipv4(ip) || !valid_ipv4(mask)) {
    tv_loginfo("lan", "%s: no valid address configured", port.c_str());
    // The port is still brought up, without a usable address, so that it is not left down by a bad
    // setting.
    ifconfig(port, IF_UP_FLAGS, "0.0.0.0");
    return;
  }
  ifconfig(port, IF_UP_FLAGS, ip, mask);
}

void set_port_hwaddr(const std::string& port) {
  std::string mac = nvram_nget("%s_hwaddr", port.c_str());
  if (mac.empty()) return;
  if (valid_mac(mac)) set_hwaddr(port, mac);
  else tv_loginfo("lan", "%s: skipped invalid MAC address", port.c_str());
}

void lan_bridge_stp(const char* br) {
  // Passes only on or off to the kernel. The protocol version of br0 is set by start_bridgesif
  // through set_bridge_stp.
  br_set_stp_state(br, getBridgeSTP(br));
}

void set_lan_address() {
  std::string ip = nvram_safe_get("lan_ipaddr"), mask = nvram_safe_get("lan_netmask");
  if (valid_ipv4(ip) && valid_ipv4(mask)) {
    ifconfig(LAN_BRIDGE, IF_UP_FLAGS, ip, mask);
  } else {
    tv_loginfo("lan", "invalid LAN address, br0 left without one");
    // Sets the flags without an address, so the bridge still comes up and forwards between its
    // ports.
    ifconfig(LAN_BRIDGE, IF_UP_FLAGS);
  }
}

// A port named "wl0" follows `wl0_mode`.
void attach_wl0(const std::string& port) {
  std::string mode = nvram_safe_get("wl0_mode");
  // Lit first for every mode; only the "wet" and "apstawet" branch switches it off again.
  led_control(6, 1);
  if (mode == "wet" || mode == "apstawet") {
    up_allmulti(port);
    br_add_interface(LAN_BRIDGE, port);
    led_control(6, 0);
  } else if (mode == "ap") {
    attach_lan_port(port);
  } else if (mode == "apsta" || mode == "sta") {
    // The port is only brought up here. It joins no bridge and gets no address of its own.
    up_allmulti(port);
  } else if (mode == "infra") {
    eval_va("wl", "-i", port, "infra", "0");
    up_allmulti(port);
    std::string ssid = nvram_nget("wl%d_ssid", get_wl_instance(port));
    eval_va("wl", "-i", port, "ssid", ssid);
    attach_lan_port(port);
  } else {
    attach_lan_port(port);
  }
}

}  // namespace

std::string lan_board_ports(int brand) {
  if (brand == 10511) return "ixp0 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm";
  return "ixp0 ixp1 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm";
}

std::string lan_board_wan(int brand) { return brand == 10511 ? "ixp0" : "ixp1"; }

// Applies MAC_ADD once to the system MAC. With port_swap set, it is applied a second time, or once
// to et1macaddr when that is stored. Brand 48409 and a disabled WAN use the system MAC unchanged.
std::string wan_station_mac() {
  std::string mac = getSystemMac();
  if (getRouterBrand() == 48409 || nvram_match("wan_proto", "disabled")) return mac;
  mac = MAC_ADD(mac);
  if (nvram_matchi("port_swap", 1)) {
    std::string et1 = nvram_safe_get("et1macaddr");
    if (!et1.empty()) mac = et1;
    mac = MAC_ADD(mac);
  }
  return mac;
}

void attach_lan_port(std::string_view port_v) {
  std::string port(port_v);
  if (!valid_ifname(port)) return;
  std::string bridged = nvram_nget("%s_bridged", port.c_str());
  // An unset <port>_bridged means bridged. Only another value, such as "0", makes the port a
  // routed one with its own address.
  if (bridged.empty() || bridged == "1") {
    std::string br = port_bridge(port);
    if (valid_ifname(br)) br_add_interface(br, port);
    return;
  }
  give_own_address(port);
  // Runs after the address is assigned, since it works on the port's current configuration.
  log_eval_va("gratarp", port);
}

void set_lan_hwaddr(std::string_view ifname_v) {
  std::string ifname(ifname_v);
  if (!valid_ifname(ifname)) return;
  std::string cur = get_hwaddr(ifname);
  if (!cur.empty()) {
    // The first start adopts the interface's current MAC as lan_hwaddr; later starts keep the
    // stored value.
    if (nvram_empty("lan_hwaddr")) nvram_set("lan_hwaddr", cur);
    if (getRouterBrand() == 15895 && nvram_safe_get("et0macaddr").size() == 12) {
      nvram_set("et0macaddr", MAC_SUB(nvram_safe_get("wl0_hwaddr")));
      nvram_unset("lan_hwaddr");
      nvram_unset("wan_hwaddr");
      nvram_commit();
      eval_va("event", "5", "1", "15");
    }
  }
  // Reached with an empty lan_hwaddr when the interface reported no MAC, or when the brand branch
  // above has just unset it. In the second case the new et0macaddr is taken over.
  if (nvram_empty("lan_hwaddr")) nvram_set("lan_hwaddr", nvram_safe_get("et0macaddr"));
  std::string mac = nvram_safe_get("lan_hwaddr");
  if (valid_mac(mac)) set_hwaddr(ifname, mac);
  else if (!mac.empty()) tv_loginfo("lan", "invalid lan_hwaddr, %s keeps its MAC", ifname.c_str());
}

void start_lan() {
  // 1. kernel settings
  writeprocsysnet("bridge/bridge-nf-call-arptables", "0");
  writeprocsysnet("bridge/bridge-nf-call-ip6tables", "0");
  writeprocsysnet("bridge/bridge-nf-call-iptables", "0");
  writeprocsysnet("ipv4/neigh/default/gc_thresh1", "1");
  std::string gc = nvram_safe_get("net.ipv4.neigh.default.gc_interval");
  // Anything that is not a whole number from 0 to 86400 falls back to 120, so free text from the
  // store is not written to /proc.
  if (!valid_uint_range(gc, 0, 86400)) gc = "120";
  writeprocsysnet("ipv4/neigh/default/gc_interval", gc);

  // 2. raw socket: without one the start does nothing
  int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  // The socket is needed only by alias_down near the end. There is no return between this check
  // and close(s), and a new one would leak the descriptor.
  if (s < 0) {
    tv_loginfo("lan", "no raw socket, LAN not started");
    return;
  }

  // 3. / 4. names
  int brand = getRouterBrand();
  std::string lan_ifnames = lan_board_ports(brand);
  std::string wan_ifname;
  std::string sta = getSTA(), wet = getWET();
  // With a station or client-bridge radio, or a protocol without a wired WAN, wan_ifname stays
  // empty. Otherwise a valid wan_ifname2 takes precedence over the board's default.
  if (sta.empty() && wet.empty() && !no_wired_wan()) {
    wan_ifname = nvram_safe_get("wan_ifname2");
    if (!wan_ifname.empty() && !valid_ifname(wan_ifname)) {
      tv_loginfo("lan", "invalid wan_ifname2 ignored");
      wan_ifname.clear();
    }
    if (wan_ifname.empty()) wan_ifname = lan_board_wan(brand);
  }
  if (nvram_invmatch("wan_ifnames", wan_ifname)) nvram_set("wan_ifnames", wan_ifname);

  // 5. base MAC
  if (nvram_empty("et0macaddr")) {
    // Done before set_lan_hwaddr runs, because that function falls back to et0macaddr.
    std::string mac = get_hwaddr("ixp0");
    if (!mac.empty()) nvram_set("et0macaddr", mac);
  }

  // 6. store the names
  if (nvram_invmatch("lan_ifname", LAN_BRIDGE) || nvram_invmatch("wan_ifname", wan_ifname) ||
      nvram_invmatch("lan_ifnames", lan_ifnames)) {
    // The three names are written together when one of them differs, so a start with unchanged
    // names triggers no commit here.
    nvram_set("lan_ifname", LAN_BRIDGE);
    nvram_set("wan_ifname", wan_ifname);
    nvram_set("lan_ifnames", lan_ifnames);
    nvram_async_commit();
  }

  // 7. wireless reset
  std::string wdev = get_wdev();
  run_start("deconfigurewifi");
  bool have_wdev = valid_ifname(wdev) && ifexists(wdev);
  // The wireless device is down while the WAN MAC is chosen and comes back up below with its flags
  // set.
  if (have_wdev) ifconfig(wdev, 0);
  if (!sta.empty()) {
    std::string mac = wan_station_mac();
    if (valid_mac(mac)) nvram_set("wan_hwaddr", mac);
  }
  if (have_wdev) ifconfig(wdev, IF_UP_FLAGS);

  // 8. the bridge
  br_add_bridge(LAN_BRIDGE);
  if_set_promisc(LAN_BRIDGE, true);
  lan_bridge_stp(LAN_BRIDGE);
  br_set_bridge_max_age(LAN_BRIDGE, getBridgeMaxAge(LAN_BRIDGE));
  br_set_bridge_forward_delay(LAN_BRIDGE, getBridgeForwardDelay(LAN_BRIDGE));
  // Ends the old process before the loop collects a new port list for the one started afterwards.
  killall("ead", SIGKILL);

  // 9. ports
  std::vector<std::string> ead{"ead"};
  for (const std::string& port : split_words(lan_ifnames)) {
    if (!ifexists(port)) continue;
    // Gathers the arguments before the WAN test below, so the WAN port is listed too. With eth0
    // and eth1 present the command becomes "ead -d eth0 -d eth1 -B".
    if (!starts_with(port, "wlan") && !starts_with(port, "ra")) {
      ead.push_back("-d");
      ead.push_back(port);
    }
    fprintf(stderr, "check %s\n", port.c_str());
    // The WAN port gets no LAN setup: no bridge, MTU or MAC is applied to it here.
    if (port == wan_ifname) continue;
    fprintf(stderr, "name=[%s] lan_ifname=[%s]\n", port.c_str(), LAN_BRIDGE);
    // A port that cannot be configured is skipped, and the remaining ports are still handled.
    if (ifconfig(port, IF_UP_FLAGS, "0.0.0.0") != 0) continue;
    bool wl = starts_with(port, "wlan");
    // Wired ports are down while MTU, queue length and MAC change, because many drivers refuse a
    // new MAC on a running interface. They are raised again before being attached.
    if (!wl) ifconfig(port, 0);
    int mtu = getMTU(port), txq = getTXQ(port);
    // An MTU of 0 or less means no change, whereas a queue length of 0 is a real value and is
    // applied.
    if (mtu > 0) setMTU(port, mtu);
    if (txq >= 0) setTXQ(port, txq);
    set_port_hwaddr(port);
    if (!wl) if_set_flags(port, IFF_UP, 0);
    if (port == "wl0") attach_wl0(port);
    else attach_lan_port(port);
  }
  // The list starts with the program name alone, so a size above 1 means at least one port was
  // found.
  if (ead.size() > 1) {
    ead.push_back("-B");
    _evalpid(ead);
  }

  // 10.
  if_set_flags(LAN_BRIDGE, IFF_UP, 0);
  if_set_promisc(LAN_BRIDGE, true);
  if_set_promisc(LAN_BRIDGE, true);
  alias_down(s, "eth0:0");
  close(s);

  // 11. cloned MAC of the wireless device
  std::string clone = nvram_safe_get("def_whwaddr");
  if (nvram_matchi("mac_clone_enable", 1) && !clone.empty() && clone != "00:00:00:00:00:00") {
    if (valid_mac(clone)) {
      // Taken down first so that the new MAC is set on an inactive device.
      ifconfig("wifi0", 0);
      set_hwaddr("wifi0", clone);
    } else {
      tv_loginfo("lan", "invalid def_whwaddr ignored");
    }
  }

  // 12. - 14. address, radios, MAC
  set_lan_address();
  run_start("mactelnetd");
  run_start("configurewifi");
  nvram_set("sta_ifname", getSTA());
  set_lan_hwaddr(LAN_BRIDGE);
  // Repeats the address setup now that the radios are configured and the MAC is final, so the
  // gratarp call below works with both.
  set_lan_address();
  log_eval_va("gratarp", LAN_BRIDGE);

  // 15. default gateway of the LAN
  std::string gw = nvram_safe_get("lan_gateway");
  if (!gw.empty() && gw != "0.0.0.0") {
    // Destination and mask of all zeros make this the default route. It comes after the address
    // setup because the gateway must be reachable through br0.
    if (valid_ipv4(gw)) route_add(LAN_BRIDGE, 0, "0.0.0.0", gw, "0.0.0.0");
    else tv_loginfo("lan", "invalid lan_gateway ignored");
  }

  // 16. loopback
  ifconfig("lo", IF_UP_FLAGS, "127.0.0.1", "255.0.0.0");
  route_add("lo", 0, "127.0.0.0", "0.0.0.0", "255.0.0.0");

  // 17.
  run_start("set_routes");
  lan_bridge_stp(LAN_BRIDGE);
  write_hosts_file();
}

void stop_lan() {
  std::string lan = nvram_safe_get("lan_ifname");
  if (!valid_ifname(lan)) return;
  ifconfig(lan, 0);
  // Only a bridge has ports to release. For another interface name, taking it down above is the
  // whole job.
  if (!starts_with(lan, "br")) return;
  std::string wan = nvram_safe_get("wan_ifname");
  for (const std::string& port : split_words(nvram_safe_get("lan_ifnames"))) {
    // Mirrors the port loop of start_lan, which leaves the WAN port out of the bridge.
    if (port == wan || !valid_ifname(port) || !ifexists(port)) continue;
    ifconfig(port, 0);
    br_del_interface(lan, port);
  }
  // Comes last, when the bridge is already down and its listed ports are released.
  br_del_bridge(lan);
}
