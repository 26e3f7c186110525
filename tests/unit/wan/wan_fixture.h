// Settings store in a private temporary folder for each test.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "lib/nvram/nvram.h"
#include "common/temp_store.h"

class WanStore : public TempStore {
 protected:
  void set(const std::map<std::string, std::string>& kv) {
    for (const auto& [k, v] : kv) ASSERT_EQ(nvram_set(k, v), 0) << k;
  }
};
