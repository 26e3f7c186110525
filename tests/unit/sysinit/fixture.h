// Temp folder and a settings store inside it for the boot tests.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/nvram/nvram.h"
#include "sysinit/sysinit.h"

namespace sysinit_test {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tv_sysinit_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // A detached commit child of the store may still be writing in it: retry the removal.
  ~TempDir() {
    for (int i = 0; i < 100; i++) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
      if (!ec) return;
      usleep(20000);
    }
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  void write(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(*this / rel).parent_path());
    std::ofstream(*this / rel, std::ios::binary) << content;
  }
  std::string read(const std::string& rel) const {
    std::ifstream f(*this / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  std::string path_;
};

// A test whose settings store lives in its own temp folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nvram_configure({dir / "nvram", dir / "flash/nvram.bin", 1 << 20});
    std::filesystem::create_directories(dir / "flash");
    nvram_clear();
    tvboot::set_script_root(dir / "root");  // never the machine's own script folders
  }
  void TearDown() override { tvboot::set_script_root(""); }
  TempDir dir;
};

}  // namespace sysinit_test
