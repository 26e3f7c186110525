/*
 * Ends processes by name; the result tells callers whether a process was found, 1 after signalling
 * it and 0 when none was running, and some of them tie their clean-up to it.
 */
#include "service/stop_daemon.h"

#include <csignal>
#include <ctime>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

namespace {
void sleep_100ms() {
  struct timespec ts = {0, 100 * 1000 * 1000};
  // nanosleep writes the time left back into ts, so an interrupted sleep resumes instead of
  // starting over.
  while (nanosleep(&ts, &ts) == -1) {
  }
}
}  // namespace

int stop_daemon_timeout(const char* name, const char* desc, int seconds) {
  if (nvram_matchi("console_debug", 1)) tv_loginfo(name, "%s trying to stop", desc);
  if (pidof(name) <= 0) return 0;
  killall(name, SIGTERM);
  // With seconds = 2 this polls at most 20 times before SIGKILL.
  for (int round = 0; round < seconds * 10; round++) {
    if (pidof(name) <= 0) break;
    sleep_100ms();
  }
  if (pidof(name) > 0) {
    tv_loginfo(name, "%s hanging, send SIGKILL", desc);
    killall(name, SIGKILL);
  }
  tv_loginfo(name, "%s successfully stopped", desc);
  return 1;
}

int stop_daemon(const char* name, const char* desc) { return stop_daemon_timeout(name, desc, 2); }
