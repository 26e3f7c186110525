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

// Defined in src/daemons/chilli.cpp, wifidog.cpp, nodogsplash.cpp.
namespace portal {
struct chilli_env {
  std::string wan_if;
  std::string wan_ip;
};
std::string chilli_script(const chilli_env& env, bool up);
std::string chilli_conf();
std::string hotss_conf();
std::string chilli_fonusers();
std::string hotss_remotekey(std::string_view mac);
std::string hotss_register_url();
bool chilli_persistent();
std::string wifidog_conf(const std::string& wan_face);
std::string nodogsplash_conf();
}  // namespace portal

// Defined in src/daemons/radius.cpp.
struct radiusdb_client {
  std::string client;
  std::string shared;
};
struct radiusdb_user {
  std::string name;
  std::string passwd;
  long long downstream = 0;
  long long upstream = 0;
  long long expiration = 0;
  int enabled = 0;
};
struct radiusdb_clients {
  std::vector<radiusdb_client> clients;
};
struct radiusdb_users {
  std::vector<radiusdb_user> users;
};
radiusdb_clients* loadradiusclientdb();
radiusdb_users* loadradiusdb();
void freeradiusclientdb(radiusdb_clients* db);
void freeradiusdb(radiusdb_users* db);
namespace radiussrv {
std::string clients_conf(const radiusdb_clients& db);
std::string authorize(const radiusdb_users& db);
std::string site_default(const std::string& stock, const std::string& port);
std::string eap_module(const std::string& stock, const std::string& passphrase, const std::string& hostname);
std::string cert_cnf(const std::string& stock, int kind, const std::string& common, const std::string& passphrase);
bool passphrase_ok(const std::string& p);
}  // namespace radiussrv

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
