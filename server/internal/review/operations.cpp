#include "server/internal/review/operations.h"

#include "common/wire/wire.h"
#include "server/internal/fault/fault.h"
#include "server/internal/review/rules.h"
#include "server/internal/secret/secret.h"

namespace qhd::review {

using fault::Kind;
using qh::Status;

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
  const std::int64_t wait = s.anonymous->Take(address, s.clock());
  if (wait == 0) return std::nullopt;
  return Refusal{fault::Makef(Kind::TooMany,
                              "too many sign-ins and visits from this address: try again in {} "
                              "second{}",
                              wait, wait == 1 ? "" : "s"),
                 wait};
}

qh::Status Sweep(const Service& s) {
  const std::int64_t now = clock::Seconds(s.clock());
  return s.store.Transact([&](store::Tx& tx) -> Status {
    if (auto gone = tx.DeleteExpiredDeviceCodes(now); !gone) return gone;
    return tx.DeleteExpiredSessions(now);
  });
}

qh::Status CloseChange(Service& s, std::string_view id, std::string_view caller,
                       std::string_view state, std::string_view address) {
  return s.store.Transact([&](store::Tx& tx) -> Status {
    auto change = tx.ChangeByID(id);
    if (!change) return qh::Unexpected(change.error());
    if (!*change) return qh::Unexpected(fault::Makef(Kind::NotFound, "there is no change {}", id));
    if (auto refused = CloseRefusal(**change, caller, state)) return qh::Unexpected(*refused);
    if (auto set = tx.SetChangeState(id, state); !set) return set;
    return tx.AddAuditEvent(
        {0, Now(s), std::string(caller), std::string(address),
         std::string(state == qh::wire::kStateMerged ? store::kEventChangeMerged
                                                     : store::kEventChangeAbandoned),
         std::string(id)});
  });
}

}  // namespace qhd::review
