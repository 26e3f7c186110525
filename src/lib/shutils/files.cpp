// Files and kernel settings: direct writes, no shell.
#include "lib/shutils/shutils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int create_temp_beside(const std::string& path, int mode, std::string& tmp);
bool own_stat(const struct stat& st);
int rename_over(const std::string& tmp, const std::string& path);
int clear_entry(const std::string& path, const struct stat& st, const char* why);
int move_aside(const std::string& path, std::string& aside);

namespace {

int write_all(int fd, std::string_view s) {
  const char* p = s.data();
  size_t left = s.size();
  // write may take only part of the data, so the loop goes on from where it stopped, and a call
  // interrupted by a signal is repeated. Empty content succeeds without a write.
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

// The result is always -1, so an error path can close and return in one statement.
int close_keep_errno(int fd) {
  int e = errno;
  close(fd);
  errno = e;
  return -1;
}

void unlink_keep_errno(const std::string& path) {
  int e = errno;
  unlink(path.c_str());
  errno = e;
}

// Content into a fresh private file beside path, then renamed over it: a link or a file
// planted at path is replaced, never written through.
int write_replacing(const std::string& path, std::string_view content, int mode, bool sync) {
  std::string tmp;
  int fd = create_temp_beside(path, mode, tmp);
  if (fd < 0) return -1;
  if (write_all(fd, content) < 0 || (sync && fsync(fd) < 0)) {
    close_keep_errno(fd);
    unlink_keep_errno(tmp);
    return -1;
  }
  if (close(fd) < 0 || rename_over(tmp, path) < 0) {
    unlink_keep_errno(tmp);
    return -1;
  }
  return 0;
}

}  // namespace

// stat follows links, so a link to a file counts and a dangling one does not. Anything that is not
// a directory passes, devices included.
bool f_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool d_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int writeproc(const std::string& path, std::string_view text) {
  // Without O_CREAT a missing path is an error, and a mistyped key does not leave a new file
  // behind.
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
  int fd = open_read(path);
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
  return write_replacing(path, content, mode, true);
}

int write_file(const std::string& path, std::string_view content, int mode) {
  return write_replacing(path, content, mode, false);
}

int create_temp_beside(const std::string& path, int mode, std::string& tmp) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The name stays in the folder of path because rename cannot cross file systems. The process
    // id, the clock and the attempt number make a clash unlikely, and O_EXCL turns a remaining one
    // into EEXIST and another attempt.
    tmp = strfmt("%s.tmp%d.%lx", path.c_str(), static_cast<int>(getpid()),
                 static_cast<unsigned long>(ts.tv_nsec) + static_cast<unsigned long>(attempt) * 7919UL);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
    if (fd >= 0) {
      // The umask may have narrowed the mode; set it exactly before any content is written.
      if (fchmod(fd, static_cast<mode_t>(mode & 07777)) < 0) {
        close_keep_errno(fd);
        unlink_keep_errno(tmp);
        return -1;
      }
      return fd;
    }
    // Only a taken name is worth another try; other errors would come back the same.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int open_replacing(const std::string& path, int mode) {
  std::string tmp;
  int fd = create_temp_beside(path, mode, tmp);
  if (fd < 0) return -1;
  if (rename_over(tmp, path) < 0) {
    close_keep_errno(fd);
    unlink_keep_errno(tmp);
    return -1;
  }
  return fd;
}

bool own_file(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a symbolic link is never accepted, wherever it leads.
  return lstat(path.c_str(), &st) == 0 && own_stat(st);
}

bool own_dir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 022) == 0;
}

