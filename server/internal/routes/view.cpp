#include "server/internal/fault/fault.h"
#include "server/internal/review/operations.h"
#include "server/internal/review/records.h"
#include "server/internal/routes/handlers.h"

// One change with its revisions, reviews and diff.
namespace qhd::routes {

using fault::Kind;

Reply ViewChange(review::Service& s, const Input& in) {
  const std::string scope = in.scope.value_or("");
  if (!scope.empty() && scope != qh::wire::kScopeFull && scope != qh::wire::kScopeIncremental)
    return Failed(
        fault::Makef(Kind::BadRequest, "unknown scope {}: ask for full or incremental", scope));
  auto view = review::LoadChange(s, in.id, in.caller,
                                 review::Scope{scope == qh::wire::kScopeIncremental, {}, {}});
  if (!view) return Failed(view.error());
  qh::wire::ChangeDetail out;
  out.Change = review::ChangeInfoRecord(view->change);
  for (const auto& r : view->revisions) out.Revisions.push_back(review::RevisionRecord(r));
  for (const auto& r : view->reviews) out.Reviews.push_back(review::ReviewRecord(r));
  out.Scope.Mode = view->baseRevision ? qh::wire::kScopeIncremental : qh::wire::kScopeFull;
  out.Scope.BaseRevision = view->baseRevision;
  if (view->headRevision > 0) out.Scope.HeadRevision = view->headRevision;
  for (auto& f : view->files) out.Files.push_back(std::move(f.diff));
  return Ok(out);
}

}  // namespace qhd::routes
