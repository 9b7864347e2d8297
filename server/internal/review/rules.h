#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errs.h"
#include "common/wire/wire.h"
#include "server/internal/store/store.h"

// The small decisions the handlers make, apart so they can be tested alone.
namespace qhd::review {

// Why `path` cannot be stored as a file of a revision, or nothing when it
// can: it is empty or absolute, has an empty, "." or ".." element or a
// ".git" element in any letter case, or holds a control byte. Whatever
// passes is a path that checkout writes inside the working tree.
std::optional<std::string> BadPath(std::string_view path);

// Why the paths cannot be the files of one revision together, naming two of
// them, or nothing when they can: checkout could not write both, as they
// differ only in letter case, or one is a file where another needs a
// directory ("a" and "a/b"). The paths have passed BadPath.
std::optional<std::string> PathClash(const std::vector<std::string_view>& paths);

// Whether a pushed revision equals the head revision: the same message and
// the same paths with the same contents, in any order.
bool SameRevision(const store::Revision& head, const std::vector<store::File>& headFiles,
                  std::string_view message, const std::vector<store::File>& files);

// Whether two revisions' files are the same paths with the same contents, in any order.
bool SameFiles(const std::vector<store::File>& a, const std::vector<store::File>& b);

// Whether two texts hold the same lines: a final line feed is no difference.
bool SameLines(std::string_view a, std::string_view b);

// The entry of `caller`'s review queue for the change, or nothing when it
// does not wait on them: it waits when it is open, has a revision, is not
// theirs, and they have not reviewed its head revision.
std::optional<qh::wire::PendingReview> Waiting(const store::OpenChange& c, std::string_view caller);

// The most bytes a change's title and its summary hold: enough for any
// commit's subject and body, and a bound on what every listing and search
// reads.
inline constexpr std::size_t kMaxTitleBytes = 1024;
inline constexpr std::size_t kMaxSummaryBytes = std::size_t(64) << 10;

// Why a change cannot be given `title` and `summary`, or nothing when it can:
// either is over its limit (BadRequest).
std::optional<qh::Err> ChangeTextRefusal(std::string_view title, std::string_view summary);

// Why `caller` may not review the change, or nothing when they may: it is
// their own (Forbidden), or it is closed (Conflict).
std::optional<qh::Err> ReviewRefusal(const store::Change& c, std::string_view caller);

// Why `caller` may not push a revision to the change of the stack `owner`
// owns, or nothing when they may: they are neither its author nor the
// stack's owner (Forbidden), or it is closed (Conflict).
std::optional<qh::Err> PushRefusal(const store::Change& c, std::string_view owner,
                                   std::string_view caller);

// Why `caller` may not land the change of the stack `owner` owns, or nothing
// when they may: they are neither its author nor the stack's owner (Forbidden).
std::optional<qh::Err> LandRefusal(const store::Change& c, std::string_view owner,
                                   std::string_view caller);

// Why `caller` may not resolve or reopen the note of the change `c`, or
// nothing when they may: they are neither its writer nor the change's
// author (Forbidden).
std::optional<qh::Err> ResolveRefusal(const store::NoteRow& n, const store::Change& c,
                                      std::string_view caller);

// What decides whether a change may land, as read from the store.
struct LandFacts {
  std::string state;
  std::string author;
  std::set<std::string, std::less<>> pushers;  // of any of its revisions
  // The revisions whose files are the head's, the head among them; empty
  // without revisions.
  std::set<std::int64_t> sameAsHead;
  std::vector<store::Review> reviews;  // in the order they were given
  // The changes below it that are not abandoned, by position: each one's
  // identifier and whether it is merged or may land now.
  std::vector<std::pair<std::string, bool>> below;
};

// Why the change may not land, in plain sentences; empty when it may. It
// may when it is open; someone who is neither its author nor a pusher of
// any of its revisions approved a revision whose files are the head's; no
// reviewer's latest verdict asks for changes; no note is open; and every
// change below it is merged or may land.
std::vector<std::string> LandReasons(const LandFacts& f);

// Whose move it is on an open change, as a sentence: its author's after a
// request for changes on the head revision or while a note is open ("waits
// on alice: changes requested, 2 open notes"); else, without an approval
// that counts, the reviewers' (`reviewers`, the stack's named ones, or
// anyone when it names none: "waits on bob's review", "waits on a review");
// else a change below it that cannot land. Empty when it waits on no one:
// it may land, or it is closed.
std::string WaitsOn(const LandFacts& f, const std::vector<std::string>& reviewers);

// Why `caller` may not mark the change `state`, or nothing when they may: the
// state is none of "merged", "abandoned" and "open" (BadRequest), the change
// is not theirs (Forbidden), or it is closed already, or, to restore it
// ("open"), it is not abandoned (Conflict).
std::optional<qh::Err> CloseRefusal(const store::Change& c, std::string_view caller,
                                    std::string_view state);

// How far a note on one path may reach in a review of a revision: the lines
// of the file as that revision holds it (none when it holds no such file),
// and the most lines the file shows on the old side of any view of that
// revision, against the content before the change or an earlier revision
// (none when no view shows the file).
struct NoteRoom {
  std::optional<std::int64_t> newLines, oldLines;
};

// Why the note cannot sit on revision `revision`, where its path has `room`,
// or nothing when it can: its line is not one of the file's on its side
// (BadRequest).
std::optional<qh::Err> NoteRefusal(const store::Note& n, std::int64_t revision,
                                   const NoteRoom& room);

// Where the old side's line `oldLine` of `d` is on its new side, when it is
// unchanged there; none when it was removed or is not in `d`.
std::optional<std::int64_t> FollowLine(const qh::wire::DiffFile& d, std::int64_t oldLine);

// Whether a page may show `content` as lines: it is valid UTF-8 and holds
// neither a NUL nor U+FFFD, the character that invalid bytes become on the
// way into the service.
bool ShowsAsText(std::string_view content);

}  // namespace qhd::review
