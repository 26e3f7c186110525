// Mobile broadband bring-up (the "3g" branch of the WAN start) and the modem status probes.
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "wan/ppplinks.h"
#include "wan/wan.h"

// Brings up a mobile broadband link and probes the modem's state. wan_3g_start clears what an
// earlier link left, runs the modem detection and then picks a path from 3gcontrol: the QMI path
// drives uqmi and ends with DHCP on wwan0, while the AT path runs comgt scripts and ends with DHCP
// or with pppd. Both paths read their settings from NVRAM keys that carry the selected profile's
// suffix. The client id in /tmp/qmi-clientid links the QMI path to start_check_qmi, which reuses
// it for its queries.
static constexpr int kUp = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
static const char* const kUqmi = "/usr/sbin/uqmi";
static const char* const kQmiDev = "/dev/cdc-wdm0";

static std::string pkey(const char* base, const std::string& sfx) { return base + sfx; }

// Client id kept in /tmp/qmi-clientid; -1 when unreadable or not a number.
static long long qmi_client_id() {
  std::string t;
  if (!read_file("/tmp/qmi-clientid", t)) return -1;
  long long n = 0;
  // Zero is accepted as an id, so callers test for a negative value and not for zero.
  if (!parse_int(chomp(t), n) || n < 0 || n > 65535) return -1;
  return n;
}

// Leading decimal number of text (0 when none).
static long long leading_number(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t')) i++;
  long long n = 0;
  // The bound is tested before each digit is added, so n stays below 10000000 and cannot overflow:
  // "12345678" stops after seven digits and gives 1234567.
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9' && n < 1000000; i++) n = n * 10 + (t[i] - '0');
  return n;
}

static bool valid_pin(std::string_view pin) {
  // "1234" passes, while "123" and "12a4" fail. Callers skip an empty PIN before asking, so a
  // refusal is logged only for a PIN that was set.
  if (pin.size() < 4 || pin.size() > 8) return false;
  for (char c : pin)
    if (c < '0' || c > '9') return false;
  return true;
}

static void qmi_path(int redial, const std::string& ctl, const std::string& sfx) {
  // The client id of an earlier bring-up is released before a new one is requested further down;
  // without a readable id this step is skipped.
  long long id = qmi_client_id();
  if (id >= 0)
    eval_va("uqmi", "-d", kQmiDev, "--set-client-id", strfmt("wds,%lld", id), "--release-client-id",
            "wds");
  eval_va(kUqmi, "-d", kQmiDev, "--set-network-roaming",
          nvram_match(pkey("wan_roaming", sfx), "1") ? "any" : "off");
  std::string modes = qmi_network_modes(nvram_safe_get(pkey("wan_conmode", sfx)));
  // An empty mode text means no mode was chosen, and the modem then keeps its current setting.
  if (!modes.empty()) eval_va("uqmi", "-d", kQmiDev, "--set-network-modes", modes);
  std::string pin = nvram_safe_get(pkey("wan_pin", sfx));
  if (!pin.empty()) {
    if (valid_pin(pin)) mobile_run({kUqmi, "-d", kQmiDev, "--verify-pin1", pin}, {}, "/tmp/qmiping.log", true);
    else tv_loginfo("3g", "SIM PIN refused: not 4 to 8 digits");
  }
  long long nid = leading_number(eval_output({kUqmi, "-d", kQmiDev, "--get-client-id", "wds"}));
  // Stored for start_check_qmi, which passes the id back to uqmi as "wds,<id>".
  write_file_atomic("/tmp/qmi-clientid", strfmt("%lld", nid), 0644);
  // carries the password: owner only, renamed into place
  if (write_file_atomic("/tmp/qmi-connect.sh", qmi_connect_script(sfx), 0700) != 0) {
    fprintf(stderr, "/tmp/qmi-connect.sh: %s\n", strerror(errno));
    return;
  }
  // The qmi_wwan driver refuses to change raw_ip while the interface is running, so this has to
  // stay ahead of the ifconfig call below. A failure is reported but does not end the bring-up.
  if (ctl == "qmiraw" && writeproc("/sys/class/net/wwan0/qmi/raw_ip", "Y") != 0)
    perror("/sys/class/net/wwan0/qmi/raw_ip");
  mobile_run({"/tmp/qmi-connect.sh"}, {}, "/tmp/qmi-connect.out", true);
  ifconfig("wwan0", kUp);
  start_dhcpc("wwan0");
  // A redial of 1 is a reconnect, so the watchdog is not started a second time.
  if (redial != 1) start_redial();
}

