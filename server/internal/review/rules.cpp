/*
 * Decides from values already loaded whether paths, texts, reviews, pushes and landings are
 * acceptable; nothing here reads or writes the store. Most checks return an empty optional for yes
 * and the reason or error for no, and the order of tests inside a check settles which reason is
 * given when several apply. Landing is judged in two forms over the same LandFacts: a full list of
 * obstacles, and one sentence on whose move is next. Both first reduce the reviews to each
 * reviewer's latest verdict and a count of open notes.
 */
#include "server/internal/review/rules.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "common/fsys/fsys.h"
#include "common/text/text.h"
#include "server/internal/fault/fault.h"

namespace qhd::review {

using fault::Kind;

std::optional<std::string> BadPath(std::string_view path) {
  if (path.empty()) return "is empty";
  if (path.front() == '/') return "is absolute";
  // Read as unsigned so that the bytes of non-ASCII UTF-8 text, 0x80 and up, are not negative and
  // do not fall under the 0x20 test.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return "holds a control character";
  // Walks the elements between slashes; `end` is clamped to the path's size for the last one. For
  // "a/" the first element is "a", then `start` is 2, the size, and the empty element there is
  // refused. A doubled slash fails the same way.
  for (std::size_t start = 0;;) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view element = path.substr(start, end - start);
    if (element.empty()) return "has an empty element";
    if (element == "." || element == "..") return "has a \".\" or \"..\" element";
    if (qh::text::EqualFold(element, ".git")) return "leads into .git";
    if (end == path.size()) return std::nullopt;
    start = end + 1;
  }
}

std::optional<std::string> PathClash(const std::vector<std::string_view>& paths) {
  auto clash = qh::fsys::FirstClash(paths);
  if (!clash) return std::nullopt;
  return fmt::format("the file paths {} and {} {}", qh::text::Quote(clash->first),
                     qh::text::Quote(clash->second), clash->why);
}

bool SameRevision(const store::Revision& head, const std::vector<store::File>& headFiles,
                  std::string_view message, const std::vector<store::File>& files) {
  return head.Message == message && SameFiles(headFiles, files);
}

// Equal counts plus a match in `a` for each file of `b` prove equality as long as no path occurs
// twice within a list. The map holds views into `a` and copies no contents.
bool SameFiles(const std::vector<store::File>& a, const std::vector<store::File>& b) {
  if (a.size() != b.size()) return false;
  std::map<std::string_view, std::string_view> byPath;
  for (const auto& f : a) byPath[f.Path] = f.Content;
  for (const auto& f : b) {
    auto it = byPath.find(f.Path);
    if (it == byPath.end() || it->second != f.Content) return false;
  }
  return true;
}

// Drops at most one line feed from each side: "x\n" equals "x", but "x\n\n" does not.
bool SameLines(std::string_view a, std::string_view b) {
  if (a.ends_with('\n')) a.remove_suffix(1);
  if (b.ends_with('\n')) b.remove_suffix(1);
  return a == b;
}

std::optional<qh::wire::PendingReview> Waiting(const store::OpenChange& c,
                                               std::string_view caller) {
  if (c.change.State != qh::wire::kStateOpen || c.HeadIndex == 0 || c.change.Author == caller)
    return std::nullopt;
  // A review of the head or later settles it. With the head at 3, a last review of 2 still waits,
  // and so does having none.
  if (c.ReviewedIndex && *c.ReviewedIndex >= c.HeadIndex) return std::nullopt;
  return qh::wire::PendingReview{c.change.ID,      c.change.Title, c.change.Author,
                                 c.change.StackID, c.HeadIndex,    c.ReviewedIndex};
}

// Sizes are bytes, not characters, and a text exactly at its limit passes. The title is tested
// first, so it is the one named when both are too long.
std::optional<qh::Err> ChangeTextRefusal(std::string_view title, std::string_view summary) {
  for (auto [what, text, most] : {std::tuple{"title", title, kMaxTitleBytes},
                                  std::tuple{"summary", summary, kMaxSummaryBytes}})
    if (text.size() > most)
      return fault::Makef(fault::Kind::BadRequest,
                          "a change's {} takes at most {} bytes; this one has {}", what, most,
                          text.size());
  return std::nullopt;
}

// Ownership is tested before state, so authors get Forbidden even when their change is closed.
std::optional<qh::Err> ReviewRefusal(const store::Change& c, std::string_view caller) {
  if (c.Author == caller)
    return fault::Make(fault::Kind::Forbidden, "you cannot review your own change");
  if (c.State != qh::wire::kStateOpen)
    return fault::Makef(fault::Kind::Conflict, "the change {} is {} and takes no reviews", c.ID,
                        c.State);
  return std::nullopt;
}

