#include <gtest/gtest.h>

#include "lib/digest/digest.h"

namespace {

struct vec {
  std::string in;
  const char* md5;
  const char* sha1;
};

// Published test vectors, including lengths around the padding's block boundary.
TEST(LibDigest, KnownVectors) {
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
    EXPECT_EQ(digest_hex(md5(c.in)), c.md5) << c.in.size() << " bytes";
    EXPECT_EQ(digest_hex(sha1(c.in)), c.sha1) << c.in.size() << " bytes";
  }
}

}  // namespace
