#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/internal/api/calls.h"
#include "cli/internal/codec/codec.h"
#include "server/internal/store/store.h"

// The request bodies the service reads and the wrappers around the client's
// records that its answers are written from.
namespace qhd::routes {

// Requests.
struct StartBody {
  std::string client;
};
struct PollBody {
  std::string device_code;
};
struct ApproveBody {
  std::string user_code;
  std::string handle;
};
struct StackBody {
  std::string name, repo, base, description;
};
struct ChangeBody {
  std::string stack_id, parent_id, title, summary;
};
struct FileBody {
  std::string path, content;
};
struct RevisionBody {
  std::string message;
  std::vector<FileBody> files;
};
struct NoteBody {
  std::string path;
  std::int64_t line = 0;
  std::string side, body;
};
struct ReviewBody {
  std::string verdict, body;
  std::vector<NoteBody> notes;
  std::optional<std::int64_t> revision;  // the revision reviewed; none: the newest
};

void Describe(qh::codec::Fields& f, StartBody& r);
void Describe(qh::codec::Fields& f, PollBody& r);
void Describe(qh::codec::Fields& f, ApproveBody& r);
void Describe(qh::codec::Fields& f, StackBody& r);
void Describe(qh::codec::Fields& f, ChangeBody& r);
void Describe(qh::codec::Fields& f, FileBody& r);
void Describe(qh::codec::Fields& f, RevisionBody& r);
void Describe(qh::codec::Fields& f, NoteBody& r);
void Describe(qh::codec::Fields& f, ReviewBody& r);

// Answers.
struct StatusAnswer {  // a device poll still pending, or an approval
  std::string status, handle;
};
struct StackList {
  std::vector<qh::api::Stack> stacks;
};
struct StackAnswer {
  qh::api::Stack stack;
};
struct StackChangesAnswer {
  qh::api::Stack stack;
  std::vector<qh::api::Change> changes;
};
struct NewChange {
  std::string id;
};
struct NewChangeAnswer {
  NewChange change;
};
struct PushAnswer {
  bool unchanged = false;
};
struct PendingList {
  std::vector<qh::api::PendingReview> changes;
};
struct ReviewAnswer {
  qh::api::Review review;
};

void Describe(qh::codec::Fields& f, StatusAnswer& r);
void Describe(qh::codec::Fields& f, StackList& r);
void Describe(qh::codec::Fields& f, StackAnswer& r);
void Describe(qh::codec::Fields& f, StackChangesAnswer& r);
void Describe(qh::codec::Fields& f, NewChange& r);
void Describe(qh::codec::Fields& f, NewChangeAnswer& r);
void Describe(qh::codec::Fields& f, PushAnswer& r);
void Describe(qh::codec::Fields& f, PendingList& r);
void Describe(qh::codec::Fields& f, ReviewAnswer& r);

// The client's records made from the store's rows.
qh::api::Stack StackRecord(const store::Stack& s);
// A change in a listing: `revisions` its revisions, `paths` what they touch.
qh::api::Change ChangeRecord(const store::Change& c, const std::vector<store::Revision>& revisions,
                             std::vector<std::string> paths);
qh::api::ChangeInfo ChangeInfoRecord(const store::Change& c);
qh::api::Revision RevisionRecord(const store::Revision& r);
qh::api::Review ReviewRecord(const store::Review& r);

}  // namespace qhd::routes