// Settings reach the script through env, which mobile_run gives to the child process alone, so
// they do not show up in the argument list.
static void comgt(const std::string& ctl, const char* script, const env_t& env = {},
                  const char* out = nullptr, bool both = false) {
  mobile_run({"comgt", "-s", "-d", ctl, script}, env, out, both);
}

static void at_path(int redial, const std::string& ctl, const std::string& sfx) {
  if (!valid_modem_dev(ctl)) {
    tv_loginfo("3g", "3gcontrol refused: not a modem device");
    return;
  }
  std::string data = nvram_safe_get("3gdata");
  // This value of 3gdata is a marker and not a device path. It selects the profile-based scripts
  // and, at the end, DHCP on wwan0 in place of pppd.
  bool dip = data == "sierradirectip";
  bool roaming = nvram_match(pkey("wan_roaming", sfx), "1");
  std::string variant = nvram_safe_get("3gnmvariant");
  if (variant == "1") {
    sleep(3);
    comgt(ctl, "/etc/comgt/atcommand.comgt",
          {{"COMGTATC", roaming ? "AT^SYSCONFIG=16,3,1,4" : "AT^SYSCONFIG=16,3,0,4"}});
  }
  // the values end up inside AT commands: a quote or line break would end the command
  std::string apn = nvram_safe_get(pkey("wan_apn", sfx));
  if (!apn.empty() && !valid_plain_text(apn)) {
    tv_loginfo("3g", "APN refused: quote, backslash or line break");
    // Clearing the value makes the next test skip the APN scripts, so the bring-up goes on without
    // setting an APN.
    apn.clear();
  }
  if (!apn.empty() && !nvram_match(pkey("wan_dial", sfx), "2")) {
    if (dip) comgt(ctl, "/etc/comgt/dip-apn.comgt", {{"COMGTAPN", apn}, {"COMGTPROF", "3"}});
    else comgt(ctl, "APN", {{"COMGTAPN", apn}});
  }
  std::string pin = nvram_safe_get(pkey("wan_pin", sfx));
  if (!pin.empty()) {
    if (valid_pin(pin)) comgt(ctl, "PIN", {{"COMGTPIN", pin}});
    else tv_loginfo("3g", "SIM PIN refused: not 4 to 8 digits");
  }
  if (!variant.empty()) {
    at_netmode nm = mobile_netmode(nvram_safe_get(pkey("wan_conmode", sfx)),
                                   nvram_safe_get("3gnetmodetoggle"));
    // An empty toggle means the stored value stays as it is.
    if (!nm.toggle.empty()) nvram_set("3gnetmodetoggle", nm.toggle);
    auto netmode = [&](int m) {
      mobile_run({"comgt", "-d", ctl, "-s", "/etc/comgt/netmode.comgt"},
                 {{"COMGNMVARIANT", variant}, {"COMGTNM", std::to_string(m)}},
                 "/tmp/comgt-netmode.out");
    };
    // Modes 6 and 0 are reached by way of mode 4: for mode 0 the calls are netmode(4), cgatt,
    // netmode(0), whereas mode 3 runs netmode(3) alone.
    if (nm.mode == 6 || nm.mode == 0) {
      netmode(4);
      mobile_run({"comgt", "-d", ctl, "-s", "/etc/comgt/cgatt.comgt"});
    }
    netmode(nm.mode);
  }
  std::string user = nvram_safe_get(pkey("ppp_username", sfx));
  std::string pass = nvram_safe_get(pkey("ppp_passwd", sfx));
  // A user name without a password, or the reverse, counts as no credentials.
  bool creds = !user.empty() && !pass.empty();
  if (dip) {
    mobile_run({"comgt", "-d", ctl, "-s", "/etc/comgt/hangup-dip.comgt"});
    if (creds && !(valid_plain_text(user) && valid_plain_text(pass)))
      tv_loginfo("3g", "modem credentials refused: quote, backslash or line break");
    else if (creds)
      comgt(ctl, user == "chap" ? "/etc/comgt/dip-auth-chap.comgt" : "/etc/comgt/dip-auth.comgt",
            {{"COMGTPASSWORD", pass}, {"COMGTUSERNAME", user}, {"COMGTPROF", "3"}});
    comgt(ctl, "/etc/comgt/dip-prof.comgt", {{"COMGTPROF", "3"}});
    mobile_run({"comgt", "-d", ctl, "-s", "/etc/comgt/dial-dip.comgt"}, {}, "/tmp/comgt-dial.out", true);
    rmmod("sierra_net");
    insmod("sierra_net");
    start_dhcpc("wwan0");
    if (redial != 1) start_redial();
    return;
  }
  // Tested only after the branch above has returned, because its marker value is not a
  // "/dev/<name>" path and would be refused here.
  if (!valid_modem_dev(data)) {
    tv_loginfo("3g", "3gdata refused: not a modem device");
    return;
  }
  if (creds) write_ppp_secrets(user, pass);  // a refused pair is logged; pppd starts anyway
  // holds the password: owner only
  if (write_file_atomic("/tmp/ppp/options.pppoe", mobile_options_text(sfx, data), 0600) != 0) {
    fprintf(stderr, "/tmp/ppp/options.pppoe: %s\n", strerror(errno));
    return;
  }
  run_start("pppmodules");
  log_eval_va("pppd", "file", "/tmp/ppp/options.pppoe");
  // With dial on demand the redial watchdog is left out, as traffic is what brings the link up. An
  // explicit start_3g request still dials at once, and its action_service is then cleared so that
  // it does not count as pending any more.
  if (nvram_matchi("ppp_demand", 1)) {
    ppp_demand_pickup();
    if (nvram_match("action_service", "start_3g")) {
      sleep(3);
      start_force_to_dial();
      nvram_unset("action_service");
    }
  } else if (redial != 1) {
    start_redial();
  }
}

