/*
 * Carries out one "service name method" call: service_main checks the words, looks the name up in
 * the registry and calls the matching operation. Start goes through dispatch_start, which may
 * decide that nothing needs doing, while stop and restart call the entry directly. Main goes
 * through call_main, which rebuilds the argument list. An operation that is null in the registry
 * counts as not found, so each one is tested before its call. Shutdown is handled before the
 * lookup and needs no entry.
 */
#include "service/dispatcher.h"

#include <cstdio>
#include <cstring>

#include "lib/airbag/airbag.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "service/shutdown.h"

// Set by service_main when "-f" is the fourth word; only the start method uses it.
bool service_force = false;

namespace {

// Lines the tags up at column 32, with tab stops every 8. The name starts at column 8, so "qos"
// needs three tabs, a name of 8 to 15 letters two, and one of 16 to 23 letters one.
void print_line(const char* name, const char* tags) {
  size_t n = strlen(name);
  if (n > 15)
    printf("\t%s\t%s\n", name, tags);
  else if (n >= 8)
    printf("\t%s\t\t%s\n", name, tags);
  else
    printf("\t%s\t\t\t%s\n", name, tags);
}

// Bounded append, as the tag buffer of the usage listing is 128 bytes.
void tag_append(char* buf, size_t limit, const char* text) {
  size_t len = strlen(buf);
  // The buffer is full once only the terminator fits; longer text is cut by snprintf and stays
  // terminated.
  if (len + 1 >= limit) return;
  snprintf(buf + len, limit - len, "%s", text);
}

}  // namespace

void print_usage(const char* prog) {
  printf("%s servicename start|stop|restart|shutdown|main args... [-f]\n", prog);
  fputs("commands:\n", stdout);
  fputs("start    : starts a registered service\n", stdout);
  fputs("stop     : stops a registered service\n", stdout);
  fputs("restart  : stops a registered service\n", stdout);
  fputs("shutdown : shutdown all service\n\n", stdout);
  fputs("options:\n", stdout);
  fputs("-f : force start of service, no matter if neccessary\n", stdout);
  fputs("List of services:\n", stdout);
  for (const service_entry& e : services) {
    // Entries that offer only main are left to the second list.
    if (!e.start && !e.stop) continue;
    char tags[128] = {0};
    if (e.start) tag_append(tags, sizeof tags, "[start] ");
    if (e.stop) tag_append(tags, sizeof tags, "[stop] ");
    if (e.restart)
      tag_append(tags, sizeof tags, "[restart] (native) ");
    else if (e.start && e.stop)
      tag_append(tags, sizeof tags, "[restart] (emulated) ");
    print_line(e.name, tags);
  }
  fputs("\nList of main routines:\n", stdout);
  for (const service_entry& e : services)
    if (e.main) print_line(e.name, "[main]");
}

// Without a deps operation the service starts at once and force plays no part. With one, the first
// reason found is enough: a nonzero nvram_states, then a process that isn't running, then force.
void dispatch_start(const service_entry& e, bool force) {
  tv_debug(2, "call start for %s\n", e.name);
  if (!e.deps) {
    e.start();
    return;
  }
  const char* list = e.deps();
  tv_debug(2, "%s_deps exists, check nvram params %s\n", e.name, list);
  bool run = nvram_states(list) != 0;
  if (!run) {
    if (e.proc) {
      tv_debug(2, "%s_proc exists, check process\n", e.name);
      if (pidof(e.proc()) == -1) {
        tv_debug(2, "process died or is not existing, trigger restart\n");
        run = true;
      } else {
        run = force;
      }
    } else {
      run = force;
    }
  }
  if (!run) return;
  e.start();
  nvram_states(list);
}

int call_main(const service_entry& e, int argc, char** argv) {
  // Entry 0 is the service name, then words 3.. of the call; null-terminated.
  int n = argc - 2;
  // For "service ipfmt main a b" argc is 5 and n is 3: the entries are ipfmt, a, b and a closing
  // null. It needs argc of at least 3, which service_main has checked.
  std::vector<char*> av(argc);
  av[0] = const_cast<char*>(e.name);
  for (int i = 3; i < argc; i++) av[i - 2] = argv[i];
  av[n] = nullptr;
  return e.main(n, av.data());
}

int service_main(int argc, char** argv) {
  airbag_init();
  // Only shutdown may come without a method, so below the shutdown branch argv[2] exists.
  if (argc < 2 || (argc == 2 && strcmp(argv[1], "shutdown") != 0)) {
    print_usage(argv[0]);
    return -1;
  }
  const char* name = argv[1];
  tv_debug(2, "call service for %s\n", name);
  if (argc > 3 && strcmp(argv[3], "-f") == 0) service_force = true;
  airbag_setpostinfo(name);
  if (strcmp(name, "shutdown") == 0) {
    run_shutdown();
    return 0;
  }
  const service_entry* e = find_service(name);
  if (!e) {
    tv_debug(2, "function %s_%s not found\n", argv[2], name);
    fprintf(stderr, "method %s not found\n", name);
    return -1;
  }
  const char* method = argv[2];
  if (strcmp(method, "start") == 0 && e->start) {
    dispatch_start(*e, service_force);
    return 0;
  }
  if (strcmp(method, "stop") == 0 && e->stop) {
    tv_debug(2, "call stop for %s\n", e->name);
    e->stop();
    return 0;
  }
  // A native restart is preferred. The emulated one calls start directly, so the checks in
  // dispatch_start don't apply and the service starts regardless of them.
  if (strcmp(method, "restart") == 0 && (e->restart || (e->start && e->stop))) {
    tv_debug(2, "call restart for %s\n", e->name);
    if (e->restart) {
      e->restart();
    } else {
      e->stop();
      e->start();
    }
    return 0;
  }
  if (strcmp(method, "main") == 0 && e->main) {
    tv_debug(2, "call main for %s\n", e->name);
    return call_main(*e, argc, argv);
  }
  tv_debug(2, "function %s_%s not found\n", method, e->name);
  return -1;
}
