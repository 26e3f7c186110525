// Settings store in a private temporary folder for the IPv6 tests.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/nvram/nvram.h"

class Ipv6Store : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ipv6_unit_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    nvram_config cfg = nvram_current_config();
    cfg.live_dir = dir_ + "/nvram";
    cfg.flash_path = dir_ + "/nvram.bin";
    nvram_configure(cfg);
    nvram_clear();
  }
  void TearDown() override {
    nvram_clear();
    std::filesystem::remove_all(dir_);
  }
  void set(const std::vector<std::pair<std::string, std::string>>& kv) {
    for (const auto& [k, v] : kv) ASSERT_EQ(nvram_set(k, v), 0) << k;
  }
  std::string dir_;
};
