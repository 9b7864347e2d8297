/*
 * Serves the stack endpoints by turning store rows into wire records. The handlers that touch the
 * store directly do so inside a single Read or Transact callback, which fills a variable captured
 * from outside. That variable reaches the reply only if the callback succeeded, so an error midway
 * never yields a partial answer. The two reviewer handlers instead delegate to the review module
 * and wrap the list it returns.
 */
#include "common/text/text.h"
#include "server/internal/fault/fault.h"
#include "server/internal/review/landing.h"
#include "server/internal/review/operations.h"
#include "server/internal/review/records.h"
#include "server/internal/routes/handlers.h"

// Stacks: the list, a new one, and one with its changes.
namespace qhd::routes {

using fault::Kind;
using qh::Status;

Reply ListStacks(review::Service& s, const Input&) {
  qh::wire::StackList out;
  auto ok = s.store.Read([&](store::Tx& tx) -> Status {
    auto stacks = tx.Stacks();
    if (!stacks) return qh::Unexpected(stacks.error());
    for (const auto& st : *stacks) {
      // One query per stack on top of the listing: 20 stacks cost 21 store calls.
      auto reviewers = tx.StackReviewers(st.ID);
      if (!reviewers) return qh::Unexpected(reviewers.error());
      out.Stacks.push_back(review::StackRecord(st, std::move(*reviewers)));
    }
    return {};
  });
  return ok ? Ok(out) : Failed(ok.error());
}

Reply CreateStack(review::Service& s, const Input& in) {
  auto body = Decode<qh::wire::StackRequest>(in.body);
  if (!body) return Failed(body.error());
  // Checked in this order, so the first blank field names the error. Trimming serves the test
  // only: " main " passes and is stored with its spaces.
  for (auto [key, value] :
       {std::pair{"name", &body->Name}, {"repo", &body->Repo}, {"base", &body->Base}})
    if (qh::text::TrimSpace(*value).empty())
      return Failed(fault::Makef(Kind::BadRequest, "a stack needs a {}", key));
  // The values are positional and must keep the order store::Stack expects. The id stays empty
  // until the transaction draws one.
  store::Stack stack{"",        body->Name, body->Repo,    body->Base, body->Description,
                     in.caller, false,      review::Now(s)};
  auto ok = s.store.Transact([&](store::Tx& tx) -> Status {
    auto id = review::FreshID(tx, "stk_");
    if (!id) return qh::Unexpected(id.error());
    // Set on the captured stack, so the reply built after the transaction carries the id too.
    stack.ID = *id;
    return tx.AddStack(stack);
  });
  return ok ? Ok(qh::wire::StackAnswer{review::StackRecord(stack, {})}) : Failed(ok.error());
}

Reply StackChanges(review::Service& s, const Input& in) {
  qh::wire::StackChanges out;
  auto ok = s.store.Read([&](store::Tx& tx) -> Status {
    auto stack = tx.StackByID(in.id);
    if (!stack) return qh::Unexpected(stack.error());
    // The outer result reports a store failure; an empty inner value means no such stack, which
    // becomes NotFound.
    if (!*stack) return qh::Unexpected(fault::Makef(Kind::NotFound, "there is no stack {}", in.id));
    auto reviewers = tx.StackReviewers(in.id);
    if (!reviewers) return qh::Unexpected(reviewers.error());
    out.Stack = review::StackRecord(**stack, std::move(*reviewers));
    auto changes = tx.StackChanges(in.id);
    if (!changes) return qh::Unexpected(changes.error());
    // Two more queries for each change: a stack with 10 changes takes 3 + 2 * 10 = 23 store calls.
    for (const auto& c : *changes) {
      auto revisions = tx.Revisions(c.ID);
      if (!revisions) return qh::Unexpected(revisions.error());
      auto paths = tx.ChangePaths(c.ID);
      if (!paths) return qh::Unexpected(paths.error());
      out.Changes.push_back(review::ChangeRecord(c, *revisions, std::move(*paths)));
    }
    return {};
  });
  return ok ? Ok(out) : Failed(ok.error());
}

Reply GetStackReviewers(review::Service& s, const Input& in) {
  auto reviewers = review::StackReviewers(s, in.id);
  return reviewers ? Ok(qh::wire::StackReviewers{std::move(*reviewers)})
                   : Failed(reviewers.error());
}

Reply PostStackReviewers(review::Service& s, const Input& in) {
  auto body = Decode<qh::wire::ReviewersRequest>(in.body);
  if (!body) return Failed(body.error());
  auto reviewers = review::SetStackReviewers(s, in.caller, in.id, body->Add, body->Remove);
  return reviewers ? Ok(qh::wire::StackReviewers{std::move(*reviewers)})
                   : Failed(reviewers.error());
}

}  // namespace qhd::routes
