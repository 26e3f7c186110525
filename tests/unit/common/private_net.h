// For the life of the object, this process sees a network namespace of its own with a fresh
// sysfs on /sys: code that looks for interfaces (/sys/class/net/wlan0, ...) finds only those
// the test makes, not the machine's (a guest's simulated radios, for instance). Needs root;
// without it the process stays where it was (active() says which).
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

class PrivateNet {
 public:
  PrivateNet() {
    net_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    mnt_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (geteuid() != 0 || net_ < 0 || mnt_ < 0 || cwd_ < 0 || unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return;
    active_ = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
    if (!active_) restore();
  }
  ~PrivateNet() {
    if (active_) restore();
    for (int fd : {net_, mnt_, cwd_})
      if (fd >= 0) close(fd);
  }
  PrivateNet(const PrivateNet&) = delete;
  PrivateNet& operator=(const PrivateNet&) = delete;
  bool active() const { return active_; }

 private:
  void restore() {
    setns(net_, CLONE_NEWNET);
    setns(mnt_, CLONE_NEWNS);  // also resets the working directory
    if (fchdir(cwd_) != 0) perror("fchdir");
  }
  int net_ = -1, mnt_ = -1, cwd_ = -1;
  bool active_ = false;
};
