// Test fixture: a settings store in a private temporary folder, and child-process helpers.
#pragma once
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "lib/nvram/nvram.h"

namespace nvtest {

// Callback for nftw that deletes one path. remove() takes a directory only when it is empty, so
// callers must walk with FTW_DEPTH to meet the contents first. A failed delete returns non-zero,
// which stops the walk.
inline int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return remove(p); }

inline std::string read_all(const std::string& path) {
  std::string s;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
  }
  return s;
}

inline void write_all(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs fn in a forked child; returns its exit status (fn's result), or 128+signal.
inline int in_child(const std::function<int()>& fn) {
  // Empty the stdio buffers before the fork; otherwise the child inherits pending output and its
  // own flush would print it a second time.
  fflush(nullptr);
  pid_t pid = fork();
  // _exit skips exit handlers and stdio flushing, so the child never runs on into the parent's
  // tests or cleanup. Only the low 8 bits of fn's result reach the parent.
  if (pid == 0) _exit(fn());
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

struct cli_result {
  int status;
  std::string out, err;
};

// Runs the nvram command in a child with stdout and stderr captured.
inline cli_result run_cli(std::vector<std::string> args) {
  args.insert(args.begin(), "nvram");
  char outp[] = "/tmp/nvcli.out.XXXXXX", errp[] = "/tmp/nvcli.err.XXXXXX";
  int ofd = mkstemp(outp), efd = mkstemp(errp);
  cli_result r;
  r.status = in_child([&] {
    dup2(ofd, 1);
    dup2(efd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = nvram_cli_main(int(args.size()), argv.data());
    // in_child leaves through _exit, so output still buffered here would be missing from the
    // captured files.
    fflush(nullptr);
    return rc;
  });
  close(ofd);
  close(efd);
  r.out = read_all(outp);
  r.err = read_all(errp);
  unlink(outp);
  unlink(errp);
  return r;
}

class NvramStore : public ::testing::Test {
 protected:
  std::string dir;
  nvram_config cfg{}, saved{};

  void SetUp() override {
    saved = nvram_current_config();
    char t[] = "/tmp/nvramtest.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    cfg = {dir + "/live", dir + "/flash/nvram.bin", 262144};
    nvram_configure(cfg);
  }
  void TearDown() override {
    nvram_configure(saved);
    nftw(dir.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  // Live store gone, flash kept: what the next boot sees.
  void reboot() {
    // The flash file lies under dir/flash, outside live_dir, so deleting live_dir leaves the last
    // commit in place.
    nvram_configure(cfg);
    std::string live = cfg.live_dir;
    nftw(live.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    nvram_configure(cfg);
  }
  void set_limit(size_t n) {
    // The limit is kept in cfg, so a later reboot() applies it again.
    cfg.size_limit = n;
    nvram_configure(cfg);
  }
  std::string flash() const { return cfg.flash_path; }
};

}  // namespace nvtest
