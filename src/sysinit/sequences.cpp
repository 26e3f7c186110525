// The boot and shutdown sequences run by the init process.
#include <signal.h>

#include <cstdio>

#include "lib/airbag/airbag.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/wireless/wireless.h"
#include "service/registry.h"
#include "service/stop_daemon.h"
#include "sysinit/sysinit.h"

using namespace tvboot;

namespace {
// Runs the boot and shutdown steps in a fixed order by handing operation names to the service
// registry. The step helpers first record the name of the step through airbag_setpostinfo, so the
// record names the step in progress if it never returns. Settings and kernel tuning are prepared
// first, then the network, services and radios are started, and the user's startup scripts follow
// in a separate operation. Shutdown stops the general services before the network steps, and the
// log at the very end.
void step_start(const char* name) {
  std::string crumb = std::string("start_") + name;
  airbag_setpostinfo(crumb.c_str());
  run_start(name);
}
void step_stop(const char* name) {
  std::string crumb = std::string("stop_") + name;
  airbag_setpostinfo(crumb.c_str());
  run_stop(name);
}

// A setting that exists but is empty counts as unset and gives the default.
std::string value_or(const char* key, const char* def) {
  std::string v = nvram_safe_get(key);
  return v.empty() ? def : v;
}
}  // namespace

void start_post_sysinit() {
  int brand = board_id();
  nvram_set("ntp_done", "0");
  led_control(0, 0);
  for (int n : {8, 9, 1, 6, 11, 12, 13, 4, 3, 7, 16, 17, 18}) led_control(n, 1);
  nvram_upkeep();
  if (brand == 23318 || brand == 18199) nvram_set("vlan2hwname", "et0");
  // Settings upkeep and defaults come before tuning_step, which reads its values from the
  // settings.
  restore_defaults_run(getdevicecount());
  writeprocsysnet("ipv4/ip_forward", "1");
  tuning_step();
  // The kernel counts this in hundredths of a second, so the default of 1500 means 15 seconds.
  writeprocsys("vm/dirty_writeback_centisecs", value_or("vm.dirty_writeback_centisecs", "1500"));
  run_start("mkfiles");
  run_start("hostname");
  run_stop("httpd");

  std::string board;
  if (!nvram_get("alternate_name", board)) board = nvram_safe_get("TV_BOARD");
  std::string banner = strfmt("Tarvex v3.0-r%s %s\nRelease: %s\nBoard: %s\n", build_revision(), "std",
                              build_date_short().c_str(), board.c_str());
  write_file_atomic("/tmp/loginprompt", banner, 0644);
}

void start_init_start() {
  tuning_step();
  nvram_set("wl0_lazy_wds", nvram_safe_get("wl_lazy_wds"));
  // Steps run strictly in this order. setup_vlans appears twice on purpose of sequence: once ahead
  // of bridging and again after lan.
  for (const char* s : {"jffs2", "syslog", "ipv6", "resetbutton", "setup_vlans", "bridging", "ubus",
                        "lan", "setup_vlans", "bonding", "mkfiles", "stabridge", "vlantagging",
                        "bridgesif", "usteer"})
    step_start(s);
  startservices();
  nvram_set("sysup", "1");
  step_start("wan_boot");
  step_start("ttraff");
  // Both settings must be 1 for the radios to stay off at boot; otherwise radio_on runs.
  if (nvram_matchi("radiooff_button", 1) && nvram_matchi("radiooff_boot_off", 1)) {
    step_start("radio_off");
    led_control(16, 1);
    led_control(17, 1);
    led_control(18, 1);
  } else {
    step_start("radio_on");
  }
  for (const char* s : {"radio_timer", "chilli", "wifidog", "httpd"}) step_start(s);
  led_control(1, 1);
  step_stop("resetbutton");
  step_start("resetbutton");
  if (usb_bring_up) usb_bring_up(1);
  else tv_debug(2, "usb bring-up not available\n");
  run_start("reset_bootfails");
  startservice_f("modules_wait");
}

void start_modules_wait() {
  // Scripts run one after another in this order, and a missing one is skipped.
  for (const char* s : {"/etc/init.d/rcS", "/opt/etc/init.d/rcS", "/jffs/etc/init.d/rcS",
                        "/mmc/etc/init.d/rcS"})
    if (f_exists(s)) eval_va(s);
  run_start("modules");
  if (!nvram_empty("rc_custom")) {
    // written under a private name and renamed, as every script root runs
    write_file_atomic("/tmp/.rc_custom", nvram_safe_get("rc_custom"), 0700);
  }
  run_start("run_rc_startup");
}

void start_init_stop() {
  // SIGKILL cannot be caught, so the DHCP client gets no chance to run its own exit handling.
  killall("udhcpc", SIGKILL);
  stopservices();
  for (const char* s : {"radio_timer", "ttraff", "wan", "stabridge", "bridging", "bonding",
                        "bridgesif", "vlantagging", "usteer", "ubus", "lan", "resetbutton", "ipv6"})
    step_stop(s);
  // The crumb is set by hand because this is a start operation within the shutdown; the text is
  // the same step_start would build.
  airbag_setpostinfo("start_run_rc_shutdown");
  run_start("run_rc_shutdown");
  // The daemons the boot started outside the general set go too, the log last.
  step_stop("httpd");
  airbag_setpostinfo("stop_mstpd");
  stop_daemon("mstpd", "MSTP daemon");
  step_stop("syslog");
}

// Only the copied setting is refreshed; no service is stopped or started.
void start_init_restart() { nvram_set("wl0_lazy_wds", nvram_safe_get("wl_lazy_wds")); }
