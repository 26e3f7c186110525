// Starts and stops of the small system daemons (firmware programs started from here).
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "lib/wireless/wireless.h"
#include "service/stop_daemon.h"
#include "sysinit/sysinit.h"

using namespace tvboot;

namespace {
// Set to something other than "0" (an unset switch is off).
bool set_not_zero(const char* key) {
  // A key that is set but empty counts as on.
  std::string v;
  return nvram_get(key, v) && v != "0";
}
}  // namespace

void start_watchdog() {
  if (nvram_matchi("disable_watchdog", 1)) return;
  // A second start does nothing while the daemon is running.
  if (pidof("watchdog") > 0) return;
  log_eval_va("watchdog");
}
void stop_watchdog() { stop_daemon("watchdog", "watchdog timer"); }

void start_process_monitor() {
  if (nvram_matchi("pmonitor_enable", 0)) return;
  _log_evalpid({"process_monitor"}, nullptr, 0, nullptr);
}
void stop_process_monitor() { stop_daemon("process_monitor", "daemon"); }

void start_resetbutton() { log_eval_va("resetbutton"); }
void stop_resetbutton() { stop_daemon("resetbutton", "daemon"); }

// Names the key that start_notifier reads; keep the two in step.
const char* notifier_deps() { return "warn_enabled"; }
const char* notifier_proc() { return "notifier"; }
void start_notifier() {
  if (nvram_match("warn_enabled", "1")) log_eval_va("notifier");
}
void stop_notifier() { stop_daemon("notifier", "conntrack notifier"); }

// Blank-separated keys that start_ttraff reads. stop_ttraff also passes this list to
// nvram_delstates, so a change here affects both.
const char* ttraff_deps() { return "ttraff_enable ttraff_iface wan_proto"; }
const char* ttraff_proc() { return "ttraff"; }
void stop_ttraff() {
  stop_daemon("ttraff", "traffic counter daemon");
  nvram_delstates(ttraff_deps());
}
void start_ttraff() {
  // Stopping comes first, so a daemon that has since been switched off is gone even when one of
  // the tests below returns early.
  stop_ttraff();
  if (!nvram_matchi("ttraff_enable", 1)) return;
  // With a named interface the WAN tests are skipped. Without one, a disabled WAN or a non-empty
  // getWET() means there is nothing to start.
  if (nvram_empty("ttraff_iface")) {
    if (nvram_match("wan_proto", "disabled") || !getWET().empty()) return;
  }
  _log_evalpid({"ttraff"}, nullptr, 0, nullptr);
}

void start_iptqueue() {
  // Any set value but "0" starts it, unlike the notifier, which needs exactly "1".
  if (set_not_zero("iptqueue_enable")) log_eval_va("iptqueue");
}
void stop_iptqueue() { stop_daemon("iptqueue", "daemon"); }
