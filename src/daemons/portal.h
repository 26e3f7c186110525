// Portal and RADIUS server writers: the generators behind their starts.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// src/daemons/chilli.cpp, wifidog.cpp, nodogsplash.cpp.
namespace portal {
// Declares the text builders for the portal daemons and the RADIUS server, plus the records the
// RADIUS side works on. A load call hands out a heap object, a builder in radiussrv reads it by
// reference and returns the file text, and the matching free call releases it.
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

// src/daemons/radius.cpp: the RADIUS databases and the server files.
struct radiusdb_client {
  std::string client;
  std::string shared;
};
struct radiusdb_user {
  std::string name;
  std::string passwd;
  // Zero means no limit here and in upstream, and no end date in expiration; authorize refuses a
  // user with a negative value in one of the three.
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
// Null means the setting was empty or no JSON array, which differs from an object with an empty
// list.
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
