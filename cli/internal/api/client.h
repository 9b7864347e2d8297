#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/codec/codec.h"
#include "common/errs/errs.h"
#include "common/wire/wire.h"

// The request core of the service client: one JSON request over HTTP(S), its
// answer decoded into a record, and the service's error model.
namespace qh::api {

// The body most answers are allowed to carry, decoded bytes; the rest is dropped.
inline constexpr std::size_t maxAnswerBytes = 32 * 1024 * 1024;

// A non-success answer (status 400 or more), as the service describes it.
struct Error : wire::Error {
  // The detail, else the code, else "the server returned <status>".
  std::string Text() const;
  // The error value handed to callers: its message is `Text()`, its `status` is `Status`.
  Err AsErr() const;
};

// True for an error that the service gave with status 401, asked of the error
// itself (a wrapped error's cause does not count).
bool Unauthorized(const Err& e);

// The process's one "pending" value (a 202 answer), told apart by its tag.
const Err& errPending();
bool IsPending(const Err& e);

// Frees the libcurl easy handle.
struct HandleDeleter {
  void operator()(void* handle) const;
};

// Where the service is, the user's token, and the HTTP connection reused by
// every request of the run.
class Client {
 public:
  std::string Server;  // base URL without trailing "/"; may carry a path prefix
  std::string Token;   // bearer token; empty before sign-in
  // Limit on one whole exchange; tests shorten it, the program never does.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Asked at least once a second while a request is under way; when it
  // answers true the request is given up ("could not reach %s: interrupted").
  std::function<bool()> interrupted;

  // Decodes the answer's JSON text into a record of the caller's.
  using Decoder = std::function<Status(std::string_view)>;
  // Header lines ("Name: value") a request carries beside the usual ones.
  using HeaderLines = std::vector<std::string>;

  // Sends `method` to Server + `path` (appended as text) with `body` written
  // compactly when given (build it from a `codec::Sorted` for ascending keys)
  // and the `extra` headers, and decodes a success answer (not 202) with
  // `decode` when given. Fails with the service's `Error`, `errPending` for
  // 202, or "could not build the request: %w", "could not reach %s: %w",
  // "could not read the response: %w", "the server sent something unexpected: %w".
  Status doRequest(std::string_view method, std::string_view path, const codec::Value* body,
                   const Decoder& decode, const HeaderLines& extra = {});

  // Same, decoding the answer into `result` as its `Describe` lays it out.
  template <class T>
  Status doRequest(std::string_view method, std::string_view path, const codec::Value* body,
                   T& result, const HeaderLines& extra = {}) {
    return doRequest(method, path, body, Decoder([&result](std::string_view text) {
                       return codec::DecodeText(text, result);
                     }),
                     extra);
  }

  // The service's operations (calls.cpp; records in wire.h).

  // Starts a device sign-in for the client named `clientName` ("qh").
  Result<wire::DeviceStart> StartDevice(std::string_view clientName);
  // One poll of a device sign-in; `errPending` while the user has not approved.
  Result<wire::DeviceToken> PollDevice(std::string_view deviceCode);
  Result<wire::User> Me();
  Result<std::vector<wire::Stack>> Stacks();
  Result<wire::Stack> CreateStack(std::string_view name, std::string_view repo,
                                  std::string_view base, std::string_view description);
  // The stack and its changes.
  Result<std::pair<wire::Stack, std::vector<wire::Change>>> StackChanges(std::string_view stackID);
  // Creates a change and returns its identifier; `parentID` may be empty.
  // A non-empty `key` goes as the Idempotency-Key header, so a service that
  // saw it before answers with the change it made then.
  Result<std::string> CreateChange(std::string_view stackID, std::string_view parentID,
                                   std::string_view title, std::string_view summary,
                                   std::string_view key = "");
  // Pushes a revision; true when the service found it unchanged.
  Result<bool> PushRevision(std::string_view changeID, std::string_view message,
                            const std::vector<wire::File>& files);
  // One change with its history and diff; `scope` is "" or "incremental".
  Result<wire::ChangeDetail> Change(std::string_view changeID, std::string_view scope);
  // The user's review queue.
  Result<std::vector<wire::PendingReview>> PendingReviews();
  // Records a review of a change (of `review.Revision`, else its newest revision).
  Result<wire::Review> SubmitReview(std::string_view changeID, const wire::ReviewRequest& review);
  // Marks a note of a change resolved, or open again; gives the note as it now stands.
  Result<wire::Note> ResolveNote(std::string_view changeID, std::string_view noteID, bool resolved);
  // Whether the change may land now, with the service's reasons when not.
  Result<wire::Landable> LandCheck(std::string_view changeID);
  // Records the change as landed as `commit` (a full id on the base branch).
  Result<wire::ChangeInfo> Land(std::string_view changeID, std::string_view commit);
  // The handles a stack waits on; empty when it waits on everyone.
  Result<std::vector<std::string>> Reviewers(std::string_view stackID);
  // Adds and removes a stack's reviewers; gives the new list.
  Result<std::vector<std::string>> EditReviewers(std::string_view stackID,
                                                 const std::vector<std::string>& add,
                                                 const std::vector<std::string>& remove);

 private:
  // The libcurl easy handle, made on first use; kept so connections are reused.
  std::unique_ptr<void, HandleDeleter> http_;
};

// A client for `server` (every trailing "/" removed) with `token` (may be empty).
Client New(std::string server, std::string token);

}  // namespace qh::api
