// Settings store, file root and stand-in phys in a private temporary folder.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "wireless/wifi.h"

class WlStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wl_unit_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    nvram_config cfg = nvram_current_config();
    cfg.live_dir = dir_ + "/nvram";
    cfg.flash_path = dir_ + "/nvram.bin";
    nvram_configure(cfg);
    nvram_clear();
    wl_root = dir_ + "/root";
    std::filesystem::create_directories(wl_root + "/tmp");
    std::filesystem::create_directories(wl_root + "/var/run/hostapd");
    std::filesystem::create_directories(dir_ + "/ieee80211");
    setenv("TV_IEEE80211_ROOT", (dir_ + "/ieee80211").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TV_IEEE80211_ROOT");
    wl_root.clear();
    nvram_clear();
    std::filesystem::remove_all(dir_);
  }
  // A stand-in phy with its driver and MAC address.
  void add_phy(int n, const std::string& driver, const std::string& mac) {
    std::string p = dir_ + "/ieee80211/phy" + std::to_string(n);
    std::filesystem::create_directories(p + "/device");
    std::filesystem::create_directories(dir_ + "/drivers/" + driver);
    std::filesystem::create_symlink(dir_ + "/drivers/" + driver, p + "/device/driver");
    std::ofstream(p + "/macaddress") << mac << "\n";
  }
  void set(const std::vector<std::pair<std::string, std::string>>& kv) {
    for (const auto& [k, v] : kv) ASSERT_EQ(nvram_set(k, v), 0) << k;
  }
  std::string file(const std::string& path) { return read_file_or(wl_root + path); }
  int mode_of(const std::string& path) {
    struct stat st;
    return stat((wl_root + path).c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& l : lines(text))
      if (l == line) return true;
    return false;
  }
  static bool has_prefix(const std::string& text, const std::string& p) {
    for (const std::string& l : lines(text))
      if (l.rfind(p, 0) == 0) return true;
    return false;
  }
  // The real daemon's parser on a copy with paths moved under the root and the
  // firmware-only keywords dropped. True when it got as far as the driver.
  // `args` are added to the daemon's command line (for example "-dd -K" for its read-back).
  bool real_parse(const std::string& program, const std::string& text, std::string* out = nullptr,
                  const std::string& args = "") {
    static const char* const DROP_AP[] = {"apup", "dynamic_ht40", "frequency", "no_country_ie", "noscan",
                                          "signal_connect", "signal_poll_time", "signal_stay",
                                          "signal_strikes", "ssid_protection",
                                          "vht_oper_centr_freq_seg0_idx_freq",
                                          "vht_oper_centr_freq_seg1_idx_freq"};
    static const char* const DROP_STA[] = {"smps", "htmode", "noscan", "ssid_protection"};
    std::string copy;
    for (std::string l : lines(text)) {
      std::string key = l.substr(0, l.find('='));
      while (!key.empty() && key[0] == '\t') key.erase(0, 1);
      bool drop = false;
      if (program == "hostapd") {
        for (const char* d : DROP_AP) drop |= key == d;
      } else {
        for (const char* d : DROP_STA) drop |= key == d;
      }
      if (drop) continue;
      for (const char* p : {"/tmp/", "/var/run/"}) {
        size_t at = l.find(p);
        if (at != std::string::npos && l.find(wl_root) == std::string::npos) l.insert(at, wl_root);
      }
      copy += l + "\n";
    }
    std::string f = dir_ + "/check.conf";
    std::ofstream(f) << copy;
    std::string cmd = program == "hostapd"
                          ? "timeout 10 unshare -n hostapd " + f + " 2>&1"
                          : "timeout 10 unshare -n wpa_supplicant -i wlan0 -D nl80211 " + args + " -c " + f +
                                " 2>&1";
    std::string res;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) res += buf;
    pclose(p);
    if (out) *out = res;
    return res.find(driver_failure(program)) != std::string::npos && res.find("errors found") == std::string::npos;
  }
  // What the daemon says once the file is read and the driver set up: without nl80211 in the
  // kernel the driver's global set-up fails; with it, the interface missing from the fresh
  // namespace does.
  static std::string driver_failure(const std::string& program) {
    if (system("genl ctrl get name nl80211 >/dev/null 2>&1") != 0) return "Failed to initialize driver 'nl80211'";
    return program == "hostapd" ? "nl80211 driver initialization failed." : "Failed to initialize driver interface";
  }
  std::string dir_;
};
