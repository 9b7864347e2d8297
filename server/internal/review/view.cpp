#include <map>

#include "server/internal/diff/diff.h"
#include "server/internal/fault/fault.h"
#include "server/internal/review/operations.h"
#include "server/internal/review/rules.h"

// One change with its revisions, reviews and diff, as a view shows it.
namespace qhd::review {

using fault::Kind;
using qh::Status;

namespace {

// One file of the diff before it is computed. An old side left unknown is
// the content before the change that no earlier change of the stack holds:
// the base branch's, when the repositories have it, else empty.
struct Sides {
  std::string path;
  std::string oldText;
  std::string newText;
  bool oldPending = false;  // the old side is the base branch's, not read yet
  bool oldExists = true;    // the old side is a file, not nothing
  bool oldUnknown = false;  // no one could say what the old side was
};

// What a view reads from the store in its one transaction.
struct Loaded {
  store::Change change;
  std::string repo, base;  // the stack's
  std::vector<store::Revision> revisions;
  std::vector<store::Review> reviews;
  std::vector<store::Reply> replies;
  std::optional<std::int64_t> baseRevision;  // set for an incremental diff
  std::int64_t headRevision = 0;             // 0 without revisions
  std::vector<Sides> files;
  bool readRepository = false;  // an old side came from the base branch
  // For placing notes: the content of each path that earlier revisions'
  // new-side notes sit on, by revision, and the head's of the same paths.
  std::map<std::int64_t, std::map<std::string, std::string>> noted;
  std::map<std::string, std::string> headNoted;
};

// The files of the revision with index `index` of the loaded change.
qh::Result<std::vector<store::File>> filesOf(store::Tx& tx, const Loaded& d, std::int64_t index) {
  return tx.RevisionFiles(d.revisions[std::size_t(index) - 1].ID);
}

// The head revision against what came before it: the base revision's files
// for an incremental diff, else the content before the change; only the file
// `only` when set.
Status loadFiles(store::Tx& tx, Loaded& d, const std::optional<std::string>& only) {
  auto head = filesOf(tx, d, d.headRevision);
  if (!head) return qh::Unexpected(head.error());
  std::vector<store::File> reviewed;
  if (d.baseRevision) {
    auto files = filesOf(tx, d, *d.baseRevision);
    if (!files) return qh::Unexpected(files.error());
    reviewed = std::move(*files);
  }
  std::map<std::string_view, store::File*> reviewedByPath;
  for (auto& f : reviewed) reviewedByPath[f.Path] = &f;
  for (auto& f : *head) {
    if (only && f.Path != *only) continue;
    Sides sides{f.Path, "", std::move(f.Content)};
    if (auto it = reviewedByPath.find(f.Path); it != reviewedByPath.end()) {
      sides.oldText = std::move(it->second->Content);
      reviewedByPath.erase(it);
    } else {
      auto earlier = tx.EarlierContent(d.change.StackID, d.change.Position, f.Path);
      if (!earlier) return qh::Unexpected(earlier.error());
      sides.oldPending = !earlier->has_value();
      sides.oldText = std::move(*earlier).value_or("");
    }
    d.files.push_back(std::move(sides));
  }
  // What the reviewed revision touched and the head no longer does shows as removed.
  for (auto& f : reviewed)
    if (reviewedByPath.contains(f.Path) && (!only || f.Path == *only))
      d.files.push_back({f.Path, std::move(f.Content), ""});
  return {};
}

// Which revisions the view compares, once the change's revisions are loaded.
Status pickRevisions(store::Tx& tx, std::string_view caller, const Scope& scope, Loaded& d) {
  const std::int64_t newest = d.revisions.back().Index;
  d.headRevision = scope.head.value_or(newest);
  if (d.headRevision < 1 || d.headRevision > newest)
    return qh::Unexpected(fault::Makef(Kind::BadRequest, "the change {} has no revision {}",
                                       d.change.ID, d.headRevision));
  if (scope.base) {
    const std::int64_t base = scope.base.value();
    if (base < 1 || base >= d.headRevision)
      return qh::Unexpected(fault::Makef(Kind::BadRequest,
                                         "compare revision {} with an earlier one, not {}",
                                         d.headRevision, base));
    d.baseRevision = scope.base;
  } else if (scope.sinceReview || scope.sinceEarlierReview) {
    auto last = tx.LastReviewed(d.change.ID, caller);
    if (!last) return qh::Unexpected(last.error());
    const std::int64_t reviewed = last->value_or(0);
    const std::int64_t newest = scope.sinceReview ? d.headRevision : d.headRevision - 1;
    if (reviewed >= 1 && reviewed <= newest) d.baseRevision = reviewed;
  }
  return {};
}

// The content that earlier revisions' new-side notes need to follow their
// lines to the head: one read of each such revision's files.
Status loadNoted(store::Tx& tx, Loaded& d) {
  std::map<std::int64_t, std::map<std::string, std::string>> wanted;
  for (const auto& r : d.reviews)
    if (r.RevisionIndex < d.headRevision)
      for (const auto& n : r.Notes)
        if (n.Side == qh::wire::kSideNew) wanted[r.RevisionIndex][n.Path];
  for (auto& [index, paths] : wanted) {
    auto files = filesOf(tx, d, index);
    if (!files) return qh::Unexpected(files.error());
    for (auto& f : *files)
      if (auto it = paths.find(f.Path); it != paths.end()) it->second = std::move(f.Content);
    for (const auto& [path, content] : paths) d.headNoted[path];
  }
  d.noted = std::move(wanted);
  return {};
}

Status load(store::Tx& tx, std::string_view id, std::string_view caller, const Scope& scope,
            Loaded& d) {
  auto change = tx.ChangeByID(id);
  if (!change) return qh::Unexpected(change.error());
  std::optional<store::Change>& found = *change;
  if (!found.has_value())
    return qh::Unexpected(fault::Makef(Kind::NotFound, "there is no change {}", id));
  d.change = std::move(found.value());
  auto stack = tx.StackByID(d.change.StackID);
  if (!stack) return qh::Unexpected(stack.error());
  if (const auto& owner = *stack; owner.has_value())
    std::tie(d.repo, d.base) = std::pair(owner.value().Repo, owner.value().Base);
  auto revisions = tx.Revisions(id);
  if (!revisions) return qh::Unexpected(revisions.error());
  d.revisions = std::move(*revisions);
  auto reviews = tx.Reviews(id);
  if (!reviews) return qh::Unexpected(reviews.error());
  d.reviews = std::move(*reviews);
  auto replies = tx.Replies(id);
  if (!replies) return qh::Unexpected(replies.error());
  d.replies = std::move(*replies);
  if (d.revisions.empty()) return {};
  if (auto ok = pickRevisions(tx, caller, scope, d); !ok) return ok;
  if (auto ok = loadFiles(tx, d, scope.path); !ok) return ok;
  return scope.placeNotes ? loadNoted(tx, d) : Status{};
}

// The diff of every loaded file; in an incremental diff only the files that
// differ. Files too large or binary to diff are not: their work stays linear
// in their sizes (diff::Replaced).
// What happened to each file, by path: added, modified, deleted, or renamed
// when an added file holds the whole content of one the view deletes.
struct Fates {
  std::map<std::string_view, std::string_view> renamedFrom, renamedTo;
};

Fates fatesOf(const std::vector<Sides>& files) {
  Fates out;
  std::map<std::string_view, std::string_view> deletedByContent;
  for (const auto& f : files)
    if (f.oldExists && f.newText.empty() && !f.oldText.empty())
      deletedByContent.emplace(f.oldText, f.path);
  for (const auto& f : files) {
    if (f.oldExists || f.newText.empty()) continue;
    auto it = deletedByContent.find(f.newText);
    if (it == deletedByContent.end()) continue;
    out.renamedFrom[f.path] = it->second;
    out.renamedTo[it->second] = f.path;
    deletedByContent.erase(it);
  }
  return out;
}

std::string statusOf(const Sides& f, const Fates& fates) {
  if (fates.renamedFrom.contains(f.path)) return kFileRenamed;
  if (!f.oldExists) return kFileAdded;
  if (f.newText.empty() && !f.oldText.empty()) return kFileDeleted;
  return kFileModified;
}

qh::Result<std::vector<ViewFile>> diffs(const Service& s, Loaded& d, bool allLines,
                                        bool ignoreWhitespace) {
  std::vector<ViewFile> out;
  for (auto& f : d.files) {
    if (!f.oldPending) continue;
    auto base = s.repos.FileAt(d.repo, d.base, f.path);
    if (!base) return qh::Unexpected(base.error());
    d.readRepository = true;
    f.oldExists = base->has_value();
    f.oldUnknown = !f.oldExists && !s.repos.Known();
    f.oldText = base->value_or("");
    f.oldPending = false;
  }
  const Fates fates = fatesOf(d.files);
  for (auto& f : d.files) {
    const std::string& old = f.oldText;
    if (d.baseRevision && SameLines(old, f.newText)) continue;
    const bool text = ShowsAsText(old) && ShowsAsText(f.newText);
    if (!diff::Diffable(old, f.newText)) {
      out.push_back({diff::Replaced(f.path, old, f.newText, allLines), text, false, old.size(),
                     f.newText.size()});
    } else {
      auto file = diff::Whole(f.path, old, f.newText, ignoreWhitespace);
      if (!file) return qh::Unexpected(file.error());
      out.push_back({std::move(*file), text, true, old.size(), f.newText.size()});
    }
    ViewFile& shown = out.back();
    shown.status = statusOf(f, fates);
    shown.baseUnknown = f.oldUnknown;
    if (auto it = fates.renamedFrom.find(f.path); it != fates.renamedFrom.end())
      shown.renamedFrom = it->second;
    if (auto it = fates.renamedTo.find(f.path); it != fates.renamedTo.end())
      shown.renamedTo = it->second;
    // What is diffed is not needed again; a large view holds each text once at most.
    if (auto it = d.headNoted.find(f.path); it != d.headNoted.end()) it->second = f.newText;
    f.oldText = std::string();
    f.newText = std::string();
  }
  return out;
}

// The notes of the reviews up to the head, each where the view shows it.
qh::Result<std::vector<ViewNote>> placeNotes(const Loaded& d, const std::vector<ViewFile>& files) {
  std::map<std::string_view, bool> shown;
  for (const auto& f : files) shown[f.diff.Path] = true;
  // One diff of each file between each earlier revision and the head.
  std::map<std::pair<std::int64_t, std::string_view>, std::optional<qh::wire::DiffFile>> since;
  auto follow = [&](std::int64_t revision, const std::string& path,
                    std::int64_t line) -> qh::Result<std::optional<std::int64_t>> {
    auto it = since.find({revision, path});
    if (it == since.end()) {
      std::optional<qh::wire::DiffFile> between;
      const auto& then = d.noted.at(revision).at(path);
      const auto& now = d.headNoted.at(path);
      if (diff::Diffable(then, now)) {
        auto file = diff::Whole(path, then, now);
        if (!file) return qh::Unexpected(file.error());
        between = std::move(*file);
      }
      it = since.emplace(std::pair{revision, std::string_view(path)}, std::move(between)).first;
    }
    if (!it->second) return std::nullopt;
    return FollowLine(*it->second, line);
  };
  std::vector<ViewNote> out;
  for (const auto& r : d.reviews) {
    if (r.RevisionIndex > d.headRevision) continue;
    for (const auto& n : r.Notes) {
      if (!shown.contains(n.Path)) continue;
      ViewNote v{n, r.ID, r.Reviewer, r.Verdict, r.RevisionIndex, std::nullopt};
      if (r.RevisionIndex == d.headRevision) {
        v.line = n.Line;
      } else if (n.Side == qh::wire::kSideNew) {
        auto line = follow(r.RevisionIndex, n.Path, n.Line);
        if (!line) return qh::Unexpected(line.error());
        v.line = *line;
      }
      out.push_back(std::move(v));
    }
  }
  return out;
}

}  // namespace

qh::Result<ChangeView> LoadChange(Service& s, std::string_view id, std::string_view caller,
                                  const Scope& scope) {
  Loaded d;
  auto ok = s.store.Read([&](store::Tx& tx) { return load(tx, id, caller, scope, d); });
  if (!ok) return qh::Unexpected(ok.error());
  // Diffs are computed outside the transaction, so other requests go on meanwhile.
  auto files = diffs(s, d, scope.allLines, scope.ignoreWhitespace);
  if (!files) return qh::Unexpected(files.error());
  std::vector<ViewNote> notes;
  if (scope.placeNotes) {
    auto placed = placeNotes(d, *files);
    if (!placed) return qh::Unexpected(placed.error());
    notes = std::move(*placed);
  }
  return ChangeView{std::move(d.change), std::move(d.revisions), std::move(d.reviews),
                    d.baseRevision,      d.headRevision,         std::move(*files),
                    d.readRepository,    std::move(notes),       std::move(d.replies)};
}

}  // namespace qhd::review
