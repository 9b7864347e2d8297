#pragma once

#include <cstddef>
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
//
// With `ignoreWhitespace`, lines that differ only in whitespace are context,
// shown as the new side has them: a reader's view, never a file to rebuild.
qh::Result<qh::wire::DiffFile> Whole(std::string_view path, std::string_view oldText,
                                     std::string_view newText, bool ignoreWhitespace = false);

// How many lines `Whole` numbers on a side that holds `text`.
std::int64_t LineCount(std::string_view text);

// The most bytes and lines a side may hold for `Whole` to diff it: beyond,
// the work and memory of a line-by-line diff are not worth spending on one
// request.
inline constexpr std::size_t kMaxDiffBytes = std::size_t(2) << 20;
inline constexpr std::int64_t kMaxDiffLines = 50'000;

// Whether two sides are worth diffing line by line: neither holds a NUL byte
// (binary) nor is over kMaxDiffBytes or kMaxDiffLines. Time linear in their
// sizes, stopping at the first side over a limit.
bool Diffable(std::string_view oldText, std::string_view newText);

// A file that is not diffed line by line (Diffable is false), in time and
// memory linear in its sizes, with Whole's numbering and counts. Every line
// of the old side comes removed, then every line of the new added (context
// throughout when both hold the same lines), so that the lines rebuild both
// sides as Whole's do. Without `lines` it carries only the counts: every
// line of each side, 0 and 0 for the same lines.
qh::wire::DiffFile Replaced(std::string_view path, std::string_view oldText,
                            std::string_view newText, bool lines);

}  // namespace qhd::diff
