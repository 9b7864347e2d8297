#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

#include "common/text/text.h"
#include "server/internal/fault/fault.h"
#include "server/internal/review/answers.h"
#include "server/internal/review/landing.h"
#include "server/internal/review/operations.h"
#include "server/internal/review/rules.h"
#include "server/internal/web/diffview.h"
#include "server/internal/web/pages.h"
#include "server/internal/web/render.h"
#include "server/internal/web/values.h"

// One change: its revisions, the diff between two chosen revisions with the
// reviews' notes beside their lines, the reviews, and the forms its reader may use.
namespace qhd::web {

using fault::Kind;

namespace {

// Blank note rows in the review form.
constexpr int kNoteRows = 3;

// A revision number from the query; none when absent, empty or 0.
qh::Result<std::optional<std::int64_t>> revisionParam(const Visit& v, std::string_view name) {
  const std::string text = Field(v.query, name);
  std::int64_t n = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0)
    return qh::Unexpected(
        fault::Makef(Kind::BadRequest, "the {} revision must be a number, not {}", name, text));
  if (n == 0) return std::nullopt;
  return n;
}

// The first line of a commit message.
std::string subject(std::string_view message) {
  return std::string(message.substr(0, message.find('\n')));
}

// The reviews, each note with its identifier and, for its writer and the
// change's author (`me`), the button that resolves or reopens it.
mstch::array reviews(const review::ChangeView& c, std::string_view me, clock::Time now) {
  const std::int64_t newest = c.revisions.empty() ? 0 : c.revisions.back().Index;
  mstch::array out;
  for (const auto& r : c.reviews) {
    mstch::array notes;
    for (const auto& n : r.Notes) {
      mstch::map note{{"id", Text(n.ID)},     {"path", Text(n.Path)},
                      {"side", Text(n.Side)}, {"line", Text(std::to_string(n.Line))},
                      {"body", Text(n.Body)}, {"resolved", n.Resolved}};
      if (!me.empty() && (me == r.Reviewer || me == c.change.Author)) {
        note.emplace("resolveAction", Text(fmt::format("{}/notes/{}", ChangeHref(c.change.ID),
                                                       qh::text::PercentEncode(n.ID))));
        note.emplace("resolveValue", Text(n.Resolved ? "false" : "true"));
        note.emplace("resolveLabel", Text(n.Resolved ? "Reopen" : "Resolve"));
      }
      notes.push_back(std::move(note));
    }
    mstch::map item{{"reviewer", Text(r.Reviewer)},
                    {"word", Text(VerdictWord(r.Verdict))},
                    {"style", Text(VerdictStyle(r.Verdict))},
                    {"revision", Text(std::to_string(r.RevisionIndex))},
                    {"submittedAt", When(r.SubmittedAt, now)},
                    {"stale", Text(r.RevisionIndex == newest
                                       ? ""
                                       : fmt::format("on revision {}; the change is now at "
                                                     "revision {}",
                                                     r.RevisionIndex, newest))},
                    {"notes", notes}};
    if (!r.Body.empty()) item.emplace("body", Text(r.Body));
    out.push_back(std::move(item));
  }
  return out;
}

// The two lists the revision chooser offers.
void chooser(const review::ChangeView& c, mstch::map& context) {
  mstch::array bases{mstch::map{
      {"value", Text("0")}, {"label", Text("before the change")}, {"selected", !c.baseRevision}}};
  mstch::array heads;
  for (const auto& r : c.revisions) {
    const std::string n = std::to_string(r.Index);
    if (r.Index < c.headRevision || (c.baseRevision && r.Index == *c.baseRevision))
      bases.push_back(mstch::map{{"value", Text(n)},
                                 {"label", Text("revision " + n)},
                                 {"selected", c.baseRevision == r.Index}});
    heads.push_back(mstch::map{{"value", Text(n)},
                               {"label", Text("revision " + n)},
                               {"selected", r.Index == c.headRevision}});
  }
  context.emplace("bases", bases);
  context.emplace("heads", heads);
}

// One note row of the review form as it is shown.
struct NoteRow {
  std::string path, side = qh::wire::kSideNew, line, text;
  bool focus = false;
};

// The note rows: those the reader filled in and sent back for one more
// ("Add a note"), with a blank one after them; else the line the reader
// picked in the diff, then blank ones.
std::vector<NoteRow> noteRows(const Visit& v) {
  std::vector<NoteRow> rows;
  const auto paths = FieldValues(v.form, "note_path"), sides = FieldValues(v.form, "note_side"),
             lines = FieldValues(v.form, "note_line"), texts = FieldValues(v.form, "note_body");
  auto at = [](const std::vector<std::string>& values, std::size_t i) {
    return i < values.size() ? values[i] : std::string();
  };
  rows.reserve(std::max(texts.size() + 1, std::size_t(kNoteRows)));
  for (std::size_t i = 0; i < texts.size(); ++i)
    rows.push_back({at(paths, i), at(sides, i), at(lines, i), texts[i]});
  if (!rows.empty()) {
    rows.push_back({});
    rows.back().focus = true;
    return rows;
  }
  if (const std::string picked = Field(v.query, "path"); !picked.empty())
    rows.push_back({picked, Field(v.query, "side"), Field(v.query, "line"), "", true});
  while (rows.size() < std::size_t(kNoteRows)) rows.push_back({});
  return rows;
}

// The review form: its verdict and text as sent back, the paths of the diff
// to put notes on, and its note rows.
mstch::map reviewForm(const Visit& v, const review::ChangeView& c) {
  mstch::array rows;
  for (const auto& row : noteRows(v)) {
    mstch::array paths;
    for (const auto& f : c.files)
      if (f.text)
        paths.push_back(
            mstch::map{{"path", Text(f.diff.Path)}, {"selected", f.diff.Path == row.path}});
    rows.push_back(mstch::map{{"paths", paths},
                              {"line", Text(row.line)},
                              {"text", Text(row.text)},
                              {"old", row.side == qh::wire::kSideOld},
                              {"focus", row.focus}});
  }
  std::string verdict = Field(v.form, "verdict");
  if (verdict.empty()) verdict = qh::wire::kVerdictComment;
  // The revision shown is the one reviewed, whatever is pushed meanwhile.
  return {{"action", Text(ChangeHref(c.change.ID) + "/review")},
          {"revision", Text(std::to_string(c.headRevision))},
          {"body", Text(Field(v.form, "body"))},
          {"approve", verdict == qh::wire::kVerdictApprove},
          {"request", verdict == qh::wire::kVerdictRequestChanges},
          {"comment", verdict == qh::wire::kVerdictComment},
          {"rows", rows}};
}

// Where the change sits in its stack: the stack's name, "change 2 of 5",
// and the changes before and after it.
qh::Status stackPlace(review::Service& s, const store::Change& change, mstch::map& context) {
  return s.store.Read([&](store::Tx& tx) -> qh::Status {
    auto stack = tx.StackByID(change.StackID);
    if (!stack) return qh::Unexpected(stack.error());
    auto changes = tx.StackChanges(change.StackID);
    if (!changes) return qh::Unexpected(changes.error());
    if (const auto& found = *stack; found.has_value())
      context.emplace("stackName", Text(found.value().Name));
    const auto& all = *changes;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].ID != change.ID) continue;
      context.emplace("place", Text(fmt::format("change {} of {}", i + 1, all.size())));
      auto neighbour = [&](std::size_t at) {
        return mstch::map{{"href", Text(ChangeHref(all[at].ID))}, {"title", Text(all[at].Title)}};
      };
      if (i > 0) context.emplace("previous", neighbour(i - 1));
      if (i + 1 < all.size()) context.emplace("next", neighbour(i + 1));
    }
    return {};
  });
}

