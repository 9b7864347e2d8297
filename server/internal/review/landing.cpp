/*
 * Works out whether a change may land, and carries out landings, note resolutions, replies and
 * reviewer changes. The facts about a change are read from the store first, then handed to the
 * rules LandReasons and WaitsOn, which answer from those facts. A stack is judged from the bottom
 * up, because each change's answer feeds the ones above it. The writing calls do their lookups,
 * permission checks and writes inside one transaction, so a decision and the write that rests on
 * it see the same data. Errors raised inside a transaction come out as the call's result.
 */
#include "server/internal/review/landing.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "common/text/text.h"
#include "server/internal/device/device.h"
#include "server/internal/fault/fault.h"
#include "server/internal/review/operations.h"
#include "server/internal/review/rules.h"

namespace qhd::review {

using fault::Kind;
using qh::Status;

namespace {

qh::Err noChange(std::string_view id) {
  return fault::Makef(Kind::NotFound, "there is no change {}", id);
}

// What LandReasons needs of an open change, but the changes below it.
qh::Result<LandFacts> factsOf(store::Tx& tx, const store::Change& c) {
  // The empty parts are filled in below, apart from `below`, which is the caller's to set.
  LandFacts f{c.State, c.Author, {}, {}, {}, {}};
  // A change that is not open is described by its state and author alone, which spares the reads
  // that follow.
  if (c.State != qh::wire::kStateOpen) return f;
  auto revisions = tx.Revisions(c.ID);
  if (!revisions) return qh::Unexpected(revisions.error());
  auto reviews = tx.Reviews(c.ID);
  if (!reviews) return qh::Unexpected(reviews.error());
  f.reviews = std::move(*reviews);
  // With no revision there is no head to compare with; the reviews are still passed on.
  if (revisions->empty()) return f;
  for (const auto& r : *revisions) f.pushers.insert(r.PushedBy);
  const store::Revision& head = revisions->back();
  // The head matches itself, so an approval given on it needs no file comparison.
  f.sameAsHead.insert(head.Index);
  // Only the revisions someone approved are compared with the head.
  std::set<std::int64_t> approved;
  // A set, so a revision approved twice is compared once. With head 4 and approvals on 2, 2 and 4,
  // just 2 is left to compare.
  for (const auto& r : f.reviews)
    if (r.Verdict == qh::wire::kVerdictApprove && r.RevisionIndex < head.Index)
      approved.insert(r.RevisionIndex);
  if (approved.empty()) return f;
  auto headFiles = tx.RevisionFiles(head.ID);
  if (!headFiles) return qh::Unexpected(headFiles.error());
  for (std::int64_t index : approved) {
    // An index of 0 would wrap around in the unsigned subtraction below and read far outside the
    // vector.
    if (index < 1) continue;
    // Revisions count from 1 and the vector from 0, so revision 2 is element 1. This relies on the
    // store giving them in order and without gaps.
    auto files = tx.RevisionFiles((*revisions)[std::size_t(index) - 1].ID);
    if (!files) return qh::Unexpected(files.error());
    if (SameFiles(*headFiles, *files)) f.sameAsHead.insert(index);
  }
  return f;
}

// Turns the store's "no such row" into a NotFound error, so callers can use the stack without
// checking an optional.
qh::Result<store::Stack> stackOf(store::Tx& tx, std::string_view id) {
  auto stack = tx.StackByID(id);
  if (!stack) return qh::Unexpected(stack.error());
  std::optional<store::Stack> found = std::move(*stack);
  if (!found.has_value())
    return qh::Unexpected(fault::Makef(Kind::NotFound, "there is no stack {}", id));
  return std::move(*found);
}

}  // namespace

// Needs `changes` lowest first, since `below` grows as the loop climbs. One failed read ends the
// whole call with that error.
qh::Result<std::vector<std::vector<std::string>>> StackLandReasons(
    store::Tx& tx, const std::vector<store::Change>& changes) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::pair<std::string, bool>> below;
  for (const auto& c : changes) {
    auto facts = factsOf(tx, c);
    if (!facts) return qh::Unexpected(facts.error());
    // A copy, because the list goes on growing for the changes further up.
    facts->below = below;
    out.push_back(LandReasons(*facts));
    // The flag is true for a change that is merged or has no reasons against it. Abandoned changes
    // are left out and so do not count for those above. With A merged, B open with a reason and C
    // abandoned, the next change sees A true and B false.
    if (c.State != qh::wire::kStateAbandoned)
      below.emplace_back(c.ID, c.State == qh::wire::kStateMerged || out.back().empty());
  }
  return out;
}

