// IPv4/IPv6 packet filter: ruleset generator, loader, stop and fast-path engines.
//
// The whole IPv4 ruleset is built in memory (build_ruleset) from a run context that holds every
// run-wide value, so it can be generated and checked without touching the kernel. Commands that
// go with the lines (module loads, aliases, /proc writes) are collected as actions and run by
// start_firewall before the ruleset is loaded.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// ---- netfilter extensions that a stock kernel or iptables may lack --------------------------
enum fw_extension : unsigned {
  FW_EXT_TRIGGER = 1u << 0,  // -j TRIGGER
  FW_EXT_IMQ = 1u << 1,      // -j IMQ
  FW_EXT_WEBSTR = 1u << 2,   // -m webstr
  FW_EXT_IPP2P = 1u << 3,    // -m ipp2p
  FW_EXT_NDPI = 1u << 4,     // -m ndpi
  FW_EXT_MACDST = 1u << 5,   // -m mac --mac-destination
  FW_EXT_ALL = (1u << 6) - 1,
};
const char* fw_extension_name(unsigned bit);
// Which extensions exist here: probed once per boot and cached in /tmp/.fw_ext.
unsigned fw_extensions();
unsigned fw_probe_extensions();  // the probe itself (no cache)
// Cache file path (tests may point it elsewhere before the first call).
extern std::string fw_ext_cache_path;

// ---- the firewall lock (/tmp/.fw_lock) --------------------------------------------------------
// flock on an open descriptor, blocking. Re-entrant inside one process (start_firewall holding it
// may call start_qos, which takes it too). The file is never removed.
void acquire_firewall_lock();
void release_firewall_lock();
extern std::string fw_lock_path;
struct firewall_lock {
  firewall_lock() { acquire_firewall_lock(); }
  ~firewall_lock() { release_firewall_lock(); }
  firewall_lock(const firewall_lock&) = delete;
  firewall_lock& operator=(const firewall_lock&) = delete;
};

// ---- queries on the running system (replaced by tests) ---------------------------------------
struct fw_env {
  std::function<std::string()> wan_face;      // safe_get_wan_face
  std::function<std::string()> wan_ipaddr;    // get_wan_ipaddr
  std::function<bool()> gateway;              // has_gateway
  std::function<bool(std::string_view)> wan_active;
  std::function<std::string()> if_lists;      // blank-separated interface names
  std::function<bool(std::string_view)> is_bridge;
  std::function<bool(std::string_view)> is_vlan;
  std::function<bool(std::string_view)> if_exists;
  std::function<std::string(std::string_view)> if_addr;  // IPv4 address of an interface
  std::function<std::string()> sta;           // wireless station interface or ""
  unsigned ext = 0;                           // available extensions (fw_extension bits)
};
fw_env fw_system_env();  // the real queries and the probed extensions

// ---- run-wide values --------------------------------------------------------------------------
struct fw_ctx {
  fw_env env;
  std::string lan_if, wan_if, wan_addr, lan_prefix;
  bool lan_prefix_ok = false;
  std::string lan_ipaddr, lan_netmask;
  int lan_bits = 0;
  std::vector<std::string> ifaces;
  int log_level = 0;
  std::string t_accept, t_drop, t_reject;
  unsigned webstr_mask = 0;
  bool gateway = false, wan_active = false, filter_on = true;
  bool dmz = false, remote_web = false, remote_ssh = false, remote_telnet = false;
  int web_admin_port = 80;
  std::string dmz_ip;  // last octet of the DMZ host
  bool lan_ok = false;  // lan_ipaddr and lan_netmask usable in rules
  std::vector<std::string> notes;  // values refused while the context was read
};
fw_ctx fw_make_ctx(const fw_env& env);  // reads the settings store

// ---- commands that go with the ruleset --------------------------------------------------------
struct fw_action {
  enum kind_t { RUN, RUN_SILENT, PROCNET, INSMOD, STATES_SERVICE, BYPASS } kind;
  std::vector<std::string> argv;  // RUN, RUN_SILENT
  std::string key, value;         // PROCNET: path under /proc/sys/net and text; INSMOD: key=list;
                                  // STATES_SERVICE: key=states list, value=service to start
};

// The writer of one run: the ruleset text, the deferred filter lines, actions and notes.
struct fw_run {
  const fw_ctx& c;
  std::string out;
  std::string deferred;  // filter lines written by the nat stage, placed by the FORWARD family
  std::vector<fw_action> actions;
  std::vector<std::string> notes;  // skipped entries and left-out lines, logged by the caller
  explicit fw_run(const fw_ctx& ctx) : c(ctx) {}

