#pragma once

#include <cstdint>
#include <optional>

#include "cli/cmd/qh/main.h"

// `qh review`: the changes waiting on the user, and the diff reader.
namespace qh {

// The integer `v` holds, or 0 when it is absent.
std::int64_t valueOr(const std::optional<std::int64_t>& v);

void runReview(const Args& args);
// The review queue as a table, with how far each change has been read.
void reviewList(const Args& args);
// The diff of the change named by the first word: what landed since the last
// review, or the whole change when a later word is "--full".
void reviewShow(const Args& args);

}  // namespace qh
