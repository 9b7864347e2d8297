#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errs.h"
#include "server/cmd/qhd/flags.h"
#include "server/internal/store/store.h"

// `qhd audit`: the audit trail of the data directory, oldest first.
namespace qhd::cmd {

// Where `--since` starts the trail, as the store compares times: a date
// ("2026-12-17") as given, an RFC 3339 time in UTC ("2026-12-17T08:00:00Z",
// whatever offset it was given with). An error says what is wrong.
qh::Result<std::string> SinceKey(std::string_view since);

// Prints the trail; gives the exit status: 0, or 1 after one "qhd: ..." line on `err`.
int RunAudit(const AuditCommand& c, std::FILE* out, std::FILE* err);

// The events, in the order given, as an aligned table under a heading; "-"
// for an empty value, a value with control characters quoted.
std::string AuditTable(const std::vector<store::AuditEvent>& events);

}  // namespace qhd::cmd