// What the diff shows, in words, with the way to the other view.
void scopeOf(const review::ChangeView& c, bool sinceReview, mstch::map& context) {
  if (c.revisions.empty()) {
    context.emplace("scope", Text("No revision has been pushed yet."));
    return;
  }
  if (!c.baseRevision) {
    context.emplace("scope", Text(fmt::format("The whole change at revision {}", c.headRevision)));
    return;
  }
  if (!sinceReview) {
    context.emplace("scope", Text(fmt::format("Revision {} against revision {}", c.headRevision,
                                              *c.baseRevision)));
    return;
  }
  context.emplace("scope", Text(fmt::format("Since your review of revision {}: revision {} "
                                            "against revision {}",
                                            *c.baseRevision, c.headRevision, *c.baseRevision)));
  context.emplace("wholeHref",
                  Text(fmt::format("{}?base=0&head={}", ChangeHref(c.change.ID), c.headRevision)));
}

// The change page as `v` sees it; `readRepository` tells whether it holds
// content from a repository's base branch.
Page changePage(review::Service& s, const Visit& v, bool& readRepository) {
  auto base = revisionParam(v, "base");
  if (!base) return Trouble(v, base.error());
  auto head = revisionParam(v, "head");
  if (!head) return Trouble(v, head.error());
  const std::string me = SignedIn(v);
  // One file alone, when asked; a page needs no lines of files too large to diff.
  const std::string alone = Field(v.query, "file");
  const bool ignoreWhitespace = Field(v.query, "ws") == "ignore";
  review::Scope scope{false, *base, *head, false, std::nullopt, ignoreWhitespace, true};
  if (!alone.empty()) scope.path = alone;
  // A reviewer opens the change on what is new since their last review.
  scope.sinceEarlierReview =
      !me.empty() && Field(v.query, "base").empty() && Field(v.query, "head").empty();
  auto view = review::LoadChange(s, v.id, me, scope);
  if (!view) return Trouble(v, view.error());
  readRepository = view->readRepository;
  if (!alone.empty() && view->files.empty())
    return Trouble(
        v, fault::Makef(Kind::NotFound, "this diff of the change {} has no file {}", v.id, alone));
  const store::Change& change = view->change;

  const bool hasRevision = !view->revisions.empty();
  const bool canReview = !me.empty() && hasRevision && !review::ReviewRefusal(change, me);
  const bool canClose = !me.empty() && !review::CloseRefusal(change, me, qh::wire::kStateMerged);
  const clock::Time now = s.clock();
  const std::int64_t newest = hasRevision ? view->revisions.back().Index : 0;
  mstch::array revisions;
  for (const auto& r : view->revisions)
    revisions.push_back(
        mstch::map{{"index", Text(std::to_string(r.Index))},
                   {"subject", Text(subject(r.Message))},
                   {"pushedAt", When(r.PushedAt, now)},
                   {"pushedBy", Text(r.PushedBy)},
                   {"href", Text(fmt::format("{}?head={}", ChangeHref(change.ID), r.Index))},
                   {"shown", r.Index == view->headRevision}});
  // The layout asked for in the query, else the one the browser remembers.
  const std::string layout = Field(v.query, "layout");
  const bool split = SplitLayout(layout, v.layout);
  std::int64_t filePage = 1;
  if (const std::string p = Field(v.query, "page"); !p.empty()) {
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), filePage);
    if (ec != std::errc() || end != p.data() + p.size() || filePage < 1)
      return Trouble(v, fault::Makef(Kind::BadRequest, "the page must be a number, not {}", p));
  }
  ShownFiles shown =
      Files(*view, DiffLook{canReview, alone, split, ignoreWhitespace, filePage, me, now});
  mstch::map context{{"id", Text(change.ID)},
                     {"changeTitle", Text(change.Title)},
                     {"summary", Text(change.Summary)},
                     {"author", Text(change.Author)},
                     {"createdAt", When(change.CreatedAt, now)},
                     {"state", Text(change.State)},
                     {"stackHref", Text(StackHref(change.StackID))},
                     {"stack", Text(change.StackID)},
                     {"href", Text(ChangeHref(change.ID))},
                     {"any_revisions", !revisions.empty()},
                     {"revisions", revisions},
                     {"revisionCount", Text(std::to_string(view->revisions.size()))},
                     {"revisionWord", Text(view->revisions.size() == 1 ? "revision" : "revisions")},
                     {"verdicts", Verdicts(view->reviews, newest)},
                     {"any_verdicts", !view->reviews.empty()},
                     {"files", std::move(shown.files)},
                     {"reviews", reviews(*view, me, now)},
                     {"hasRevision", hasRevision},
                     {"own", !me.empty() && me == change.Author}};
  if (auto placed = stackPlace(s, change, context); !placed) return Trouble(v, placed.error());
  scopeOf(*view, scope.sinceEarlierReview, context);
  if (shown.cut)
    context.emplace("cutNotice", Text("Some files' diffs are too large to show on this page; "
                                      "each has a link to view it alone."));
  if (!alone.empty()) {
    context.emplace("aloneFile", Text(alone));
    context.emplace("everyFileHref",
                    Text(fmt::format("{}?{}", ChangeHref(change.ID), ViewQuery(*view, ""))));
  }
  if (hasRevision) chooser(*view, context);
  if (!change.StateReason.empty()) context.emplace("stateReason", Text(change.StateReason));
  if (!change.LandedCommit.empty())
    context.emplace("landedAs", Text(change.LandedCommit.substr(0, 7)));
  if (change.State == qh::wire::kStateOpen) {
    auto landing = review::Landable(s, change.ID);
    if (!landing) return Trouble(v, landing.error());
    context.emplace("landing", LandingValue(landing->reasons));
    if (!landing->waitsOn.empty()) context.emplace("waitsOn", Text(landing->waitsOn));
  }
  if (canReview) context.emplace("review", reviewForm(v, *view));
  if (canClose) context.emplace("closeAction", Text(ChangeHref(change.ID) + "/state"));
  if (!me.empty() && !review::CloseRefusal(change, me, qh::wire::kStateOpen))
    context.emplace("restoreAction", Text(ChangeHref(change.ID) + "/state"));
  Page page = Show(v, 200, change.Title, "change.html", std::move(context));
  if (SplitLayout(layout, "") != SplitLayout(v.layout, "") && !layout.empty())
    page.cookie = LayoutCookie(split, v.tls);
  return page;
}

}  // namespace

Page ReviewFormAgain(review::Service& s, const Visit& v) {
  // The page of the revision the form reviews, the form as it was sent.
  Visit shown = v;
  shown.query = {{"head", Field(v.form, "revision")}};
  bool readRepository = false;
  return changePage(s, shown, readRepository);
}

Page ChangePage(review::Service& s, const Visit& v) {
  auto slot = review::LookUp(s, KeptPageKey("change", v));
  if (slot.found) return Unmarked(v, Page{200, *slot.found, "", "", 0});
  bool readRepository = false;
  Page p = changePage(s, ForKeeping(v), readRepository);
  KeepPage(s, slot, p, readRepository);
  return Unmarked(v, std::move(p));
}

}  // namespace qhd::web
