// The firewall lock: an flock on /tmp/.fw_lock, held by a descriptor for the whole run. The
// file is root's own and 0600: no other user can open it, so no other user can hold the lock
// (one planted before us is replaced, see open_own_file).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "firewall/firewall.h"
#include "lib/shutils/shutils.h"

std::string fw_lock_path = "/tmp/.fw_lock";

namespace {
int lock_fd = -1;
int lock_depth = 0;
constexpr int kLockWaitMs = 10 * 1000;

long long monotonic_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
}  // namespace

void acquire_firewall_lock() {
  if (lock_depth++ > 0) return;  // this process holds it already
  int fd = open_lock_file(fw_lock_path);
  if (fd < 0) {
    tv_logerr("firewall", "cannot open %s: %s (running unlocked)", fw_lock_path.c_str(), strerror(errno));
    return;
  }
  // Another run gets up to ten seconds; a holder that keeps it longer is hung or runs a slow
  // user script, and this run proceeds without the lock rather than wait for ever.
  const long long give_up = monotonic_ms() + kLockWaitMs;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      tv_logerr("firewall", "cannot lock %s: %s (running unlocked)", fw_lock_path.c_str(), strerror(errno));
      break;
    }
    if (monotonic_ms() >= give_up) {
      tv_loginfo("firewall", "%s still held after %d s: proceeding without the lock", fw_lock_path.c_str(),
                 kLockWaitMs / 1000);
      break;
    }
    usleep(50 * 1000);
  }
  if (pwrite(fd, "L", 1, 0) != 1) { /* content is informational only */ }
  lock_fd = fd;
}

void release_firewall_lock() {
  if (lock_depth == 0) return;
  if (--lock_depth > 0) return;
  if (lock_fd >= 0) {
    close(lock_fd);  // drops the flock
    lock_fd = -1;
  }
}
