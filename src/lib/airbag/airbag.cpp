// Crash reporter: fatal-signal handlers on an alternate stack that write a short
// report (breadcrumb, signal, backtrace) to stderr and /tmp/airbag.<pid>.txt.
#include "lib/airbag/airbag.h"

#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int FATAL[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t POSTINFO_MAX = 256;
constexpr size_t DIR_MAX = 200;
constexpr size_t ALTSTACK_SIZE = 64 * 1024;

char postinfo[POSTINFO_MAX];
char report_dir[DIR_MAX] = "/tmp";
alignas(16) char altstack[ALTSTACK_SIZE];
volatile sig_atomic_t in_handler = 0;

size_t bounded_copy(char* dst, size_t size, const char* src) {
  size_t i = 0;
  if (src)
    for (; i + 1 < size && src[i]; ++i) dst[i] = src[i];
  dst[i] = '\0';
  return i;
}

void put(int fd, const char* s) {
  if (fd < 0) return;
  size_t n = strlen(s);
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe decimal formatting.
char* fmt_uint(char* end, unsigned long v) {
  *--end = '\0';
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  return end;
}

void report(int fd, int sig, void* const* frames, int nframes) {
  char num[24];
  put(fd, "service crashed: signal ");
  put(fd, fmt_uint(num + sizeof num, static_cast<unsigned long>(sig)));
  put(fd, ", in ");
  put(fd, postinfo[0] ? postinfo : "(unknown)");
  put(fd, "\nbacktrace:\n");
  if (fd >= 0 && nframes > 0) backtrace_symbols_fd(frames, nframes, fd);
}

void handler(int sig, siginfo_t*, void*) {
  if (!in_handler) {
    in_handler = 1;
    void* frames[48];
    int n = backtrace(frames, 48);
    report(STDERR_FILENO, sig, frames, n);
    char path[DIR_MAX + 48];
    size_t len = bounded_copy(path, DIR_MAX, report_dir);
    char num[24];
    len += bounded_copy(path + len, sizeof path - len, "/airbag.");
    len += bounded_copy(path + len, sizeof path - len, fmt_uint(num + sizeof num, static_cast<unsigned long>(getpid())));
    bounded_copy(path + len, sizeof path - len, ".txt");
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      report(fd, sig, frames, n);
      close(fd);
    }
  }
  // Default action for the re-raised signal: the process dies with it (core, status).
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

}  // namespace

void airbag_init() {
  // No backtrace() warm-up here: in the static binary the unwinder needs no loading, and
  // its first call sorts every frame entry of the program, far too costly for each start.
  stack_t ss;
  ss.ss_sp = altstack;
  ss.ss_size = sizeof altstack;
  ss.ss_flags = 0;
  sigaltstack(&ss, nullptr);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int s : FATAL) sigaction(s, &sa, nullptr);
}

void airbag_setpostinfo(const char* text) { bounded_copy(postinfo, sizeof postinfo, text); }

void airbag_set_report_dir(const char* dir) {
  if (dir && *dir) bounded_copy(report_dir, sizeof report_dir, dir);
}
