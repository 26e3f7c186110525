// Digests from the system's crypto library (its low-level MD5 and SHA-1 routines, which link
// in a few kilobytes; the generic digest interface would bring its whole provider machinery),
// and the key derivation that wpa_supplicant's passphrase form needs.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

std::array<uint8_t, 16> md5(std::string_view data);
std::array<uint8_t, 20> sha1(std::string_view data);
// HMAC-SHA1 (RFC 2104) and PBKDF2-HMAC-SHA1 (RFC 8018) of `len` bytes into out.
std::array<uint8_t, 20> hmac_sha1(std::string_view key, std::string_view data);
void pbkdf2_sha1(std::string_view pass, std::string_view salt, unsigned iterations, uint8_t* out,
                 size_t len);
// The "$1$" MD5-based password hash of crypt(3): "$1$<salt>$<22 characters>". The salt is
// taken up to its first '$', at most 8 characters; a leading "$1$" on it is skipped.
std::string md5_crypt(std::string_view password, std::string_view salt);
// Lower-case hex of a digest.
std::string digest_hex(const uint8_t* d, size_t n);
template <size_t N>
std::string digest_hex(const std::array<uint8_t, N>& d) {
  return digest_hex(d.data(), N);
}
