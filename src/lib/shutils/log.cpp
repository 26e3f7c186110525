// Logging: syslog(3) with facility daemon and the tag as ident; console on stderr.
#include "lib/shutils/shutils.h"

#include <paths.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {
// syslog(3) sends to the log daemon's socket and, that failing, drops the line (no LOG_CONS).
// With no socket (the system log switched off) the line is dropped here, before the time
// stamp, the time zone file and the connection attempt that syslog(3) would spend on it.
// Whether the socket is there is looked up again after a second, so a call that logs a few
// lines asks once, and a daemon still sees a log daemon that starts after it.
bool log_socket_present() {
  static bool present;
  static time_t checked = -1;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  if (checked < 0 || now.tv_sec != checked) {
    present = access(_PATH_LOG, F_OK) == 0;
    checked = now.tv_sec;
  }
  return present;
}

void vlog(const char* tag, int prio, const char* fmt, va_list ap) {
  if (!log_socket_present()) return;
  openlog(tag && *tag ? tag : "service", 0, LOG_DAEMON);
  vsyslog(prio, fmt, ap);
  closelog();
}
}  // namespace

void tv_loginfo(const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(tag, LOG_INFO, fmt, ap);
  va_end(ap);
}

void tv_logerr(const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(tag, LOG_ERR, fmt, ap);
  va_end(ap);
}

// Debug lines always go out at debug priority; the log daemon's filter decides.
// The level is kept for callers that grade their detail.
void tv_debug(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog("service", LOG_DEBUG, fmt, ap);
  va_end(ap);
}

void tv_logstart(const char* tag, int status) {
  if (status == 0)
    tv_loginfo(tag, "%s successfully started", tag);
  else
    tv_logerr(tag, "%s failed to start (%d)", tag, status);
}

void console_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
}
