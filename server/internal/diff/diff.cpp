#include "server/internal/diff/diff.h"

#include <git2.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/gitlib/gitlib.h"

namespace qhd::diff {
namespace {

using qh::wire::DiffFile;
using qh::wire::DiffLine;

qh::Err libgit2Error(std::string_view path, int rc) {
  const git_error* e = git_error_last();
  if (e == nullptr || e->message == nullptr)
    return qh::Errorf("diff {}: libgit2 error {}", path, rc);
  return qh::Errorf("diff {}: {}", path, e->message);
}

// `text` with a line feed after its last line, so that "a" and "a\n" compare
// equal; `storage` holds the copy when one is needed.
std::string_view withFinalNewline(std::string_view text, std::string& storage) {
  if (text.empty() || text.back() == '\n') return text;
  storage.reserve(text.size() + 1);
  storage.append(text).push_back('\n');
  return storage;
}

// The number of lines of a text that ends in "\n" unless empty.
std::int64_t countLines(std::string_view text) {
  std::int64_t n = 0;
  for (size_t i = 0; (i = text.find('\n', i)) != text.npos; ++i) ++n;
  return n;
}

std::optional<std::int64_t> lineNumber(int n) {
  if (n < 0) return std::nullopt;
  return n;
}

// Collects libgit2's lines into `file` and counts each side's lines, so that
// a result that misses some can be refused rather than handed to checkout.
struct Collector {
  DiffFile* file = nullptr;
  std::vector<std::string_view> newSide{};  // the new side's lines, when context shows them
  std::int64_t oldLines = 0;
  std::int64_t newLines = 0;
  std::exception_ptr failure{};  // thrown here, rethrown once libgit2 has returned
};

int onLine(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto& c = *static_cast<Collector*>(payload);
  const char* kind = nullptr;
  switch (line->origin) {
    case GIT_DIFF_LINE_CONTEXT:
      kind = qh::wire::kLineContext;
      ++c.oldLines;
      ++c.newLines;
      break;
    case GIT_DIFF_LINE_ADDITION:
      kind = qh::wire::kLineAdded;
      ++c.file->Added;
      ++c.newLines;
      break;
    case GIT_DIFF_LINE_DELETION:
      kind = qh::wire::kLineRemoved;
      ++c.file->Removed;
      ++c.oldLines;
      break;
    default:  // "\ No newline at end of file" and headers are no line of either side
      return 0;
  }
  std::string_view text(line->content, line->content_len);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Ignoring whitespace, a context line may differ from the new side's: show that one.
  if (line->origin == GIT_DIFF_LINE_CONTEXT && line->new_lineno >= 1 &&
      std::size_t(line->new_lineno) <= c.newSide.size())
    text = c.newSide[std::size_t(line->new_lineno) - 1];
  try {
    c.file->Lines.push_back(DiffLine{kind, lineNumber(line->old_lineno),
                                     lineNumber(line->new_lineno), std::string(text)});
  } catch (...) {
    // An exception must not unwind through libgit2's C frames.
    c.failure = std::current_exception();
    return -1;
  }
  return 0;
}

// Every line of `text` as lines of `kind`, numbered on the sides given;
// libgit2 reports nothing at all for identical buffers, which are all context.
void appendAll(std::string_view text, const char* kind, bool oldSide, bool newSide,
               std::vector<DiffLine>& out) {
  for (std::int64_t n = 1; !text.empty(); ++n) {
    const size_t end = text.find('\n');
    out.push_back(DiffLine{kind, oldSide ? std::optional(n) : std::nullopt,
                           newSide ? std::optional(n) : std::nullopt,
                           std::string(text.substr(0, end))});
    text.remove_prefix(end == text.npos ? text.size() : end + 1);
  }
}

// Whether a side is small enough, and text, for a line-by-line diff.
bool diffable(std::string_view text) {
  if (text.size() > kMaxDiffBytes || text.find('\0') != text.npos) return false;
  return LineCount(text) <= kMaxDiffLines;
}

}  // namespace

qh::Result<DiffFile> Whole(std::string_view path, std::string_view oldText,
                           std::string_view newText, bool ignoreWhitespace) {
  std::string oldCopy, newCopy;
  oldText = withFinalNewline(oldText, oldCopy);
  newText = withFinalNewline(newText, newCopy);
  std::int64_t oldCount = countLines(oldText), newCount = countLines(newText);

  DiffFile file;
  file.Path = std::string(path);
  file.Lines.reserve(std::max(oldCount, newCount));
  if (oldText == newText) {
    appendAll(newText, qh::wire::kLineContext, true, true, file.Lines);
    return file;
  }

  if (int rc = gitlib::Init(); rc < 0) return qh::Unexpected(libgit2Error(path, rc));
  git_diff_options opts;
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  // Content with NUL bytes or invalid UTF-8 is still text; as binary it would have no lines.
  opts.flags |= GIT_DIFF_FORCE_TEXT;
  // Context covering the whole file gives one hunk holding every line of both sides.
  opts.context_lines = UINT32_MAX;
  opts.max_size = -1;  // else a text over 512 MB counts as binary
  if (ignoreWhitespace) opts.flags |= GIT_DIFF_IGNORE_WHITESPACE;

  Collector c{.file = &file};
  if (ignoreWhitespace) {
    c.newSide.reserve(std::size_t(newCount));
    for (std::string_view rest = newText; !rest.empty();) {
      const size_t end = rest.find('\n');
      c.newSide.push_back(rest.substr(0, end));
      rest.remove_prefix(end == rest.npos ? rest.size() : end + 1);
    }
  }
  int rc = git_diff_buffers(oldText.data(), oldText.size(), file.Path.c_str(), newText.data(),
                            newText.size(), file.Path.c_str(), &opts, nullptr, nullptr, nullptr,
                            onLine, &c);
  if (c.failure) std::rethrow_exception(c.failure);
  if (rc < 0) return qh::Unexpected(libgit2Error(path, rc));
  if (ignoreWhitespace && file.Lines.empty() && oldCount == newCount) {
    // Sides equal but for whitespace give no hunk at all, as identical ones do.
    appendAll(newText, qh::wire::kLineContext, true, true, file.Lines);
    return file;
  }
  if (c.oldLines != oldCount || c.newLines != newCount) {
    // libgit2 hands back nothing, without an error, for a text beyond its size limit.
    return qh::Unexpected(qh::Errorf("diff {}: libgit2 gave {} of {} old and {} of {} new lines",
                                     path, c.oldLines, oldCount, c.newLines, newCount));
  }
  return file;
}

std::int64_t LineCount(std::string_view text) {
  return countLines(text) + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

bool Diffable(std::string_view oldText, std::string_view newText) {
  return diffable(oldText) && diffable(newText);
}

DiffFile Replaced(std::string_view path, std::string_view oldText, std::string_view newText,
                  bool lines) {
  DiffFile file;
  file.Path = std::string(path);
  const bool same = oldText.substr(0, oldText.size() - oldText.ends_with('\n')) ==
                    newText.substr(0, newText.size() - newText.ends_with('\n'));
  if (!same) {
    file.Removed = LineCount(oldText);
    file.Added = LineCount(newText);
  }
  if (!lines) return file;
  if (same) {
    appendAll(newText, qh::wire::kLineContext, true, true, file.Lines);
  } else {
    file.Lines.reserve(std::size_t(file.Removed + file.Added));
    appendAll(oldText, qh::wire::kLineRemoved, true, false, file.Lines);
    appendAll(newText, qh::wire::kLineAdded, false, true, file.Lines);
  }
  return file;
}

}  // namespace qhd::diff
