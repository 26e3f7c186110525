// Settings store in a private temporary folder for each test.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "lib/nvram/nvram.h"

class WanStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wan_unit_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = nvram_current_config();
    nvram_configure({dir_ + "/live", dir_ + "/flash.bin", 1 << 20});
  }
  void TearDown() override {
    nvram_configure(saved_);
    std::filesystem::remove_all(dir_);
  }
  void set(const std::map<std::string, std::string>& kv) {
    for (const auto& [k, v] : kv) ASSERT_EQ(nvram_set(k, v), 0) << k;
  }
  std::string dir_;
  nvram_config saved_;
};
