// The JSON reading rules, through codec::DecodeText, into every record the
// client reads: the service's records and answers, the configuration file and
// the branch link. Each decode is compared with a small reference decoder kept
// apart from the codec (reference_json.h) and its own copy of every field
// table. Both must agree on success or failure and, on success, on every
// field's value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/qh/stack.h"
#include "cli/internal/api/calls.h"
#include "cli/internal/api/client.h"
#include "cli/internal/config/config.h"
#include "common/codec/codec.h"
#include "reference_json.h"

namespace qh::fuzz {
// ---- Field tables, written out again for the reference ----

// `v(key, field)` for every member of the record, in the order of the wire tables.
template <class V>
void Visit(V&& v, wire::Stack& r) {
  // The literal is the key as it stands in the JSON text. The member is passed from a non-const
  // record, so a visitor can fill it as well as read it, and the member's own type tells the
  // visitor what it has. A key renamed in the codec's table must be renamed here too, or the two
  // decoders look for different keys.
  v("id", r.ID);
  v("name", r.Name);
  v("repo", r.Repo);
  v("base", r.Base);
  v("owner", r.Owner);
  v("promoted", r.Promoted);
  v("reviewers", r.Reviewers);
}
template <class V>
void Visit(V&& v, wire::Change& r) {
  v("id", r.ID);
  v("position", r.Position);
  v("title", r.Title);
  v("summary", r.Summary);
  v("state", r.State);
  v("author", r.Author);
  v("parent_id", r.ParentID);
  v("revisions", r.Revisions);
  v("head_revision", r.HeadRevision);
  v("files", r.Files);
}
// Shares six keys with Change (id, parent_id, title, summary, state, author) but in another order:
// parent_id comes third here and after author there. The two lists cannot be merged without losing
// the order of one wire table.
template <class V>
void Visit(V&& v, wire::ChangeInfo& r) {
  v("id", r.ID);
  v("stack_id", r.StackID);
  v("parent_id", r.ParentID);
  v("title", r.Title);
  v("summary", r.Summary);
  v("state", r.State);
  v("author", r.Author);
  v("landed_commit", r.LandedCommit);
}
template <class V>
void Visit(V&& v, wire::DiffScope& r) {
  v("mode", r.Mode);
  v("base_revision", r.BaseRevision);
  v("head_revision", r.HeadRevision);
}
template <class V>
void Visit(V&& v, wire::Revision& r) {
  v("id", r.ID);
  v("index", r.Index);
  v("message", r.Message);
  v("pushed_at", r.PushedAt);
  v("pushed_by", r.PushedBy);
}
template <class V>
void Visit(V&& v, wire::DiffLine& r) {
  v("kind", r.Kind);
  // Either number may be absent: an added line has no old_line and a removed line has no new_line,
  // while a context line has both.
  v("old_line", r.OldLine);
  v("new_line", r.NewLine);
  v("text", r.Text);
}
template <class V>
void Visit(V&& v, wire::DiffFile& r) {
  v("path", r.Path);
  // The counts are read as plain fields. Nothing in this table ties them to the kinds found in
  // lines.
  v("added", r.Added);
  v("removed", r.Removed);
  v("lines", r.Lines);
}
template <class V>
void Visit(V&& v, wire::Note& r) {
  v("id", r.ID);
  v("path", r.Path);
  v("line", r.Line);
  v("side", r.Side);
  v("body", r.Body);
  v("resolved", r.Resolved);
}
template <class V>
void Visit(V&& v, wire::Review& r) {
  v("id", r.ID);
  v("reviewer", r.Reviewer);
  v("verdict", r.Verdict);
  v("submitted_at", r.SubmittedAt);
  v("notes", r.Notes);
}
template <class V>
void Visit(V&& v, wire::ChangeDetail& r) {
  v("change", r.Change);
  v("revisions", r.Revisions);
  v("scope", r.Scope);
  v("files", r.Files);
  v("reviews", r.Reviews);
}
template <class V>
void Visit(V&& v, wire::PendingReview& r) {
  v("id", r.ID);
  v("title", r.Title);
  v("author", r.Author);
  v("stack", r.Stack);
  // The key "revisions" also stands in Change and ChangeDetail. A key says nothing of the type
  // behind it; that comes from the member of the record at hand.
  v("revisions", r.Revisions);
  v("reviewed_revision", r.ReviewedRevision);
}
template <class V>
void Visit(V&& v, wire::DeviceStart& r) {
  v("device_code", r.DeviceCode);
  v("user_code", r.UserCode);
  v("verification_uri", r.VerificationURI);
  v("expires_in", r.ExpiresIn);
  v("interval", r.Interval);
}
template <class V>
void Visit(V&& v, wire::DeviceToken& r) {
  v("status", r.Status);
  v("token", r.Token);
  v("handle", r.Handle);
}
template <class V>
void Visit(V&& v, wire::User& r) {
  v("handle", r.Handle);
  v("display_name", r.DisplayName);
  v("email", r.Email);
}
template <class V>
void Visit(V&& v, api::Error& r) {
  // Key and member differ in name here: {"error":"x","detail":"y"} puts "x" in Code and "y" in
  // Detail.
  v("error", r.Code);
  v("detail", r.Detail);
}
template <class V>
void Visit(V&& v, config::Config& r) {
  v("server", r.Server);
  v("token", r.Token);
  v("handle", r.Handle);
}
template <class V>
void Visit(V&& v, link& r) {
  v("stack_id", r.StackID);
  v("base", r.Base);
  v("branch", r.Branch);
}
template <class V>
void Visit(V&& v, wire::StackList& r) {
  v("stacks", r.Stacks);
}
template <class V>
void Visit(V&& v, wire::StackAnswer& r) {
  v("stack", r.Stack);
}
template <class V>
void Visit(V&& v, wire::StackChanges& r) {
  v("stack", r.Stack);
  v("changes", r.Changes);
}
// The one record with a table but no Compare of its own below, so it can be checked only as part
// of another record.
template <class V>
void Visit(V&& v, wire::CreatedChange& r) {
  v("id", r.ID);
}
template <class V>
void Visit(V&& v, wire::CreatedChangeAnswer& r) {
  v("change", r.Change);
}
template <class V>
void Visit(V&& v, wire::PushAnswer& r) {
  v("unchanged", r.Unchanged);
}
template <class V>
void Visit(V&& v, wire::PendingList& r) {
  v("changes", r.Changes);
}

}  // namespace qh::fuzz

