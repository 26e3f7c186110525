// LAN name service and DHCP (dnsmasq) and the dynamic DNS client (inadyn).
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/net/net.h"

// ---- dnsmasq -----------------------------------------------------------------------------

inline constexpr const char* DNSMASQ_CONF = "/tmp/dnsmasq.conf";
inline constexpr const char* DNSMASQ_RESOLV = "/tmp/resolv.dnsmasq";
inline constexpr const char* DNSMASQ_LEASE_SCRIPT = "/etc/lease_update.sh";

// What the configuration writer needs from the running system besides the settings.
struct dnsmasq_sys {
  std::vector<std::string> ifaces;  // every interface name
  std::string wan_face;             // WAN interface
  std::string wet;                  // client-bridge interface, "" when none
  bool flash_leases = false;        // /jffs/dnsmasq.leases is usable
  // First usable IPv6 address of an interface, "" when none.
  std::function<std::string(const std::string&)> ipv6_of;
  // Upstream servers (asked only when the clients get them directly).
  std::function<std::vector<dns_entry>()> upstream;
};

struct dnsmasq_conf {
  std::string text;
  // Static leases with a name, for the hosts file: (name, address).
  std::vector<std::pair<std::string, std::string>> hosts;
  // Addresses of static leases (for the stale-lease clean-up).
  std::vector<std::string> static_addrs;
  bool dnscrypt = false;
};

dnsmasq_sys dnsmasq_probe_sys();
dnsmasq_conf dnsmasq_build_conf(const dnsmasq_sys& sys);

// Pool arithmetic: end = start + count - 1 on the 32-bit address, clamped to the last host of
// the subnet of net_addr/netmask when start lies inside it. Returns false when no range remains.
bool dnsmasq_pool_range(uint32_t start, long long count, uint32_t net_addr, uint32_t netmask,
                        uint32_t& end, bool& clamped);

// Built-in host lists (dnsmasq_tables.cpp).
struct name_table {
  const char* const* names;
  size_t count;
};
name_table dnsmasq_os_telemetry_hosts();      // 371 names
name_table dnsmasq_device_telemetry_hosts();  // 6 names
extern const char* const dnsmasq_wpad_url;    // transparent-proxy auto-discovery URL
extern const char* const dnsmasq_doh_fallback_names[3];

void start_dnsmasq();
void stop_dnsmasq();
void restart_dnsmasq();
int restart_dns_main(int argc, char** argv);
void start_dns_clear_resolv();
void stop_dns_clear_resolv();

// ---- dynamic DNS -------------------------------------------------------------------------

inline constexpr const char* DDNS_DIR = "/tmp/ddns";
inline constexpr const char* DDNS_CONF = "/tmp/ddns/inadyn.conf";
inline constexpr const char* DDNS_LOG = "/tmp/ddns/ddns.log";
inline constexpr const char* DDNS_PIDFILE = "/var/run/inadyn.pid";
inline constexpr int DDNS_PROVIDERS = 65;

// Provider identifiers by number 1..65 ("" for none); ddns_providers.cpp.
const char* ddns_provider_v4(int n);
const char* ddns_provider_v6(int n);

struct ddns_setup {
  int provider = 0;
  std::string suffix;       // "" for provider 1, "_N" otherwise
  std::string p4, p6;       // identifiers in use (p6 "" when no IPv6 section)
  bool ipv6_only = false;
  std::string cache4, cache6;  // cache file paths, "" when refused or absent
};

// Computes provider, setting names and cache paths; with out != nullptr also appends the
// provider sections. Returns -1 when ddns_enable is outside 1..65.
int write_inadyn_conf(std::string* out, ddns_setup* setup = nullptr);
// The whole configuration file text (period and forced update first).
bool ddns_build_conf(std::string& text, ddns_setup* setup = nullptr);
// Quoted value for inadyn.conf ("" and false when it cannot be written safely).
bool ddns_quote(std::string_view value, std::string& out);

void start_ddns();
void stop_ddns();
int ddns_success_main(int argc, char** argv);