  void line(std::string_view text) { out.append(text); out.push_back('\n'); }
  void add(std::string_view prefix, std::string_view text) {
    out.append(prefix); out.push_back(' '); out.append(text); out.push_back('\n');
  }
  void defer(std::string_view text) { deferred.append(text); }
  void note(std::string text) { notes.push_back(std::move(text)); }
  // A line that needs an extension: written when it exists, else left out with a note.
  bool need(unsigned ext, std::string_view what);
  void run(std::vector<std::string> argv) { actions.push_back({fw_action::RUN, std::move(argv), {}, {}}); }
  void run_silent(std::vector<std::string> argv) {
    actions.push_back({fw_action::RUN_SILENT, std::move(argv), {}, {}});
  }
  void procnet(std::string path, std::string value) {
    actions.push_back({fw_action::PROCNET, {}, std::move(path), std::move(value)});
  }
  void load(std::string list) { actions.push_back({fw_action::INSMOD, {}, std::move(list), {}}); }
};

// Text concatenation for rule lines.
namespace fw {
inline void cat_one(std::string& s, std::string_view v) { s.append(v); }
inline void cat_one(std::string& s, const char* v) { s.append(v); }
inline void cat_one(std::string& s, const std::string& v) { s.append(v); }
inline void cat_one(std::string& s, char v) { s.push_back(v); }
inline void cat_one(std::string& s, int v) { s.append(std::to_string(v)); }
inline void cat_one(std::string& s, unsigned v) { s.append(std::to_string(v)); }
template <class... A> std::string cat(const A&... a) {
  std::string s;
  s.reserve(96);
  (cat_one(s, a), ...);
  return s;
}

// Helpers shared by the families.
bool is_routed_interface(const fw_ctx& c, std::string_view name);
// The device under the WAN: the station interface when a radio runs as station, else wan_ifname.
std::string wan_device(const fw_ctx& c);
std::vector<std::string> other_ifaces(const fw_ctx& c, bool with_wan = true);
bool valid_net(std::string_view s);        // address or address/bits
bool valid_port_text(std::string_view s);  // 1..65535
int mask_bits(std::string_view mask);      // -1 when not a contiguous netmask
bool dual_access_wan();
std::string complete_ip(std::string_view first, std::string_view second);  // get_complete_ip
bool restrictions_present();
bool remote_anyone();  // remote management open to every source (remote_ip_any / remote_ip)
int multicast_on(const fw_ctx& c);  // doMultiCast: downstream interfaces of the multicast proxy
}  // namespace fw

// ---- generator --------------------------------------------------------------------------------
// Builds the whole iptables-restore text; actions and notes are left in run.
void build_ruleset(fw_run& run);
std::string build_ruleset(const fw_ctx& ctx);

// Families (called by build_ruleset in its order).
void mangle_table(fw_run& r);
void dns_redirect_rules(fw_run& r, bool with_wan);
void nat_prerouting_rules(fw_run& r);
void nat_postrouting_rules(fw_run& r);
void one_to_one_nat_rules(fw_run& r, int mode);
void upnp_rules(fw_run& r);
void port_forward_rule(fw_run& r, std::string_view proto, std::string_view src,
                       std::string_view ext_port, std::string_view ip, std::string_view int_port,
                       bool disabled);
void forward_spec_rules(fw_run& r);
void forward_port_rules(fw_run& r);
void port_trigger_rules(fw_run& r, std::string_view value);
void input_rules(fw_run& r);
void forward_rules(fw_run& r);
void bridge_rules(fw_run& r, std::string_view chain, int mode);
void wan_down_rules(fw_run& r);
void wan_closed_rules(fw_run& r);  // never open from the WAN while it is down
std::string range_to_cidr_list(std::string_view first, std::string_view last);

// Access restrictions (filled by the restrictions code): lines of lan2wan, grp_N and advgrp_N.
void restriction_rules(fw_run& r, const std::string& lan_prefix) __attribute__((weak));

// ---- IPv6 filter ------------------------------------------------------------------------------
// The ip6tables (and few iptables) commands of the IPv6 filter, in order; first word is the program.
std::vector<std::vector<std::string>> ipv6_filter_commands(const fw_ctx& c, std::vector<std::string>* notes);
void ipv6_filter();
void ipv6_filter(const fw_ctx& c);  // with the context of the running start

// ---- stop, bypass, aliases --------------------------------------------------------------------
// Ruleset loaded by stop_firewall: empty nat/mangle, filter closed to new traffic from the WAN.
std::string closed_ruleset(const fw_ctx& c);
// Loads it (by commands when the restore fails); 0 when the ruleset itself loaded.
int load_closed_ruleset(const fw_ctx& c);
std::vector<std::string> wan_candidates(const fw_ctx& c);
void conntrack_bypass();
std::vector<std::string> notrack_rule(const char* op);  // the bypass rule, "-A" or "-D"
void remove_one_to_one_aliases(const std::string& wan_if);

// Loads text with iptables-restore through a private file renamed to path; 0 when loaded.
int fw_load_ruleset(const std::string& text, const std::string& path);
bool fw_ruleset_in_force();  // a ruleset of ours (full or closed) is loaded in the kernel
void fw_run_actions(const std::vector<fw_action>& actions);

// Registry operations.
// ".firewall" user scripts and rc_firewall (the shaper runs them again after classifying).
void run_firewall_scripts();
void start_firewall();
void stop_firewall();
void start_sfe();
void stop_sfe();
void start_test_ndpi();
