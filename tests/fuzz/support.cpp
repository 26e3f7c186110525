// Linked into every fuzz target: log lines are formatted (so their arguments are checked by
// the sanitizers) but never sent to the machine's log daemon.
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

extern "C" {
void openlog(const char*, int, int) {}
void closelog(void) {}
void vsyslog(int, const char* fmt, va_list ap) {
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
}
void syslog(int prio, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsyslog(prio, fmt, ap);
  va_end(ap);
}
void __syslog_chk(int prio, int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsyslog(prio, fmt, ap);
  va_end(ap);
}
void __vsyslog_chk(int prio, int, const char* fmt, va_list ap) { vsyslog(prio, fmt, ap); }
}

// Nothing a target reaches may start a program, signal a process, mount or set the clock:
// such a call ends the run as a finding.
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {
[[noreturn]] void forbidden(const char* what) {
  fprintf(stderr, "fuzz target called %s\n", what);
  abort();
}
}  // namespace

extern "C" {
pid_t fork(void) noexcept { forbidden("fork"); }
pid_t vfork(void) noexcept { forbidden("vfork"); }
int execve(const char*, char* const[], char* const[]) noexcept { forbidden("execve"); }
int execvp(const char*, char* const[]) noexcept { forbidden("execvp"); }
int execv(const char*, char* const[]) noexcept { forbidden("execv"); }
int posix_spawn(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                char* const[], char* const[]) {
  forbidden("posix_spawn");
}
int posix_spawnp(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                 char* const[], char* const[]) {
  forbidden("posix_spawnp");
}
int system(const char*) { forbidden("system"); }
int kill(pid_t, int) noexcept { forbidden("kill"); }
int mount(const char*, const char*, const char*, unsigned long, const void*) noexcept { forbidden("mount"); }
int umount2(const char*, int) noexcept { forbidden("umount2"); }
int settimeofday(const struct timeval*, const struct timezone*) noexcept { forbidden("settimeofday"); }
int clock_settime(clockid_t, const struct timespec*) noexcept { forbidden("clock_settime"); }
}
