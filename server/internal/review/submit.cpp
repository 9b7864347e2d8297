#include <algorithm>
#include <map>

#include "common/text/text.h"
#include "server/internal/diff/diff.h"
#include "server/internal/fault/fault.h"
#include "server/internal/review/operations.h"
#include "server/internal/review/rules.h"

// A review of a change, checked against the revision it names.
namespace qhd::review {

using fault::Kind;
using qh::Status;

namespace {

// The review as the store keeps it, once the verdict and every note are ones it may keep.
qh::Result<store::Review> checkedReview(qh::wire::ReviewRequest& body) {
  using namespace qh::wire;
  if (body.Verdict != kVerdictApprove && body.Verdict != kVerdictRequestChanges &&
      body.Verdict != kVerdictComment)
    return qh::Unexpected(fault::Makef(
        Kind::BadRequest, "unknown verdict {}: give approve, request_changes or comment",
        qh::text::Quote(body.Verdict)));
  store::Review r{"", "", 0, "", body.Verdict, std::move(body.Body), "", {}};
  for (auto& n : body.Notes) {
    if (n.Path.empty() || n.Line < 1 || (n.Side != kSideOld && n.Side != kSideNew))
      return qh::Unexpected(fault::Make(
          Kind::BadRequest, "a note needs a path, a line from 1 up and a side, old or new"));
    r.Notes.push_back({std::move(n.Path), n.Line, std::move(n.Side), std::move(n.Body), false});
  }
  return r;
}

// The content of `path` before the change: the nearest earlier change of the
// stack that holds it, else the base branch's, else nothing. As the views
// take it.
qh::Result<std::string> contentBefore(const Service& s, store::Tx& tx, const store::Change& c,
                                      std::string_view path) {
  auto earlier = tx.EarlierContent(c.StackID, c.Position, path);
  if (!earlier) return qh::Unexpected(earlier.error());
  if (std::optional<std::string>& found = *earlier; found.has_value())
    return std::move(found.value());
  auto stack = tx.StackByID(c.StackID);
  if (!stack) return qh::Unexpected(stack.error());
  const std::optional<store::Stack>& owner = *stack;
  if (!owner.has_value()) return std::string();
  auto base = s.repos.FileAt(owner.value().Repo, owner.value().Base, path);
  if (!base) return qh::Unexpected(base.error());
  return base->value_or("");
}

// Refuses the first note that is on no line of the revision `at`: its new
// side is the file at `at`, its old side whatever a view of `at` may compare
// it with (the content before the change, or an earlier revision).
Status checkNotes(const Service& s, store::Tx& tx, const store::Change& c,
                  const std::vector<store::Revision>& revisions, std::int64_t at,
                  const std::vector<store::Note>& notes) {
  if (notes.empty()) return {};
  std::map<std::string, NoteRoom, std::less<>> rooms;
  for (const auto& n : notes) rooms.try_emplace(n.Path);
  for (std::int64_t i = 1; i <= at; ++i) {
    auto files = tx.RevisionFiles(revisions[std::size_t(i) - 1].ID);
    if (!files) return qh::Unexpected(files.error());
    for (const auto& f : *files) {
      auto room = rooms.find(f.Path);
      if (room == rooms.end()) continue;
      const std::int64_t lines = diff::LineCount(f.Content);
      if (i == at)
        room->second.newLines = lines;
      else
        room->second.oldLines = std::max(room->second.oldLines.value_or(0), lines);
    }
  }
  for (auto& [path, room] : rooms) {
    if (!room.newLines && !room.oldLines) continue;  // no view shows it
    auto before = contentBefore(s, tx, c, path);
    if (!before) return qh::Unexpected(before.error());
    room.oldLines = std::max(room.oldLines.value_or(0), diff::LineCount(*before));
  }
  for (const auto& n : notes)
    if (auto refused = NoteRefusal(n, at, rooms.find(n.Path)->second))
      return qh::Unexpected(*refused);
  return {};
}

}  // namespace

qh::Result<store::Review> SubmitReview(Service& s, std::string_view id, std::string_view caller,
                                       qh::wire::ReviewRequest body) {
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
    const std::int64_t at = body.Revision.value_or(revisions->back().Index);
    if (at < 1 || at > revisions->back().Index)
      return qh::Unexpected(
          fault::Makef(Kind::BadRequest, "the change {} has no revision {}", id, at));
    if (auto placed = checkNotes(s, tx, **change, *revisions, at, review->Notes); !placed)
      return placed;
    auto reviewID = FreshID(tx, "rvw_");
    if (!reviewID) return qh::Unexpected(reviewID.error());
    review->ID = *reviewID;
    for (auto& n : review->Notes) {
      auto noteID = FreshID(tx, "nte_");
      if (!noteID) return qh::Unexpected(noteID.error());
      n.ID = *noteID;
    }
    review->ChangeID = id;
    review->RevisionIndex = at;
    review->Reviewer = caller;
    review->SubmittedAt = Now(s);
    return tx.AddReview(*review);
  });
  if (!ok) return qh::Unexpected(ok.error());
  return review;
}

}  // namespace qhd::review
