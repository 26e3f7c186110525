// Running programs: argument vectors through posix_spawn, no shell.
#include "lib/shutils/shutils.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts programs from argument vectors with posix_spawnp, so no shell parses the words unless
// tv_system or sysprintf hands a command line to /bin/sh. _evalpid is the common path: it logs a
// masked command line, prepares redirection, spawns with default signal handling, then either
// hands back the pid or waits for the exit code. eval_bg detaches a daemon through a short-lived
// middle process, and eval_output drains the child's stdout through a pipe before reaping it.
extern char** environ;

namespace {

// Borrows the strings' buffers instead of copying them, so the source vector must stay alive and
// unchanged until the spawn returns. The closing null pointer is how exec finds the end of the
// list.
struct cargv {
  std::vector<char*> v;
  explicit cargv(const std::vector<std::string>& a) {
    v.reserve(a.size() + 1);
    for (const auto& s : a) v.push_back(const_cast<char*>(s.c_str()));
    v.push_back(nullptr);
  }
  char** get() { return v.data(); }
};

std::string prog_name(const std::string& p) {
  auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Folds a wait status into one int the way shells do: exit(3) gives 3, death by SIGKILL (9) gives
// 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

int wait_child(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode_status(st);
}

// Waits at most `seconds`; kills the child (SIGKILL) at the limit and returns -1.
int wait_child_timeout(pid_t pid, int seconds) {
  int st = 0;
#ifdef SYS_pidfd_open
  // A pidfd turns readable when the child exits, which lets poll wait with a time limit. Where the
  // call fails, control falls through to the loop below.
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long long limit_ms = static_cast<long long>(seconds) * 1000;
    for (;;) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      // The nanosecond part may be negative and still adds up: from 10.9 s to 12.1 s is 2000 - 800
      // = 1200 ms.
      long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
      long long left = limit_ms - spent;
      if (left <= 0) break;
      struct pollfd p = {pfd, POLLIN, 0};
      // Each wait is capped at a minute, which also keeps the value within int. A 90 s limit polls
      // for 60000 ms, then for the rest; a zero result or EINTR just recomputes what is left.
      int r = poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
      if (r > 0) {
        close(pfd);
        return wait_child(pid);
      }
      if (r < 0 && errno != EINTR) break;
    }
    close(pfd);
    kill(pid, SIGKILL);
    // Reaps the killed child so that no zombie remains; its status is dropped because the limit is
    // reported as -1.
    wait_child(pid);
    return -1;
  }
#endif
  // Kernels without pidfd: poll the child every 20 ms.
  for (long long waited = 0; waited < seconds * 1000LL; waited += 20) {
    // WNOHANG gives 0 while the child still runs. A limit of 1 s allows 50 such checks before the
    // kill.
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return decode_status(st);
    if (r < 0 && errno != EINTR) return -1;
    struct timespec ts = {0, 20 * 1000000};
    nanosleep(&ts, nullptr);
  }
  kill(pid, SIGKILL);
  wait_child(pid);
  return -1;
}

// Sets up redirections. Returns false when the redirect text is malformed or its file cannot
// be made; *fd then holds the descriptor the child gets as stdout (closed by the caller).
// A file is never opened through a link or another user's file (see open_replacing).
bool add_redirect(posix_spawn_file_actions_t* fa, const run_opts& o, int* fd) {
  *fd = -1;
  // Silence wins over any redirect text. The open must precede the dup2, since stderr copies
  // whatever descriptor 1 is at that point.
  if (o.silence) {
    posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(fa, 1, 2);
    return true;
  }
  if (o.redirect.empty()) return true;
  const std::string& r = o.redirect;
  bool append = false;
  // Index where the path begins: for ">> /tmp/x" it starts at 2, skips the blank and ends at 3.
  size_t off;
  if (r.compare(0, 2, ">>") == 0) {
    append = true;
    off = 2;
  } else if (r[0] == '>') {
    off = 1;
  } else {
    off = 0;  // a bare path: truncate
  }
  while (off < r.size() && r[off] == ' ') ++off;
  // A marker without a path, such as ">", fails with errno untouched, which _evalpid turns into
  // EINVAL.
  if (off >= r.size()) return false;
  std::string path = r.substr(off);
  if (path.compare(0, 5, "/dev/") == 0) {
    // Devices (null, console): root's own tree, opened as they are.
    posix_spawn_file_actions_addopen(fa, 1, r.c_str() + off, O_WRONLY | (append ? O_APPEND : 0), 0);
    return true;
  }
  *fd = append ? open_own_file(path, O_WRONLY | O_APPEND, 0644) : open_replacing(path, 0644);
  if (*fd < 0) return false;
  // The file was opened in the parent, so a failure shows before anything is spawned. Only stdout
  // is redirected; stderr stays the caller's.
  posix_spawn_file_actions_adddup2(fa, *fd, 1);
  return true;
}

}  // namespace

