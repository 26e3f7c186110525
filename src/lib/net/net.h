// Interfaces, addresses, bridges and routes through the kernel (ioctl / netlink).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- interfaces ---------------------------------------------------------------------------
// flags: IFF_* bits (0x1043 = up|broadcast|running|multicast); 0 takes it down.
// addr/netmask may be empty (keep). Returns 0 on success.
int ifconfig(std::string_view name, int flags, std::string_view addr = "", std::string_view netmask = "");
bool ifexists(std::string_view name);
int if_flags(std::string_view name);  // -1 when absent
int if_set_flags(std::string_view name, int set, int clear);
std::vector<std::string> getIfList(std::string_view prefix = "");  // from /sys/class/net
// The interfaces (folders, not control files) of a /sys/class/net-like folder, sorted.
std::vector<std::string> ifaces_in(const std::string& dir, std::string_view prefix = "");
std::string getIfLists();  // all names blank-separated
std::string get_hwaddr(std::string_view name);  // "AA:BB:CC:DD:EE:FF" or ""
int set_hwaddr(std::string_view name, std::string_view mac);
int getMTU(std::string_view name);    // default MTU: <name>_mtu, else 1500
int setMTU(std::string_view name, int mtu);
int getTXQ(std::string_view name);
int setTXQ(std::string_view name, int qlen);
int if_rename(std::string_view from, std::string_view to);
int if_set_promisc(std::string_view name, bool on);
// IPv4 address of an interface ("" when none), and its netmask.
std::string getifaddr(std::string_view name);
std::string getifnetmask(std::string_view name);
std::vector<std::string> getifaddrs6(std::string_view name);  // IPv6 addresses (no prefix)
// First address of an interface for a family (AF_INET, AF_INET6 = 10); "" when none.
// getifaddr: IPv6 addresses of global scope only; getifaddr_any: global first, else link-local.
std::string getifaddr(std::string_view name, int family);
std::string getifaddr_any(std::string_view name, int family);
int if_flush_addrs(std::string_view name);  // remove every IPv4 address
bool isbridge(std::string_view name);
bool isvlan(std::string_view name);

// ---- bridges (sysfs + ioctl) --------------------------------------------------------------
int br_add_bridge(std::string_view br);
int br_del_bridge(std::string_view br);
int br_add_interface(std::string_view br, std::string_view port);
int br_del_interface(std::string_view br, std::string_view port);
int br_set_stp_state(std::string_view br, int on);
int br_set_bridge_forward_delay(std::string_view br, int seconds);
int br_set_bridge_max_age(std::string_view br, int seconds);
int br_set_bridge_prio(std::string_view br, int prio);
int br_set_port_prio(std::string_view br, std::string_view port, int prio);
int br_set_port_hairpin(std::string_view br, std::string_view port, int on);
int br_set_port_stp(std::string_view br, std::string_view port, int on);
int br_set_path_cost(std::string_view br, std::string_view port, int cost);
std::string getBridge(std::string_view port);  // bridge a port belongs to, "" when none
std::vector<std::string> br_ports(std::string_view br);

// ---- routes (rtnetlink) --------------------------------------------------------------------
// dest/gateway/netmask dotted; empty gateway = on-link. 0 on success.
int route_add(std::string_view ifname, int metric, std::string_view dest, std::string_view gateway,
              std::string_view netmask, int table = 0);
int route_del(std::string_view ifname, int metric, std::string_view dest, std::string_view gateway,
              std::string_view netmask, int table = 0);

// ---- address text ---------------------------------------------------------------------------
bool parse_ipv4(std::string_view s, uint32_t& host_order);
std::string ipv4_text(uint32_t host_order);
int getmask(std::string_view netmask);           // prefix length, 0 for invalid
std::string prefix_to_mask(int bits);
int get_single_ip(std::string_view addr, int n);  // octet n, 0 when invalid
std::string get_broadcast(std::string_view addr, std::string_view netmask);
std::string get_network(std::string_view addr, std::string_view netmask);
bool ether_atoe(std::string_view text, uint8_t mac[6]);
std::string ether_etoa(const uint8_t mac[6]);
std::string MAC_ADD(std::string_view mac);  // plus one, carries across bytes
std::string MAC_SUB(std::string_view mac);
std::string getSystemMac();  // et0macaddr_safe / et0macaddr / first ethernet's MAC

// ---- name service ---------------------------------------------------------------------------
struct dns_entry { std::string ip; int port = 53; };
// kind 0: WAN-learnt and user servers (wan_dns, wan_get_dns); see DESIGN.md for kinds 1/2.
std::vector<dns_entry> get_dns_list(int kind = 0);
int dns_to_resolv();  // writes /tmp/resolv.conf and /tmp/resolv.dnsmasq
std::string getIPFromName(std::string_view name);  // "0.0.0.0" when unresolved
