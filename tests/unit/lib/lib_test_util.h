// Helpers for the helper-layer tests: temp folders and checks run in a forked child.
#pragma once
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace libtest {

// Owns the folder and deletes it with all its content on destruction. Pass it by reference: a
// copy's destructor would delete the same folder.
struct temp_dir {
  std::string path;
  temp_dir() {
    char t[] = "/tmp/tvlibtest.XXXXXX";
    const char* p = mkdtemp(t);
    path = p ? p : "";
  }
  ~temp_dir() {
    // rm -rf runs only on a path with the prefix used above, so a failed mkdtemp, which leaves
    // path empty, removes nothing.
    if (!path.empty() && path.rfind("/tmp/tvlibtest.", 0) == 0) {
      pid_t pid = fork();
      if (pid == 0) {
        execl("/bin/rm", "rm", "-rf", "--", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid > 0) waitpid(pid, nullptr, 0);
    }
  }
  std::string operator/(const std::string& n) const { return path + "/" + n; }
};

// Failure text collected inside a child.
struct child_result {
  std::string errors;
  void check(bool ok, const std::string& what) {
    if (!ok) errors += what + "\n";
  }
};

enum class ns { none, net, mount_tmp, net_and_tmp };

// Runs fn in a forked child, optionally inside fresh namespaces: net (+ a private sysfs
// for it) and/or a private tmpfs on /tmp. Returns "" when every check passed,
// "SKIP: ..." when the namespaces cannot be made here.
inline std::string run_in_child(ns kind, const std::function<void(child_result&)>& fn) {
  int p[2];
  if (pipe(p) < 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(p[0]);
    child_result r;
    // Never returns: it sends the text and ends the child. _exit skips the exit handlers and stdio
    // buffers inherited from the test runner.
    auto out = [&](const std::string& s) {
      ssize_t n = write(p[1], s.data(), s.size());
      (void)n;
      _exit(0);
    };
    int flags = 0;
    if (kind == ns::net || kind == ns::net_and_tmp) flags |= CLONE_NEWNET | CLONE_NEWNS;
    if (kind == ns::mount_tmp || kind == ns::net_and_tmp) flags |= CLONE_NEWNS;
    if (flags && unshare(flags) < 0) out(std::string("SKIP: unshare: ") + strerror(errno));
    if (flags & CLONE_NEWNS) {
      // Without this, mounts made below could propagate back to the parent's namespace and cover
      // the real /tmp.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        out(std::string("SKIP: private mounts: ") + strerror(errno));
    }
    if (flags & CLONE_NEWNET) {
      // A sysfs mount shows the interfaces of the network namespace it was made in, so the
      // inherited one would list the wrong ones.
      if (mount("sysfs", "/sys", "sysfs", 0, nullptr) < 0)
        out(std::string("SKIP: sysfs: ") + strerror(errno));
    }
    if (kind == ns::mount_tmp || kind == ns::net_and_tmp) {
      if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") < 0)
        out(std::string("SKIP: tmpfs: ") + strerror(errno));
    }
    fn(r);
    out(r.errors);
  }
  // While the parent holds a write end, read never sees the end of the data. Reading before
  // waitpid keeps a child with much output from blocking on a full pipe.
  close(p[1]);
  std::string res;
  char buf[1024];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) res.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // A child that finishes normally exits with 0 through out, so anything else means fn crashed or
  // exited early.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) res += "child died (status " + std::to_string(st) + ")\n";
  return res;
}

}  // namespace libtest

// GTEST_SKIP returns from the enclosing function, so use this directly in a test body.
#define LIB_EXPECT_CHILD_OK(res)                                  \
  do {                                                            \
    std::string r_ = (res);                                       \
    if (r_.rfind("SKIP:", 0) == 0) GTEST_SKIP() << r_;            \
    EXPECT_EQ(r_, "");                                            \
  } while (0)

// Records a failure and carries on. A condition with commas inside braces needs its own
// parentheses, or the preprocessor splits it.
#define CK(r, cond) (r).check((cond), std::string(#cond) + " at line " + std::to_string(__LINE__))
