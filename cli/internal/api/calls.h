#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/api/client.h"
#include "cli/internal/codec/codec.h"
#include "cli/internal/errs/errs.h"

// The records that cross the wire, for the operations declared on `Client`.
// Absent or null members leave fields empty; optional integers stay unset.
namespace qh::api {

struct Stack {
  std::string ID;
  std::string Name;
  std::string Repo;
  std::string Base;
  std::string Owner;  // may be empty
  bool Promoted = false;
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
};

// Which revisions a diff covers: "incremental" with a base is base..head.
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
  std::string Kind;  // "added", "removed", else unchanged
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
  std::string Path;
  std::int64_t Line = 0;
  std::string Side;
  std::string Body;
  bool Resolved = false;
};

struct Review {
  std::string ID;
  std::string Reviewer;
  std::string Verdict;  // "approve", "request_changes", else a comment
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

struct Me {
  std::string Handle;
  std::string DisplayName;
  std::string Email;
};

// One file of a pushed revision; `Content` is empty for a removed file. Only sent.
struct File {
  std::string Path;
  std::string Content;
};

// The field tables the answers are decoded with.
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
void Describe(codec::Fields& f, Me& r);

// Whether `id` has the form of a change identifier: "chg_" and 12 lowercase
// hexadecimal digits.
bool IsChangeID(std::string_view id);

// The Idempotency-Key of the change created in the stack `stackID` under the
// change `parentID` (may be empty) for a commit whose content (everything but
// its id and parents) is `commit`: the SHA-256 of the three, in lowercase
// hexadecimal. A run that stopped before a commit got its trailer asks with
// the same key the next time, even once earlier commits' trailers moved it.
std::string CreationKey(std::string_view stackID, std::string_view parentID,
                        std::string_view commit);

// Web page addresses: `base` followed by the page's path; identifiers unescaped.
std::string StackURL(std::string_view base, std::string_view stackID);
std::string ChangeURL(std::string_view base, std::string_view changeID);
std::string ExploreURL(std::string_view base);
std::string OpenChangesURL(std::string_view base);

}  // namespace qh::api
