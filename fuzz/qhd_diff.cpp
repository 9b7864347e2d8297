// The service's whole-file diff (qhd::diff::Whole) of any two texts. Read
// without its removed lines, the diff must be the new text, line by line; read
// without its added lines, the old text. Each side's line numbers count up
// from 1 on exactly the lines that side has, and the counts match the lines.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "server/internal/diff/diff.h"

namespace qh::fuzz {
namespace {

// A text's lines: split at "\n", which a last line may lack.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = std::min(text.find('\n'), text.size());
    out.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

// The lines of the diff that one side has, checking that side's numbering.
std::vector<std::string_view> Side(const wire::DiffFile& d, std::string_view without,
                                   bool oldSide) {
  std::vector<std::string_view> out;
  for (const auto& l : d.Lines) {
    const auto& number = oldSide ? l.OldLine : l.NewLine;
    if (l.Kind == without) {
      QH_CHECK(!number, "a {} line has a number on the {} side", l.Kind, oldSide ? "old" : "new");
      continue;
    }
    QH_CHECK(number && *number == std::int64_t(out.size()) + 1,
             "line {} of the {} side is numbered {}", out.size() + 1, oldSide ? "old" : "new",
             number ? std::to_string(*number) : "nothing");
    out.push_back(l.Text);
  }
  return out;
}

std::string ShowLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (auto l : lines) out += Show(l) + "\n";
  return out;
}

void Check(std::string_view oldText, std::string_view newText) {
  auto d = qhd::diff::Whole("f", oldText, newText);
  QH_CHECK(d.has_value(), "the diff failed: {}", d ? "" : d.error().message);
  QH_CHECK(d->Path == "f", "the path came back as {}", Show(d->Path));
  std::int64_t added = 0, removed = 0;
  for (const auto& l : d->Lines) {
    QH_CHECK(l.Kind == "added" || l.Kind == "removed" || l.Kind == "context", "a line of kind {}",
             Show(l.Kind));
    added += l.Kind == "added";
    removed += l.Kind == "removed";
    QH_CHECK(oldText != newText || l.Kind == "context", "equal texts differ at {}", Show(l.Text));
  }
  QH_CHECK(d->Added == added && d->Removed == removed, "counts {}+ {}- for {} added, {} removed",
           d->Added, d->Removed, added, removed);
  auto oldLines = Side(*d, "added", true), newLines = Side(*d, "removed", false);
  QH_CHECK(oldLines == Lines(oldText), "the old side differs from the old text\ndiff:\n{}text:\n{}",
           ShowLines(oldLines), ShowLines(Lines(oldText)));
  QH_CHECK(newLines == Lines(newText), "the new side differs from the new text\ndiff:\n{}text:\n{}",
           ShowLines(newLines), ShowLines(Lines(newText)));
}

}  // namespace
}  // namespace qh::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string oldText = in.ConsumeRandomLengthString();
  std::string newText = in.ConsumeRemainingBytesAsString();
  qh::fuzz::Check(oldText, newText);
  return 0;
}