void wan_3g_start(int redial) {
  // The USB drivers must be started before the detection below can find a modem.
  if (!nvram_matchi("usb_enable", 1)) {
    nvram_set("usb_enable", "1");
    nvram_async_commit();
    run_start("drivers");
  }
  stop_dhcpc();
  run_stop("pptp");
  ensure_private_dir("/tmp/ppp", 0755);
  // pppd runs these two paths when the link comes up or goes down; they have to exist before it is
  // started.
  symlink_force("/sbin/rc", "/tmp/ppp/ip-up");
  symlink_force("/sbin/rc", "/tmp/ppp/ip-down");
  unlink_quiet("/tmp/ppp/log");
  unlink_quiet("/tmp/ppp/connect-log");
  unlink_quiet("/tmp/ppp/set-pppoepid");
  // Sets 3gcontrol and 3gdata, so it must run before either is read.
  get3GControlDevice();
  std::string ctl = nvram_safe_get("3gcontrol");
  std::string sfx = mobile_profile_suffix();
  if (ctl == "qmi" || ctl == "qmiraw") qmi_path(redial, ctl, sfx);
  else if (ctl == "hso") return;
  else at_path(redial, ctl, sfx);
}

// ---- status probes ---------------------------------------------------------------------------

static void sierra_status(bool dip) {
  std::string ctl = nvram_safe_get("3gcontrol");
  if (!valid_modem_dev(ctl)) {
    tv_loginfo("3g", "3gcontrol refused: not a modem device");
    return;
  }
  if (dip) eval_va("/etc/comgt/sierrastatus.sh", ctl, "dip");
  else eval_va("/etc/comgt/sierrastatus.sh", ctl);
}

void start_check_sierradirectip() { sierra_status(true); }
void start_check_sierrappp() { sierra_status(false); }

void start_check_qmi() {
  long long id = qmi_client_id();
  // Without a client id there is nothing to query: the status becomes 0, and the stored signal and
  // mode keep their last values.
  if (id < 0) {
    write_file_atomic("/tmp/qmistatus", "0\n", 0644);
    return;
  }
  std::string cid = strfmt("wds,%lld", id);
  // Keeping the client id stops uqmi from releasing it on exit, so the second query and later
  // probes can use it again.
  std::string st = eval_output({"uqmi", "-d", kQmiDev, "--set-client-id", cid, "--keep-client-id",
                                "wds", "--get-data-status"});
  // written beside and renamed, as readers expect a whole file
  write_file_atomic("/tmp/qmistatus", strfmt("%d\n", qmi_connected_lines(st)), 0644);
  int status = 0;
  std::string sig = eval_output({"uqmi", "-d", kQmiDev, "--set-client-id", cid, "--keep-client-id",
                                 "wds", "--get-signal-info"},
                                &status);
  if (status < 0) {
    fputs("Could not open pipe for output.\n", stderr);
    return;
  }
  qmi_signal s;
  if (!qmi_parse_signal(sig, s)) return;
  // An empty text means the reply held no usable value, so the previous one stays in NVRAM.
  if (!s.signal.empty()) nvram_set("wan_3g_signal", s.signal);
  if (!s.mode.empty()) nvram_set("wan_3g_mode", s.mode);
}