std::optional<qh::Err> PushRefusal(const store::Change& c, std::string_view owner,
                                   std::string_view caller) {
  if (caller != c.Author && caller != owner)
    return fault::Make(Kind::Forbidden,
                       "only the change's author and the stack's owner may push revisions");
  if (c.State == qh::wire::kStateMerged)
    return fault::Make(Kind::Conflict, "the change has landed; it takes no new revisions");
  if (c.State != qh::wire::kStateOpen)
    return fault::Makef(Kind::Conflict, "the change {} is {} and takes no revisions", c.ID,
                        c.State);
  return std::nullopt;
}

// Settles only who may ask; whether the change is ready is for LandReasons.
std::optional<qh::Err> LandRefusal(const store::Change& c, std::string_view owner,
                                   std::string_view caller) {
  if (caller == c.Author || caller == owner) return std::nullopt;
  return fault::Make(Kind::Forbidden, "only the change's author and the stack's owner may land it");
}

std::optional<qh::Err> ResolveRefusal(const store::NoteRow& n, const store::Change& c,
                                      std::string_view caller) {
  if (caller == n.Writer || caller == c.Author) return std::nullopt;
  return fault::Make(Kind::Forbidden,
                     "only the note's writer and the change's author may resolve or reopen it");
}

namespace {

// What the reviews of a change say, for LandReasons and WaitsOn.
struct Verdicts {
  // Each reviewer's latest verdict; a comment changes none.
  std::map<std::string_view, const store::Review*> latest;
  std::int64_t open = 0;  // notes not resolved
};

// Later reviews overwrite earlier ones, so this relies on `f.reviews` being in the order given: a
// request for changes followed by the same reviewer's approval leaves the approval. Open notes
// count whatever the verdict of their review. The map points into `f.reviews`, so `f` must outlive
// the result.
Verdicts verdictsOf(const LandFacts& f) {
  Verdicts v;
  for (const auto& r : f.reviews) {
    if (r.Verdict == qh::wire::kVerdictApprove || r.Verdict == qh::wire::kVerdictRequestChanges)
      v.latest[r.Reviewer] = &r;
    for (const auto& n : r.Notes) v.open += !n.Resolved;
  }
  return v;
}

// Whether an approval counts: by someone who neither wrote nor pushed the
// change, of a revision whose files are the head's.
bool countedApproval(const LandFacts& f, const store::Review& r) {
  // An approval outlives a push that leaves the files alone: if revisions 2 and 3 hold the same
  // files, `sameAsHead` has both and an approval of 2 counts for head 3.
  return r.Verdict == qh::wire::kVerdictApprove && r.Reviewer != f.author &&
         !f.pushers.contains(r.Reviewer) && f.sameAsHead.contains(r.RevisionIndex);
}

bool approved(const LandFacts& f, const Verdicts& v) {
  return std::any_of(v.latest.begin(), v.latest.end(),
                     [&](const auto& entry) { return countedApproval(f, *entry.second); });
}

}  // namespace

// Collects every obstacle instead of stopping at the first, except that a closed change gives only
// its state. Comparing addresses with `latest` picks out the one review that is its reviewer's
// current verdict, so a request for changes that was later replaced is not listed.
std::vector<std::string> LandReasons(const LandFacts& f) {
  if (f.state != qh::wire::kStateOpen) return {fmt::format("it is {}", f.state)};
  std::vector<std::string> out;
  const Verdicts v = verdictsOf(f);
  const auto& latest = v.latest;
  const std::int64_t open = v.open;
  if (!approved(f, v)) out.push_back("waits for an approval");
  // In the order they were given.
  for (const auto& r : f.reviews)
    if (auto it = latest.find(r.Reviewer);
        it != latest.end() && it->second == &r && r.Verdict == qh::wire::kVerdictRequestChanges)
      out.push_back(
          fmt::format("{} asked for changes on revision {}", r.Reviewer, r.RevisionIndex));
  if (open > 0) out.push_back(fmt::format("{} open note{}", open, open == 1 ? "" : "s"));
  for (const auto& [id, ready] : f.below)
    if (!ready) out.push_back(fmt::format("change {} below it cannot land yet", id));
  return out;
}

