#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/cmd/qh/main.h"

// `qh change`: a stack's changes as a table, and one change in full.
namespace qh {

// The decimal digits of a count or revision number the service sent.
std::string itoa(std::int64_t n);

// A review's verdict as the change view words it, styled: "approved",
// "requested changes", else "commented".
std::string verdictWord(std::string_view verdict);

void runChange(const Args& args);
// The changes of the stack named by the first word, else of the linked stack.
void changeList(const Args& args);
// One change: title block, revisions, reviews with their notes, its address.
void changeView(const Args& args);

}  // namespace qh
