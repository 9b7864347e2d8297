/*
 * Exercises password hashing, checking and the acceptance rule with real Argon2id hashes. One test
 * follows a hash through Verify and NeedsRehash, another makes one by calling libsodium directly
 * with lower limits, and the last runs a table of texts through Acceptable alone, with no hashing.
 */
#include "server/internal/password/password.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace qhd::password {
namespace {

TEST(Password, AHashVerifiesItsPasswordAndNoOther) {
  const std::string secret = "correct horse battery";
  auto hash = Hash(secret);
  ASSERT_TRUE(hash) << hash.error().message;
  // The string carries its own limits: m counts KiB, so 65536 is 64 MiB, with two passes and one
  // lane.
  EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=65536,t=2,p=1$")) << *hash;
  EXPECT_EQ(hash->find(secret), std::string::npos);
  EXPECT_TRUE(Verify(*hash, secret));
  EXPECT_FALSE(Verify(*hash, "correct horse battery "));
  EXPECT_FALSE(Verify(*hash, ""));
  EXPECT_FALSE(Verify("not a hash", secret));
  // Salted: the same password never gives the same string twice.
  auto again = Hash(secret);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hash);
  EXPECT_FALSE(NeedsRehash(*hash));
}

TEST(Password, AHashMadeWithOtherLimitsNeedsMakingAgain) {
  // The test calls libsodium itself below, so it cannot rely on Hash having initialised it. A
  // repeated sodium_init returns 1, hence the check for not negative.
  ASSERT_GE(sodium_init(), 0);
  char weaker[crypto_pwhash_STRBYTES];
  const std::string secret = "correct horse battery";
  ASSERT_EQ(crypto_pwhash_str(weaker, secret.data(), secret.size(), crypto_pwhash_OPSLIMIT_MIN,
                              crypto_pwhash_MEMLIMIT_MIN),
            0);
  EXPECT_TRUE(Verify(weaker, secret)) << "it still signs in until it is made again";
  EXPECT_TRUE(NeedsRehash(weaker));
  EXPECT_TRUE(NeedsRehash("not a hash"));
}

TEST(Password, TheRuleCountsCharactersNotBytes) {
  struct Case {
    std::string password;
    std::string error;  // empty: accepted
  };
  const std::string tooShort = "the password is too short: it needs at least 10 characters";
  const Case cases[] = {
      {"", "the password is empty"},
      {"123456789", tooShort},
      {"1234567890", ""},
      // Nine characters of 18 bytes, then ten of 20.
      {"ééééééééé", tooShort},
      {"éééééééééé", ""},
      {"日本語日本語日本語日", ""},
      {"\xff"
       "234567890",
       "the password is not UTF-8 text"},
      {std::string(1024, 'a'), ""},
      {std::string(1025, 'a'), "the password is too long: at most 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto ok = Acceptable(c.password);
    // An accepted password has no error to read, so success is compared as the empty text the
    // table uses for it.
    EXPECT_EQ(ok ? "" : ok.error().message, c.error);
  }
}

}  // namespace
}  // namespace qhd::password
