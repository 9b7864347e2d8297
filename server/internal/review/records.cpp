/*
 * Copies store rows into wire records by position, so each braced list has to follow the field
 * order of its wire struct. A {} in a list leaves that field empty at that point.
 */
#include "server/internal/review/records.h"

#include "server/internal/clock/clock.h"

namespace qhd::review {

qh::wire::Stack StackRecord(const store::Stack& s) {
  return {s.ID, s.Name, s.Repo, s.Base, s.Owner, s.Promoted, {}};
}

qh::wire::Change ChangeRecord(const store::Change& c, const std::vector<store::Revision>& revisions,
                              std::vector<std::string> paths) {
  // The last revision is taken as the head, so the list must run oldest first. Indexes 1, 2 and 3
  // give the head "3" and a count of 3; no revisions give "" and 0.
  std::string head = revisions.empty() ? "" : std::to_string(revisions.back().Index);
  return {c.ID,    c.Position,      c.Title,    c.Summary,
          c.State, c.Author,        c.ParentID, std::int64_t(revisions.size()),
          head,    std::move(paths)};
}

qh::wire::ChangeInfo ChangeInfoRecord(const store::Change& c) {
  return {c.ID, c.StackID, c.ParentID, c.Title, c.Summary, c.State, c.Author, {}};
}

qh::wire::Revision RevisionRecord(const store::Revision& r) {
  return {r.ID, r.Index, r.Message, r.PushedAt, r.PushedBy};
}

qh::wire::Review ReviewRecord(const store::Review& r) {
  qh::wire::Review out{r.ID, r.Reviewer, r.Verdict, r.SubmittedAt, {}};
  for (const auto& n : r.Notes)
    out.Notes.push_back({{}, n.Path, n.Line, n.Side, n.Body, n.Resolved});
  return out;
}

// A LastUsed of 0 is sent as no value instead of being formatted as a time. An empty `current`
// marks no token as the current one.
qh::wire::TokenInfo TokenRecord(const store::Token& t, std::string_view current) {
  auto at = [](std::int64_t seconds) { return clock::Format(clock::FromSeconds(seconds)); };
  return {t.ID,
          t.Description,
          t.CreatedAt,
          at(t.ExpiresAt),
          t.LastUsed == 0 ? std::nullopt : std::optional<std::string>(at(t.LastUsed)),
          !current.empty() && t.ID == current};
}

}  // namespace qhd::review
