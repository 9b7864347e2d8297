#include "server/internal/web/diffview.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "common/text/text.h"
#include "server/internal/web/pages.h"
#include "server/internal/web/render.h"
#include "server/internal/web/values.h"

namespace qhd::web {
namespace {

// Where a note sits: path, side, line.
using Place = std::tuple<std::string, std::string, std::int64_t>;

// The notes of the reviews of the shown head revision, by the line they are on.
std::map<Place, mstch::array> notesByLine(const review::ChangeView& c) {
  std::map<Place, mstch::array> out;
  for (const auto& r : c.reviews) {
    if (r.RevisionIndex != c.headRevision) continue;
    for (const auto& n : r.Notes)
      out[{n.Path, n.Side, n.Line}].push_back(mstch::map{{"reviewer", Text(r.Reviewer)},
                                                         {"body", Text(n.Body)},
                                                         {"style", Text(VerdictStyle(r.Verdict))}});
  }
  return out;
}

}  // namespace

std::string ViewQuery(const review::ChangeView& c, std::string_view alone) {
  std::string q = c.baseRevision ? fmt::format("base={}&", *c.baseRevision) : std::string();
  q += fmt::format("head={}", c.headRevision);
  if (!alone.empty()) q += "&file=" + qh::text::PercentEncode(alone);
  return q;
}

namespace {

// The address that opens the review form with a note on the line.
std::string noteHref(const review::ChangeView& c, std::string_view alone, std::string_view path,
                     std::string_view side, std::int64_t line) {
  std::string base = c.baseRevision ? fmt::format("base={}&", *c.baseRevision) : std::string();
  return fmt::format("{}?{}head={}&path={}&side={}&line={}{}#review", ChangeHref(c.change.ID), base,
                     c.headRevision, qh::text::PercentEncode(path), side, line,
                     alone.empty() ? "" : "&file=" + qh::text::PercentEncode(alone));
}

// A line's text as the page shows it: at most kDiffLineBytes, cut before a
// character that would not fit whole; and how many bytes are left out.
std::pair<std::string_view, std::size_t> shownText(std::string_view text) {
  if (text.size() <= kDiffLineBytes) return {text, 0};
  std::size_t n = kDiffLineBytes;
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80;
       ++back)
    --n;
  return {text.substr(0, n), text.size() - n};
}

// The bytes of text of a file's diff.
std::size_t textBytes(const qh::wire::DiffFile& f) {
  std::size_t n = 0;
  for (const auto& l : f.Lines) n += l.Text.size();
  return n;
}

// The line's text in pieces, each bidirectional control apart as its code
// point so that the page can mark it; nothing when it holds none.
mstch::array bidiPieces(std::string_view text) {
  mstch::array out;
  if (text.find('\xe2') == std::string_view::npos) return out;  // every one starts so
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t r = 0;
    const std::size_t n = std::max<std::size_t>(qh::text::DecodeRune(text, i, r), 1);
    if (n > 1 && qh::text::IsBidiControl(r)) {
      out.push_back(mstch::map{{"plain", Text(std::string(text.substr(plain, i - plain)))},
                               {"control", Text(fmt::format("U+{:04X}", unsigned(r)))}});
      plain = i + n;
    }
    i += n;
  }
  if (out.empty()) return out;
  out.push_back(mstch::map{{"plain", Text(std::string(text.substr(plain)))}, {"control", false}});
  return out;
}

// A size in bytes as a page shows it.
std::string bytes(std::size_t n) { return fmt::format("{} byte{}", n, n == 1 ? "" : "s"); }

// The sizes of a file that is not shown: the head's, after the old side's when that differs.
std::string sizes(const review::ViewFile& f) {
  if (f.oldSize == 0 || f.oldSize == f.newSize) return bytes(f.newSize);
  return fmt::format("{} \u2192 {}", bytes(f.oldSize), bytes(f.newSize));
}

}  // namespace

ShownFiles Files(const review::ChangeView& c, const DiffLook& look) {
  const bool canReview = look.canReview;
  const std::string_view alone = look.alone;
  auto notes = notesByLine(c);
  ShownFiles out;
  std::size_t bytesLeft = kDiffPageBytes, linesLeft = kDiffPageLines;
  for (const auto& file : c.files) {
    const qh::wire::DiffFile& f = file.diff;
    mstch::map shown{{"path", Text(f.Path)},
                     {"counts", file.text},
                     {"added", Text(std::to_string(f.Added))},
                     {"removed", Text(std::to_string(f.Removed))},
                     {"bidi", false},
                     {"shown", false}};
    if (!file.text) {
      shown["unshown"] = Text("binary or not UTF-8: not shown (" + sizes(file) + ")");
      out.files.push_back(std::move(shown));
      continue;
    }
    if (!file.diffed) {
      shown["unshown"] = Text("too large to diff: not shown (" + sizes(file) + ")");
      out.files.push_back(std::move(shown));
      continue;
    }
    const std::size_t bytes = textBytes(f);
    if (alone.empty()) {
      if (f.Lines.size() > std::min(kDiffFileLines, linesLeft) ||
          bytes > std::min(kDiffFileBytes, bytesLeft)) {
        shown["unshown"] = Text("This file's diff is too large to show here.");
        shown.emplace("aloneHref",
                      Text(fmt::format("{}?{}", ChangeHref(c.change.ID), ViewQuery(c, f.Path))));
        out.cut = true;
        out.files.push_back(std::move(shown));
        continue;
      }
      bytesLeft -= bytes;
      linesLeft -= f.Lines.size();
    }
    bool bidi = false;
    std::size_t shownBytes = 0;
    mstch::array lines;
    for (const auto& l : f.Lines) {
      if (lines.size() == kDiffAloneLines || shownBytes >= kDiffAloneBytes) {
        shown.emplace("fileCut", Text(fmt::format("Only the first {} of this file's {} diff lines "
                                                  "are shown.",
                                                  lines.size(), f.Lines.size())));
        break;
      }
      const auto [text, more] = shownText(l.Text);
      shownBytes += text.size();
      const bool added = l.Kind == qh::wire::kLineAdded, removed = l.Kind == qh::wire::kLineRemoved;
      mstch::map line{{"style", Text(added     ? "add"
                                     : removed ? "del"
                                               : "ctx")},
                      {"marker", Text(added     ? "+"
                                      : removed ? "-"
                                                : " ")},
                      {"text", Text(std::string(text))}};
      if (more > 0) line.emplace("more", Text(fmt::format("\u2026 {} more bytes", more)));
      if (auto pieces = bidiPieces(text); !pieces.empty()) {
        bidi = true;
        line["text"] = Text("");
        line.emplace("pieces", std::move(pieces));
      }
      mstch::array here;
      for (auto [side, number] : {std::pair{"old", l.OldLine}, {"new", l.NewLine}}) {
        if (!number) continue;
        line.emplace(side, Text(std::to_string(*number)));
        if (canReview)
          line.emplace(std::string(side) + "Href", Text(noteHref(c, alone, f.Path, side, *number)));
        if (auto it = notes.find({f.Path, side, *number}); it != notes.end())
          here.insert(here.end(), it->second.begin(), it->second.end());
      }
      if (!here.empty()) line.emplace("notes", here);
      lines.push_back(std::move(line));
    }
    shown["bidi"] = bidi;
    shown["shown"] = true;
    shown.emplace("lines", std::move(lines));
    out.files.push_back(std::move(shown));
  }
  return out;
}

}  // namespace qhd::web
