// What the routing, mesh and web-server writers offer to tests, with a private settings store.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/nvram/nvram.h"

#include "daemons/routing.h"

// The settings store configuration is global to the process, so the fixture points it at a fresh
// directory for one test and puts the former one back afterwards.
class RoutingStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array, copied to dir_
    // only after the call.
    char tmpl[] = "/tmp/routing_unit_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = nvram_current_config();
    nvram_configure({dir_ + "/live", dir_ + "/flash.bin", 1 << 20});
    std::filesystem::create_directories(dir_ + "/root/tmp");
  }
  void TearDown() override {
    nvram_configure(saved_);
    std::filesystem::remove_all(dir_);
  }
  void set(const std::map<std::string, std::string>& kv) {
    // A failed ASSERT leaves only this helper: the remaining keys stay unset and the calling test
    // goes on.
    for (const auto& [k, v] : kv) ASSERT_EQ(nvram_set(k, v), 0) << k;
  }
  std::string root() const { return dir_ + "/root"; }
  // A missing file reads as an empty string; use exists() to tell the two apart.
  std::string file(const std::string& path) const {
    std::ifstream f(root() + path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool exists(const std::string& path) const { return std::filesystem::exists(root() + path); }
  std::string dir_;
  nvram_config saved_;
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Compares whole lines, so leading blanks count.
inline bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text))
    if (l == line) return true;
  return false;
}
