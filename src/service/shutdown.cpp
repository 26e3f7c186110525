/*
 * Stops services in two passes by calling their stop operations directly, so the six held-back
 * services still run while the others are being stopped.
 */
#include "service/shutdown.h"

#include <cstring>

#include "service/registry.h"

namespace {
const char* const last_stops[] = {"wan", "vlantagging", "bridgesif", "bridging", "syslog", "lan"};
}

void run_shutdown() {
  for (const service_entry& e : services) {
    if (!e.stop) continue;
    bool late = false;
    for (const char* n : last_stops)
      if (strcmp(e.name, n) == 0) late = true;
    if (!late) e.stop();
  }
  for (const char* n : last_stops) {
    const service_entry* e = find_service(n);
    if (e && e->stop) e->stop();
  }
}
