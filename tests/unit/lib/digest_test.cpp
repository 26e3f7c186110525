/*
 * Compares the digest library with fixed vectors and with the system's own crypt. The plain hashes
 * come first, then HMAC and PBKDF2, which are built on SHA-1, and last the "$1$" password hash
 * built on MD5. When several tests fail together, start with the plain hashes, since an error
 * there spreads to the rest.
 */
#include <crypt.h>
#include <gtest/gtest.h>

#include <cstring>

#include "lib/digest/digest.h"

namespace {

struct vec {
  std::string in;
  const char* md5;
  const char* sha1;
};

// Published test vectors, including lengths around the padding's block boundary.
TEST(LibDigest, KnownVectors) {
  // Padding needs one byte plus eight for the length. The 56-byte text makes 56 + 9 = 65 and so
  // just spills into a second block; 64 bytes fill a block and leave the padding one of its own.
  const vec cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6",
       "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367",
       "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const vec& c : cases) {
    // Reports the size, as the longest input is a million bytes.
    EXPECT_EQ(digest_hex(md5(c.in)), c.md5) << c.in.size() << " bytes";
    EXPECT_EQ(digest_hex(sha1(c.in)), c.sha1) << c.in.size() << " bytes";
  }
}

// RFC 2202 (HMAC-SHA1) and RFC 6070 (PBKDF2-HMAC-SHA1), a key longer than a block included.
TEST(LibDigest, HmacAndPbkdf2Vectors) {
  EXPECT_EQ(digest_hex(hmac_sha1(std::string(20, '\x0b'), "Hi There")),
            "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(digest_hex(hmac_sha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // An 80-byte key exceeds the 64-byte block, so HMAC first hashes it down to 20 bytes.
  EXPECT_EQ(digest_hex(hmac_sha1(std::string(80, '\xaa'),
                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  struct {
    // std::string with explicit lengths lets a zero byte sit inside: "pass\0word" counts 9 bytes,
    // where a C string would end after 4.
    std::string pass, salt;
    unsigned iter;
    // SHA-1 yields 20 bytes a block, so 25 needs a second block cut to 5 bytes, and 16 cuts the
    // first one short.
    size_t len;
    const char* want;
  } cases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& c : cases) {
    // Must hold the largest len in the table, now 25.
    uint8_t out[32];
    pbkdf2_sha1(c.pass, c.salt, c.iter, out, c.len);
    EXPECT_EQ(digest_hex(out, c.len), c.want) << c.pass << " " << c.iter;
  }
}

// The "$1$" hash agrees with the system's crypt(3) on passwords around MD5's 16- and 64-byte
// lengths, odd and even lengths, bytes of every kind, and salts cut at '$' or 8 characters.
TEST(LibDigest, Md5CryptAgreesWithCrypt) {
  const std::string passwords[] = {"", "a", "admin", "password", std::string(15, 'x'),
                                   std::string(16, 'y'), std::string(17, 'z'),
                                   std::string(64, 'p'), "p\xe4ss $1$ w\xf6rd\x7f\x01",
                                   std::string(200, '\xff')};
  // The salt ends at the next '$', so "$1$s$alt" uses just "s" and "$1$$" an empty one.
  // "toolongsalt" is cut to "toolongs", and the last entry has no closing '$' at all.
  const char* salts[] = {"$1$saltsalt$", "$1$ab$", "$1$./Az09zy$", "$1$toolongsalt$", "$1$$",
                         "$1$s$alt", "$1$12345678"};
  for (const std::string& pw : passwords)
    for (const char* salt : salts) {
      struct crypt_data cd;
      // crypt_r needs its state cleared before the first use.
      memset(&cd, 0, sizeof cd);
      // The result may point into cd, so it has to be compared before this round ends.
      const char* want = crypt_r(pw.c_str(), salt, &cd);
      // Stops here on a failed crypt_r, because the comparison below would read through a null
      // pointer.
      ASSERT_NE(want, nullptr);
      EXPECT_EQ(md5_crypt(pw, salt), want) << pw.size() << " bytes, salt " << salt;
    }
  // The salt without its "$1$" reads the same.
  EXPECT_EQ(md5_crypt("admin", "saltsalt"), md5_crypt("admin", "$1$saltsalt$"));
}

}  // namespace
