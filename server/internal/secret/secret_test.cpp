/*
 * Checks the encoders and the digest against fixed vectors, and the random generators by length,
 * alphabet and the absence of repeats over 100 draws. Loops over tables use SCOPED_TRACE so that a
 * failure names its case.
 */
#include "server/internal/secret/secret.h"

#include <gtest/gtest.h>

#include <set>

namespace qhd::secret {
namespace {

TEST(Secret, DigestIsSha256InHex) {
  EXPECT_EQ(Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Secret, Base64URLHasNoPaddingAndNoPlusOrSlash) {
  struct Case {
    std::string in, want;
  };
  // Lengths 0 to 4 cover every remainder modulo 3. The last input splits into 62, 63, 62, 63, the
  // two characters that differ from plain base64.
  const std::vector<Case> cases = {
      {"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Base64URL(c.in), c.want);
  }
}

TEST(Secret, IdentifiersArePrefixAndTwelveHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = NewID("chg_");
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 16u) << *id;
    EXPECT_EQ(id->substr(0, 4), "chg_");
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 4), std::string::npos) << *id;
    seen.insert(*id);
  }
  // With 48 random bits, a repeat among the 4950 pairs has odds of about 2 in 10^11.
  EXPECT_EQ(seen.size(), 100u);
  // The explicit length keeps the leading zero byte, which would otherwise end the literal.
  EXPECT_EQ(Hex(std::string_view("\x00\x7f\xff", 3)), "007fff");
}

TEST(Secret, SecretsAre43URLSafeCharactersAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto s = NewSecret();
    ASSERT_TRUE(s);
    // Ten groups of three bytes give 40 characters, and the last two bytes give 3.
    ASSERT_EQ(s->size(), 43u) << *s;
    EXPECT_EQ(
        s->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << *s;
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Secret, SameSecretComparesEveryByteAndTheLength) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"token", "token", true}, {"", "", true},           {"token", "tokeN", false},
      {"token", "toke", false}, {"toke", "token", false}, {std::string("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(SameSecret(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace qhd::secret
