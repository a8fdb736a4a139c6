/*
 * Checks the hashing, Base64 and random helpers against fixed values.
 */
#include <gtest/gtest.h>

#include "core/base/crypto.h"

using namespace mo::crypto;

TEST(Crypto, Sha256KnownValues) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update("ab");
  // Feeding ab and then c must give the digest of abc.
  h.update("c");
  EXPECT_EQ(h.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, Base64Forms) {
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), std::optional<std::string>("\xfb\xff"));
  EXPECT_EQ(base64url_decode("Zm9vYg"), std::optional<std::string>("foob"));
  // Six characters carry 36 bits for 4 bytes; g ends in four zero bits, h in 0001.
  EXPECT_EQ(base64url_decode("Zm9vYh"), std::nullopt);  // non-zero trailing bits
  EXPECT_EQ(base64url_decode("Zm9vYg=="), std::nullopt);
  EXPECT_EQ(base64url_decode("Z"), std::nullopt);
  EXPECT_EQ(random_hex(8).size(), 16u);
  EXPECT_NE(random_hex(16), random_hex(16));
}