// Flags must match exactly and hide the following word; for key=value words the lowercased key
// only has to contain one of the parts. {"x", "-p", "abc", "WPA_PSK=12"} becomes: x -p ****
// WPA_PSK=****
std::string mask_secrets(const std::vector<std::string>& argv) {
  static const char* const flag_words[] = {"-p", "--password", "--pass", "-k", "--key",
                                           "--psk", "--secret", "--pin", "-pw"};
  static const char* const key_parts[] = {"pass", "psk", "secret", "key", "pin"};
  std::string out;
  bool mask_next = false;
  for (const auto& w : argv) {
    std::string word = w;
    if (mask_next) {
      word = "****";
      mask_next = false;
    } else {
      for (const char* f : flag_words)
        if (w == f) mask_next = true;
      auto eq = w.find('=');
      if (eq != std::string::npos && eq > 0) {
        std::string k = w.substr(0, eq);
        for (auto& c : k) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        for (const char* p : key_parts) {
          if (k.find(p) != std::string::npos) {
            word = w.substr(0, eq + 1) + "****";
            break;
          }
        }
      }
    }
    if (!out.empty()) out += ' ';
    // Empty words and words with blanks, quotes or backslashes are quoted, so the log still shows
    // where each argument ends.
    bool plain = !word.empty() && word.find_first_of(" \t\n'\"\\") == std::string::npos;
    out += plain ? word : shell_quote(word);
  }
  return out;
}

std::string shell_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

int _evalpid(const std::vector<std::string>& argv, const run_opts& opts) {
  if (argv.empty() || argv[0].empty()) {
    errno = EINVAL;
    return -1;
  }
  if (opts.log)
    tv_loginfo(prog_name(argv[0]).c_str(), "start %s", mask_secrets(argv).c_str());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int out_fd = -1;
  // Cleared so that a malformed redirect (errno still 0) can be told from a failed open, whose own
  // errno is kept across the destroy call.
  errno = 0;
  if (!add_redirect(&fa, opts, &out_fd)) {
    int e = errno ? errno : EINVAL;
    posix_spawn_file_actions_destroy(&fa);
    errno = e;
    return -1;
  }
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t def;
  sigemptyset(&def);
  // Ignored signals stay ignored across exec, so these are put back to default for the child.
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGCHLD);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGHUP);
  posix_spawnattr_setsigdefault(&at, &def);
  sigset_t none;
  // The blocked-signal mask is inherited too; an empty one keeps the child from starting with,
  // say, SIGTERM blocked.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  cargv a(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &at, a.get(), environ);
  posix_spawnattr_destroy(&at);
  posix_spawn_file_actions_destroy(&fa);
  if (out_fd >= 0) close(out_fd);
  // posix_spawnp returns its error number rather than setting errno, so it is copied over for the
  // caller.
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  // Nothing waits on this branch, so the timeout has no effect and a caller that took the pid has
  // to reap the child.
  if (opts.background || opts.pid) {
    if (opts.pid) *opts.pid = pid;
    return 0;
  }
  if (opts.timeout > 0) return wait_child_timeout(pid, opts.timeout);
  return wait_child(pid);
}

int _log_evalpid(const std::vector<std::string>& argv, const char* redirect, int timeout, int* pid) {
  run_opts o;
  if (redirect) o.redirect = redirect;
  o.timeout = timeout;
  o.pid = pid;
  // Asking for the pid implies a background start, which makes the timeout argument irrelevant.
  o.background = pid != nullptr;
  o.log = true;
  return _evalpid(argv, o);
}

int eval_bg(const std::vector<std::string>& argv, bool log) {
  if (argv.empty() || argv[0].empty()) {
    errno = EINVAL;
    return -1;
  }
  if (log) tv_loginfo(prog_name(argv[0]).c_str(), "start %s", mask_secrets(argv).c_str());
  cargv a(argv);
  // Double fork: the daemon gets its own session and is re-parented to init at once,
  // so the caller neither waits for it nor leaves a zombie behind.
  pid_t mid = fork();
  if (mid < 0) return -1;
  if (mid == 0) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t def, none;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGCHLD);
    sigaddset(&def, SIGTERM);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGHUP);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&at, &def);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    pid_t pid;
    int rc = posix_spawnp(&pid, a.get()[0], &fa, &at, a.get(), environ);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or flush twice. The code carries the spawn result back to wait_child.
    _exit(rc == 0 ? 0 : 127);
  }
  int st = wait_child(mid);
  // Zero means the daemon was spawned, not that it kept running.
  return st == 0 ? 0 : -1;
}

std::string eval_output(const std::vector<std::string>& argv, int* status) {
  std::string out;
  // Preset so that every early return reports -1 along with empty output.
  if (status) *status = -1;
  if (argv.empty() || argv[0].empty()) return out;
  int p[2];
  // Close-on-exec keeps the original pipe ends out of the program; the copy made on descriptor 1
  // stays open.
  if (pipe2(p, O_CLOEXEC) < 0) return out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t def, none;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&at, &def);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  cargv a(argv);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &at, a.get(), environ);
  posix_spawnattr_destroy(&at);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end, or the read loop would never see end of file.
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    return out;
  }
  char buf[4096];
  for (;;) {
    // Reading comes before waiting because a child blocked on a full pipe would never exit. End of
    // file arrives once the last holder of the write end closes it, which may be a grandchild.
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n > 0)
      out.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  close(p[0]);
  int st = wait_child(pid);
  if (status) *status = st;
  return out;
}

int tv_system(const std::string& cmd) { return _evalpid({"/bin/sh", "-c", cmd}); }

// The formatted text is parsed by the shell, so a value meant as one literal word has to go
// through shell_quote first.
int sysprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string cmd = vstrfmt(fmt, ap);
  va_end(ap);
  return tv_system(cmd);
}
