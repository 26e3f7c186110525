// Test support: a private settings store and the real daemons' own configuration checks.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

#include "lib/nvram/nvram.h"

namespace dnstest {

using kv = std::initializer_list<std::pair<const char*, const char*>>;

// Runs cmd through the shell and returns its output with stderr mixed in. *rc is the exit status,
// or -1 if the pipe could not be opened or the command did not exit normally, for instance when
// killed by a signal. The redirection is appended to the text, so in "a && b" it covers b alone.
inline std::string shell(const std::string& cmd, int* rc) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) {
    *rc = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output has been read to its end by now, so the command cannot be stuck on a full pipe
  // while pclose waits for it.
  int st = pclose(p);
  *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Fresh settings store in a temporary folder for every test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-dns-XXXXXX";
    dir_ = mkdtemp(tmpl);
    nvram_configure({dir_ + "/live", dir_ + "/flash.bin", 1 << 20});
    nvram_clear();
  }
  void TearDown() override {
    int rc;
    shell("rm -rf '" + dir_ + "'", &rc);
  }
  void set(kv pairs) {
    for (const auto& [k, v] : pairs) nvram_set(k, v);
  }
  // For settings kept in a vector, as table rows that outlive their initializer list need.
  void set(const std::vector<std::pair<const char*, const char*>>& pairs) {
    for (const auto& [k, v] : pairs) nvram_set(k, v);
  }
  std::string dir_;
};

inline bool can_unshare() {
  if (geteuid() != 0) return false;
  int rc;
  // Being root is not enough, since a container may still forbid new namespaces, so one is tried
  // for real.
  shell("unshare -m -n true", &rc);
  return rc == 0;
}

}  // namespace dnstest