namespace {

// What decides whether `c` may land, the changes below it included; what is
// above it changes nothing.
qh::Result<LandFacts> landFactsOf(store::Tx& tx, const store::Change& c) {
  auto below = tx.StackChanges(c.StackID);
  if (!below) return qh::Unexpected(below.error());
  // Drops `c` itself as well as what is above it: for position 3 of 4, positions 1 and 2 stay. The
  // order of the rest is kept, which StackLandReasons needs.
  std::erase_if(*below, [&](const store::Change& o) { return o.Position >= c.Position; });
  auto reasons = StackLandReasons(tx, *below);
  if (!reasons) return qh::Unexpected(reasons.error());
  auto facts = factsOf(tx, c);
  if (!facts) return qh::Unexpected(facts.error());
  // The reasons run parallel to `below`, so the same index fits both. The condition must match the
  // one in StackLandReasons, or a change would get different answers alone and within its stack.
  for (std::size_t i = 0; i < below->size(); ++i)
    if (const store::Change& b = (*below)[i]; b.State != qh::wire::kStateAbandoned)
      facts->below.emplace_back(b.ID, b.State == qh::wire::kStateMerged || (*reasons)[i].empty());
  return facts;
}

}  // namespace

// An empty list means that the change may land. Land calls this inside its own write transaction.
qh::Result<std::vector<std::string>> LandReasonsOf(store::Tx& tx, const store::Change& c) {
  auto facts = landFactsOf(tx, c);
  if (!facts) return qh::Unexpected(facts.error());
  return LandReasons(*facts);
}

// "a" and "b" give "a; b"; no reasons give an empty string.
std::string JoinReasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const auto& r : reasons) out += (out.empty() ? "" : "; ") + r;
  return out;
}

// The reasons and the waiting sentence come from the same facts, read in one transaction, so they
// cannot contradict each other through a write in between.
qh::Result<Landability> Landable(Service& s, std::string_view id) {
  Landability out;
  auto ok = s.store.Read([&](store::Tx& tx) -> Status {
    auto change = tx.ChangeByID(id);
    if (!change) return qh::Unexpected(change.error());
    if (!*change) return qh::Unexpected(noChange(id));
    auto facts = landFactsOf(tx, **change);
    if (!facts) return qh::Unexpected(facts.error());
    auto reviewers = tx.StackReviewers((*change)->StackID);
    if (!reviewers) return qh::Unexpected(reviewers.error());
    out.reasons = LandReasons(*facts);
    out.landable = out.reasons.empty();
    out.waitsOn = WaitsOn(*facts, *reviewers);
    return {};
  });
  if (!ok) return qh::Unexpected(ok.error());
  return out;
}

