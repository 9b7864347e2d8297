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
mstch::array reviews(const review::ChangeView& c, std::string_view me) {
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
                    {"submittedAt", Text(r.SubmittedAt)},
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

// The review form: the paths of the diff to put notes on, and its note rows,
// the first one filled from the line the reader picked.
mstch::map reviewForm(const Visit& v, const review::ChangeView& c) {
  const std::string pickedPath = Field(v.query, "path");
  mstch::array rows;
  for (int i = 0; i < kNoteRows; ++i) {
    const bool picked = i == 0 && !pickedPath.empty();
    mstch::array paths;
    for (const auto& f : c.files)
      if (f.text)
        paths.push_back(mstch::map{{"path", Text(f.diff.Path)},
                                   {"selected", picked && f.diff.Path == pickedPath}});
    const std::string side = picked ? Field(v.query, "side") : "new";
    rows.push_back(mstch::map{{"paths", paths},
                              {"line", Text(picked ? Field(v.query, "line") : "")},
                              {"old", side == "old"},
                              {"focus", picked}});
  }
  // The revision shown is the one reviewed, whatever is pushed meanwhile.
  return {{"action", Text(ChangeHref(c.change.ID) + "/review")},
          {"revision", Text(std::to_string(c.headRevision))},
          {"rows", rows}};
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
  mstch::array revisions;
  for (const auto& r : view->revisions)
    revisions.push_back(mstch::map{{"index", Text(std::to_string(r.Index))},
                                   {"subject", Text(subject(r.Message))},
                                   {"pushedAt", Text(r.PushedAt)},
                                   {"pushedBy", Text(r.PushedBy)}});
  std::string range = fmt::format("The whole change at revision {}", view->headRevision);
  if (!hasRevision) range = "No revision has been pushed yet.";
  if (const auto& base = view->baseRevision)
    range = fmt::format("Revision {} against revision {}", view->headRevision, *base);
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
      Files(*view, DiffLook{canReview, alone, split, ignoreWhitespace, filePage, me});
  mstch::map context{{"id", Text(change.ID)},
                     {"changeTitle", Text(change.Title)},
                     {"summary", Text(change.Summary)},
                     {"author", Text(change.Author)},
                     {"state", Text(change.State)},
                     {"stackHref", Text(StackHref(change.StackID))},
                     {"stack", Text(change.StackID)},
                     {"href", Text(ChangeHref(change.ID))},
                     {"any_revisions", !revisions.empty()},
                     {"revisions", revisions},
                     {"revisionCount", Text(std::to_string(view->revisions.size()))},
                     {"revisionWord", Text(view->revisions.size() == 1 ? "revision" : "revisions")},
                     {"scope", Text(range)},
                     {"files", std::move(shown.files)},
                     {"reviews", reviews(*view, me)},
                     {"hasRevision", hasRevision},
                     {"own", !me.empty() && me == change.Author}};
  if (shown.cut)
    context.emplace("cutNotice", Text("Some files' diffs are too large to show on this page; "
                                      "each has a link to view it alone."));
  if (!alone.empty()) {
    context.emplace("aloneFile", Text(alone));
    context.emplace("everyFileHref",
                    Text(fmt::format("{}?{}", ChangeHref(change.ID), ViewQuery(*view, ""))));
  }
  if (hasRevision) chooser(*view, context);
  if (!change.LandedCommit.empty())
    context.emplace("landedAs", Text(change.LandedCommit.substr(0, 7)));
  if (change.State == qh::wire::kStateOpen) {
    auto landing = review::Landable(s, change.ID);
    if (!landing) return Trouble(v, landing.error());
    context.emplace("landing", LandingValue(landing->reasons));
  }
  if (canReview) context.emplace("review", reviewForm(v, *view));
  if (canClose) context.emplace("closeAction", Text(ChangeHref(change.ID) + "/state"));
  Page page = Show(v, 200, change.Title, "change.html", std::move(context));
  if (SplitLayout(layout, "") != SplitLayout(v.layout, "") && !layout.empty())
    page.cookie = LayoutCookie(split, v.tls);
  return page;
}

}  // namespace

Page ChangePage(review::Service& s, const Visit& v) {
  auto slot = review::LookUp(s, KeptPageKey("change", v));
  if (slot.found) return Unmarked(v, Page{200, *slot.found, "", "", 0});
  bool readRepository = false;
  Page p = changePage(s, ForKeeping(v), readRepository);
  KeepPage(s, slot, p, readRepository);
  return Unmarked(v, std::move(p));
}

}  // namespace qhd::web
