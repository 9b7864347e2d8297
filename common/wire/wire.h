#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec/codec.h"

// Every record that crosses the wire between qh and qhd, each written once:
// the client decodes the answers and encodes the requests with these field
// tables, the service the other way round. Absent or null members leave
// fields empty; optional integers stay unset.
namespace qh::wire {

// The words of the protocol.
inline constexpr char kStateOpen[] = "open";
inline constexpr char kStateMerged[] = "merged";
inline constexpr char kStateAbandoned[] = "abandoned";
inline constexpr char kVerdictApprove[] = "approve";
inline constexpr char kVerdictRequestChanges[] = "request_changes";
inline constexpr char kVerdictComment[] = "comment";
inline constexpr char kLineAdded[] = "added";
inline constexpr char kLineRemoved[] = "removed";
inline constexpr char kLineContext[] = "context";
inline constexpr char kScopeFull[] = "full";
inline constexpr char kScopeIncremental[] = "incremental";
inline constexpr char kDevicePending[] = "pending";
inline constexpr char kDeviceApproved[] = "approved";
inline constexpr char kSideOld[] = "old";
inline constexpr char kSideNew[] = "new";

struct Stack {
  std::string ID;
  std::string Name;
  std::string Repo;
  std::string Base;
  std::string Owner;  // may be empty
  bool Promoted = false;
  std::vector<std::string> Reviewers;  // handles; empty: the stack waits on everyone
};

// One change in a stack's listing.
struct Change {
  std::string ID;  // the value of a commit's Change-Id: trailer
  std::int64_t Position = 0;
  std::string Title;
  std::string Summary;
  std::string State;
  std::string Author;
  std::string ParentID;  // empty for the first change
  std::int64_t Revisions = 0;
  std::string HeadRevision;
  std::vector<std::string> Files;
};

// The change itself inside a `ChangeDetail`.
struct ChangeInfo {
  std::string ID;
  std::string StackID;
  std::string ParentID;
  std::string Title;
  std::string Summary;
  std::string State;
  std::string Author;
  std::string LandedCommit;  // the commit it landed as; empty until merged
};

// Which revisions a diff covers: kScopeIncremental with a base is base..head.
struct DiffScope {
  std::string Mode;
  std::optional<std::int64_t> BaseRevision;
  std::optional<std::int64_t> HeadRevision;
};

struct Revision {
  std::string ID;
  std::int64_t Index = 0;  // 1, 2, ...
  std::string Message;
  std::string PushedAt;
  std::string PushedBy;
};

struct DiffLine {
  std::string Kind;  // kLineAdded, kLineRemoved, else unchanged
  std::optional<std::int64_t> OldLine;
  std::optional<std::int64_t> NewLine;
  std::string Text;  // without its line ending
};

struct DiffFile {
  std::string Path;
  std::int64_t Added = 0;
  std::int64_t Removed = 0;
  std::vector<DiffLine> Lines;
};

struct Note {
  std::string ID;  // "nte_" and 12 hexadecimal digits
  std::string Path;
  std::int64_t Line = 0;
  std::string Side;
  std::string Body;
  bool Resolved = false;
};

struct Review {
  std::string ID;
  std::string Reviewer;
  std::string Verdict;  // kVerdictApprove, kVerdictRequestChanges, else a comment
  std::string SubmittedAt;
  std::vector<Note> Notes;
};

// One change with its history and diff.
struct ChangeDetail {
  ChangeInfo Change;
  std::vector<Revision> Revisions;
  DiffScope Scope;
  std::vector<DiffFile> Files;
  std::vector<Review> Reviews;
};

// One entry of the user's review queue.
struct PendingReview {
  std::string ID;
  std::string Title;
  std::string Author;
  std::string Stack;
  std::int64_t Revisions = 0;
  std::optional<std::int64_t> ReviewedRevision;  // unset when never reviewed
};

struct DeviceStart {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::int64_t ExpiresIn = 0;  // seconds
  std::int64_t Interval = 0;   // seconds between polls
};

struct DeviceToken {
  std::string Status;
  std::string Token;
  std::string Handle;  // empty until the user picks one
};

// The signed-in user.
struct User {
  std::string Handle;
  std::string DisplayName;
  std::string Email;
};

// A non-success answer: its members "error" (a short word) and "detail";
// `Status` is the HTTP status it came with, not a member.
struct Error {
  int Status = 0;
  std::string Code;
  std::string Detail;
};

// One file of a pushed revision; `Content` is empty for a removed file.
struct File {
  std::string Path;
  std::string Content;
};

// Request bodies. The client writes them from these tables, whose members
// stand in ascending key order (nested records excepted), the order it has
// always sent.
struct DeviceStartRequest {
  std::string Client;
};
struct DevicePollRequest {
  std::string DeviceCode;
};
struct DeviceApproveRequest {
  std::string Handle;
  std::optional<std::string> Password;  // when the service signs in with passwords
  std::string UserCode;
};
struct StackRequest {
  std::string Base, Description, Name, Repo;
};
struct ChangeRequest {
  std::optional<std::string> ParentID;  // left out for the first change
  std::string StackID, Summary, Title;
};
struct RevisionRequest {
  std::vector<File> Files;
  std::string Message;
};
struct NoteRequest {
  std::string Path;
  std::int64_t Line = 0;
  std::string Side, Body;
};
struct ReviewRequest {
  std::string Verdict, Body;
  std::vector<NoteRequest> Notes;
  std::optional<std::int64_t> Revision;  // the revision reviewed; none: the newest
};

struct LandRequest {
  std::string Commit;  // 40 lowercase hexadecimal digits
};
struct NoteResolveRequest {
  bool Resolved = false;
};
struct ReviewersRequest {
  std::vector<std::string> Add, Remove;
};

// Answers that wrap the records above.
struct DeviceStatus {  // a device poll still pending, or an approval
  std::string Status, Handle;
};
struct StackList {
  std::vector<Stack> Stacks;
};
struct StackAnswer {
  wire::Stack Stack;
};
struct StackChanges {
  wire::Stack Stack;
  std::vector<Change> Changes;
};
struct CreatedChange {
  std::string ID;
};
struct CreatedChangeAnswer {
  CreatedChange Change;
};
struct PushAnswer {
  bool Unchanged = false;
};
struct PendingList {
  std::vector<PendingReview> Changes;
};
struct ReviewAnswer {
  wire::Review Review;
};
// Whether a change may land now, and why not; `Reasons` is empty when it may.
struct Landable {
  bool Landable = false;
  std::vector<std::string> Reasons;
};
struct StackReviewers {
  std::vector<std::string> Reviewers;  // sorted by handle; empty: everyone
};
// One of the caller's tokens, as the token list shows it. Times are RFC
// 3339; `LastUsedAt` is left out before the first use.
struct TokenInfo {
  std::string ID, Description, CreatedAt, ExpiresAt;
  std::optional<std::string> LastUsedAt;
  bool Current = false;  // the token of the request that asked
};
struct TokenList {
  std::vector<TokenInfo> Tokens;
};
struct RevokedToken {
  std::string ID;
  bool Revoked = false;
};

void Describe(codec::Fields& f, Stack& r);
void Describe(codec::Fields& f, Change& r);
void Describe(codec::Fields& f, ChangeInfo& r);
void Describe(codec::Fields& f, DiffScope& r);
void Describe(codec::Fields& f, Revision& r);
void Describe(codec::Fields& f, DiffLine& r);
void Describe(codec::Fields& f, DiffFile& r);
void Describe(codec::Fields& f, Note& r);
void Describe(codec::Fields& f, Review& r);
void Describe(codec::Fields& f, ChangeDetail& r);
void Describe(codec::Fields& f, PendingReview& r);
void Describe(codec::Fields& f, DeviceStart& r);
void Describe(codec::Fields& f, DeviceToken& r);
void Describe(codec::Fields& f, User& r);
void Describe(codec::Fields& f, Error& r);
void Describe(codec::Fields& f, File& r);
void Describe(codec::Fields& f, DeviceStartRequest& r);
void Describe(codec::Fields& f, DevicePollRequest& r);
void Describe(codec::Fields& f, DeviceApproveRequest& r);
void Describe(codec::Fields& f, StackRequest& r);
void Describe(codec::Fields& f, ChangeRequest& r);
void Describe(codec::Fields& f, RevisionRequest& r);
void Describe(codec::Fields& f, NoteRequest& r);
void Describe(codec::Fields& f, ReviewRequest& r);
void Describe(codec::Fields& f, LandRequest& r);
void Describe(codec::Fields& f, NoteResolveRequest& r);
void Describe(codec::Fields& f, ReviewersRequest& r);
void Describe(codec::Fields& f, DeviceStatus& r);
void Describe(codec::Fields& f, StackList& r);
void Describe(codec::Fields& f, StackAnswer& r);
void Describe(codec::Fields& f, StackChanges& r);
void Describe(codec::Fields& f, CreatedChange& r);
void Describe(codec::Fields& f, CreatedChangeAnswer& r);
void Describe(codec::Fields& f, PushAnswer& r);
void Describe(codec::Fields& f, PendingList& r);
void Describe(codec::Fields& f, ReviewAnswer& r);
void Describe(codec::Fields& f, Landable& r);
void Describe(codec::Fields& f, StackReviewers& r);
void Describe(codec::Fields& f, TokenInfo& r);
void Describe(codec::Fields& f, TokenList& r);
void Describe(codec::Fields& f, RevokedToken& r);

// Whether `id` has the form of a change identifier: "chg_" and 12 lowercase
// hexadecimal digits.
bool IsChangeID(std::string_view id);

// The web pages' paths, and their addresses: `base` followed by the path;
// identifiers unescaped.
inline constexpr char kStackPage[] = "/stack/";
inline constexpr char kChangePage[] = "/change/";
inline constexpr char kExplorePage[] = "/explore";
inline constexpr char kSearchPage[] = "/search";
std::string StackURL(std::string_view base, std::string_view stackID);
std::string ChangeURL(std::string_view base, std::string_view changeID);
std::string ExploreURL(std::string_view base);
std::string OpenChangesURL(std::string_view base);

}  // namespace qh::wire
