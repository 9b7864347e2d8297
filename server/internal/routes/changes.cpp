/*
 * Creates changes and adds revisions to them. Both handlers first check what the body alone can
 * settle, then do their lookups and writes inside one Transact callback, which stops at the first
 * error it returns. Results leave the callback through captured variables, and the reply is built
 * from them only once Transact has succeeded. A repeated request need not write anything:
 * CreateChange recognises one by its Idempotency-Key, PushRevision by comparing it with the last
 * revision.
 */
#include <set>

#include "common/text/text.h"
#include "server/internal/fault/fault.h"
#include "server/internal/review/operations.h"
#include "server/internal/review/rules.h"
#include "server/internal/routes/handlers.h"
#include "server/internal/secret/secret.h"

// New changes and their revisions.
namespace qhd::routes {

using fault::Kind;
using qh::Status;

namespace {

// The store's form of the pushed files, once every path is one it may keep.
qh::Result<std::vector<store::File>> checkedFiles(std::vector<qh::wire::File>& files) {
  std::vector<store::File> out;
  // The set holds views into the paths of `files`, not copies, so no path may be moved or changed
  // until PathClash has run. That is why checking and moving are two separate loops.
  std::set<std::string_view> seen;
  for (auto& f : files) {
    if (auto why = review::BadPath(f.Path))
      return qh::Unexpected(
          fault::Makef(Kind::BadRequest, "the file path {} {}", qh::text::Quote(f.Path), *why));
    if (!seen.insert(f.Path).second)
      return qh::Unexpected(fault::Makef(Kind::BadRequest, "the file path {} appears twice",
                                         qh::text::Quote(f.Path)));
  }
  // The set hands the paths over distinct and in ascending order.
  if (auto clash = review::PathClash(std::vector<std::string_view>(seen.begin(), seen.end())))
    return qh::Unexpected(fault::Make(Kind::BadRequest, *clash));
  out.reserve(files.size());
  // Success leaves the caller's records moved from, so only the returned vector may be used
  // afterwards. Every error returns before this point and leaves them whole.
  for (auto& f : files) out.push_back({std::move(f.Path), std::move(f.Content)});
  return out;
}

// What an Idempotency-Key stands for, whatever the order and spacing of the
// body's members. Stored keys hold this digest, so its form stays as it is.
std::string requestDigest(const qh::wire::ChangeRequest& r) {
  // A parent_id left out and one sent as "" give the same digest, just as CreateChange takes both
  // to mean no parent. Adding a member here would change the digest of every request, and a retry
  // under a stored key would then end in a Conflict.
  return secret::Digest(qh::codec::Compact(qh::codec::Value{{"stack_id", r.StackID},
                                                            {"parent_id", r.ParentID.value_or("")},
                                                            {"title", r.Title},
                                                            {"summary", r.Summary}}));
}

constexpr std::size_t kMaxKeyBytes = 255;

// An empty key passes, since it stands for a request without the header. Otherwise each byte must
// lie between 0x21 and 0x7e, so a space (0x20), DEL (0x7f) and any byte of a multi-byte UTF-8
// character are refused. A key of 255 bytes passes, one of 256 does not.
bool plainKey(std::string_view key) {
  if (key.size() > kMaxKeyBytes) return false;
  for (unsigned char c : key)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

}  // namespace

Reply CreateChange(review::Service& s, const Input& in) {
  auto body = Decode<qh::wire::ChangeRequest>(in.body);
  if (!body) return Failed(body.error());
  if (body->StackID.empty())
    return Failed(fault::Make(Kind::BadRequest, "a change needs the stack_id of its stack"));
  if (auto refused = review::ChangeTextRefusal(body->Title, body->Summary)) return Failed(*refused);
  if (!plainKey(in.key))
    return Failed(fault::Makef(Kind::BadRequest,
                               "the Idempotency-Key header takes 1 to {} visible ASCII characters",
                               kMaxKeyBytes));
  const std::string request = requestDigest(*body);
  // The empty ID and the 0 are placeholders: the ID is set inside the transaction, and the
  // position is for AddChange to settle.
  store::Change change{"",
                       body->StackID,
                       0,
                       body->ParentID.value_or(""),
                       body->Title,
                       body->Summary,
                       qh::wire::kStateOpen,
                       in.caller,
                       review::Now(s)};
  // `change` is captured by reference, so the ID set on either path below reaches the reply.
  auto ok = s.store.Transact([&](store::Tx& tx) -> Status {
    // A key the caller used before gives the change it made then, and only for the same request.
    if (!in.key.empty()) {
      // A lookup has two layers: the outer result fails when the store does, the inner one is
      // empty when there is no such row. The other single-row lookups here are read the same way.
      auto earlier = tx.ChangeKeyOf(in.caller, in.key);
      if (!earlier) return qh::Unexpected(earlier.error());
      if (*earlier && (*earlier)->Request != request)
        return qh::Unexpected(
            fault::Makef(Kind::Conflict, "the Idempotency-Key {} was used for a different request",
                         qh::text::Quote(in.key)));
      // A repeat ends before the stack and parent are looked at, so it gets the first answer again
      // even if those checks would now fail.
      if (*earlier) {
        change.ID = (*earlier)->ChangeID;
        return {};
      }
    }
    auto stack = tx.StackByID(change.StackID);
    if (!stack) return qh::Unexpected(stack.error());
    if (!*stack)
      return qh::Unexpected(fault::Makef(Kind::NotFound, "there is no stack {}", change.StackID));
    if (!change.ParentID.empty()) {
      auto parent = tx.ChangeByID(change.ParentID);
      if (!parent) return qh::Unexpected(parent.error());
      // A parent from another stack is refused just like one that does not exist.
      if (!*parent || (*parent)->StackID != change.StackID)
        return qh::Unexpected(fault::Makef(Kind::BadRequest, "the parent {} is not a change of {}",
                                           change.ParentID, change.StackID));
    }
    auto id = review::FreshID(tx, "chg_");
    if (!id) return qh::Unexpected(id.error());
    change.ID = *id;
    auto position = tx.AddChange(change);
    if (!position) return qh::Unexpected(position.error());
    if (in.key.empty()) return {};
    // The key is recorded in the same transaction as the change and with its final ID, so a later
    // retry can be led back to it.
    return tx.AddChangeKey({in.caller, in.key, request, change.ID});
  });
  return ok ? Ok(qh::wire::CreatedChangeAnswer{{change.ID}}) : Failed(ok.error());
}

Reply PushRevision(review::Service& s, const Input& in) {
  auto body = Decode<qh::wire::RevisionRequest>(in.body);
  if (!body) return Failed(body.error());
  auto files = checkedFiles(body->Files);
  if (!files) return Failed(files.error());
  qh::wire::PushAnswer out;
  auto ok = s.store.Transact([&](store::Tx& tx) -> Status {
    auto change = tx.ChangeByID(in.id);
    if (!change) return qh::Unexpected(change.error());
    if (!*change)
      return qh::Unexpected(fault::Makef(Kind::NotFound, "there is no change {}", in.id));
    auto stack = tx.StackByID((*change)->StackID);
    if (!stack) return qh::Unexpected(stack.error());
    // A missing stack is no error here: the owner is then empty, and PushRefusal decides with
    // that.
    const std::string owner = *stack ? (*stack)->Owner : "";
    if (auto refused = review::PushRefusal(**change, owner, in.caller))
      return qh::Unexpected(*refused);
    auto revisions = tx.Revisions(in.id);
    if (!revisions) return qh::Unexpected(revisions.error());
    // Only the last revision is compared, so pushing A, then B, then A again adds three revisions.
    // A first push has nothing to compare with and goes straight to AddRevision.
    if (!revisions->empty()) {
      auto headFiles = tx.RevisionFiles(revisions->back().ID);
      if (!headFiles) return qh::Unexpected(headFiles.error());
      out.Unchanged = review::SameRevision(revisions->back(), *headFiles, body->Message, *files);
      if (out.Unchanged) return {};
    }
    auto id = review::FreshID(tx, "rev_");
    if (!id) return qh::Unexpected(id.error());
    // The 0 stands in for the index, which AddRevision gives back; here the result is only checked
    // for an error.
    auto index = tx.AddRevision({*id, in.id, 0, body->Message, review::Now(s), in.caller}, *files);
    return index ? Status{} : qh::Unexpected(index.error());
  });
  return ok ? Ok(out) : Failed(ok.error());
}

}  // namespace qhd::routes
