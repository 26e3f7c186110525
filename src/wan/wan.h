// WAN bring-up, link events, DHCP client and routing: plain functions shared between the
// WAN files and with other areas (firewall, VPN, PPP links).
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

using argv_t = std::vector<std::string>;

// Registry operations of this area (also called directly inside it).
void stop_wan();
void start_wan_service();
void stop_dhcpc();
void stop_pppoe();
void start_set_routes();

// ---- bring-up (wan.cpp) ----------------------------------------------------------------------
void start_wan(int redial);
// The MTU rule of the protocol: updates wan_mtu / mtu_enable and returns the MTU to apply
// to the device (dev_mtu is the device's own MTU).
int wan_mtu_clamp(const std::string& proto, int dev_mtu);
// The MAC text the WAN device gets ("" when none could be derived).
std::string wan_mac_choice(const std::string& proto, const std::string& dev);
// Demand-dial pickup of pppd's placeholder addresses on ppp0; false when no address was read.
bool ppp_demand_pickup();

// ---- completion (wan_done.cpp) ----------------------------------------------------------------
void wan_done(const std::string& ifname);

// ---- PPPoE files (pppoe.cpp) -------------------------------------------------------------------
// pppd's word quoting: 'text' with backslash escapes; false when the value has CR/LF.
bool ppp_quote(std::string_view value, std::string& out, char quote = '\'');
// ppp_mppe holds MPPE option words only (it is written into pppd options as a whole line).
bool ppp_mppe_valid(std::string_view s);
// Options lines shared by the plain and the dual-access PPPoE link (refusals logged as tag).
std::string pppoe_link_options(const std::string& linkdev, const char* tag);
std::string pppoe_options_text(const std::string& linkdev);
int write_pppoe_options(const std::string& linkdev);
// One secrets line: "user" * "password" * (empty when a value is refused).
std::string ppp_secrets_line(std::string_view user, std::string_view password);
// Writes /tmp/ppp/pap-secrets and /tmp/ppp/chap-secrets (0600); 0 or -1 (error printed).
int write_ppp_secrets(std::string_view user, std::string_view password);
// Settings value cut to n characters (pppd credentials).
std::string nvram_cut(const char* key, size_t n);

// ---- DHCP client (dhcpc.cpp) -------------------------------------------------------------------
// pidfile/script empty: the main WAN client with its defaults.
void start_dhcpc(const std::string& ifname, const std::string& pidfile = "",
                 const std::string& script = "");
argv_t dhcpc_argv(const std::string& ifname, const std::string& pidfile, const std::string& script);
int dhcpc_bound();
// uptime + seconds into /tmp/udhcpc.expires; 0 or -1.
int write_lease_expiry(uint64_t seconds);
std::string lease_expiry_text(uint64_t uptime, uint64_t seconds);

// Values from udhcpc's environment, validated (false: refused or absent).
struct dhcp_lease_env {
  bool has_ip = false, has_subnet = false, has_router = false, has_dns = false,
       has_domain = false, has_lease = false;
  std::string ip, subnet, router, dns, domain, lease;
};
dhcp_lease_env read_lease_env();

// ---- routing (routes.cpp) -----------------------------------------------------------------------
// ip argv of one static_route entry; empty when the entry is skipped. *replace_default is set
// to the gateway when the entry asks to replace the main default route.
argv_t static_route_argv(const std::string& entry, std::string* replace_default = nullptr);
// "ip rule" argument words of one pbr_rule entry (no action word); empty = no rule.
argv_t policy_rule_words(const std::string& entry, bool* refused = nullptr);
void apply_policy_rules(const char* action, std::string_view list);
void flush_vpn_table();
// Route lists written by the DHCP clients: one route per line "<dest>/<len> <gateway> <dev>".
std::vector<argv_t> route_list_argv(std::string_view text);
// quiet: ip's complaints discarded (routes tried before the address is up).
void apply_route_list(const std::string& path, bool quiet = false);
std::string route_list_text(std::string_view pairs, const std::string& dev);
// The main table's default route replaced by one via gw (optional device).
void replace_default_route(const std::string& gw, const std::string& dev = "");
// Deletes default routes of an interface until a deletion fails (bounded).
void del_default_routes(const std::string& ifname);

// ---- link generation and the event guard (link_guard.cpp) --------------------------------------
extern std::string wan_state_path;        // "up N" / "stopped N"
extern std::string wan_events_lock_path;  // shared by running events, exclusive for a stop;
                                          // empty: /tmp/.wan_events
void wan_link_started();                  // start_wan: a new generation, up
bool wan_link_hold();                     // takes the shared lock; false when the link is stopped
// An event of a link client: held and checked; false (logged) when the link is stopped or the
// running client (our parent, named client) is not the one in pidfile.
bool wan_event_begin(const char* tag, const char* what, const char* client = nullptr,
                     const std::string& pidfile = "");
// Still the link this process began with (not stopped, not restarted, client alive); logs step.
bool wan_link_current(const char* tag, const char* step);
// stop_wan: marks the link stopped and waits (bounded) until no event is running.
bool wan_link_stop_begin(int seconds = 30);
void wan_link_stop_end();                 // marks it stopped again (a start that slipped in)

// ---- link events ----------------------------------------------------------------------------------
// Waits (bounded, ~30 s) while check_action() reports a pending action; true when it ended.
bool wait_action_done(int seconds = 30);
// Environment value of pppd/udhcpc: blanks removed for addresses, cut to 127.
std::string env_value(const char* name, bool strip_blanks);
// ppp_byte_in/out sums; false when a value does not parse.
bool add_traffic(const char* key, const char* env);
bool sum_u64_text(std::string_view old_total, std::string_view add, std::string& out);

// ---- platform operations this area needs (wan_platform.cpp) ----------------------------------
namespace wanlib {
bool check_wan_link(int n);  // WAN link n is up
void set_host_domain_name();
int bridge_stp(const std::string& br);  // spanning-tree state configured for a bridge
void led(int led, int state);
int router_brand();
uint64_t uptime();
// Sets each pair in turn; an empty value is stored as empty (nvram_set_many unsets it).
void set_all(std::initializer_list<std::pair<const char*, std::string>> kv);
}  // namespace wanlib

// ---- operations of the PPP-link, mobile and IPv6 areas (weak: absent until they land) ---------
void write_pptp_options(const std::string& server, const std::string& user) __attribute__((weak));
void start_pppoe_dual_link(int redial) __attribute__((weak));
void start_pppoecd(int index) __attribute__((weak));
void start_wan_3g(int redial) __attribute__((weak));
void stop_ipv6_tunnel(const std::string& wan_if) __attribute__((weak));
void start_ipv6_tunnel(const std::string& wan_if) __attribute__((weak));
