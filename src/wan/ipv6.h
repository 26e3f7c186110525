// IPv6: kernel switches, the 6in4 tunnel, DHCPv6 client and server, router advertisements,
// and the IGMP proxy. Operations (start_ipv6, start_dhcp6c, ...) are reached through the
// registry; the plain functions below are for the WAN code and for tests.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// ---- tunnel (wan_done and stop_wan) -------------------------------------------------------
// Teardown of the 6in4/6rd/6to4 tunnel for `ipv6_typ`, and the 6in4 set-up.
void stop_ipv6_tunnel(const std::string& wan_if);
void start_ipv6_tunnel(const std::string& wan_if);
inline void ipv6_tunnel_down(const std::string& wan_if) { stop_ipv6_tunnel(wan_if); }
inline void ipv6_tunnel_up(const std::string& wan_if) { start_ipv6_tunnel(wan_if); }

// ---- helpers shared by the IPv6 services ----------------------------------------------------
// Stores value under key when it differs (value null: unsets an existing key); 1 when
// something changed, else 0.
int store_if_changed(const char* key, const char* value);
// SIGHUP to a running daemon of that name ("config reloaded" logged): 0; -1 when none runs.
int reload_daemon(const char* name);

namespace ipv6 {
using argv_t = std::vector<std::string>;

// `ipv6_pf_len` as a prefix length: 1..128; unset or 0 gives 64, anything else is logged
// and gives 64.
int prefix_len();
// Link MTU for router advertisements and the tunnel: `ipv6_mtu` when it is a number, else
// `wan_mtu` (1500 when unset), minus the 20-byte 6in4 overhead when tunnel is true;
// never below 1280.
int link_mtu(bool tunnel);
// Network part of addr after keeping the first len bits ("" when addr is no IPv6 address).
std::string prefix_of(std::string_view addr, int len);
// DUID file: 16-bit length 10 in the host's byte order (dhcp6c and dhcp6s read it with
// fread() into a u_int16_t, so a big-endian board's daemons expect it big-endian), then the
// DUID-LL in network order: type 3, hardware type 1, MAC.
bool write_duid(const std::string& path, std::string_view mac);
// Interface whose accept_ra the ipv6 service switches: the WAN, or the LAN without a WAN.
std::string ra_interface();

// Commands of the tunnel set-up and teardown, in order (ip argument vectors).
std::vector<argv_t> tunnel_down_cmds(const std::string& wan_if);
std::vector<argv_t> tunnel_up_cmds(const std::string& wan_if);

// Generated configuration texts (from the settings).
std::string dhcp6c_conf(const std::string& wan_if);
std::string dhcp6s_conf();
std::string dhcp6s_hosts_conf(const std::string& text);  // checked host blocks, one a line
std::string radvd_conf(const std::string& wan_if);
// igmpproxy text for the given system interfaces; *downstream receives the count of
// downstream interfaces.
std::string igmpproxy_conf(const std::string& wan_if, const std::vector<std::string>& ifs,
                           int* downstream);
// Validated forms of dhcp6c's environment values: blank-separated IPv6 addresses, and DNS
// names (a trailing dot removed); invalid words are dropped with a log line.
std::string clean_addr_list(std::string_view text, const char* what);
std::string clean_name_list(std::string_view text, const char* what);
}  // namespace ipv6
