// Pieces shared by the OpenVPN server and client.
#include <string>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "vpn/ovpn_util.h"
#include "vpn/vpn.h"

namespace vpn {

bool ovpn_is_udp(const std::string& proto) {
  return proto == "udp" || proto == "udp4" || proto == "udp6";
}

bool ovpn_token_ok(const std::string& v) {
  if (v.empty()) return false;
  for (unsigned char c : v)
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#' || c == ';')
      return false;
  return true;
}

// An unset setting and a refused one both return "", so callers treat them alike; only the refused
// one is logged.
std::string ovpn_word(const char* key) {
  std::string v = nvram_safe_get(key);
  if (v.empty()) return v;
  if (!ovpn_token_ok(v)) {
    tv_loginfo("openvpn", "invalid value of %s ignored", key);
    return "";
  }
  return v;
}

std::string ovpn_data_ciphers(const char* prefix) {
  std::string dc1 = ovpn_word((std::string(prefix) + "_dc1").c_str());
  std::string dc2 = ovpn_word((std::string(prefix) + "_dc2").c_str());
  std::string dc3 = ovpn_word((std::string(prefix) + "_dc3").c_str());
  std::string out = dc1;
  if (!dc2.empty()) out += ":" + dc2;
  if (!dc3.empty()) out += ":" + dc3;
  // The list is dropped whole, since cutting it could leave half a cipher name at the end.
  if (out.size() > 127) {
    tv_loginfo("openvpn", "data-ciphers list too long, ignored");
    return "";
  }
  return out;
}

std::string ovpn_compress_line(const std::string& lzo) {
  if (lzo == "off") return "";
  // Two of these values hold a space and would fail ovpn_token_ok, so they are matched before it.
  if (lzo == "compress lz4" || lzo == "compress lz4-v2" || lzo == "compress") return lzo + "\n";
  if (!lzo.empty() && !ovpn_token_ok(lzo)) {
    tv_loginfo("openvpn", "invalid compression setting ignored");
    return "";
  }
  return "comp-lzo " + lzo + "\n";
}

const char* const server_modules[] = {
    "geniv", "seqiv", "ctr", "chacha20_generic", "chacha20_x86_64", "chacha20_ssse3-x86_64",
    "chacha20_avx512vl-x86_64", "chacha20_avx2-x86_64", "poly1305_generic", "poly1305_x86_64",
    "chacha20poly1305", "ghash_generic", "gcm", "ccm", "ovpn-dco-v2"};
const char* const client_modules[] = {
    "geniv", "seqiv", "ghash_generic", "ctr", "chacha20_generic", "chacha20_x86_64",
    "chacha20_ssse3-x86_64", "chacha20_avx512vl-x86_64", "chacha20_avx2-x86_64",
    "poly1305_generic", "poly1305_x86_64", "chacha20poly1305", "gcm", "ccm", "ovpn-dco-v2"};

// Missing modules simply fail.
void ovpn_load_modules(bool server) {
  if (server) insmod("tun");
  for (const char* m : server ? server_modules : client_modules) eval_va_silence("modprobe", m);
  if (!server) insmod("tun");
}

int ovpn_write_key(const char* key, const std::string& path) {
  std::string v;
  // An unset key still produces a file, an empty one.
  if (!nvram_get(key, v)) v.clear();
  return write_file_atomic(path, v, 0600);
}

}  // namespace vpn

void start_openvpn_daemon(const char* program, const char* name) {
  std::string conf = strfmt("/tmp/%s/openvpn.conf", name);
  int rc;
  // The module must be loaded before the daemon opens the devcrypto engine.
  if (nvram_matchi("use_crypto", 1)) {
    insmod("cryptodev");
    rc = eval_va(program, "--config", conf, "--daemon", "--engine", "devcrypto");
  } else {
    rmmod("cryptodev");
    rc = eval_va(program, "--config", conf, "--daemon");
  }
  tv_logstart("openvpn", rc);
}
