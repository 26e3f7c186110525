#include "lib/digest/digest.h"

#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level routines: no provider machinery
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

// libcrypto probes the CPU from an .init hook on x86, several CPUID instructions at every
// start of every call (each one traps under virtualisation). The service links with
// --wrap=OPENSSL_cpuid_setup, so that hook lands in the empty function below and the probe
// runs before the first digest instead; without the wrap (the tests' shared libcrypto) the
// weak reference stays null and the library's own hook has run.
// It sits with the start-up code, which the start has paged in anyway.
extern "C" __attribute__((section(".text.startup.crypto_probe"))) void __wrap_OPENSSL_cpuid_setup() {}
extern "C" void __real_OPENSSL_cpuid_setup() __attribute__((weak));

namespace {
void crypto_probe() {
  static bool done;
  if (done) return;
  done = true;
  if (__real_OPENSSL_cpuid_setup) __real_OPENSSL_cpuid_setup();
}
}  // namespace

std::array<uint8_t, 16> md5(std::string_view data) {
  std::array<uint8_t, 16> d{};
  crypto_probe();
  MD5_CTX c;
  MD5_Init(&c);
  MD5_Update(&c, data.data(), data.size());
  MD5_Final(d.data(), &c);
  return d;
}

std::array<uint8_t, 20> sha1(std::string_view data) {
  std::array<uint8_t, 20> d{};
  crypto_probe();
  SHA_CTX c;
  SHA1_Init(&c);
  SHA1_Update(&c, data.data(), data.size());
  SHA1_Final(d.data(), &c);
  return d;
}

namespace {

// The inner and outer states of HMAC-SHA1 for one key, reused for every message.
struct hmac_key {
  SHA_CTX inner, outer;
  explicit hmac_key(std::string_view key) {
    crypto_probe();
    uint8_t k[64] = {};
    if (key.size() > sizeof k) {
      std::array<uint8_t, 20> h = sha1(key);
      memcpy(k, h.data(), h.size());
    } else {
      memcpy(k, key.data(), key.size());
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x36;
    SHA1_Init(&inner);
    SHA1_Update(&inner, pad, sizeof pad);
    for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x5c;
    SHA1_Init(&outer);
    SHA1_Update(&outer, pad, sizeof pad);
  }
  std::array<uint8_t, 20> mac(const uint8_t* data, size_t len) const {
    std::array<uint8_t, 20> d{};
    SHA_CTX c = inner;
    SHA1_Update(&c, data, len);
    SHA1_Final(d.data(), &c);
    c = outer;
    SHA1_Update(&c, d.data(), d.size());
    SHA1_Final(d.data(), &c);
    return d;
  }
};

}  // namespace

std::array<uint8_t, 20> hmac_sha1(std::string_view key, std::string_view data) {
  return hmac_key(key).mac(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

void pbkdf2_sha1(std::string_view pass, std::string_view salt, unsigned iterations, uint8_t* out,
                 size_t len) {
  hmac_key key(pass);
  std::string first(salt);
  first.resize(salt.size() + 4);
  for (uint32_t block = 1; len > 0; block++) {
    first[salt.size()] = char(block >> 24);
    first[salt.size() + 1] = char(block >> 16);
    first[salt.size() + 2] = char(block >> 8);
    first[salt.size() + 3] = char(block);
    std::array<uint8_t, 20> u = key.mac(reinterpret_cast<const uint8_t*>(first.data()), first.size());
    std::array<uint8_t, 20> t = u;
    for (unsigned i = 1; i < iterations; i++) {
      u = key.mac(u.data(), u.size());
      for (size_t j = 0; j < t.size(); j++) t[j] ^= u[j];
    }
    size_t n = std::min(len, t.size());
    memcpy(out, t.data(), n);
    out += n;
    len -= n;
  }
}

namespace {

struct md5_ctx {
  MD5_CTX c;
  md5_ctx() { MD5_Init(&c); }
  md5_ctx& operator<<(std::string_view s) {
    MD5_Update(&c, s.data(), s.size());
    return *this;
  }
  md5_ctx& add(const uint8_t* d, size_t n) {
    MD5_Update(&c, d, n);
    return *this;
  }
  void final(uint8_t* d) { MD5_Final(d, &c); }
};

}  // namespace

// Poul-Henning Kamp's algorithm, as crypt(3) reads a "$1$" salt; on our MD5 routines instead of
// the system's crypt library (its other hashes' tables would cost the firmware about 200 KB).
std::string md5_crypt(std::string_view pw, std::string_view salt) {
  static const char magic[] = "$1$";
  static const char b64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  crypto_probe();
  if (salt.substr(0, 3) == magic) salt.remove_prefix(3);
  salt = salt.substr(0, std::min(salt.find('$'), size_t(8)));
  uint8_t alt[16], fin[16];
  (md5_ctx() << pw << salt << pw).final(alt);
  md5_ctx ctx;
  ctx << pw << magic << salt;
  for (size_t left = pw.size(); left > 0; left -= std::min(left, size_t(16)))
    ctx.add(alt, std::min(left, size_t(16)));
  for (size_t i = pw.size(); i; i >>= 1) {
    if (i & 1)
      ctx.add(reinterpret_cast<const uint8_t*>(""), 1);
    else
      ctx << pw.substr(0, 1);
  }
  ctx.final(fin);
  for (int i = 0; i < 1000; i++) {
    md5_ctx r;
    if (i & 1)
      r << pw;
    else
      r.add(fin, 16);
    if (i % 3) r << salt;
    if (i % 7) r << pw;
    if (i & 1)
      r.add(fin, 16);
    else
      r << pw;
    r.final(fin);
  }
  std::string out = magic;
  out.append(salt).push_back('$');
  auto put = [&](unsigned v, int n) {
    while (n--) {
      out.push_back(b64[v & 63]);
      v >>= 6;
    }
  };
  static const uint8_t order[5][3] = {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
  for (const auto& o : order) put(unsigned(fin[o[0]]) << 16 | unsigned(fin[o[1]]) << 8 | fin[o[2]], 4);
  put(fin[11], 2);
  return out;
}

std::string digest_hex(const uint8_t* d, size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    s.push_back(hex[d[i] >> 4]);
    s.push_back(hex[d[i] & 15]);
  }
  return s;
}
