/*
 * Ties record fields to their JSON member names and copies store rows into the client's records.
 * Each Describe pairs names with references to the fields of one record, and a record held inside
 * another is described by its own overload. The Record functions fill their results by position,
 * so the order of the values must follow the order of the fields in the qh::api types.
 */
#include "server/internal/routes/records.h"

namespace qhd::routes {

using qh::codec::Fields;

// The quoted names are the JSON form that clients see: changing one changes the protocol, while a
// C++ field can be renamed freely.
void Describe(Fields& f, StartBody& r) { f.add("client", r.client); }
void Describe(Fields& f, PollBody& r) { f.add("device_code", r.device_code); }
void Describe(Fields& f, ApproveBody& r) {
  f.add("user_code", r.user_code).add("handle", r.handle);
}
void Describe(Fields& f, StackBody& r) {
  f.add("name", r.name).add("repo", r.repo).add("base", r.base).add("description", r.description);
}
void Describe(Fields& f, ChangeBody& r) {
  f.add("stack_id", r.stack_id)
      .add("parent_id", r.parent_id)
      .add("title", r.title)
      .add("summary", r.summary);
}
void Describe(Fields& f, FileBody& r) { f.add("path", r.path).add("content", r.content); }
void Describe(Fields& f, RevisionBody& r) { f.add("message", r.message).add("files", r.files); }
void Describe(Fields& f, NoteBody& r) {
  f.add("path", r.path).add("line", r.line).add("side", r.side).add("body", r.body);
}
void Describe(Fields& f, ReviewBody& r) {
  f.add("verdict", r.verdict).add("body", r.body).add("notes", r.notes).add("revision", r.revision);
}

void Describe(Fields& f, StatusAnswer& r) { f.add("status", r.status).add("handle", r.handle); }
void Describe(Fields& f, StackList& r) { f.add("stacks", r.stacks); }
void Describe(Fields& f, StackAnswer& r) { f.add("stack", r.stack); }
void Describe(Fields& f, StackChangesAnswer& r) {
  f.add("stack", r.stack).add("changes", r.changes);
}
void Describe(Fields& f, NewChange& r) { f.add("id", r.id); }
// The ID ends up one level down, as in {"change":{"id":"chg_1"}}.
void Describe(Fields& f, NewChangeAnswer& r) { f.add("change", r.change); }
void Describe(Fields& f, PushAnswer& r) { f.add("unchanged", r.unchanged); }
void Describe(Fields& f, PendingList& r) { f.add("changes", r.changes); }
void Describe(Fields& f, ReviewAnswer& r) { f.add("review", r.review); }

qh::api::Stack StackRecord(const store::Stack& s) {
  return {s.ID, s.Name, s.Repo, s.Base, s.Owner, s.Promoted};
}

qh::api::Change ChangeRecord(const store::Change& c, const std::vector<store::Revision>& revisions,
                             std::vector<std::string> paths) {
  // The head is the last revision's index as text, so the revisions must come oldest first. With
  // three revisions, the last at index 3, the head is "3" and the count 3; with none, the head is
  // empty and the count 0.
  std::string head = revisions.empty() ? "" : std::to_string(revisions.back().Index);
  return {c.ID,    c.Position,      c.Title,    c.Summary,
          c.State, c.Author,        c.ParentID, std::int64_t(revisions.size()),
          head,    std::move(paths)};
}

// Needs only the change's own row, so unlike ChangeRecord it gives no position, revision count or
// paths.
qh::api::ChangeInfo ChangeInfoRecord(const store::Change& c) {
  return {c.ID, c.StackID, c.ParentID, c.Title, c.Summary, c.State, c.Author};
}

qh::api::Revision RevisionRecord(const store::Revision& r) {
  return {r.ID, r.Index, r.Message, r.PushedAt, r.PushedBy};
}

qh::api::Review ReviewRecord(const store::Review& r) {
  // Notes start out empty and are then added in the order the row holds them.
  qh::api::Review out{r.ID, r.Reviewer, r.Verdict, r.SubmittedAt, {}};
  for (const auto& n : r.Notes) out.Notes.push_back({n.Path, n.Line, n.Side, n.Body, n.Resolved});
  return out;
}

}  // namespace qhd::routes
