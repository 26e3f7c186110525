// Traffic shaper (start_qos/stop_qos) and the classification that fills its classes.
#pragma once
#include <string>
#include <string_view>
#include <vector>

void start_qos();
void stop_qos();
int count_client_bridges();  // interfaces with <if>_mode "wet"
void reraise_interfaces();   // brings up the interfaces the classification took down
void classify_traffic();
void client_rules();

// Interfaces the classification took down; brought up again by reraise_interfaces.
std::vector<std::string>& qos_restore_list();
// Files written for readers outside this program (tests point them elsewhere).
extern std::string qos_macs_path;  // "/tmp/aqos_macs"
extern std::string qos_ips_path;   // "/tmp/aqos_ips"

// Records of the svqos_* settings ("|"-terminated; the first record that does not read ends
// the list).
struct qos_svc_rec {
  std::string name, proto, ports;
  int level = 0;
};
struct qos_client_rec {
  std::string who;  // MAC, address or interface
  int v[4] = {0, 0, 0, 0};
  std::string origin;   // MAC records
  std::string service;  // interface records: "" for none
};
std::vector<qos_svc_rec> qos_services(std::string_view value);
std::vector<qos_client_rec> qos_macs(std::string_view value);
std::vector<qos_client_rec> qos_ips(std::string_view value);
std::vector<qos_client_rec> qos_devs(std::string_view value);

// One mangle command (iptables, and ip6tables too when v6), through the library's runner.
void qos_mangle(const std::vector<std::string>& words, bool v6, bool silent = false);
// Deletes the rule silently, then adds it with op ("-A" or "-I").
void qos_mangle_replace(const char* op, const std::vector<std::string>& rule, bool v6);
bool qos_is_mac80211(std::string_view ifname);
