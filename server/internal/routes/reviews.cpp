/*
 * Takes in reviews, resolves or reopens notes, and lists the changes waiting on the caller.
 * PostReview and ResolveNote decode a body and leave the work to the review module, while
 * PendingReviews reads the store itself and filters what it finds.
 */
#include "server/internal/review/landing.h"
#include "server/internal/review/operations.h"
#include "server/internal/review/records.h"
#include "server/internal/review/rules.h"
#include "server/internal/routes/handlers.h"

// Reviews of a change and the queue of changes waiting on the caller.
namespace qhd::routes {

using qh::Status;

Reply PostReview(review::Service& s, const Input& in) {
  auto body = Decode<qh::wire::ReviewRequest>(in.body);
  if (!body) return Failed(body.error());
  // The body is moved into the call and must not be read afterwards.
  auto review = review::SubmitReview(s, in.id, in.caller, std::move(*body));
  return review ? Ok(qh::wire::ReviewAnswer{review::ReviewRecord(*review)})
                : Failed(review.error());
}

Reply PendingReviews(review::Service& s, const Input& in) {
  qh::wire::PendingList out;
  auto ok = s.store.Read([&](store::Tx& tx) -> Status {
    auto open = tx.QueueCandidates(in.caller);
    if (!open) return qh::Unexpected(open.error());
    // The query gives candidates only; Waiting has the last word and returns nothing for a change
    // to leave out.
    for (const auto& c : *open)
      if (auto entry = review::Waiting(c, in.caller)) out.Changes.push_back(std::move(*entry));
    return {};
  });
  return ok ? Ok(out) : Failed(ok.error());
}

Reply ResolveNote(review::Service& s, const Input& in) {
  auto body = Decode<qh::wire::NoteResolveRequest>(in.body);
  if (!body) return Failed(body.error());
  // The path gives the change first and the note second; the flag decides between resolving and
  // reopening.
  auto note = review::ResolveNote(s, in.caller, in.id, in.sub, body->Resolved);
  return note ? Ok(review::NoteRecord(*note)) : Failed(note.error());
}

}  // namespace qhd::routes
