/*
 * Turns requests into limiter checks and store transactions, with failures returned as values.
 * Closing a change takes the longest path: its row is read, the rules decide on it, and the new
 * state and the audit row are written inside the same transaction that read it. Refusals return
 * before the first write.
 */
#include "server/internal/review/operations.h"

#include "common/wire/wire.h"
#include "server/internal/fault/fault.h"
#include "server/internal/review/accounts.h"
#include "server/internal/review/landing.h"
#include "server/internal/review/rules.h"
#include "server/internal/secret/secret.h"

namespace qhd::review {

using fault::Kind;
using qh::Status;

// Draws identifiers until the store reports one as unused; a failed draw or lookup ends the loop
// with its error. The lookup runs in the caller's transaction, so an insert made through the same
// `tx` keeps check and use together.
qh::Result<std::string> FreshID(store::Tx& tx, std::string_view prefix) {
  for (;;) {
    auto id = secret::NewID(prefix);
    if (!id) return id;
    auto taken = tx.IDTaken(*id);
    if (!taken) return qh::Unexpected(taken.error());
    if (!*taken) return id;
  }
}

std::optional<Refusal> AdmitAnonymous(const Service& s, std::string_view address) {
  // Take gives 0 when the request is admitted, else the seconds to wait, which go into both the
  // message and `retryAfter`.
  const std::int64_t wait = s.anonymous->Take(address, s.clock());
  if (wait == 0) return std::nullopt;
  return Refusal{fault::Makef(Kind::TooMany,
                              "too many sign-ins and visits from this address: try again in {} "
                              "second{}",
                              wait, wait == 1 ? "" : "s"),
                 wait};
}

qh::Status Sweep(const Service& s) {
  // Read once so that both deletions share one cutoff.
  const std::int64_t now = clock::Seconds(s.clock());
  return s.store.Transact([&](store::Tx& tx) -> Status {
    if (auto gone = tx.DeleteExpiredDeviceCodes(now); !gone) return gone;
    return tx.DeleteExpiredSessions(now);
  });
}

qh::Status CloseChange(Service& s, std::string_view id, std::string_view caller,
                       std::string_view state, std::string_view address, std::string_view reason) {
  if (reason.size() > kMaxSummaryBytes)
    return qh::Unexpected(fault::Makef(Kind::BadRequest, "a reason holds at most {} bytes, not {}",
                                       kMaxSummaryBytes, reason.size()));
  const bool merging = state == qh::wire::kStateMerged;
  // Looked up only for a merge; the false used otherwise is never consulted. CloseRefusal below
  // applies to administrators too, so their override reaches only changes they wrote themselves.
  auto admin = merging ? IsAdmin(s, caller) : qh::Result<bool>(false);
  if (!admin) return qh::Unexpected(admin.error());
  return s.store.Transact([&](store::Tx& tx) -> Status {
    auto change = tx.ChangeByID(id);
    if (!change) return qh::Unexpected(change.error());
    if (!*change) return qh::Unexpected(fault::Makef(Kind::NotFound, "there is no change {}", id));
    if (auto refused = CloseRefusal(**change, caller, state)) return qh::Unexpected(*refused);
    std::string detail(id);
    if (merging) {
      auto reasons = LandReasonsOf(tx, **change);
      if (!reasons) return qh::Unexpected(reasons.error());
      // An administrator may merge what the rules hold back; the trail says why it waited.
      if (!reasons->empty() && !*admin)
        return qh::Unexpected(fault::Make(Kind::Conflict, JoinReasons(*reasons)));
      if (!reasons->empty()) detail = fmt::format("{} by override: {}", id, JoinReasons(*reasons));
    }
    // Only an abandon keeps a reason; a merge's row keeps its override's reasons.
    const std::string_view kept = state == qh::wire::kStateAbandoned ? reason : "";
    // For a merge `kept` is empty, so this cannot overwrite the override text set above.
    // Abandoning "chg_1" with the reason "duplicate" records "chg_1: duplicate".
    if (!kept.empty()) detail = fmt::format("{}: {}", id, kept);
    if (auto set = tx.SetChangeState(id, state, kept); !set) return set;
    const std::string_view event = merging                         ? store::kEventChangeMerged
                                   : state == qh::wire::kStateOpen ? store::kEventChangeRestored
                                                                   : store::kEventChangeAbandoned;
    return tx.AddAuditEvent(
        {0, Now(s), std::string(caller), std::string(address), std::string(event), detail});
  });
}

}  // namespace qhd::review