int open_own_file(const std::string& path, int flags, int mode) {
  flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
  struct stat lst;
  if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && lst.st_uid == geteuid()) {
    // A link of our own (/etc/passwd to /tmp/etc/passwd): nobody else can have put or
    // replaced it, so it is followed, to a file of ours only.
    int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !own_stat(st)) {
      close(fd);
      tv_loginfo("files", "%s leads to a file that is not ours, not written", path.c_str());
      errno = EPERM;
      return -1;
    }
    if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && own_stat(st)) {
        if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
      }
      close(fd);
    }
    if (fd >= 0 || errno == ELOOP || errno == EACCES || errno == EPERM || errno == ENXIO ||
        errno == EISDIR || errno == ENOTDIR) {
      // Someone else's file, a link, a folder or a special file: not ours to write through.
      struct stat lst2;
      if (lstat(path.c_str(), &lst2) == 0 && clear_entry(path, lst2, "replaced") < 0) return -1;
    } else if (errno != ENOENT) {
      return -1;
    }
    fd = open(path.c_str(), (flags & ~O_NONBLOCK) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd >= 0) {
      if (fchmod(fd, static_cast<mode_t>(mode & 07777)) < 0) return close_keep_errno(fd);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int open_lock_file(const std::string& path) {
  int fd = open_own_file(path, O_RDWR, 0600);
  struct stat st;
  // open_own_file still accepts a file that others can read, such as mode 0644. Here it is
  // narrowed to 0600, since whoever can open a file can also take a lock on it.
  if (fd >= 0 && (fstat(fd, &st) != 0 || ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0))) {
    close_keep_errno(fd);
    return -1;
  }
  return fd;
}

int append_file(const std::string& path, std::string_view content) {
  int fd = open_own_file(path, O_WRONLY | O_APPEND, 0644);
  if (fd < 0) return -1;
  if (write_all(fd, content) < 0) return close_keep_errno(fd);
  return close(fd) == 0 ? 0 : -1;
}

int ensure_private_dir(const std::string& path, int mode) {
  mode &= 07777;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    bool shared = (mode & 01002) == 01002;  // a sticky, world-writable directory was asked for
    bool trusted = S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                   ((st.st_mode & 022) == 0 || (shared && (st.st_mode & 01000)));
    if (trusted) {
      if ((st.st_mode & 07777) != static_cast<mode_t>(mode) && chmod(path.c_str(), mode) < 0) return -1;
      return 0;
    }
    std::string aside;
    if (move_aside(path, aside) < 0) {
      tv_logerr("files", "%s is not a private directory of ours and cannot be moved aside: %s",
                path.c_str(), strerror(errno));
      return -1;
    }
    tv_logerr("files", "%s was not a private directory of ours (owner %u, mode %o): moved to %s",
              path.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode),
              aside.c_str());
  } else if (errno != ENOENT) {
    return -1;
  } else {
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !d_exists(path.substr(0, slash)) &&
        mkdir_p(path.substr(0, slash), 0755) < 0)
      return -1;
  }
  if (mkdir(path.c_str(), 0700) < 0) return -1;
  // Only now, empty and ours, does it get its final mode.
  return chmod(path.c_str(), static_cast<mode_t>(mode));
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
    if (!cur.empty() && mkdir(cur.c_str(), static_cast<mode_t>(mode)) < 0) {
      if (errno != EEXIST) return -1;
      struct stat st;
      if (shared_path(cur) && lstat(cur.c_str(), &st) == 0 && st.st_uid != geteuid()) {
        // Another user's folder, file or link under a shared folder: not ours to build in.
        if (clear_entry(cur, st, "made anew") < 0 ||
            (mkdir(cur.c_str(), static_cast<mode_t>(mode)) < 0 && errno != EEXIST))
          return -1;
      }
    }
    i = e + 1;
  }
  return d_exists(path) ? 0 : -1;
}

int unlink_quiet(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return -1;
}

int symlink_force(const std::string& target, const std::string& link) {
  // A fresh link under a new temporary name, renamed over whatever holds the name.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = strfmt("%s.tmp%d.%lx", link.c_str(), static_cast<int>(getpid()),
                 static_cast<unsigned long>(ts.tv_nsec) + static_cast<unsigned long>(attempt) * 7919UL);
    if (symlink(target.c_str(), tmp.c_str()) == 0) break;
    if (errno != EEXIST || attempt >= 16) return -1;
  }
  if (rename_over(tmp, link) < 0) {
    unlink_keep_errno(tmp);
    return -1;
  }
  return 0;
}
