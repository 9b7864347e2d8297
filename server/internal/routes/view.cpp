#include <map>

#include "server/internal/diff/diff.h"
#include "server/internal/fault/fault.h"
#include "server/internal/routes/handlers.h"
#include "server/internal/routes/records.h"
#include "server/internal/routes/rules.h"

// One change with its revisions, reviews and diff.
namespace qhd::routes {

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
  std::vector<Sides> files;
};

// The files of the revision with index `index` of the loaded change.
qh::Result<std::vector<store::File>> filesOf(store::Tx& tx, const Loaded& d, std::int64_t index) {
  return tx.RevisionFiles(d.revisions[std::size_t(index) - 1].ID);
}

// The head revision against what came before it: the reviewed revision's
// files for an incremental diff, else the content before the change.
Status loadFiles(store::Tx& tx, Loaded& d) {
  auto head = filesOf(tx, d, d.revisions.back().Index);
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
    if (reviewedByPath.contains(f.Path)) d.files.push_back({f.Path, std::move(f.Content), ""});
  return {};
}

Status load(store::Tx& tx, const Input& in, bool incremental, Loaded& d) {
  auto change = tx.ChangeByID(in.id);
  if (!change) return qh::Unexpected(change.error());
  if (!*change) return qh::Unexpected(fault::Makef(Kind::NotFound, "there is no change {}", in.id));
  d.change = std::move(**change);
  auto stack = tx.StackByID(d.change.StackID);
  if (!stack) return qh::Unexpected(stack.error());
  if (*stack) std::tie(d.repo, d.base) = std::pair((*stack)->Repo, (*stack)->Base);
  auto revisions = tx.Revisions(in.id);
  if (!revisions) return qh::Unexpected(revisions.error());
  d.revisions = std::move(*revisions);
  auto reviews = tx.Reviews(in.id);
  if (!reviews) return qh::Unexpected(reviews.error());
  d.reviews = std::move(*reviews);
  if (d.revisions.empty()) return {};
  if (incremental) {
    auto last = tx.LastReviewed(in.id, in.caller);
    if (!last) return qh::Unexpected(last.error());
    if (*last && **last >= 1 && **last <= d.revisions.back().Index) d.baseRevision = **last;
  }
  return loadFiles(tx, d);
}

// The diff of every loaded file; in an incremental diff only the files that differ.
qh::Result<std::vector<qh::api::DiffFile>> diffs(const Service& s, Loaded& d) {
  std::vector<qh::api::DiffFile> out;
  for (auto& f : d.files) {
    if (!f.oldText) {
      auto base = s.repos.FileAt(d.repo, d.base, f.path);
      if (!base) return qh::Unexpected(base.error());
      f.oldText = base->value_or("");
    }
    if (d.baseRevision && SameLines(*f.oldText, f.newText)) continue;
    auto file = diff::Whole(f.path, *f.oldText, f.newText);
    if (!file) return qh::Unexpected(file.error());
    out.push_back(std::move(*file));
  }
  return out;
}

}  // namespace

Reply ViewChange(Service& s, const Input& in) {
  const std::string scope = in.scope.value_or("");
  if (scope != "" && scope != "full" && scope != "incremental")
    return Failed(
        fault::Makef(Kind::BadRequest, "unknown scope {}: ask for full or incremental", scope));
  Loaded d;
  auto ok =
      s.store.Transact([&](store::Tx& tx) { return load(tx, in, scope == "incremental", d); });
  if (!ok) return Failed(ok.error());
  // Diffs are computed outside the transaction, so other requests go on meanwhile.
  auto files = diffs(s, d);
  if (!files) return Failed(files.error());

  qh::api::ChangeDetail out;
  out.Change = ChangeInfoRecord(d.change);
  for (const auto& r : d.revisions) out.Revisions.push_back(RevisionRecord(r));
  for (const auto& r : d.reviews) out.Reviews.push_back(ReviewRecord(r));
  out.Scope.Mode = d.baseRevision ? "incremental" : "full";
  out.Scope.BaseRevision = d.baseRevision;
  if (!d.revisions.empty()) out.Scope.HeadRevision = d.revisions.back().Index;
  out.Files = std::move(*files);
  return Ok(out);
}

}  // namespace qhd::routes
