/*
 * Takes each kind through Make and back out through StatusOf and WordOf, against a table of the
 * expected answers, and checks the text that Makef formats.
 */
#include "server/internal/fault/fault.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qhd::fault {
namespace {

// The statuses and words are what clients read: a kind that answered with
// another would break them.
TEST(Fault, EachKindHasItsStatusAndWordAndAnUnmarkedErrorIsInternal) {
  struct Case {
    qh::Err err;
    int status;
    std::string word;
  };
  // BadRequest and Expired share status 400, so only the word tells them apart. The last row has
  // no kind and must answer just as Internal does.
  const std::vector<Case> cases = {
      {Make(Kind::BadRequest, "d"), 400, "bad_request"},
      {Make(Kind::Unauthorized, "d"), 401, "unauthorized"},
      {Make(Kind::Forbidden, "d"), 403, "forbidden"},
      {Make(Kind::NotFound, "d"), 404, "not_found"},
      {Make(Kind::Conflict, "d"), 409, "conflict"},
      {Make(Kind::Expired, "d"), 400, "expired_token"},
      {Make(Kind::DiskFull, "d"), 507, "insufficient_storage"},
      {Make(Kind::Unavailable, "d"), 503, "unavailable"},
      {Make(Kind::TooMany, "d"), 429, "too_many_requests"},
      {Make(Kind::Internal, "d"), 500, "internal"},
      {qh::Error("unmarked"), 500, "internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(StatusOf(c.err), c.status);
    EXPECT_EQ(std::string(WordOf(c.err)), c.word);
  }
  // The message is the formatted text alone, with no kind or status added to it.
  EXPECT_EQ(Makef(Kind::NotFound, "there is no change {}", "chg_1").message,
            "there is no change chg_1");
}

}  // namespace
}  // namespace qhd::fault
