/*
 * Ties the fields of the wire records to their member names, and checks identifiers and builds web
 * addresses for the same protocol. Each Describe hands one record's fields to a codec::Fields by
 * mutable reference, so one table serves both reading a record out and filling it in; a name
 * changed here changes both directions. Records nest, as ChangeDetail holds DiffFile and that
 * holds DiffLine, and each nested type has its own table. Nothing here keeps state between calls.
 */
#include "common/wire/wire.h"

#include <fmt/format.h>

namespace qh::wire {

using codec::Fields;

// The strings are the protocol and the C++ names are not: a field can be renamed freely, but a new
// key breaks a peer that still uses the old one.
void Describe(Fields& f, Stack& r) {
  f.add("id", r.ID)
      .add("name", r.Name)
      .add("repo", r.Repo)
      .add("base", r.Base)
      .add("owner", r.Owner)
      .add("promoted", r.Promoted)
      .add("reviewers", r.Reviewers);
}

// The same keys have other types elsewhere: here "revisions" is a count, "files" a list of paths
// and "head_revision" a string, while ChangeDetail has lists of records under the first two and
// DiffScope an integer under the last.
void Describe(Fields& f, Change& r) {
  f.add("id", r.ID)
      .add("position", r.Position)
      .add("title", r.Title)
      .add("summary", r.Summary)
      .add("state", r.State)
      .add("author", r.Author)
      .add("parent_id", r.ParentID)
      .add("revisions", r.Revisions)
      .add("head_revision", r.HeadRevision)
      .add("files", r.Files);
}

void Describe(Fields& f, ChangeInfo& r) {
  f.add("id", r.ID)
      .add("stack_id", r.StackID)
      .add("parent_id", r.ParentID)
      .add("title", r.Title)
      .add("summary", r.Summary)
      .add("state", r.State)
      .add("author", r.Author)
      .add("landed_commit", r.LandedCommit);
}

// Both revisions are optional integers, so a missing one stays unset and is not mistaken for
// revision 0.
void Describe(Fields& f, DiffScope& r) {
  f.add("mode", r.Mode).add("base_revision", r.BaseRevision).add("head_revision", r.HeadRevision);
}

void Describe(Fields& f, Revision& r) {
  f.add("id", r.ID)
      .add("index", r.Index)
      .add("message", r.Message)
      .add("pushed_at", r.PushedAt)
      .add("pushed_by", r.PushedBy);
}

// Either line number may be unset, so a line that exists on one side only need not claim a number
// on the other.
void Describe(Fields& f, DiffLine& r) {
  f.add("kind", r.Kind).add("old_line", r.OldLine).add("new_line", r.NewLine).add("text", r.Text);
}

void Describe(Fields& f, DiffFile& r) {
  f.add("path", r.Path).add("added", r.Added).add("removed", r.Removed).add("lines", r.Lines);
}

void Describe(Fields& f, Note& r) {
  f.add("id", r.ID)
      .add("path", r.Path)
      .add("line", r.Line)
      .add("side", r.Side)
      .add("body", r.Body)
      .add("resolved", r.Resolved);
}

void Describe(Fields& f, Review& r) {
  f.add("id", r.ID)
      .add("reviewer", r.Reviewer)
      .add("verdict", r.Verdict)
      .add("submitted_at", r.SubmittedAt)
      .add("notes", r.Notes);
}

// The change sits under its own "change" key rather than flattened, so its fields do not mix with
// the lists beside it.
void Describe(Fields& f, ChangeDetail& r) {
  f.add("change", r.Change)
      .add("revisions", r.Revisions)
      .add("scope", r.Scope)
      .add("files", r.Files)
      .add("reviews", r.Reviews);
}

void Describe(Fields& f, PendingReview& r) {
  f.add("id", r.ID)
      .add("title", r.Title)
      .add("author", r.Author)
      .add("stack", r.Stack)
      .add("revisions", r.Revisions)
      .add("reviewed_revision", r.ReviewedRevision);
}

// Begins the device sign-in: "device_code" comes back in DevicePollRequest and "user_code" in
// DeviceApproveRequest.
void Describe(Fields& f, DeviceStart& r) {
  f.add("device_code", r.DeviceCode)
      .add("user_code", r.UserCode)
      .add("verification_uri", r.VerificationURI)
      .add("expires_in", r.ExpiresIn)
      .add("interval", r.Interval);
}

void Describe(Fields& f, DeviceToken& r) {
  f.add("status", r.Status).add("token", r.Token).add("handle", r.Handle);
}

void Describe(Fields& f, User& r) {
  f.add("handle", r.Handle).add("display_name", r.DisplayName).add("email", r.Email);
}

// The key for Code is "error", not "code". Status has no entry, so decoding leaves it as it was, 0
// by default, and the caller has to set it.
void Describe(Fields& f, Error& r) { f.add("error", r.Code).add("detail", r.Detail); }
void Describe(Fields& f, File& r) { f.add("path", r.Path).add("content", r.Content); }

// From here to ReviewersRequest the keys of each table ascend, whatever the order of the struct's
// fields, so a new key goes in its alphabetical place and not at the end.
void Describe(Fields& f, DeviceStartRequest& r) { f.add("client", r.Client); }
void Describe(Fields& f, DevicePollRequest& r) { f.add("device_code", r.DeviceCode); }
void Describe(Fields& f, DeviceApproveRequest& r) {
  f.add("handle", r.Handle).add("password", r.Password).add("user_code", r.UserCode);
}
void Describe(Fields& f, StackRequest& r) {
  f.add("base", r.Base).add("description", r.Description).add("name", r.Name).add("repo", r.Repo);
}
// ParentID is optional here but a plain string in Change: an unset parent and an empty one are
// different requests.
void Describe(Fields& f, ChangeRequest& r) {
  f.add("parent_id", r.ParentID)
      .add("stack_id", r.StackID)
      .add("summary", r.Summary)
      .add("title", r.Title);
}
// The nested File keeps its own order, path before content.
void Describe(Fields& f, RevisionRequest& r) { f.add("files", r.Files).add("message", r.Message); }
void Describe(Fields& f, NoteRequest& r) {
  f.add("body", r.Body).add("line", r.Line).add("path", r.Path).add("side", r.Side);
}
// The notes are NoteRequest records, which have no id or resolved state, unlike the Note records
// of a Review.
void Describe(Fields& f, ReviewRequest& r) {
  f.add("body", r.Body).add("notes", r.Notes).add("revision", r.Revision).add("verdict", r.Verdict);
}
void Describe(Fields& f, LandRequest& r) { f.add("commit", r.Commit); }
void Describe(Fields& f, NoteResolveRequest& r) { f.add("resolved", r.Resolved); }
void Describe(Fields& f, ReviewersRequest& r) { f.add("add", r.Add).add("remove", r.Remove); }

// These are DeviceToken's members less the token, so this answer read as a DeviceToken leaves
// Token empty.
void Describe(Fields& f, DeviceStatus& r) { f.add("status", r.Status).add("handle", r.Handle); }
void Describe(Fields& f, StackList& r) { f.add("stacks", r.Stacks); }
void Describe(Fields& f, StackAnswer& r) { f.add("stack", r.Stack); }
void Describe(Fields& f, StackChanges& r) { f.add("stack", r.Stack).add("changes", r.Changes); }
void Describe(Fields& f, CreatedChange& r) { f.add("id", r.ID); }
void Describe(Fields& f, CreatedChangeAnswer& r) { f.add("change", r.Change); }
void Describe(Fields& f, PushAnswer& r) { f.add("unchanged", r.Unchanged); }
// The entries are PendingReview records, though StackChanges uses the same key for Change records.
void Describe(Fields& f, PendingList& r) { f.add("changes", r.Changes); }
void Describe(Fields& f, ReviewAnswer& r) { f.add("review", r.Review); }
void Describe(Fields& f, Landable& r) { f.add("landable", r.Landable).add("reasons", r.Reasons); }
void Describe(Fields& f, StackReviewers& r) { f.add("reviewers", r.Reviewers); }
// Carries the token's id and dates but not the token itself.
void Describe(Fields& f, TokenInfo& r) {
  f.add("id", r.ID)
      .add("description", r.Description)
      .add("created_at", r.CreatedAt)
      .add("expires_at", r.ExpiresAt)
      .add("last_used_at", r.LastUsedAt)
      .add("current", r.Current);
}
void Describe(Fields& f, TokenList& r) { f.add("tokens", r.Tokens); }
void Describe(Fields& f, RevokedToken& r) { f.add("id", r.ID).add("revoked", r.Revoked); }

// The length is checked first, 4 + 12 = 16 bytes, so the loop sees exactly the 12 digits.
// "chg_0123456789ab" passes; the same with "AB" at the end fails, as the ranges are spelled out
// and take no uppercase.
bool IsChangeID(std::string_view id) {
  constexpr std::string_view prefix = "chg_";
  if (id.size() != prefix.size() + 12 || !id.starts_with(prefix)) return false;
  for (char c : id.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The page path brings its own leading slash, so `base` must not end in one: "/" with "stk_1"
// would give "//stack/stk_1".
std::string StackURL(std::string_view base, std::string_view stackID) {
  return fmt::format("{}{}{}", base, kStackPage, stackID);
}

std::string ChangeURL(std::string_view base, std::string_view changeID) {
  return fmt::format("{}{}{}", base, kChangePage, changeID);
}

std::string ExploreURL(std::string_view base) { return fmt::format("{}{}", base, kExplorePage); }

// The search term reuses kStateOpen, so it follows the state word that the records carry.
std::string OpenChangesURL(std::string_view base) {
  return fmt::format("{}{}?q=state:{}", base, kSearchPage, kStateOpen);
}

}  // namespace qh::wire
