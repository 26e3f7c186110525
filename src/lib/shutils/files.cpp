// Files and kernel settings: direct writes, no shell.
#include "lib/shutils/shutils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

int write_all(int fd, std::string_view s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int close_keep_errno(int fd) {
  int e = errno;
  close(fd);
  errno = e;
  return -1;
}

}  // namespace

bool f_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool d_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int writeproc(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return -1;
  if (write_all(fd, text) < 0) return close_keep_errno(fd);
  return close(fd) == 0 ? 0 : -1;
}

int writeprocsys(const std::string& key, std::string_view text) {
  return writeproc("/proc/sys/" + key, text);
}

int writeprocsysnet(const std::string& key, std::string_view text) {
  return writeproc("/proc/sys/net/" + key, text);
}

int writevaproc(std::string_view text, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string path = vstrfmt(fmt, ap);
  va_end(ap);
  return writeproc(path, text);
}

int writeint(const std::string& path, long long n) { return writeproc(path, std::to_string(n)); }

bool read_file(const std::string& path, std::string& out) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

std::string read_file_or(const std::string& path, std::string_view def) {
  std::string s;
  if (!read_file(path, s)) return std::string(def);
  return s;
}

int write_file_atomic(const std::string& path, std::string_view content, int mode) {
  std::string tmp;
  int fd = -1;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = strfmt("%s.tmp%d.%lx", path.c_str(), static_cast<int>(getpid()),
                 static_cast<unsigned long>(ts.tv_nsec) + static_cast<unsigned long>(attempt) * 7919UL);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  // The umask may have narrowed the mode; set it exactly before any content is written.
  if (fchmod(fd, static_cast<mode_t>(mode & 07777)) < 0 || write_all(fd, content) < 0 || fsync(fd) < 0) {
    close_keep_errno(fd);
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  if (close(fd) < 0 || rename(tmp.c_str(), path.c_str()) < 0) {
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  return 0;
}

int write_file(const std::string& path, std::string_view content, int mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != static_cast<mode_t>(mode & 07777)) {
    // Exact mode (umask-proof, and narrowed on an existing file) before the content.
    if (fchmod(fd, static_cast<mode_t>(mode & 07777)) < 0) return close_keep_errno(fd);
  }
  if (write_all(fd, content) < 0) return close_keep_errno(fd);
  return close(fd) == 0 ? 0 : -1;
}

int append_file(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (write_all(fd, content) < 0) return close_keep_errno(fd);
  return close(fd) == 0 ? 0 : -1;
}

int mkdir_p(const std::string& path, int mode) {
  if (path.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t e = path.find('/', i);
    if (e == std::string::npos) e = path.size();
    cur = path.substr(0, e);
    if (!cur.empty() && mkdir(cur.c_str(), static_cast<mode_t>(mode)) < 0 && errno != EEXIST) return -1;
    i = e + 1;
  }
  return d_exists(path) ? 0 : -1;
}

int unlink_quiet(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return -1;
}

int symlink_force(const std::string& target, const std::string& link) {
  std::string tmp = strfmt("%s.tmp%d", link.c_str(), static_cast<int>(getpid()));
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) < 0) return -1;
  if (rename(tmp.c_str(), link.c_str()) < 0) {
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  return 0;
}
