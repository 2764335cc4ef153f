/*
 * Checks the hashes and HMAC against fixed published vectors, and checks unpadded base64url and
 * the equality helper at their edges.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

namespace crypto {
namespace {

TEST(CryptoTest, KnownVectors) {
  EXPECT_EQ(Hex(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoTest, Base64URLUnpadded) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) EXPECT_EQ(Base64URL(c.in), c.want);
  // 24 bytes is a multiple of three, so there is no remainder: 24/3*4 = 32 characters.
  EXPECT_EQ(Base64URL(RandomString(24)).size(), 32u);
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "Secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

}  // namespace
}  // namespace crypto
