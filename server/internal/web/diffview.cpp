#include "server/internal/web/diffview.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "common/text/text.h"
#include "server/internal/web/pages.h"
#include "server/internal/web/render.h"
#include "server/internal/web/values.h"

namespace qhd::web {

std::string ViewQuery(const review::ChangeView& c, std::string_view alone) {
  std::string q = c.baseRevision ? fmt::format("base={}&", *c.baseRevision) : std::string();
  q += fmt::format("head={}", c.headRevision);
  if (!alone.empty()) q += "&file=" + qh::text::PercentEncode(alone);
  return q;
}

namespace {

// The query of this view as `look` shows it, with the page of file diffs
// `page` (none for the first).
std::string lookQuery(const review::ChangeView& c, const DiffLook& look, std::int64_t page) {
  std::string q = ViewQuery(c, look.alone);
  if (look.ignoreWhitespace) q += "&ws=ignore";
  if (page > 1) q += fmt::format("&page={}", page);
  return q;
}

// The address that opens the review form with a note on the line: a query
// alone, relative to the change's page, since a page may hold thousands.
std::string noteHref(const review::ChangeView& c, const DiffLook& look, std::string_view path,
                     std::string_view side, std::int64_t line) {
  return fmt::format("?{}&path={}&side={}&line={}", lookQuery(c, look, look.page),
                     qh::text::PercentEncode(path), side, line);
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

bool SplitLayout(std::string_view asked, std::string_view cookie) {
  if (asked == "split" || asked == "unified") return asked == "split";
  return cookie == "split";
}

std::string LayoutCookie(bool split, bool tls) {
  return fmt::format("{}={}; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax{}", kLayoutCookie,
                     split ? "split" : "unified", tls ? "; Secure" : "");
}

namespace {

// A hunk or a fold as files.html reads it. mstch copies every map that a
// section pushes, and a diff's maps hold most of the page: a segment is
// pushed by pointer instead, and its rows are copied once, when read.
class Segment : public mstch::object {
 public:
  Segment() {
    register_methods(this, {{"hunk", &Segment::hunk},
                            {"fold", &Segment::fold},
                            {"header", &Segment::header},
                            {"summary", &Segment::summary},
                            {"split", &Segment::split},
                            {"linked", &Segment::linked},
                            {"rows", &Segment::rows},
                            {"splitRows", &Segment::splitRows},
                            {"foldRows", &Segment::foldRows}});
  }

  bool isHunk = false, isSplit = false, isLinked = false;
  mstch::node headerText = false, summaryText = false;              // a hunk's, a fold's
  mstch::node unified = false, sideBySide = false, folded = false;  // the rows of one kind

 private:
  mstch::node hunk() { return isHunk; }
  mstch::node fold() { return !isHunk; }
  mstch::node header() { return headerText; }
  mstch::node summary() { return summaryText; }
  mstch::node split() { return isSplit; }
  mstch::node linked() { return isLinked; }
  mstch::node rows() { return unified; }
  mstch::node splitRows() { return sideBySide; }
  mstch::node foldRows() { return folded; }
};

// What a page shows of one file: its lines (cut where the file alone stops)
// with the notes beside them, and the notes whose line changed since.
class FileView {
 public:
  FileView(const review::ChangeView& c, const DiffLook& look, const review::ViewFile& file)
      : c_(c), look_(look), f_(file.diff) {
    for (const auto& n : c.notes)
      if (n.note.Path == f_.Path) {
        if (n.line)
          threads_[{n.note.Side, *n.line}].push_back(thread(n));
        else
          earlier_.push_back(thread(n));
        if (!n.note.Resolved) ++open_;
      }
  }

  std::size_t open() const { return open_; }

  // The file's hunks and folds, and what it lists above them, into `shown`.
  void fill(mstch::map& shown) {
    std::vector<const qh::wire::DiffLine*> lines;
    std::size_t bytes = 0;
    for (const auto& l : f_.Lines) {
      if (lines.size() == kDiffAloneLines || bytes >= kDiffAloneBytes) {
        shown.emplace("fileCut", Text(fmt::format("Only the first {} of this file's {} diff lines "
                                                  "are shown.",
                                                  lines.size(), f_.Lines.size())));
        break;
      }
      bytes += shownText(l.Text).first.size();
      lines.push_back(&l);
    }
    // A line shows in a hunk when a change or a note is within kContextLines
    // of it, or when it needs more than its plain text (a cut, a control
    // character): folds hold only plain unchanged lines, which render cheaply.
    auto noted = [&](const qh::wire::DiffLine& l) {
      return (l.OldLine && threads_.contains({qh::wire::kSideOld, *l.OldLine})) ||
             (l.NewLine && threads_.contains({qh::wire::kSideNew, *l.NewLine}));
    };
    std::vector<bool> near(lines.size(), false), anchor(lines.size(), false);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      anchor[i] = lines[i]->Kind != qh::wire::kLineContext || noted(*lines[i]);
      const auto [text, more] = shownText(lines[i]->Text);
      near[i] = more > 0 || text.find('\xe2') != std::string_view::npos;
    }
    std::size_t since = kContextLines + 1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      since = anchor[i] ? 0 : since + 1;
      if (since <= kContextLines) near[i] = true;
    }
    since = kContextLines + 1;
    for (std::size_t i = lines.size(); i-- > 0;) {
      since = anchor[i] ? 0 : since + 1;
      if (since <= kContextLines) near[i] = true;
    }
    mstch::array segments;
    std::int64_t oldBefore = 0, newBefore = 0;  // the last numbers before a segment
    for (std::size_t from = 0; from < lines.size();) {
      std::size_t to = from;
      while (to < lines.size() && near[to] == near[from]) ++to;
      std::span<const qh::wire::DiffLine* const> run(lines.data() + from, to - from);
      segments.push_back(
          std::shared_ptr<mstch::object>(segment(run, near[from], oldBefore, newBefore)));
      for (const auto* l : run) {
        if (l->OldLine) oldBefore = *l->OldLine;
        if (l->NewLine) newBefore = *l->NewLine;
      }
      from = to;
    }
    shown["bidi"] = bidi_;
    shown.emplace("segments", std::move(segments));
    shown["hasEarlier"] = !earlier_.empty();
    shown["earlier"] = std::move(earlier_);
  }

 private:
  // A note as a thread: who wrote it, what, on which revision, whether it is
  // resolved, and the button that resolves or reopens it for its writer and
  // the change's author.
  mstch::map thread(const review::ViewNote& n) const {
    mstch::map out{
        {"reviewer", Text(n.reviewer)},
        {"body", Text(n.note.Body)},
        {"style", Text(VerdictStyle(n.verdict))},
        {"resolved", n.note.Resolved},
        {"where", Text(fmt::format("{} line {} ({})", n.note.Path, n.note.Line, n.note.Side))},
        {"onRevision", false},
        {"resolveAction", false},
        {"replyAction", false},
        {"replies", repliesTo(n.note.ID)}};
    // Anyone signed in takes part in the thread while the change is open.
    if (!look_.viewer.empty() && c_.change.State == qh::wire::kStateOpen) {
      out["replyAction"] = Text(fmt::format("{}/notes/{}/replies", ChangeHref(c_.change.ID),
                                            qh::text::PercentEncode(n.note.ID)));
      out.emplace("replyField", Text("reply-" + n.note.ID));
    }
    if (n.revision != c_.headRevision) {
      out["onRevision"] = Text(std::to_string(n.revision));
      out.emplace("revisionHref",
                  Text(fmt::format("{}?head={}", ChangeHref(c_.change.ID), n.revision)));
    }
    if (!look_.viewer.empty() && (look_.viewer == n.reviewer || look_.viewer == c_.change.Author)) {
      out["resolveAction"] = Text(
          fmt::format("{}/notes/{}", ChangeHref(c_.change.ID), qh::text::PercentEncode(n.note.ID)));
      out.emplace("resolveValue", Text(n.note.Resolved ? "false" : "true"));
      out.emplace("resolveLabel", Text(n.note.Resolved ? "Reopen" : "Resolve"));
    }
    return out;
  }

  // The replies to the note `id`, oldest first.
  mstch::array repliesTo(std::string_view id) const {
    mstch::array out;
    for (const auto& r : c_.replies)
      if (r.NoteID == id)
        out.push_back(mstch::map{{"writer", Text(r.Writer)},
                                 {"body", Text(r.Body)},
                                 {"written", When(r.WrittenAt, look_.now)}});
    return out;
  }

  // One side's number of a line, when it has one, and its link to a note on
  // it: an unchanged line is noted on its new side only, as both sides hold
  // it. Every key is set, so that none is looked up in an enclosing section.
  void number(mstch::map& cell, std::string_view side, const qh::wire::DiffLine& l) const {
    const std::optional<std::int64_t>& n =
        side == std::string_view(qh::wire::kSideOld) ? l.OldLine : l.NewLine;
    cell["num"] = false;
    cell["href"] = false;
    cell["label"] = false;
    if (!n) return;
    cell["num"] = Text(std::to_string(*n));
    if (!look_.canReview) return;
    if (l.Kind == qh::wire::kLineContext && side == std::string_view(qh::wire::kSideOld)) return;
    cell["href"] = Text(noteHref(c_, look_, f_.Path, side, *n));
    cell["label"] = Text(fmt::format("note on {} line {} ({})", f_.Path, *n, side));
  }

  // A line's code: its marker, its text cut to kDiffLineBytes with each
  // bidirectional control marked, and its style.
  mstch::map code(const qh::wire::DiffLine& l) {
    const auto [text, more] = shownText(l.Text);
    const bool added = l.Kind == qh::wire::kLineAdded, removed = l.Kind == qh::wire::kLineRemoved;
    mstch::map out{{"style", Text(added     ? "add"
                                  : removed ? "del"
                                            : "ctx")},
                   {"marker", Text(added     ? "+"
                                   : removed ? "-"
                                             : " ")},
                   {"text", Text(std::string(text))},
                   {"more", false},
                   {"pieces", false}};
    if (more > 0) out["more"] = Text(fmt::format("\u2026 {} more bytes", more));
    if (auto pieces = bidiPieces(text); !pieces.empty()) {
      bidi_ = true;
      out["text"] = Text("");
      out["pieces"] = std::move(pieces);
    }
    return out;
  }

  // The threads on a side's line, appended to `out`.
  void notesOn(std::string_view side, const std::optional<std::int64_t>& line, mstch::array& out) {
    if (!line) return;
    auto it = threads_.find({std::string(side), *line});
    if (it == threads_.end()) return;
    out.insert(out.end(), it->second.begin(), it->second.end());
  }

  // A folded line: unchanged, plain text, no note; both numbers, and their
  // links when the reader may review. Short keys: a fold holds many.
  mstch::map foldRow(const qh::wire::DiffLine& l) const {
    const std::int64_t o = l.OldLine.value_or(0), n = l.NewLine.value_or(0);
    mstch::map row{
        {"o", Text(std::to_string(o))}, {"n", Text(std::to_string(n))}, {"t", Text(l.Text)}};
    if (look_.canReview) {
      row.emplace("nh", Text(noteHref(c_, look_, f_.Path, qh::wire::kSideNew, n)));
      row.emplace("nl", Text(fmt::format("note on {} line {} (new)", f_.Path, n)));
    }
    return row;
  }

  // A unified row: both numbers, then the code.
  mstch::map unifiedRow(const qh::wire::DiffLine& l) {
    mstch::map row = code(l);
    mstch::map oldCell, newCell;
    number(oldCell, qh::wire::kSideOld, l);
    number(newCell, qh::wire::kSideNew, l);
    row.emplace("oldCell", std::move(oldCell));
    row.emplace("newCell", std::move(newCell));
    mstch::array notes;
    notesOn(qh::wire::kSideOld, l.OldLine, notes);
    notesOn(qh::wire::kSideNew, l.NewLine, notes);
    row.emplace("threads", std::move(notes));
    return row;
  }

  // A side of a split row: the number and the code of the line, or empty.
  mstch::map half(const qh::wire::DiffLine* l, std::string_view side, mstch::array& notes) {
    mstch::map out{{"blank", true}, {"num", false}, {"href", false}, {"label", false}};
    if (l == nullptr) return out;
    const auto& line = side == std::string_view(qh::wire::kSideOld) ? l->OldLine : l->NewLine;
    out.merge(code(*l));
    out["blank"] = false;
    number(out, side, *l);
    notesOn(side, line, notes);
    return out;
  }

  // Split rows: context beside itself, each run of removed lines beside the
  // added lines that follow it.
  mstch::array splitRows(std::span<const qh::wire::DiffLine* const> run) {
    mstch::array rows;
    auto push = [&](const qh::wire::DiffLine* left, const qh::wire::DiffLine* right) {
      mstch::array notes;
      mstch::map row{{"left", half(left, qh::wire::kSideOld, notes)},
                     {"right", half(right, qh::wire::kSideNew, notes)}};
      row.emplace("threads", std::move(notes));
      rows.push_back(std::move(row));
    };
    for (std::size_t i = 0; i < run.size();) {
      if (run[i]->Kind == qh::wire::kLineContext) {
        push(run[i], run[i]);
        ++i;
        continue;
      }
      std::size_t removed = i, added = i;
      while (added < run.size() && run[added]->Kind == qh::wire::kLineRemoved) ++added;
      std::size_t end = added;
      while (end < run.size() && run[end]->Kind == qh::wire::kLineAdded) ++end;
      for (std::size_t k = 0; k < std::max(added - removed, end - added); ++k)
        push(removed + k < added ? run[removed + k] : nullptr,
             added + k < end ? run[added + k] : nullptr);
      i = end;
    }
    return rows;
  }

  // A hunk with its header, or a fold of unchanged lines.
  std::shared_ptr<Segment> segment(std::span<const qh::wire::DiffLine* const> run, bool hunk,
                                   std::int64_t oldBefore, std::int64_t newBefore) {
    std::int64_t oldStart = 0, oldCount = 0, newStart = 0, newCount = 0;
    for (const auto* l : run) {
      if (l->OldLine && oldCount++ == 0) oldStart = *l->OldLine;
      if (l->NewLine && newCount++ == 0) newStart = *l->NewLine;
    }
    // A side without lines in the hunk is numbered after its line before, as diff does.
    if (oldCount == 0) oldStart = oldBefore;
    if (newCount == 0) newStart = newBefore;
    auto out = std::make_shared<Segment>();
    out->isHunk = hunk;
    out->isSplit = look_.split;
    out->isLinked = look_.canReview;
    if (hunk)
      out->headerText =
          Text(fmt::format("@@ -{},{} +{},{} @@", oldStart, oldCount, newStart, newCount));
    else
      // A fold holds only context: both sides have every one of its lines.
      out->summaryText =
          Text(fmt::format("{} unchanged line{} (lines {}\u2013{})", run.size(),
                           run.size() == 1 ? "" : "s", newStart, newStart + newCount - 1));
    if (!hunk) {
      mstch::array rows;
      rows.reserve(run.size());
      for (const auto* l : run) rows.push_back(foldRow(*l));
      out->folded = std::move(rows);
    } else if (look_.split) {
      out->sideBySide = splitRows(run);
    } else {
      mstch::array rows;
      rows.reserve(run.size());
      for (const auto* l : run) rows.push_back(unifiedRow(*l));
      out->unified = std::move(rows);
    }
    return out;
  }

  const review::ChangeView& c_;
  const DiffLook& look_;
  const qh::wire::DiffFile& f_;
  std::map<std::pair<std::string, std::int64_t>, mstch::array> threads_;
  mstch::array earlier_;
  std::size_t open_ = 0;
  bool bidi_ = false;
};

// What happened to the file, as the list and its heading say it: a letter
// with its word for screen readers, where it came from, and whether its old
// side is unknown.
void markOf(const review::ViewFile& file, mstch::map& entry) {
  std::string word = file.status, letter = "M";
  if (file.status == review::kFileAdded) letter = "A";
  if (file.status == review::kFileDeleted) letter = "D";
  if (file.status == review::kFileRenamed) letter = "R";
  if (file.baseUnknown) {
    letter = "?";
    word = "base unknown";
  }
  entry.emplace("mark", Text(letter));
  entry.emplace("markWord", Text(word));
  entry.emplace("markStyle", Text(letter == "?" ? "unknown" : file.status));
  entry.emplace("from", file.renamedFrom.empty() ? mstch::node(false) : Text(file.renamedFrom));
  entry.emplace("deleted", file.status == review::kFileDeleted);
  entry.emplace("baseUnknown", file.baseUnknown);
}

}  // namespace

ShownFiles Files(const review::ChangeView& c, const DiffLook& look) {
  const std::string href = ChangeHref(c.change.ID);
  const std::size_t pageCount =
      std::max<std::size_t>(1, (c.files.size() + kFilesPerPage - 1) / kFilesPerPage);
  const std::size_t page =
      std::clamp<std::size_t>(std::size_t(std::max<std::int64_t>(look.page, 1)), 1, pageCount);
  ShownFiles out;
  mstch::array list, diffs;
  std::size_t bytesLeft = kDiffPageBytes, linesLeft = kDiffPageLines;
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    const review::ViewFile& file = c.files[i];
    const qh::wire::DiffFile& f = file.diff;
    // A file moved whole shows once, where it went.
    if (!file.renamedTo.empty()) continue;
    const std::string anchor = fmt::format("file-{}", i + 1);
    const std::size_t onPage = i / kFilesPerPage + 1;
    FileView view(c, look, file);
    mstch::map entry{
        {"path", Text(f.Path)},
        {"counts", file.text},
        {"added", Text(std::to_string(f.Added))},
        {"removed", Text(std::to_string(f.Removed))},
        {"openNotes", view.open() == 0 ? mstch::node(false)
                                       : Text(fmt::format("{} open note{}", view.open(),
                                                          view.open() == 1 ? "" : "s"))},
        {"listHref",
         Text(onPage == page ? "#" + anchor
                             : fmt::format("{}?{}#{}", href,
                                           lookQuery(c, look, std::int64_t(onPage)), anchor))}};
    markOf(file, entry);
    list.push_back(entry);
    if (onPage != page) continue;
    mstch::map shown = std::move(entry);
    shown.emplace("anchor", Text(anchor));
    shown.emplace("bidi", false);
    shown.emplace("shown", false);
    shown.emplace("earlier", false);
    shown.emplace("hasEarlier", false);
    if (file.status == review::kFileRenamed && f.Removed == 0 &&
        std::all_of(f.Lines.begin(), f.Lines.end(),
                    [](const auto& l) { return l.Kind == qh::wire::kLineAdded; })) {
      shown["unshown"] = Text("Renamed from " + file.renamedFrom + "; its content is unchanged.");
      diffs.push_back(std::move(shown));
      continue;
    }
    if (!file.text) {
      shown["unshown"] = Text("binary or not UTF-8: not shown (" + sizes(file) + ")");
      diffs.push_back(std::move(shown));
      continue;
    }
    if (!file.diffed) {
      shown["unshown"] = Text("too large to diff: not shown (" + sizes(file) + ")");
      diffs.push_back(std::move(shown));
      continue;
    }
    const std::size_t bytes = textBytes(f);
    if (look.alone.empty()) {
      if (f.Lines.size() > std::min(kDiffFileLines, linesLeft) ||
          bytes > std::min(kDiffFileBytes, bytesLeft)) {
        shown["unshown"] = Text("This file's diff is too large to show here.");
        shown.emplace("aloneHref", Text(fmt::format("{}?{}", href, ViewQuery(c, f.Path))));
        out.cut = true;
        diffs.push_back(std::move(shown));
        continue;
      }
      bytesLeft -= bytes;
      linesLeft -= f.Lines.size();
    }
    view.fill(shown);
    shown["shown"] = true;
    diffs.push_back(std::move(shown));
  }
  mstch::array pages;
  if (pageCount > 1)
    for (std::size_t p = 1; p <= pageCount; ++p)
      pages.push_back(mstch::map{
          {"number", Text(std::to_string(p))},
          {"current", p == page},
          {"pageHref", Text(fmt::format("{}?{}", href, lookQuery(c, look, std::int64_t(p))))}});
  // The switches keep everything else of the view.
  DiffLook other = look;
  other.ignoreWhitespace = !look.ignoreWhitespace;
  const std::string here = lookQuery(c, look, std::int64_t(page));
  out.files = mstch::map{
      {"list", std::move(list)},
      {"diffs", std::move(diffs)},
      {"hasPages", !pages.empty()},
      {"pages", std::move(pages)},
      {"perPage", Text(std::to_string(kFilesPerPage))},
      {"split", look.split},
      {"layoutHref",
       Text(fmt::format("{}?{}&layout={}", href, here, look.split ? "unified" : "split"))},
      {"layoutLabel", Text(look.split ? "Unified view" : "Side-by-side view")},
      {"wsHref", Text(fmt::format("{}?{}", href, lookQuery(c, other, std::int64_t(page))))},
      {"wsLabel",
       Text(look.ignoreWhitespace ? "Show whitespace changes" : "Hide whitespace changes")},
      {"fileCount",
       Text(fmt::format("{} file{}", c.files.size(), c.files.size() == 1 ? "" : "s"))}};
  return out;
}

}  // namespace qhd::web
