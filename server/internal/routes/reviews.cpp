#include "cli/internal/text/text.h"
#include "server/internal/fault/fault.h"
#include "server/internal/routes/handlers.h"
#include "server/internal/routes/operations.h"
#include "server/internal/routes/records.h"
#include "server/internal/routes/rules.h"
#include "server/internal/secret/secret.h"

// Reviews of a change and the queue of changes waiting on the caller.
namespace qhd::routes {

using fault::Kind;
using qh::Status;

namespace {

// The review as the store keeps it, once the verdict and every note are ones it may keep.
qh::Result<store::Review> checkedReview(ReviewBody& body) {
  if (body.verdict != "approve" && body.verdict != "request_changes" && body.verdict != "comment")
    return qh::Unexpected(fault::Makef(
        Kind::BadRequest, "unknown verdict {}: give approve, request_changes or comment",
        qh::text::Quote(body.verdict)));
  store::Review r{"", "", 0, "", body.verdict, std::move(body.body), "", {}};
  for (auto& n : body.notes) {
    if (n.path.empty() || n.line < 1 || (n.side != "old" && n.side != "new"))
      return qh::Unexpected(fault::Make(
          Kind::BadRequest, "a note needs a path, a line from 1 up and a side, old or new"));
    r.Notes.push_back({std::move(n.path), n.line, std::move(n.side), std::move(n.body), false});
  }
  return r;
}

}  // namespace

qh::Result<store::Review> SubmitReview(Service& s, std::string_view id, std::string_view caller,
                                       ReviewBody body) {
  auto review = checkedReview(body);
  if (!review) return review;
  auto ok = s.store.Transact([&](store::Tx& tx) -> Status {
    auto change = tx.ChangeByID(id);
    if (!change) return qh::Unexpected(change.error());
    if (!*change) return qh::Unexpected(fault::Makef(Kind::NotFound, "there is no change {}", id));
    if (auto refused = ReviewRefusal(**change, caller)) return qh::Unexpected(*refused);
    auto revisions = tx.Revisions(id);
    if (!revisions) return qh::Unexpected(revisions.error());
    if (revisions->empty())
      return qh::Unexpected(
          fault::Makef(Kind::Conflict, "the change {} has no revision to review yet", id));
    auto reviewID = secret::NewID("rvw_");
    if (!reviewID) return qh::Unexpected(reviewID.error());
    review->ID = *reviewID;
    review->ChangeID = id;
    review->RevisionIndex = revisions->back().Index;
    review->Reviewer = caller;
    review->SubmittedAt = Now(s);
    return tx.AddReview(*review);
  });
  if (!ok) return qh::Unexpected(ok.error());
  return review;
}

Reply PostReview(Service& s, const Input& in) {
  auto body = Decode<ReviewBody>(in.body);
  if (!body) return Failed(body.error());
  auto review = SubmitReview(s, in.id, in.caller, std::move(*body));
  return review ? Ok(ReviewAnswer{ReviewRecord(*review)}) : Failed(review.error());
}

Reply PendingReviews(Service& s, const Input& in) {
  PendingList out;
  auto ok = s.store.Transact([&](store::Tx& tx) -> Status {
    auto open = tx.OpenChanges(in.caller);
    if (!open) return qh::Unexpected(open.error());
    for (const auto& c : *open)
      if (auto entry = Waiting(c, in.caller)) out.changes.push_back(std::move(*entry));
    return {};
  });
  return ok ? Ok(out) : Failed(ok.error());
}

}  // namespace qhd::routes
