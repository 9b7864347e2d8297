/*
 * Reports whether a change may land and lands it, leaving both decisions to the review module and
 * turning its results into replies.
 */
#include "server/internal/review/landing.h"

#include "server/internal/review/records.h"
#include "server/internal/routes/handlers.h"

// Whether a change may land, and landing it.
namespace qhd::routes {

Reply ChangeLandable(review::Service& s, const Input& in) {
  auto landable = review::Landable(s, in.id);
  // A change that may not land still answers 200, with its reasons; Failed is for when the
  // question itself could not be answered.
  return landable ? Ok(qh::wire::Landable{landable->landable, std::move(landable->reasons)})
                  : Failed(landable.error());
}

Reply LandChange(review::Service& s, const Input& in) {
  auto body = Decode<qh::wire::LandRequest>(in.body);
  if (!body) return Failed(body.error());
  auto change = review::Land(s, in.caller, in.id, body->Commit, in.address);
  return change ? Ok(review::ChangeInfoRecord(*change)) : Failed(change.error());
}

}  // namespace qhd::routes
