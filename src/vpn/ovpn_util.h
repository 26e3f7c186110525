// Internal helpers of the OpenVPN server and client.
#pragma once
#include <string>

namespace vpn {
bool ovpn_token_ok(const std::string& v);    // one word openvpn reads back unchanged
std::string ovpn_word(const char* key);      // setting as one safe word, "" (logged) otherwise
void ovpn_load_modules(bool server);
int ovpn_write_key(const char* key, const std::string& path);  // value, mode 0600
}  // namespace vpn
