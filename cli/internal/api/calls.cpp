/*
 * Turns the service's operations into HTTP requests and hands back the part of the answer a caller
 * needs. A method builds its path with identifiers escaped, encodes a request record if there is a
 * body, and goes through one helper that sends it, decodes the answer into a record and lets a
 * small function pick from it. Failures travel back in the Result. The key computed here for a new
 * change is meant to be given to the call that creates it.
 */
#include "cli/internal/api/calls.h"

#include <openssl/evp.h>

#include <utility>

#include "common/text/text.h"

namespace qh::api {

using namespace wire;

namespace {

// An identifier as one path segment: "/" and "?" can never split it.
std::string pathSegment(std::string_view id) { return text::PercentEncode(id, "$&+:=@"); }

// A request body written from its record, members in its table's order.
codec::Value body(const auto& request) { return codec::Encode(request); }

// Runs one request into a fresh answer record and hands back what `pick` takes from it.
template <class Answer, class Pick>
auto call(Client& c, std::string_view method, const std::string& path, const codec::Value* body,
          Pick pick, const Client::HeaderLines& extra = {})
    -> Result<decltype(pick(std::declval<Answer&>()))> {
  // Starts out empty, so a member the service leaves out reads as an empty string or list, zero or
  // false. The record is local to this call, so what is picked from it must be returned by value.
  Answer answer{};
  // On failure the picking function is not run; it sees fully decoded answers only.
  if (auto ok = c.doRequest(method, path, body, answer, extra); !ok) return Unexpected(ok.error());
  return pick(answer);
}

}  // namespace

Result<DeviceStart> Client::StartDevice(std::string_view clientName) {
  // The encoded body is a local because the helper takes a pointer to it; a null pointer stands
  // for a request without a body.
  auto b = body(DeviceStartRequest{std::string(clientName)});
  return call<DeviceStart>(*this, "POST", "/api/v1/auth/device/start", &b,
                           [](auto& a) { return a; });
}

// While the user has not yet approved, the service answers 202. That arrives here as an error
// which IsPending recognises, so a caller that polls must test for it before giving up.
Result<DeviceToken> Client::PollDevice(std::string_view deviceCode) {
  auto b = body(DevicePollRequest{std::string(deviceCode)});
  return call<DeviceToken>(*this, "POST", "/api/v1/auth/device/token", &b,
                           [](auto& a) { return a; });
}

Result<User> Client::Me() {
  return call<User>(*this, "GET", "/api/v1/me", nullptr, [](auto& a) { return a; });
}

Result<std::vector<Stack>> Client::Stacks() {
  return call<StackList>(*this, "GET", "/api/v1/stacks", nullptr,
                         [](auto& a) { return std::move(a.Stacks); });
}

Result<Stack> Client::CreateStack(std::string_view name, std::string_view repo,
                                  std::string_view base, std::string_view description) {
  // The record is filled by position, and its order (base, description, name, repo) differs from
  // the parameters'. All four are strings, so a swap would still compile.
  auto b = body(StackRequest{std::string(base), std::string(description), std::string(name),
                             std::string(repo)});
  return call<StackAnswer>(*this, "POST", "/api/v1/stacks", &b,
                           [](auto& a) { return std::move(a.Stack); });
}

Result<std::pair<Stack, std::vector<wire::Change>>> Client::StackChanges(std::string_view stackID) {
  // The record needs its namespace here, since inside this method the bare name means the method
  // itself.
  return call<wire::StackChanges>(
      *this, "GET", "/api/v1/stacks/" + pathSegment(stackID) + "/changes", nullptr,
      [](auto& a) { return std::pair(std::move(a.Stack), std::move(a.Changes)); });
}

Result<std::string> Client::CreateChange(std::string_view stackID, std::string_view parentID,
                                         std::string_view title, std::string_view summary,
                                         std::string_view key) {
  // The parent is left unset at first and filled in only if there is one, so a change at the
  // bottom of a stack sends no parent_id member at all. Summary comes before title here, the
  // reverse of the parameters.
  ChangeRequest request{{}, std::string(stackID), std::string(summary), std::string(title)};
  if (!parentID.empty()) request.ParentID = std::string(parentID);
  auto b = body(request);
  HeaderLines extra;
  // An empty key sends no header, so the request goes out without that protection against creating
  // the change twice.
  if (!key.empty()) extra.push_back(fmt::format("Idempotency-Key: {}", key));
  auto id = call<CreatedChangeAnswer>(
      *this, "POST", "/api/v1/changes", &b, [](auto& a) { return std::move(a.Change.ID); }, extra);
  // The identifier is written into commit messages: nothing else may ride along.
  if (id && !IsChangeID(*id))
    return Unexpected(Errorf(
        "the server sent something unexpected: the change identifier {} is not \"chg_\" and 12 "
        "lowercase hexadecimal digits",
        text::Quote(*id)));
  return id;
}

// For example, stack "stk_1", no parent and commit "ab" are hashed as "5:stk_10:2:ab". Changing
// this layout changes the keys, and a run resumed afterwards would no longer match the requests
// made before it.
std::string CreationKey(std::string_view stackID, std::string_view parentID,
                        std::string_view commit) {
  // Each part after its length, so no two lists of parts read alike.
  std::string joined = fmt::format("{}:{}{}:{}{}:{}", stackID.size(), stackID, parentID.size(),
                                   parentID, commit.size(), commit);
  // Large enough for any digest OpenSSL offers; the call sets size to the 32 bytes SHA-256 fills,
  // which become 64 digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A failed digest gives an empty key, which CreateChange takes as no key at all.
  if (EVP_Digest(joined.data(), joined.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    return "";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// The returned flag is the service's "unchanged": true means the push brought nothing new, not
// that it failed. Failure is the Result's error.
Result<bool> Client::PushRevision(std::string_view changeID, std::string_view message,
                                  const std::vector<File>& files) {
  auto b = body(RevisionRequest{files, std::string(message)});
  return call<PushAnswer>(*this, "POST", "/api/v1/changes/" + pathSegment(changeID) + "/revisions",
                          &b, [](auto& a) { return a.Unchanged; });
}

Result<ChangeDetail> Client::Change(std::string_view changeID, std::string_view scope) {
  std::string path = "/api/v1/changes/" + pathSegment(changeID);
  // A query value follows form rules, where a space becomes "+", unlike the "%20" of a path
  // segment: "a b" gives "?scope=a+b". An empty scope leaves out the question mark too.
  if (!scope.empty()) path += "?scope=" + text::FormEncode(scope);
  return call<ChangeDetail>(*this, "GET", path, nullptr, [](auto& a) { return std::move(a); });
}

Result<std::vector<PendingReview>> Client::PendingReviews() {
  return call<PendingList>(*this, "GET", "/api/v1/reviews/pending", nullptr,
                           [](auto& a) { return std::move(a.Changes); });
}

Result<Review> Client::SubmitReview(std::string_view changeID, const ReviewRequest& review) {
  auto b = body(review);
  return call<ReviewAnswer>(*this, "POST", "/api/v1/changes/" + pathSegment(changeID) + "/reviews",
                            &b, [](auto& a) { return std::move(a.Review); });
}

// The two identifiers are escaped separately, so a slash inside one cannot shift the other to a
// different place in the path.
Result<Note> Client::ResolveNote(std::string_view changeID, std::string_view noteID,
                                 bool resolved) {
  auto b = body(NoteResolveRequest{resolved});
  return call<Note>(*this, "POST",
                    "/api/v1/changes/" + pathSegment(changeID) + "/notes/" + pathSegment(noteID),
                    &b, [](auto& a) { return std::move(a); });
}

// A change that may not land is still a successful call: the record says so and lists the reasons.
// An error means the question itself got no usable answer.
Result<Landable> Client::LandCheck(std::string_view changeID) {
  return call<Landable>(*this, "GET", "/api/v1/changes/" + pathSegment(changeID) + "/landable",
                        nullptr, [](auto& a) { return std::move(a); });
}

Result<ChangeInfo> Client::Land(std::string_view changeID, std::string_view commit) {
  auto b = body(LandRequest{std::string(commit)});
  return call<ChangeInfo>(*this, "POST", "/api/v1/changes/" + pathSegment(changeID) + "/land", &b,
                          [](auto& a) { return std::move(a); });
}

Result<std::vector<std::string>> Client::Reviewers(std::string_view stackID) {
  return call<StackReviewers>(*this, "GET", "/api/v1/stacks/" + pathSegment(stackID) + "/reviewers",
                              nullptr, [](auto& a) { return std::move(a.Reviewers); });
}

// Additions and removals go in one request, with an empty list sent as []. The answer is the
// stack's list of reviewers, not just the names that were edited.
Result<std::vector<std::string>> Client::EditReviewers(std::string_view stackID,
                                                       const std::vector<std::string>& add,
                                                       const std::vector<std::string>& remove) {
  auto b = body(ReviewersRequest{add, remove});
  return call<StackReviewers>(*this, "POST",
                              "/api/v1/stacks/" + pathSegment(stackID) + "/reviewers", &b,
                              [](auto& a) { return std::move(a.Reviewers); });
}

}  // namespace qh::api
