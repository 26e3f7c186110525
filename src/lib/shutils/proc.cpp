// Process lookup by name over /proc.
#include "lib/shutils/shutils.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t COMM_MAX = 15;  // TASK_COMM_LEN - 1

ssize_t read_small(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = read(fd, buf, size - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return -1;
  buf[n] = '\0';
  return n;
}

std::string_view base_of(std::string_view p) {
  auto s = p.rfind('/');
  return s == std::string_view::npos ? p : p.substr(s + 1);
}

// "/proc/<pid>/<file>" into path (64 bytes), without the printf machinery (a lookup is on
// the path of every skipped start).
void proc_path(char* path, int pid, const char* file) {
  char* p = path;
  memcpy(p, "/proc/", 6);
  p = std::to_chars(p + 6, path + 20, pid).ptr;
  *p++ = '/';
  size_t n = strlen(file);
  memcpy(p, file, n + 1);
}

// Matches process pid against name. live_only skips zombies and dead tasks.
bool proc_matches(int pid, std::string_view name, bool live_only) {
  char path[64], buf[512];
  proc_path(path, pid, "stat");
  ssize_t n = read_small(path, buf, sizeof buf);
  if (n <= 0) return false;
  std::string_view comm;
  char state;
  if (!proc_stat_comm(std::string_view(buf, static_cast<size_t>(n)), comm, state)) return false;
  if (live_only && (state == 'Z' || state == 'X' || state == 'x')) return false;
  if (comm == name) return true;
  if (name.size() <= COMM_MAX || comm != name.substr(0, COMM_MAX)) return false;
  // comm is cut at 15 characters: compare the base name of argv[0].
  proc_path(path, pid, "cmdline");
  n = read_small(path, buf, sizeof buf);
  if (n <= 0) return false;
  return base_of(std::string_view(buf, strnlen(buf, static_cast<size_t>(n)))) == name;
}

}  // namespace

bool proc_stat_comm(std::string_view stat, std::string_view& comm, char& state) {
  size_t open_p = stat.find('(');
  size_t close_p = stat.rfind(')');
  if (open_p == std::string_view::npos || close_p == std::string_view::npos || close_p < open_p) return false;
  comm = stat.substr(open_p + 1, close_p - open_p - 1);
  size_t st = stat.find_first_not_of(' ', close_p + 1);
  state = st == std::string_view::npos ? '\0' : stat[st];
  return true;
}

int parse_pid_text(std::string_view text) {
  std::string s = chomp(std::string(text));
  long long pid;
  if (!parse_int(s, pid) || pid <= 1 || pid > 0x7fffffff) return -1;
  return static_cast<int>(pid);
}

namespace {

// Live processes of that name other than this one, in /proc's order; with first_only the
// scan ends at the first.
std::vector<int> scan_proc(std::string_view name, bool first_only) {
  std::vector<int> out;
  name = base_of(name);
  if (name.empty()) return out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  const int self = getpid();
  while (struct dirent* e = readdir(d)) {
    const char* s = e->d_name;
    if (*s < '1' || *s > '9') continue;
    long long pid;
    if (!parse_int(s, pid) || pid > 0x7fffffff) continue;
    if (pid == self) continue;
    if (proc_matches(static_cast<int>(pid), name, true)) {
      out.push_back(static_cast<int>(pid));
      if (first_only) break;
    }
  }
  closedir(d);
  return out;
}

}  // namespace

std::vector<int> pidsof(std::string_view name) { return scan_proc(name, false); }

const char* pidof_hint_dir = "/tmp/.pidof";

namespace {

// The pid last found under a name, as a hint. Only believed when it is our own file that
// nobody else can write, and then only after /proc shows that pid live under the name, so a
// stale or planted hint can only cost the /proc scan it would have saved.
std::string hint_path(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return {};
  return std::string(pidof_hint_dir) + "/" + std::string(name);
}

int read_hint(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  char buf[16];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & 022) == 0)
    n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  return parse_pid_text(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

int pidof(std::string_view name) {
  name = base_of(name);
  std::string hint = hint_path(name);
  if (!hint.empty()) {
    int pid = read_hint(hint);
    if (pid > 0 && pid != getpid() && proc_matches(pid, name, true)) return pid;
  }
  auto v = scan_proc(name, true);
  if (v.empty()) return -1;
  if (!hint.empty() && ensure_private_dir(pidof_hint_dir, 0700) == 0)
    write_file(hint, std::to_string(v.front()), 0600);
  return v.front();
}

int killall(std::string_view name, int sig) {
  int done = -1;
  for (int pid : pidsof(name))
    if (kill(pid, sig) == 0) done = 0;
  return done;
}

int pid_from_file(const std::string& path, std::string_view name) {
  // Through the guard's reader: a fifo or another user's link planted as a pid file is refused.
  int fd = open_read(path);
  if (fd < 0) return -1;
  char buf[32];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return -1;
  int pid = parse_pid_text(std::string_view(buf, static_cast<size_t>(n)));
  if (pid < 0 || !proc_matches(pid, base_of(name), false)) return -1;
  return pid;
}
