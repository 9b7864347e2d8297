/*
 * Exercises the cache through Find, Keep and Bytes: when an answer is given out, which of two
 * answers under one key stays, and what is evicted when space runs out. The time is an argument of
 * Find, so expiry is tested without waiting. Find is not a pure read: it drops a stale entry and
 * moves a found one to the front, so the order of the calls matters.
 */
#include "server/internal/cache/cache.h"

#include <gtest/gtest.h>

namespace qhd::cache {
namespace {

using namespace std::chrono_literals;

Value text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

const clock::Time kNow{std::chrono::seconds(1'800'000'000)};

TEST(Cache, GivesAnAnswerOnlyAtTheGenerationItWasMadeAtAndBeforeItExpires) {
  Cache c(1 << 20);
  c.Keep("view", 7, text("seven"));
  c.Keep("page", 7, text("page"), kNow + 5s);
  ASSERT_NE(c.Find("view", 7, kNow), nullptr);
  EXPECT_EQ(*c.Find("view", 7, kNow), "seven");
  EXPECT_EQ(c.Find("view", 8, kNow), nullptr);
  // Dropped once stale: the older generation is not found again either.
  EXPECT_EQ(c.Find("view", 7, kNow), nullptr);
  EXPECT_NE(c.Find("page", 7, kNow + 4s), nullptr);
  EXPECT_EQ(c.Find("page", 7, kNow + 5s), nullptr);
  EXPECT_EQ(c.Find("absent", 7, kNow), nullptr);
  EXPECT_EQ(c.Bytes(), 0u);
}

TEST(Cache, AnOlderAnswerDoesNotReplaceANewerOne) {
  Cache c(1 << 20);
  c.Keep("view", 9, text("nine"));
  c.Keep("view", 8, text("eight"));
  ASSERT_NE(c.Find("view", 9, kNow), nullptr);
  EXPECT_EQ(*c.Find("view", 9, kNow), "nine");
  c.Keep("view", 10, text("ten"));
  EXPECT_EQ(*c.Find("view", 10, kNow), "ten");
}

TEST(Cache, StaysWithinItsSizeDroppingTheLeastRecentlyUsed) {
  const std::string kilo(1000, 'x');
  // Each entry costs 2 * 1 + 1000 + 128 = 1130 bytes, so three take 3390 and fit, while a fourth
  // makes 4520 and pushes one out.
  Cache c(3500);
  c.Keep("a", 1, text(kilo));
  c.Keep("b", 1, text(kilo));
  c.Keep("c", 1, text(kilo));
  ASSERT_NE(c.Find("a", 1, kNow), nullptr);  // "b" is now the least recently used
  c.Keep("d", 1, text(kilo));
  EXPECT_EQ(c.Find("b", 1, kNow), nullptr);
  EXPECT_NE(c.Find("a", 1, kNow), nullptr);
  EXPECT_NE(c.Find("d", 1, kNow), nullptr);
  EXPECT_LE(c.Bytes(), 3500u);
  // One answer larger than the whole cache is not kept, and drops nothing.
  c.Keep("huge", 1, text(std::string(4000, 'y')));
  EXPECT_EQ(c.Find("huge", 1, kNow), nullptr);
  EXPECT_NE(c.Find("a", 1, kNow), nullptr);
}

}  // namespace
}  // namespace qhd::cache