// The same bytes are tried as each record in turn, with no byte spent on choosing one, so a single
// input exercises all the tables and a saved input is plain JSON text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qh;
  using namespace qh::fuzz;
  std::string_view text = Input(data, size);
  // Parsed once, since the reference's parse does not depend on the record. It is const because
  // the comparisons below share it, and it is empty when there is no document. The text goes along
  // as well, for the codec to decode by itself.
  const std::optional<Json> doc = Parser(text).document();
  Compare<wire::Stack>(text, doc, "Stack");
  Compare<wire::Change>(text, doc, "Change");
  Compare<wire::ChangeInfo>(text, doc, "ChangeInfo");
  Compare<wire::DiffScope>(text, doc, "DiffScope");
  Compare<wire::Revision>(text, doc, "Revision");
  Compare<wire::DiffLine>(text, doc, "DiffLine");
  Compare<wire::DiffFile>(text, doc, "DiffFile");
  Compare<wire::Note>(text, doc, "Note");
  Compare<wire::Review>(text, doc, "Review");
  Compare<wire::ChangeDetail>(text, doc, "ChangeDetail");
  Compare<wire::PendingReview>(text, doc, "PendingReview");
  Compare<wire::DeviceStart>(text, doc, "DeviceStart");
  Compare<wire::DeviceToken>(text, doc, "DeviceToken");
  // The name passed need not be the C++ type's: User goes as "Me", StackChanges as
  // "StackChangesAnswer" and CreatedChangeAnswer as "CreateChangeAnswer".
  Compare<wire::User>(text, doc, "Me");
  Compare<api::Error>(text, doc, "Error");
  Compare<config::Config>(text, doc, "Config");
  // Qualified because POSIX has a function called link in the global namespace; with the using
  // directives above, the bare name would be ambiguous wherever unistd.h is included.
  Compare<qh::link>(text, doc, "link");
  Compare<wire::StackList>(text, doc, "StackList");
  Compare<wire::StackAnswer>(text, doc, "StackAnswer");
  Compare<wire::StackChanges>(text, doc, "StackChangesAnswer");
  Compare<wire::CreatedChangeAnswer>(text, doc, "CreateChangeAnswer");
  Compare<wire::PushAnswer>(text, doc, "PushAnswer");
  // A new record needs both a Visit overload above and a line in this list; the overload alone
  // does not get it compared as a whole document.
  Compare<wire::PendingList>(text, doc, "PendingList");
  return 0;
}
