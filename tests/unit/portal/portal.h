// Test support for the portal and RADIUS writers: their entry points and a private store.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/nvram/nvram.h"

#include "daemons/portal.h"

namespace portaltest {

using kv = std::initializer_list<std::pair<const char*, const char*>>;

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-portal-XXXXXX";
    dir_ = mkdtemp(tmpl);
    nvram_configure({dir_ + "/live", dir_ + "/flash.bin", 1 << 20});
    nvram_clear();
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  void set(kv pairs) {
    for (const auto& [k, v] : pairs) nvram_set(k, v);
  }
  std::string dir_;
};

// Lines of a text that start with prefix.
inline std::vector<std::string> lines_with(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b < text.size()) {
    size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    std::string l = text.substr(b, e - b);
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    b = e + 1;
  }
  return out;
}

}  // namespace portaltest