// Upper case and shortened names are refused rather than converted, so Land can compare commits
// with a plain ==.
bool IsCommit(std::string_view commit) {
  return commit.size() == 40 && std::all_of(commit.begin(), commit.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

qh::Result<store::Change> Land(Service& s, std::string_view caller, std::string_view id,
                               std::string_view commit, std::string_view address) {
  // Checked before the transaction, so a malformed name costs no store access.
  if (!IsCommit(commit))
    return qh::Unexpected(fault::Makef(
        Kind::BadRequest, "a commit is named by 40 lowercase hexadecimal digits, not {}",
        qh::text::Quote(commit)));
  store::Change out;
  auto ok = s.store.Transact([&](store::Tx& tx) -> Status {
    auto change = tx.ChangeByID(id);
    if (!change) return qh::Unexpected(change.error());
    if (!*change) return qh::Unexpected(noChange(id));
    out = std::move(**change);
    auto stack = stackOf(tx, out.StackID);
    if (!stack) return qh::Unexpected(stack.error());
    // Comes before the look at the state, so a caller without the right to land is refused even
    // when the change is merged already.
    if (auto refused = LandRefusal(out, stack->Owner, caller)) return qh::Unexpected(*refused);
    if (out.State == qh::wire::kStateMerged) {
      // Makes a repeated call harmless: it succeeds without a second audit row.
      if (out.LandedCommit == commit) return {};  // landed so already
      return qh::Unexpected(
          out.LandedCommit.empty()
              ? fault::Makef(Kind::Conflict, "the change {} is merged already", id)
              : fault::Makef(Kind::Conflict, "the change {} landed as {} already", id,
                             out.LandedCommit));
    }
    // Read again here whatever Landable said before, since a review or a new revision may have
    // come in meanwhile.
    auto reasons = LandReasonsOf(tx, out);
    if (!reasons) return qh::Unexpected(reasons.error());
    if (!reasons->empty())
      return qh::Unexpected(fault::Make(Kind::Conflict, JoinReasons(*reasons)));
    if (auto set = tx.SetLanded(id, commit); !set) return set;
    // The copy is brought up to date by hand, because the row is not read again after the write.
    out.State = qh::wire::kStateMerged;
    out.LandedCommit = commit;
    // Its status is the transaction's, so a landing whose audit row cannot be written is reported
    // as failed.
    return tx.AddAuditEvent({0, Now(s), std::string(caller), std::string(address),
                             std::string(store::kEventChangeMerged),
                             fmt::format("{} as {}", id, commit)});
  });
  if (!ok) return qh::Unexpected(ok.error());
  return out;
}

namespace {

// The note `noteID` with the change `changeID` it belongs to: NotFound when
// the change has no such note.
qh::Result<std::pair<store::NoteRow, store::Change>> noteOf(store::Tx& tx,
                                                            std::string_view changeID,
                                                            std::string_view noteID) {
  auto note = tx.NoteByID(noteID);
  if (!note) return qh::Unexpected(note.error());
  auto change = tx.ChangeByID(changeID);
  if (!change) return qh::Unexpected(change.error());
  std::optional<store::NoteRow>& n = *note;
  std::optional<store::Change>& c = *change;
  // A note that exists but belongs to another change gets the same NotFound, so a note cannot be
  // reached through the wrong change.
  if (!n.has_value() || !c.has_value() || n.value().ChangeID != changeID)
    return qh::Unexpected(
        fault::Makef(Kind::NotFound, "the change {} has no note {}", changeID, noteID));
  return std::pair{std::move(n.value()), std::move(c.value())};
}

}  // namespace

qh::Result<store::Note> ResolveNote(Service& s, std::string_view caller, std::string_view changeID,
                                    std::string_view noteID, bool resolved) {
  store::Note out;
  auto ok = s.store.Transact([&](store::Tx& tx) -> Status {
    auto found = noteOf(tx, changeID, noteID);
    if (!found) return qh::Unexpected(found.error());
    const auto& [note, change] = *found;
    // Needs the change besides the note, as its author may resolve notes that someone else wrote.
    if (auto refused = ResolveRefusal(note, change, caller)) return qh::Unexpected(*refused);
    // A copy, since the row is bound as const; the new state is set on it by hand.
    out = note.note;
    out.Resolved = resolved;
    auto set = tx.SetNoteResolved(noteID, resolved);
    return set ? Status{} : qh::Unexpected(set.error());
  });
  if (!ok) return qh::Unexpected(ok.error());
  return out;
}

qh::Result<store::Reply> AddReply(Service& s, std::string_view caller, std::string_view changeID,
                                  std::string_view noteID, std::string_view body) {
  // The trimmed text serves this test alone. The reply is stored as given, with its outer spaces,
  // and these count towards the size limit.
  if (qh::text::TrimSpace(body).empty())
    return qh::Unexpected(fault::Make(Kind::BadRequest, "a reply needs some text"));
  if (body.size() > kMaxSummaryBytes)
    return qh::Unexpected(fault::Makef(Kind::BadRequest, "a reply holds at most {} bytes, not {}",
                                       kMaxSummaryBytes, body.size()));
  // The ID stays empty until the transaction, where FreshID can use the store.
  store::Reply out{
      "",    std::string(noteID), std::string(changeID), std::string(caller), std::string(body),
      Now(s)};
  auto ok = s.store.Transact([&](store::Tx& tx) -> Status {
    auto found = noteOf(tx, changeID, noteID);
    if (!found) return qh::Unexpected(found.error());
    // Tested in the same transaction as the insert, so the change cannot close between the two.
    if (const store::Change& change = found->second; change.State != qh::wire::kStateOpen)
      return qh::Unexpected(fault::Makef(Kind::Conflict, "the change {} is {} and takes no replies",
                                         changeID, change.State));
    auto id = FreshID(tx, "rpl_");
    if (!id) return qh::Unexpected(id.error());
    out.ID = std::move(*id);
    return tx.AddReply(out);
  });
  if (!ok) return qh::Unexpected(ok.error());
  return out;
}

qh::Result<std::vector<std::string>> StackReviewers(Service& s, std::string_view stackID) {
  std::vector<std::string> out;
  auto ok = s.store.Read([&](store::Tx& tx) -> Status {
    // Read just for its error: without it, an unknown stack could not be told from one that names
    // no reviewers.
    if (auto stack = stackOf(tx, stackID); !stack) return qh::Unexpected(stack.error());
    auto reviewers = tx.StackReviewers(stackID);
    if (!reviewers) return qh::Unexpected(reviewers.error());
    out = std::move(*reviewers);
    return {};
  });
  if (!ok) return qh::Unexpected(ok.error());
  return out;
}

qh::Result<std::vector<std::string>> SetStackReviewers(Service& s, std::string_view caller,
                                                       std::string_view stackID,
                                                       const std::vector<std::string>& add,
                                                       const std::vector<std::string>& remove) {
  // Both lists are checked before anything is written, so one bad handle refuses the whole
  // request, even if it was only to be removed.
  for (const auto* list : {&add, &remove})
    for (const auto& h : *list)
      if (!device::ValidHandle(h))
        return qh::Unexpected(fault::Makef(Kind::BadRequest,
                                           "{} is not a handle: a handle is 1 to 39 letters, "
                                           "digits and single hyphens inside",
                                           qh::text::Quote(h)));
  std::vector<std::string> out;
  auto ok = s.store.Transact([&](store::Tx& tx) -> Status {
    auto stack = stackOf(tx, stackID);
    if (!stack) return qh::Unexpected(stack.error());
    if (caller != stack->Owner)
      return qh::Unexpected(
          fault::Make(Kind::Forbidden, "only the stack's owner may name its reviewers"));
    auto now = tx.StackReviewers(stackID);
    if (!now) return qh::Unexpected(now.error());
    // The set drops duplicates and sorts. Removal comes last, so a handle in both lists ends up
    // out: from ann and bob, adding bob and cy and removing ann gives bob and cy.
    std::set<std::string> next(now->begin(), now->end());
    next.insert(add.begin(), add.end());
    for (const auto& h : remove) next.erase(h);
    out.assign(next.begin(), next.end());
    // Nothing to write when the list comes out as it was, for example after adding a handle
    // already on it.
    if (out == *now) return {};
    return tx.SetStackReviewers(stackID, out);
  });
  if (!ok) return qh::Unexpected(ok.error());
  return out;
}

}  // namespace qhd::review
