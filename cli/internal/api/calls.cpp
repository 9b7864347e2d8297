#include "cli/internal/api/calls.h"

#include <openssl/evp.h>

#include <utility>

#include "cli/internal/text/text.h"

namespace qh::api {
namespace {

std::string percent(unsigned char c) { return fmt::format("%{:02X}", c); }

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~").find(char(c)) != std::string_view::npos;
}

// An identifier as one path segment: "/" and "?" can never split it.
std::string pathSegment(std::string_view id) {
  std::string out;
  for (unsigned char c : id)
    out += unreserved(c) || std::string_view("$&+:=@").find(char(c)) != std::string_view::npos
               ? std::string(1, char(c))
               : percent(c);
  return out;
}

std::string queryValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v)
    out += unreserved(c) ? std::string(1, char(c)) : c == ' ' ? std::string("+") : percent(c);
  return out;
}

// Answers whose records the callers never see whole.
struct StackList {
  std::vector<Stack> stacks;
};
void Describe(codec::Fields& f, StackList& r) { f.add("stacks", r.stacks); }

struct StackAnswer {
  Stack stack;
};
void Describe(codec::Fields& f, StackAnswer& r) { f.add("stack", r.stack); }

struct StackChangesAnswer {
  Stack stack;
  std::vector<Change> changes;
};
void Describe(codec::Fields& f, StackChangesAnswer& r) {
  f.add("stack", r.stack).add("changes", r.changes);
}

struct NewChange {
  std::string id;
};
void Describe(codec::Fields& f, NewChange& r) { f.add("id", r.id); }

struct CreateChangeAnswer {
  NewChange change;
};
void Describe(codec::Fields& f, CreateChangeAnswer& r) { f.add("change", r.change); }

struct PushAnswer {
  bool unchanged = false;
};
void Describe(codec::Fields& f, PushAnswer& r) { f.add("unchanged", r.unchanged); }

struct PendingList {
  std::vector<PendingReview> changes;
};
void Describe(codec::Fields& f, PendingList& r) { f.add("changes", r.changes); }

// A request body: a `Sorted` object keeps its members in ascending key order.
codec::Value body(const codec::Sorted& members) { return codec::Value(members); }

// Runs one request into a fresh answer record and hands back what `pick` takes from it.
template <class Answer, class Pick>
auto call(Client& c, std::string_view method, const std::string& path, const codec::Value* body,
          Pick pick, const Client::HeaderLines& extra = {})
    -> Result<decltype(pick(std::declval<Answer&>()))> {
  Answer answer{};
  if (auto ok = c.doRequest(method, path, body, answer, extra); !ok) return Unexpected(ok.error());
  return pick(answer);
}

}  // namespace

void Describe(codec::Fields& f, Stack& r) {
  f.add("id", r.ID)
      .add("name", r.Name)
      .add("repo", r.Repo)
      .add("base", r.Base)
      .add("owner", r.Owner)
      .add("promoted", r.Promoted);
}

