#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/internal/fault/fault.h"
#include "server/internal/review/answers.h"
#include "server/internal/review/operations.h"
#include "server/internal/review/records.h"
#include "server/internal/routes/handlers.h"

// One change with its revisions, reviews and diff.
namespace qhd::routes {

using fault::Kind;

namespace {

// `encoded` with the JSON list `list` in place of the empty list of `key`
// it holds. Keys are written unescaped and every quote inside a string is
// escaped, so the first match is the member itself.
void splice(std::string& encoded, std::string_view key, std::string_view list) {
  const std::string member = fmt::format("\"{}\":[]", key);
  const auto at = encoded.find(member);
  encoded.replace(at + member.size() - 2, 2, list);
}

// The answer as Ok would write it, but built a file and a line at a time:
// a diff of a large file never exists as one JSON tree, which would take
// many times the file's size.
Reply okDetail(qh::wire::ChangeDetail& out) {
  std::vector<qh::wire::DiffFile> files = std::exchange(out.Files, {});
  std::string all = "[";
  for (auto& f : files) {
    std::vector<qh::wire::DiffLine> lines = std::exchange(f.Lines, {});
    std::string file = qh::codec::Compact(qh::codec::Encode(f)), list = "[";
    for (auto& l : lines) {
      if (list.size() > 1) list += ',';
      list += qh::codec::Compact(qh::codec::Encode(l));
      l = {};  // each line's text is freed once written
    }
    splice(file, "lines", list + "]");
    if (all.size() > 1) all += ',';
    all += file;
  }
  std::string body = qh::codec::Compact(qh::codec::Encode(out));
  splice(body, "files", all + "]");
  return {200, std::move(body)};
}

}  // namespace

Reply ViewChange(review::Service& s, const Input& in) {
  const std::string scope = in.scope.value_or("");
  if (!scope.empty() && scope != qh::wire::kScopeFull && scope != qh::wire::kScopeIncremental)
    return Failed(
        fault::Makef(Kind::BadRequest, "unknown scope {}: ask for full or incremental", scope));
  const bool sinceReview = scope == qh::wire::kScopeIncremental;
  // Only a diff since the caller's last review depends on who asks.
  auto slot = review::LookUp(
      s, fmt::format("api view\n{}\n{}\n{}", in.id, scope, sinceReview ? in.caller : ""));
  if (slot.found) return {200, *slot.found};
  auto view = review::LoadChange(s, in.id, in.caller, review::Scope{sinceReview, {}, {}});
  if (!view) return Failed(view.error());
  qh::wire::ChangeDetail out;
  out.Change = review::ChangeInfoRecord(view->change);
  for (const auto& r : view->revisions) out.Revisions.push_back(review::RevisionRecord(r));
  for (const auto& r : view->reviews) out.Reviews.push_back(review::ReviewRecord(r));
  out.Scope.Mode = view->baseRevision ? qh::wire::kScopeIncremental : qh::wire::kScopeFull;
  out.Scope.BaseRevision = view->baseRevision;
  if (view->headRevision > 0) out.Scope.HeadRevision = view->headRevision;
  for (auto& f : view->files) out.Files.push_back(std::move(f.diff));
  Reply reply = okDetail(out);
  review::Keep(s, slot, reply.body, view->readRepository);
  return reply;
}

}  // namespace qhd::routes
