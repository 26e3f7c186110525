// Calls between services inside one process, and the firmware's service commands.
#include <cstring>
#include <string>

#include "lib/shutils/shutils.h"
#include "service/registry.h"

namespace {
// Logs a missing name itself, so callers only log the other case, an entry that lacks the wanted
// operation. The word in what serves that log line alone.
const service_entry* lookup(const char* name, const char* what) {
  const service_entry* e = find_service(name);
  if (!e) tv_debug(2, "service %s not registered, %s skipped\n", name, what);
  return e;
}
}  // namespace

// Runs the operation directly in this process. The result tells whether it was called, not whether
// it succeeded, as start returns nothing.
bool run_start(const char* name) {
  const service_entry* e = lookup(name, "start");
  if (!e || !e->start) {
    if (e) tv_debug(2, "start_%s not available, skipped\n", name);
    return false;
  }
  e->start();
  return true;
}

bool run_stop(const char* name) {
  const service_entry* e = lookup(name, "stop");
  if (!e || !e->stop) {
    if (e) tv_debug(2, "stop_%s not available, skipped\n", name);
    return false;
  }
  e->stop();
  return true;
}

bool run_restart(const char* name) {
  const service_entry* e = lookup(name, "restart");
  if (!e) return false;
  if (e->restart) {
    e->restart();
    return true;
  }
  // Both operations are required before either runs, so a service that can't be started again is
  // not stopped.
  if (e->start && e->stop) {
    e->stop();
    e->start();
    return true;
  }
  tv_debug(2, "restart_%s not available, skipped\n", name);
  return false;
}

int run_main(const char* name, int argc, char** argv, bool* found) {
  const service_entry* e = lookup(name, "main");
  // Lets the caller tell a missing main from one that itself returned -1; found may be null.
  if (found) *found = e && e->main;
  if (!e || !e->main) return -1;
  return e->main(argc, argv);
}

// Unlike run_start, this runs the startservice command, which main() maps to its own role.
void startservice(const char* name, bool force) {
  if (force)
    eval_va("startservice", name, "-f");
  else
    eval_va("startservice", name);
}

void stopservice(const char* name, bool force) {
  if (force)
    eval_va("stopservice", name, "-f");
  else
    eval_va("stopservice", name);
}

void startservice_f(const char* name) { eval_va("startservice_f", name); }
void startservices() { eval_va("startservices"); }
void stopservices() { eval_va("stopservices"); }
