// VPN servers and client: OpenVPN server and client, PPTP server, PPPoE server.
#pragma once
#include <string>
#include <vector>

// Shared by the OpenVPN server and client: launches openvpn with /tmp/<name>/openvpn.conf.
void start_openvpn_daemon(const char* program, const char* name);

// Clean-ups the stops run after a daemon that was running has been stopped.
void openvpn_server_cleanup();  // bridge-filter rules and server files
void openvpn_client_cleanup();  // client files, policy table and kill-switch rule
void pptpd_peer_backup();       // peer totals to the flash file system
void pppoeserver_cleanup();     // server files, peer database copy and forward rules

namespace vpn {

// Generated texts (settings in, text out).
std::string ovpn_server_conf();
std::string ovpn_server_route_up();
std::string ovpn_server_route_down();
std::string ovpn_server_auth_file();  // "user password" lines
std::string ovpn_quickauth_script();
std::string ovpn_client_conf();
std::string ovpn_client_route_up();
std::string ovpn_client_route_down();

// Common pieces of both OpenVPN configurations.
bool ovpn_is_udp(const std::string& proto);
std::string ovpn_data_ciphers(const char* prefix);  // "" when none or refused
std::string ovpn_compress_line(const std::string& lzo);  // "" for "off"

// Policy-routing entries of the client: rule texts to install, invalid ones logged.
struct pbr_rule {
  std::string text;  // e.g. "from 192.168.1.10" or "iif br1"
  bool valid;
};
std::vector<pbr_rule> ovpn_pbr_rules(const std::string& list);
bool pbr_rule_valid(const std::string& rule);
std::string ovpn_policy_ips(const std::string& list);  // checked entries, one a line

// PPTP server.
std::string pptpd_options();
std::string pptpd_conf();
std::string pptpd_ip_up();
std::string pptpd_ip_down();
std::string pptpd_radiusclient_conf();  // "" when not configured
std::string pptpd_radius_servers();
bool pptpd_persistent();

// PPPoE server.
std::string pppoe_options();
std::string pppoe_chap_secrets();
std::string pppoe_radiusclient_conf();
std::string pppoe_radius_servers();
std::string pppoe_ip_up();
std::string pppoe_ip_down();
std::vector<std::string> pppoe_server_argv();

// pppd secrets/options quoting: a word pppd reads back unchanged; false when it holds CR/LF.
bool ppp_quote(const std::string& in, std::string& out);

// Peer lists of the PPP servers: field-exact edits under an exclusive lock.
// Removes the lines whose field `field` (0-based, split at any of seps) equals value.
int peer_list_remove(const std::string& path, int field, const std::string& value, const char* seps);

}  // namespace vpn