// Stops at the first party that has to act: the author, then the reviewers, then a change below.
std::string WaitsOn(const LandFacts& f, const std::vector<std::string>& reviewers) {
  if (f.state != qh::wire::kStateOpen) return "";
  const Verdicts v = verdictsOf(f);
  // The set is ascending and contains the head, so its last element is the head's index; 0 stands
  // for no revisions.
  const std::int64_t head = f.sameAsHead.empty() ? 0 : *f.sameAsHead.rbegin();
  // A request for changes on the head waits on the author; one on an older
  // revision waits on its reviewer to look at the new one.
  bool requested = false;
  for (const auto& [who, r] : v.latest)
    requested =
        requested || (r->Verdict == qh::wire::kVerdictRequestChanges && r->RevisionIndex == head);
  if (requested || v.open > 0) {
    std::string why = requested ? "changes requested" : "";
    if (v.open > 0)
      why +=
          fmt::format("{}{} open note{}", why.empty() ? "" : ", ", v.open, v.open == 1 ? "" : "s");
    return fmt::format("waits on {}: {}", f.author, why);
  }
  if (!approved(f, v)) {
    std::vector<std::string> who;
    // The author's own approval would not count, so they are left out. If that leaves nobody, the
    // general sentence is used. For bob, carol and dave the result is "waits on bob's, carol's or
    // dave's review".
    for (const auto& r : reviewers)
      if (r != f.author) who.push_back(r + "'s");
    if (who.empty()) return "waits on a review";
    std::string names = who.front();
    for (std::size_t i = 1; i < who.size(); ++i)
      names += fmt::format("{}{}", i + 1 == who.size() ? " or " : ", ", who[i]);
    return fmt::format("waits on {} review", names);
  }
  for (const auto& [id, ready] : f.below)
    if (!ready) return fmt::format("waits on change {} below it", id);
  return "";
}

// An unknown state is refused before authorship is looked at, and authorship before the change's
// current state.
std::optional<qh::Err> CloseRefusal(const store::Change& c, std::string_view caller,
                                    std::string_view state) {
  const bool restoring = state == qh::wire::kStateOpen;
  if (state != qh::wire::kStateMerged && state != qh::wire::kStateAbandoned && !restoring)
    return fault::Makef(fault::Kind::BadRequest,
                        "a change can be marked merged, abandoned or open, not {}",
                        qh::text::Quote(state));
  if (c.Author != caller)
    return fault::Makef(fault::Kind::Forbidden, "only {} can mark the change {} {}", c.Author, c.ID,
                        state);
  // Only an abandoned change comes back: a merged one has landed.
  if (restoring && c.State != qh::wire::kStateAbandoned)
    return fault::Makef(fault::Kind::Conflict,
                        "the change {} is {}; only an abandoned change "
                        "can be restored",
                        c.ID, c.State);
  // This also stops an abandoned change from being marked merged directly; it has to be restored
  // first.
  if (!restoring && c.State != qh::wire::kStateOpen)
    return fault::Makef(fault::Kind::Conflict, "the change {} is {} already", c.ID, c.State);
  return std::nullopt;
}

// Tests only the upper bound, so the line must already be known to be at least 1. A side without
// the file counts as 0 lines and refuses every such note; with 10 lines, 10 passes and 11 is
// refused. Any side other than "old" is measured as new.
std::optional<qh::Err> NoteRefusal(const store::Note& n, std::int64_t revision,
                                   const NoteRoom& room) {
  const auto& lines = n.Side == "old" ? room.oldLines : room.newLines;
  if (n.Line <= lines.value_or(0)) return std::nullopt;
  return fault::Makef(fault::Kind::BadRequest,
                      "revision {} has no line {} on the {} side of {} for a note", revision,
                      n.Line, n.Side, qh::text::Quote(n.Path));
}

std::optional<std::int64_t> FollowLine(const qh::wire::DiffFile& d, std::int64_t oldLine) {
  for (const auto& l : d.Lines)
    if (l.OldLine == oldLine) {
      if (l.Kind != qh::wire::kLineContext) return std::nullopt;
      return l.NewLine;
    }
  return std::nullopt;
}

bool ShowsAsText(std::string_view content) {
  for (std::size_t i = 0; i < content.size();) {
    char32_t r = 0;
    const std::size_t n = qh::text::DecodeRune(content, i, r);
    // A zero length must end the loop, as `i` would otherwise stop advancing. Empty content never
    // enters it and counts as text.
    if (n == 0 || r == 0 || r == 0xFFFD) return false;
    i += n;
  }
  return true;
}

}  // namespace qhd::review
