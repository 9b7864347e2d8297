#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errs.h"
#include "server/internal/review/review.h"
#include "server/internal/store/store.h"

// Landing a change, and what it waits on: approvals, open notes, the changes
// below it, and the reviewers a stack names. The rules that the API and the
// pages share; errors carry fault kinds.
namespace qhd::review {

// Whether a change may land now, and why not.
struct Landability {
  bool landable = false;
  std::vector<std::string> reasons;  // empty when it may
  std::string waitsOn;               // WaitsOn's sentence
};

// Why each of the stack's changes (`changes`, by position) may not land, in
// the same order (LandReasons); each change counts the ones before it.
qh::Result<std::vector<std::vector<std::string>>> StackLandReasons(
    store::Tx& tx, const std::vector<store::Change>& changes);

// Why the change `c` may not land, read in the caller's transaction.
qh::Result<std::vector<std::string>> LandReasonsOf(store::Tx& tx, const store::Change& c);

// The reasons as one sentence, joined by "; ".
std::string JoinReasons(const std::vector<std::string>& reasons);

// Whether the change `id` may land now; NotFound for no such change.
qh::Result<Landability> Landable(Service& s, std::string_view id);

// Whether `commit` is a commit's full name: 40 lowercase hexadecimal digits.
bool IsCommit(std::string_view commit);

// Marks the change `id` merged as `commit`, for its author or the stack's
// owner, with an audit row: BadRequest for a malformed commit, NotFound,
// Forbidden for anyone else, Conflict when it may not land (the reasons
// joined by "; ") or landed as another commit. The same commit again on a
// change that landed as it changes nothing. Gives the change as it is now.
qh::Result<store::Change> Land(Service& s, std::string_view caller, std::string_view id,
                               std::string_view commit, std::string_view address);

// Marks the note `noteID` of the change `changeID` resolved or open again,
// for its writer or the change's author: NotFound when the change has no
// such note, Forbidden for anyone else. Gives the note as it is now.
qh::Result<store::Note> ResolveNote(Service& s, std::string_view caller, std::string_view changeID,
                                    std::string_view noteID, bool resolved);

// Adds `caller`'s reply to the note `noteID` of the open change `changeID`:
// BadRequest for an empty reply or one over kMaxSummaryBytes, NotFound when
// the change has no such note, Conflict when the change is closed.
qh::Result<store::Reply> AddReply(Service& s, std::string_view caller, std::string_view changeID,
                                  std::string_view noteID, std::string_view body);

// The handles the stack's changes wait on for review, by handle; none:
// everyone. NotFound for no such stack.
qh::Result<std::vector<std::string>> StackReviewers(Service& s, std::string_view stackID);

// Adds, then removes, handles from the stack's reviewers, for its owner:
// BadRequest for a handle that cannot be one, NotFound, Forbidden for anyone
// else. Gives the new list.
qh::Result<std::vector<std::string>> SetStackReviewers(Service& s, std::string_view caller,
                                                       std::string_view stackID,
                                                       const std::vector<std::string>& add,
                                                       const std::vector<std::string>& remove);

}  // namespace qhd::review
