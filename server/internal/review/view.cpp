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
  std::optional<std::string> oldText;
  std::string newText;
};

// What a view reads from the store in its one transaction.
struct Loaded {
  store::Change change;
  std::string repo, base;  // the stack's
  std::vector<store::Revision> revisions;
  std::vector<store::Review> reviews;
  std::optional<std::int64_t> baseRevision;  // set for an incremental diff
  std::int64_t headRevision = 0;             // 0 without revisions
  std::vector<Sides> files;
  bool readRepository = false;  // an old side came from the base branch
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
    Sides sides{f.Path, std::nullopt, std::move(f.Content)};
    if (auto it = reviewedByPath.find(f.Path); it != reviewedByPath.end()) {
      sides.oldText = std::move(it->second->Content);
      reviewedByPath.erase(it);
    } else {
      auto earlier = tx.EarlierContent(d.change.StackID, d.change.Position, f.Path);
      if (!earlier) return qh::Unexpected(earlier.error());
      sides.oldText = std::move(*earlier);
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
  if (d.revisions.empty()) return {};
  if (auto ok = pickRevisions(tx, caller, scope, d); !ok) return ok;
  return loadFiles(tx, d, scope.path);
}

// The diff of every loaded file; in an incremental diff only the files that
// differ. Files too large or binary to diff are not: their work stays linear
// in their sizes (diff::Replaced).
qh::Result<std::vector<ViewFile>> diffs(const Service& s, Loaded& d, bool allLines) {
  std::vector<ViewFile> out;
  for (auto& f : d.files) {
    if (!f.oldText) {
      auto base = s.repos.FileAt(d.repo, d.base, f.path);
      if (!base) return qh::Unexpected(base.error());
      d.readRepository = true;
      f.oldText = base->value_or("");
    }
    if (d.baseRevision && SameLines(*f.oldText, f.newText)) continue;
    const bool text = ShowsAsText(*f.oldText) && ShowsAsText(f.newText);
    if (!diff::Diffable(*f.oldText, f.newText)) {
      out.push_back({diff::Replaced(f.path, *f.oldText, f.newText, allLines), text, false,
                     f.oldText->size(), f.newText.size()});
    } else {
      auto file = diff::Whole(f.path, *f.oldText, f.newText);
      if (!file) return qh::Unexpected(file.error());
      out.push_back({std::move(*file), text, true, f.oldText->size(), f.newText.size()});
    }
    // What is diffed is not needed again; a large view holds each text once at most.
    f.oldText.emplace();
    f.newText = std::string();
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
  auto files = diffs(s, d, scope.allLines);
  if (!files) return qh::Unexpected(files.error());
  return ChangeView{std::move(d.change), std::move(d.revisions), std::move(d.reviews),
                    d.baseRevision,      d.headRevision,         std::move(*files),
                    d.readRepository};
}

}  // namespace qhd::review
