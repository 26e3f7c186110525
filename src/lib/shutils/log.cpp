// Logging: RFC 3164 lines to the log daemon's socket (facility daemon, the tag as ident, as
// syslog(3) writes them); console on stderr.
//
// One socket per process, connected at the first line and kept: a line costs one send, not
// the socket, connect and close that openlog/syslog/closelog spend on each. A send the log
// daemon no longer takes (restarted: a new socket in the same place) reconnects once. With no
// log daemon the line is dropped before it is formatted, and the connection is tried again
// after a second at the earliest, so a call that logs a few lines asks once and a daemon still
// finds a log daemon that starts after it.
#include <fcntl.h>
#include <paths.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/types.h>
#include <string>

#include "lib/shutils/shutils.h"

namespace {
int log_fd = -1;
bool log_stream = false;      // a stream socket wants each line ended by a zero byte
time_t log_failed_at = -1;    // monotonic second of the last failed connection

time_t monotonic_second() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return now.tv_sec;
}

void log_close() {
  if (log_fd >= 0) close(log_fd);
  log_fd = -1;
}

bool log_connect(bool retry_now) {
  if (log_fd >= 0) return true;
  // The clock only once a connection failed (a first connection needs no time).
  if (!retry_now && log_failed_at >= 0 && monotonic_second() == log_failed_at) return false;
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, _PATH_LOG, sizeof sa.sun_path - 1);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (fd <= 2) {  // started with standard descriptors closed: keep output off the log socket
      int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      close(fd);
      if (high < 0) break;
      fd = high;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0) {
      log_fd = fd;
      log_stream = type == SOCK_STREAM;
      return true;
    }
    int err = errno;
    close(fd);
    if (err != EPROTOTYPE) break;  // a stream socket refuses datagram peers with EPROTOTYPE
  }
  log_failed_at = monotonic_second();
  return false;
}

void log_send(const char* line, size_t len) {
  for (int attempt = 0; attempt < 2; attempt++) {
    if (!log_connect(attempt > 0)) return;
    ssize_t n;
    do n = send(log_fd, line, len + (log_stream ? 1 : 0), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n >= 0) return;
    log_close();  // the daemon went away or was restarted: connect afresh once
  }
}

// The line is "<PRI>tag: message" with no time stamp of its own: the log daemon stamps each
// line as it arrives (the firmware's syslogd runs with -t, which drops a client's stamp
// anyway), so no call reads the time zone for its log lines.
struct line_buf {
  char fixed[1024];
  std::string big;  // a longer line
  size_t len = 0;
  char* data() { return big.empty() ? fixed : big.data(); }
};

void append(line_buf& b, const char* s, size_t n) {
  if (b.big.empty() && b.len + n < sizeof b.fixed) {
    memcpy(b.fixed + b.len, s, n);
  } else {
    if (b.big.empty()) b.big.assign(b.fixed, b.len);
    b.big.resize(b.len);
    b.big.append(s, n);
  }
  b.len += n;
}

void append_num(line_buf& b, unsigned long long v, bool negative) {
  char d[24];
  char* p = d + sizeof d;
  do *--p = static_cast<char>('0' + v % 10);
  while (v /= 10);
  if (negative) *--p = '-';
  append(b, p, d + sizeof d - p);
}

// The conversions log lines use (%s, %d, %u, %c, %%, with l, ll or z); false for anything
// else, which the caller formats with vsnprintf instead.
bool format_simple(line_buf& b, const char* fmt, va_list ap) {
  for (const char* f = fmt; *f;) {
    const char* pct = strchr(f, '%');
    if (!pct) {
      append(b, f, strlen(f));
      break;
    }
    append(b, f, pct - f);
    const char* c = pct + 1;
    int longs = 0;
    bool size = false;
    while (*c == 'l') longs++, c++;
    if (*c == 'z') size = true, c++;
    switch (*c) {
      case '%': append(b, "%", 1); break;
      case 's': {
        if (longs || size) return false;
        const char* s = va_arg(ap, const char*);
        if (!s) s = "(null)";
        append(b, s, strlen(s));
        break;
      }
      case 'c': {
        if (longs || size) return false;
        char ch = static_cast<char>(va_arg(ap, int));
        append(b, &ch, 1);
        break;
      }
      case 'd':
      case 'i': {
        long long v = size ? static_cast<long long>(va_arg(ap, ssize_t))
                    : longs >= 2 ? va_arg(ap, long long)
                    : longs == 1 ? va_arg(ap, long)
                                 : va_arg(ap, int);
        append_num(b, v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v, v < 0);
        break;
      }
      case 'u': {
        unsigned long long v = size ? va_arg(ap, size_t)
                             : longs >= 2 ? va_arg(ap, unsigned long long)
                             : longs == 1 ? va_arg(ap, unsigned long)
                                          : va_arg(ap, unsigned);
        append_num(b, v, false);
        break;
      }
      default: return false;  // width, precision, %m, %x ...
    }
    f = c + 1;
  }
  return true;
}

bool build_line(line_buf& b, const char* tag, int prio, const char* fmt, va_list ap) {
  int saved = errno;  // for a %m in the format
  append(b, "<", 1);
  append_num(b, static_cast<unsigned>(LOG_DAEMON | prio), false);
  append(b, ">", 1);
  const char* t = tag && *tag ? tag : "service";
  append(b, t, strlen(t));
  append(b, ": ", 2);
  size_t head = b.len;
  va_list simple;
  va_copy(simple, ap);
  bool done = format_simple(b, fmt, simple);
  va_end(simple);
  if (!done) {
    b.len = head;
    if (!b.big.empty()) b.big.resize(head);
    char tmp[1024];
    va_list c;
    va_copy(c, ap);
    errno = saved;
    int n = vsnprintf(tmp, sizeof tmp, fmt, c);
    va_end(c);
    if (n < 0) return false;
    if (static_cast<size_t>(n) < sizeof tmp) {
      append(b, tmp, n);
    } else {
      std::string big(n + 1, '\0');
      va_copy(c, ap);
      errno = saved;
      vsnprintf(big.data(), n + 1, fmt, c);
      va_end(c);
      append(b, big.data(), n);
    }
  }
  append(b, "", 1);  // the zero a stream socket ends the line with
  errno = saved;
  return true;
}

void vlog(const char* tag, int prio, const char* fmt, va_list ap) {
  if (!log_connect(false)) return;
  int saved = errno;
  line_buf b;
  if (build_line(b, tag, prio, fmt, ap)) log_send(b.data(), b.len - 1);
  errno = saved;
}
}  // namespace

std::string tv_log_line(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  line_buf b;
  bool ok = build_line(b, tag, prio, fmt, ap);
  va_end(ap);
  return ok ? std::string(b.data(), b.len - 1) : "";
}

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
