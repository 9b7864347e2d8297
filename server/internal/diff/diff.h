#pragma once

#include <cstdint>
#include <string_view>

#include "common/errs/errs.h"
#include "common/wire/wire.h"

// Whole-file diffs of two versions of a file, computed by libgit2.
namespace qhd::diff {

// The diff of `oldText` to `newText` as the file `path`: every line of both
// sides in order, each "added", "removed" or "context", with 1-based OldLine /
// NewLine (absent on the side that lacks the line), and the Added / Removed
// counts. Lines end at "\n" only, so a "\r" stays in the line's text; whether
// the last line ends in "\n" makes no difference. Errors read
// "diff <path>: <libgit2's message>".
qh::Result<qh::wire::DiffFile> Whole(std::string_view path, std::string_view oldText,
                                     std::string_view newText);

// How many lines `Whole` numbers on a side that holds `text`.
std::int64_t LineCount(std::string_view text);

}  // namespace qhd::diff
