// PPP link types handed over by the WAN bring-up: dual access, pppoecd, PPTP, L2TP, heartbeat
// login, redial watchdog, demand-dial trigger and the mobile broadband modems.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Registry operations of these links (also called directly).
void start_redial();
void stop_redial();
void start_force_to_dial();

// ---- links (redial flag 0: first start, 1: reconnect) ------------------------------------
// Bodies of the WAN's entry points write_pptp_options, start_pppoe_dual_link, start_pppoecd
// and start_wan_3g (defined in *_entry.cpp, apart from the WAN header's weak declarations).
void pptp_write_options(const std::string& server, const std::string& user);
void dual_link_start(int redial);
void pppoecd_start(int index);
void wan_3g_start(int redial);
void start_l2tp_link(int redial);
void start_heartbeat_link(int redial);

// ---- generators: settings in, text/argv out --------------------------------------------------
// "/tmp/ppp/options.pppoe" of the dual-access link.
std::string dual_pppoe_options_text();
// pppoecd's argument vector for connection 0 or 1.
std::vector<std::string> pppoecd_argv(int index, const std::string& dev);
// "/tmp/ppp/options.pptp"; *want_redial tells whether the watchdog is to be started.
std::string pptp_options_text(const std::string& server, const std::string& user,
                              bool* want_redial = nullptr);
// "/tmp/xl2tpd/xl2tpd.conf"; empty when a value is refused (logged).
std::string xl2tpd_conf_text(const std::string& user);
// "/tmp/ppp/options.l2tp".
std::string l2tp_options_text(const std::string& user);
// Writes "c <lac>" into xl2tpd's control pipe (bounded wait for the reader); 0 or -1.
int l2tp_control_connect(const std::string& lac, const std::string& pipe =
                                                     "/var/run/xl2tpd/l2tp-control");

// Heartbeat login server selection.
struct hb_server {
  std::string server, domain;
  bool from_gateway = false;
};
hb_server hb_select_server();
// "/tmp/bpalogin.conf"; empty when a value is refused (logged).
std::string bpalogin_conf_text(const hb_server& s);

// ---- mobile broadband -------------------------------------------------------------------------
// Key suffix of the selected 3G profile: "" for wan_select empty or 1, else "_<n>".
std::string mobile_profile_suffix();
// AT dial string of wan_dial<suffix>.
std::string mobile_dial_string(std::string_view wan_dial);
// "/tmp/ppp/options.pppoe" of a serial modem.
std::string mobile_options_text(const std::string& sfx, const std::string& data_dev);
// "/tmp/qmi-connect.sh".
std::string qmi_connect_script(const std::string& sfx);
// Network mode argv tail of wan_conmode ("" when none).
std::string qmi_network_modes(std::string_view conmode);
// Signal and mode texts from uqmi's --get-signal-info JSON; false when it does not parse.
struct qmi_signal {
  std::string signal, mode;  // empty: not stored
};
bool qmi_parse_signal(std::string_view json, qmi_signal& out);
// Lines of uqmi --get-data-status output beginning with "\"connected".
int qmi_connected_lines(std::string_view text);
// Network mode selection of the AT path: the mode used and the toggle value to store
// (toggle "" = leave unchanged).
struct at_netmode {
  int mode = 0;
  std::string toggle;
};
at_netmode mobile_netmode(std::string_view conmode, std::string_view toggle);
// A modem control/data device as it may appear in a command: "/dev/<name>".
bool valid_modem_dev(std::string_view dev);
// Runs argv with extra environment (child only), standard output into `out` when given
// (standard error too with `both`); waits; exit status or -1.
using env_t = std::vector<std::pair<std::string, std::string>>;
int mobile_run(const std::vector<std::string>& argv, const env_t& env = {},
               const char* out = nullptr, bool both = false);
// The modem detection: sets 3gcontrol and 3gdata from the USB devices found.
void get3GControlDevice();
