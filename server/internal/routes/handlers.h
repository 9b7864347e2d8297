#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/codec/codec.h"
#include "common/errs/errs.h"
#include "common/wire/wire.h"
#include "server/internal/review/operations.h"
#include "server/internal/review/review.h"

// What the route table hands its handlers, and what they give back. Internal
// to the routes module: handlers never see the server library.
namespace qhd::routes {

// One request as a handler sees it.
struct Input {
  std::string id;                    // the identifier in the path, when the route has one
  std::string sub;                   // a second identifier in the path (a note's)
  std::string body;                  // the request body
  std::optional<std::string> scope;  // the "scope" query value, when given
  std::string caller;                // the signed-in handle; empty on the sign-in routes
  std::string origin;                // the service's public address (PublicURL)
  std::string key;                   // the Idempotency-Key header; empty without one
  std::string address;               // the client's address, as the connection gives it
  std::string userAgent;             // the User-Agent header
  std::string tokenID;               // the caller's token, when they used one
  std::string proxied;               // the handle a trusted proxy named; empty for none
};

// A status and a JSON body.
struct Reply {
  int status = 200;
  std::string body;
  std::int64_t retryAfter = 0;  // when not 0, the seconds a Retry-After header gives
};

// 200 with the record written from its field table.
template <class T>
Reply Ok(const T& record) {
  return {200, qh::codec::Compact(qh::codec::Encode(record))};
}

// The answer for an error: its fault kind gives the status and the short
// word, its message the detail.
Reply Failed(const qh::Err& e);

// 429 for a caller that asked too often, with when to ask again.
Reply Refused(const review::Refusal& refusal);

// The BadRequest error for a body the JSON rules refused.
qh::Err BadBody(const qh::Err& cause);

// The body decoded into a request record; BadRequest when it is not JSON or
// a member has the wrong type.
template <class T>
qh::Result<T> Decode(std::string_view body) {
  T record{};
  if (auto ok = qh::codec::DecodeText(body, record); !ok)
    return qh::Unexpected(BadBody(ok.error()));
  return record;
}

using Handler = Reply (*)(review::Service&, const Input&);

// Sign-in and the signed-in user (auth.cpp).
Reply DeviceStart(review::Service& s, const Input& in);
Reply DeviceToken(review::Service& s, const Input& in);
Reply DeviceApprove(review::Service& s, const Input& in);
Reply WhoAmI(review::Service& s, const Input& in);
// The caller's tokens, and revoking one (auth.cpp).
Reply ListTokens(review::Service& s, const Input& in);
Reply RevokeToken(review::Service& s, const Input& in);
// Stacks (stacks.cpp).
Reply ListStacks(review::Service& s, const Input& in);
Reply CreateStack(review::Service& s, const Input& in);
Reply StackChanges(review::Service& s, const Input& in);
// The reviewers a stack's changes wait on (stacks.cpp).
Reply GetStackReviewers(review::Service& s, const Input& in);
Reply PostStackReviewers(review::Service& s, const Input& in);
// Changes and revisions (changes.cpp), one change with its diff (view.cpp).
Reply CreateChange(review::Service& s, const Input& in);
Reply PushRevision(review::Service& s, const Input& in);
Reply ViewChange(review::Service& s, const Input& in);
// Reviews and the queue (reviews.cpp).
Reply PostReview(review::Service& s, const Input& in);
Reply PendingReviews(review::Service& s, const Input& in);
// A note resolved or opened again (reviews.cpp).
Reply ResolveNote(review::Service& s, const Input& in);
// Whether a change may land, and landing it (landing.cpp).
Reply ChangeLandable(review::Service& s, const Input& in);
Reply LandChange(review::Service& s, const Input& in);

}  // namespace qhd::routes