void Describe(codec::Fields& f, Change& r) {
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

void Describe(codec::Fields& f, ChangeInfo& r) {
  f.add("id", r.ID)
      .add("stack_id", r.StackID)
      .add("parent_id", r.ParentID)
      .add("title", r.Title)
      .add("summary", r.Summary)
      .add("state", r.State)
      .add("author", r.Author);
}

void Describe(codec::Fields& f, DiffScope& r) {
  f.add("mode", r.Mode).add("base_revision", r.BaseRevision).add("head_revision", r.HeadRevision);
}

void Describe(codec::Fields& f, Revision& r) {
  f.add("id", r.ID)
      .add("index", r.Index)
      .add("message", r.Message)
      .add("pushed_at", r.PushedAt)
      .add("pushed_by", r.PushedBy);
}

void Describe(codec::Fields& f, DiffLine& r) {
  f.add("kind", r.Kind).add("old_line", r.OldLine).add("new_line", r.NewLine).add("text", r.Text);
}

void Describe(codec::Fields& f, DiffFile& r) {
  f.add("path", r.Path).add("added", r.Added).add("removed", r.Removed).add("lines", r.Lines);
}

void Describe(codec::Fields& f, Note& r) {
  f.add("path", r.Path)
      .add("line", r.Line)
      .add("side", r.Side)
      .add("body", r.Body)
      .add("resolved", r.Resolved);
}

void Describe(codec::Fields& f, Review& r) {
  f.add("id", r.ID)
      .add("reviewer", r.Reviewer)
      .add("verdict", r.Verdict)
      .add("submitted_at", r.SubmittedAt)
      .add("notes", r.Notes);
}

void Describe(codec::Fields& f, ChangeDetail& r) {
  f.add("change", r.Change)
      .add("revisions", r.Revisions)
      .add("scope", r.Scope)
      .add("files", r.Files)
      .add("reviews", r.Reviews);
}

void Describe(codec::Fields& f, PendingReview& r) {
  f.add("id", r.ID)
      .add("title", r.Title)
      .add("author", r.Author)
      .add("stack", r.Stack)
      .add("revisions", r.Revisions)
      .add("reviewed_revision", r.ReviewedRevision);
}

void Describe(codec::Fields& f, DeviceStart& r) {
  f.add("device_code", r.DeviceCode)
      .add("user_code", r.UserCode)
      .add("verification_uri", r.VerificationURI)
      .add("expires_in", r.ExpiresIn)
      .add("interval", r.Interval);
}

void Describe(codec::Fields& f, DeviceToken& r) {
  f.add("status", r.Status).add("token", r.Token).add("handle", r.Handle);
}

void Describe(codec::Fields& f, Me& r) {
  f.add("handle", r.Handle).add("display_name", r.DisplayName).add("email", r.Email);
}

Result<DeviceStart> Client::StartDevice(std::string_view clientName) {
  auto b = body({{"client", clientName}});
  return call<DeviceStart>(*this, "POST", "/api/v1/auth/device/start", &b,
                           [](auto& a) { return a; });
}

Result<DeviceToken> Client::PollDevice(std::string_view deviceCode) {
  auto b = body({{"device_code", deviceCode}});
  return call<DeviceToken>(*this, "POST", "/api/v1/auth/device/token", &b,
                           [](auto& a) { return a; });
}

Result<api::Me> Client::Me() {
  return call<api::Me>(*this, "GET", "/api/v1/me", nullptr, [](auto& a) { return a; });
}

Result<std::vector<Stack>> Client::Stacks() {
  return call<StackList>(*this, "GET", "/api/v1/stacks", nullptr,
                         [](auto& a) { return std::move(a.stacks); });
}

Result<Stack> Client::CreateStack(std::string_view name, std::string_view repo,
                                  std::string_view base, std::string_view description) {
  auto b = body({{"name", name}, {"repo", repo}, {"base", base}, {"description", description}});
  return call<StackAnswer>(*this, "POST", "/api/v1/stacks", &b,
                           [](auto& a) { return std::move(a.stack); });
}

Result<std::pair<Stack, std::vector<api::Change>>> Client::StackChanges(std::string_view stackID) {
  return call<StackChangesAnswer>(
      *this, "GET", "/api/v1/stacks/" + pathSegment(stackID) + "/changes", nullptr,
      [](auto& a) { return std::pair(std::move(a.stack), std::move(a.changes)); });
}

Result<std::string> Client::CreateChange(std::string_view stackID, std::string_view parentID,
                                         std::string_view title, std::string_view summary,
                                         std::string_view key) {
  codec::Sorted members{{"stack_id", stackID}, {"title", title}, {"summary", summary}};
  if (!parentID.empty()) members["parent_id"] = parentID;
  auto b = body(members);
  HeaderLines extra;
  if (!key.empty()) extra.push_back(fmt::format("Idempotency-Key: {}", key));
  auto id = call<CreateChangeAnswer>(
      *this, "POST", "/api/v1/changes", &b, [](auto& a) { return std::move(a.change.id); }, extra);
  // The identifier is written into commit messages: nothing else may ride along.
  if (id && !IsChangeID(*id))
    return Unexpected(Errorf(
        "the server sent something unexpected: the change identifier {} is not \"chg_\" and 12 "
        "lowercase hexadecimal digits",
        text::Quote(*id)));
  return id;
}

std::string CreationKey(std::string_view stackID, std::string_view parentID,
                        std::string_view commit) {
  // Each part after its length, so no two lists of parts read alike.
  std::string joined = fmt::format("{}:{}{}:{}{}:{}", stackID.size(), stackID, parentID.size(),
                                   parentID, commit.size(), commit);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    return "";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

bool IsChangeID(std::string_view id) {
  constexpr std::string_view prefix = "chg_";
  if (id.size() != prefix.size() + 12 || !id.starts_with(prefix)) return false;
  for (char c : id.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<bool> Client::PushRevision(std::string_view changeID, std::string_view message,
                                  const std::vector<File>& files) {
  auto b = body({{"message", message}, {"files", codec::Sorted::array()}});
  // Each file keeps its own member order: path, then content.
  for (const auto& f : files)
    b["files"].push_back(codec::Value{{"path", f.Path}, {"content", f.Content}});
  return call<PushAnswer>(*this, "POST", "/api/v1/changes/" + pathSegment(changeID) + "/revisions",
                          &b, [](auto& a) { return a.unchanged; });
}

Result<ChangeDetail> Client::Change(std::string_view changeID, std::string_view scope) {
  std::string path = "/api/v1/changes/" + pathSegment(changeID);
  if (!scope.empty()) path += "?scope=" + queryValue(scope);
  return call<ChangeDetail>(*this, "GET", path, nullptr, [](auto& a) { return std::move(a); });
}

Result<std::vector<PendingReview>> Client::PendingReviews() {
  return call<PendingList>(*this, "GET", "/api/v1/reviews/pending", nullptr,
                           [](auto& a) { return std::move(a.changes); });
}

std::string StackURL(std::string_view base, std::string_view stackID) {
  return fmt::format("{}/stack/{}", base, stackID);
}

std::string ChangeURL(std::string_view base, std::string_view changeID) {
  return fmt::format("{}/change/{}", base, changeID);
}

std::string ExploreURL(std::string_view base) { return fmt::format("{}/explore", base); }

std::string OpenChangesURL(std::string_view base) {
  return fmt::format("{}/search?q=state:open", base);
}

}  // namespace qh::api
