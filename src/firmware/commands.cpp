#include "firmware/commands.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/airbag/airbag.h"
#include "lib/shutils/shutils.h"
#include "service/dispatcher.h"
#include "service/registry.h"

// Daemons and services that are not part of the fixed boot order: each start checks its
// own enable setting, so starting the whole set is safe. Stopped in reverse order.
const char* const general_services[] = {
    "dnsmasq", "cron",  "sshd",    "telnetd",      "mactelnetd", "snmp",    "upnpd",
    "ntpc",    "ddns",  "dhcpfwd", "printer",      "samba3",     "ftpsrv",  "dlna",
    "transmission", "privoxy", "tor", "wol", "vncrepeater", "olsrd", "zebra",
    "freeradius", "pptpd", "pppoeserver", "openvpnserversys", "notifier", "process_monitor",
    "watchdog", "igmprt", "nstxd", "splashd", "lighttpd",
};
const size_t general_services_count = sizeof(general_services) / sizeof(general_services[0]);

namespace {

// One service by name through the dispatcher's rules. A name outside this registry
// belongs to another part of the firmware: normal, so only a debug line.
int service_cmd(const char* name, const char* method, bool force) {
  const service_entry* e = find_service(name);
  if (!e) {
    tv_debug(2, "service %s not registered, %s skipped\n", name, method);
    return -1;
  }
  airbag_setpostinfo(name);
  if (strcmp(method, "start") == 0 && e->start) {
    dispatch_start(*e, force);
    return 0;
  }
  if (strcmp(method, "stop") == 0 && e->stop) {
    tv_debug(2, "call stop for %s\n", name);
    e->stop();
    return 0;
  }
  tv_debug(2, "function %s_%s not found\n", method, name);
  return -1;
}

int usage(const char* prog, const char* args) {
  fprintf(stderr, "usage: %s %s\n", prog, args);
  return 1;
}

}  // namespace

int startservice_cmd(int argc, char** argv) {
  if (argc < 2) return usage("startservice", "NAME [-f]");
  bool force = argc > 2 && strcmp(argv[2], "-f") == 0;
  return service_cmd(argv[1], "start", force);
}

int stopservice_cmd(int argc, char** argv) {
  if (argc < 2) return usage("stopservice", "NAME [-f]");
  return service_cmd(argv[1], "stop", false);
}

int startservice_f_cmd(int argc, char** argv) {
  if (argc < 2) return usage("startservice_f", "NAME");
  return service_cmd(argv[1], "start", true);
}

int startservices_cmd(int, char**) {
  for (size_t i = 0; i < general_services_count; i++) {
    const service_entry* e = find_service(general_services[i]);
    if (e && e->start) {
      airbag_setpostinfo(e->name);
      dispatch_start(*e, false);
    }
  }
  return 0;
}

int stopservices_cmd(int, char**) {
  for (size_t i = general_services_count; i-- > 0;) {
    const service_entry* e = find_service(general_services[i]);
    if (e && e->stop) {
      airbag_setpostinfo(e->name);
      e->stop();
    }
  }
  return 0;
}

namespace {
// Event-script names whose main routine is named differently.
struct alias { const char* name; const char* entry; };
const alias aliases[] = {
    {"ip-up", "ipup"},
    {"ip-down", "ipdown"},
    {"dhcp6c-state", "dhcp6c_state"},
};
}  // namespace

int run_command_name(const char* name, int argc, char** argv, bool* found) {
  const char* entry = name;
  for (const alias& a : aliases)
    if (strcmp(a.name, name) == 0) entry = a.entry;
  const service_entry* e = find_service(entry);
  if (!e || !e->main) {
    *found = false;
    return -1;
  }
  *found = true;
  airbag_setpostinfo(e->name);
  argv[0] = const_cast<char*>(e->name);
  return e->main(argc, argv);
}

// `rc EVENT [args]`: the event dispatcher called by its own name. Event scripts reach
// the same routines through links whose names select them (see main.cpp).
int rc_main(int argc, char** argv) {
  if (argc < 2) return usage("rc", "EVENT [ARGS...]");
  bool found = false;
  int rc = run_command_name(argv[1], argc - 1, argv + 1, &found);
  if (!found) {
    fprintf(stderr, "rc: unknown event %s\n", argv[1]);
    return 1;
  }
  return rc;
}
