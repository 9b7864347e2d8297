#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errs.h"
#include "common/wire/wire.h"
#include "server/internal/review/review.h"
#include "server/internal/store/store.h"

// What the API's handlers and the web pages both do. Errors carry fault
// kinds (fault.h).
namespace qhd::review {

// A fresh identifier of `prefix` ("stk_", "chg_", "rev_", "rvw_", "nte_")
// and 12 hexadecimal digits that no stack, change, revision, review or note
// has yet.
qh::Result<std::string> FreshID(store::Tx& tx, std::string_view prefix);

// A request refused: why, and for one that asked too often (TooMany) the
// whole seconds until it may ask again.
struct Refusal {
  qh::Err error;
  std::int64_t retryAfter = 0;  // 0 unless it asked too often
};

// Counts one anonymous write (a device sign-in started, a visitor's session)
// from the client `address` against the service's limiter; the refusal when
// the address is over its limit (Limiter), nothing when it may go on.
std::optional<Refusal> AdmitAnonymous(const Service& s, std::string_view address);

// Deletes the device codes and browser sessions whose lifetime has ended by
// the service's clock. Requests treat such rows as absent whether or not
// they are gone yet; this only keeps the store from growing with them.
qh::Status Sweep(const Service& s);

// Which revisions a view of a change compares.
struct Scope {
  // Against the caller's last reviewed revision, when they reviewed one.
  bool sinceReview = false;
  std::optional<std::int64_t> base;  // a revision index; none: the content before the change
  std::optional<std::int64_t> head;  // a revision index; none: the newest
  // The lines of files too large or binary to diff (diff::Diffable), every
  // one of each side (the API's answer, which checkout rebuilds files
  // from); without, such files come with their counts only (a page).
  bool allLines = true;
  std::optional<std::string> path{};  // only this file's diff; none: every file's
  bool ignoreWhitespace = false;      // whitespace-only changes are context (diff::Whole)
  // The notes placed on the head's lines (ChangeView::notes): a page's, not the API's.
  bool placeNotes = false;
  // Like sinceReview, but only a review of a revision before the head
  // counts: a reader who reviewed the head sees the whole change.
  bool sinceEarlierReview = false;
};

// One file of a view: its diff, and what a page shows in its place when
// either side is not text.
struct ViewFile {
  qh::wire::DiffFile diff;
  bool text = true;                      // both sides pass ShowsAsText
  bool diffed = true;                    // diffed line by line (diff::Diffable)
  std::size_t oldSize = 0, newSize = 0;  // bytes
  // What happened to the file: kFileAdded, kFileModified, kFileDeleted (a
  // file is stored empty when its commit deleted it), or kFileRenamed (added
  // with the whole content of a file the view deletes, `renamedFrom`; that
  // file stays in the view, its `renamedTo` set).
  std::string status = "";
  std::string renamedFrom = "", renamedTo = "";
  // The content before the change is unknown: no earlier change holds the
  // file and no repository was given to read the base branch from.
  bool baseUnknown = false;
};

inline constexpr char kFileAdded[] = "added";
inline constexpr char kFileModified[] = "modified";
inline constexpr char kFileDeleted[] = "deleted";
inline constexpr char kFileRenamed[] = "renamed";

// A note as a view of the head revision shows it. A note written on the
// head sits where it was written. A new-side note of an earlier revision
// follows its line to the head when the diff between the two revisions keeps
// that line unchanged (FollowLine); an old-side one never does, for a note
// does not say which old side its reader saw. Either has no `line` then.
struct ViewNote {
  store::Note note;
  std::string reviewID, reviewer, verdict;
  std::int64_t revision = 0;         // the revision it was written on
  std::optional<std::int64_t> line;  // its line on its side in this view; none: changed since
};

// A change as a view shows it.
struct ChangeView {
  store::Change change;
  std::vector<store::Revision> revisions;
  std::vector<store::Review> reviews;
  std::optional<std::int64_t> baseRevision;  // where the diff starts, when at a revision
  std::int64_t headRevision = 0;             // 0 without revisions
  std::vector<ViewFile> files;               // with a base revision, only the files that differ
  bool readRepository = false;               // some content came from a repository's base branch
  std::vector<ViewNote> notes;  // with Scope::placeNotes, the notes of revisions up to the head
  std::vector<store::Reply> replies;  // to any of its notes, oldest first
};

// The change `id` with its revisions, its reviews and the diff `scope` asks
// for, as `caller` sees it: NotFound for no such change, BadRequest for a
// revision it does not have or a base that is not before the head.
qh::Result<ChangeView> LoadChange(Service& s, std::string_view id, std::string_view caller,
                                  const Scope& scope);

// Records `caller`'s review of the change `id` at the revision the body
// names, its head when it names none: BadRequest for an unknown verdict, a
// note without a path, a line or a side, a revision the change does not have,
// or a note on a line that the revision's views do not show (NoteRefusal);
// NotFound; Forbidden on one's own change; Conflict when the change is closed
// or has no revision.
qh::Result<store::Review> SubmitReview(Service& s, std::string_view id, std::string_view caller,
                                       qh::wire::ReviewRequest body);

// Marks the change `id` "merged" or "abandoned" for its author, or "open"
// again once abandoned (a restore): BadRequest for another state, NotFound,
// Forbidden for anyone else, Conflict as CloseRefusal says, or to merge when
// it may not land (the reasons joined by "; "; an administrator merges
// anyway, and the audit row gives the reasons). The audit row's detail is
// the change's identifier, then `reason` when given.
qh::Status CloseChange(Service& s, std::string_view id, std::string_view caller,
                       std::string_view state, std::string_view address = "",
                       std::string_view reason = "");

}  // namespace qhd::review
