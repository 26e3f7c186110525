// MD5 and SHA-1 (RFC 1321, FIPS 180-4): the only digests the program needs, for
// identifiers and file checks, not for security.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

std::array<uint8_t, 16> md5(std::string_view data);
std::array<uint8_t, 20> sha1(std::string_view data);
// Lower-case hex of a digest.
std::string digest_hex(const uint8_t* d, size_t n);
template <size_t N>
std::string digest_hex(const std::array<uint8_t, N>& d) {
  return digest_hex(d.data(), N);
}
