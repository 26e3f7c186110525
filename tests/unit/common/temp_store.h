// A settings store in a private temporary folder for each test; the previous store
// configuration is restored afterwards.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/nvram/nvram.h"

// Gives a test an empty settings store in its own temporary folder and puts the former
// configuration back afterwards. SetUp saves the current configuration before pointing the store
// at the folder. TearDown clears the store before switching back, because the same call made later
// would empty the previous store.
class TempStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv_unit_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = nvram_current_config();
    // Starting from a copy keeps the configuration fields that are not overridden below.
    nvram_config cfg = saved_;
    cfg.live_dir = dir_ + "/nvram";
    cfg.flash_path = dir_ + "/nvram.bin";
    nvram_configure(cfg);
    nvram_clear();
  }
  void TearDown() override {
    nvram_clear();
    nvram_configure(saved_);
    std::filesystem::remove_all(dir_);
  }
  void set(const std::vector<std::pair<std::string, std::string>>& kv) {
    // A failed ASSERT leaves set() only; the calling test carries on.
    for (const auto& [k, v] : kv) ASSERT_EQ(nvram_set(k, v), 0) << k;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
  nvram_config saved_;
};
