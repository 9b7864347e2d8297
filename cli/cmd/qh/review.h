#pragma once

#include <cstdint>
#include <optional>

#include "cli/cmd/qh/main.h"
#include "common/wire/wire.h"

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
// Records a review of the change named by the first word, of its newest
// revision: one verdict flag, a message (-m) and notes (--note, repeated).
void reviewSubmit(const Args& args);
// Resolves (or with --reopen, opens again) the note named by the second
// word; without one, lists the change's open notes with their ids.
void reviewResolve(const Args& args);

// A note as --note gives it: PATH:LINE[:old]=TEXT, split at the first
// ":LINE=" or ":LINE:old=", so the path may hold ":" and the text anything.
// Fails on any other form, a line of 0 and an empty text.
Result<wire::NoteRequest> ParseNote(std::string_view flag);

}  // namespace qh
