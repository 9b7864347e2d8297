/*
 * Builds read-only pages for the web handlers. The handlers that list things check their input
 * first, fill mstch values inside one s.store.Read callback and render with Show after it returns.
 * A failure inside the callback leaves as its Status and becomes a Trouble page, so a half-filled
 * list is not rendered. Longer lists are walked by number: BeforeParam reads where to start, the
 * store answers with Older, and OlderHref turns that into the link to the next page. In that chain
 * 0 means the newest page on the way in and no further page on the way out.
 */
#include "server/internal/web/pages.h"

#include <fmt/format.h>

#include <charconv>
#include <map>

#include "common/text/text.h"
#include "server/internal/fault/fault.h"
#include "server/internal/review/accounts.h"
#include "server/internal/review/landing.h"
#include "server/internal/review/rules.h"
#include "server/internal/web/forms.h"
#include "server/internal/web/render.h"
#include "server/internal/web/search.h"
#include "server/internal/web/values.h"

// The pages that only read: home, explore, a stack, the search, the device
// form and the page for what is not there.
namespace qhd::web {

using fault::Kind;
using qh::Status;

namespace {

// The most results the search shows on a page.
constexpr std::size_t kMaxResults = 500;
// The most matches the search counts: past it the page says "more than", and
// a common word costs no more to count than a rare one.
constexpr std::int64_t kMaxCounted = 1000;
// The most stacks explore shows on a page, and the most of each list on the home page.
constexpr std::size_t kMaxListed = 100;

// A stack in a list, with the counts of its changes.
mstch::map stackItem(const store::StackSummary& s) {
  const store::Stack& st = s.stack;
  return {{"href", Text(StackHref(st.ID))},
          {"id", Text(st.ID)},
          {"name", Text(st.Name)},
          {"repo", Text(st.Repo)},
          {"base", Text(st.Base)},
          {"owner", Text(st.Owner)},
          {"changes", Text(std::to_string(s.Changes))},
          {"open", Text(std::to_string(s.Open))}};
}

// A change in a list.
mstch::map changeItem(const store::Change& c) {
  return {{"href", Text(ChangeHref(c.ID))}, {"id", Text(c.ID)},
          {"title", Text(c.Title)},         {"state", Text(c.State)},
          {"author", Text(c.Author)},       {"stackHref", Text(StackHref(c.StackID))},
          {"stack", Text(c.StackID)}};
}

}  // namespace

qh::Result<std::int64_t> BeforeParam(const Visit& v) {
  const std::string text = Field(v.query, "before");
  std::int64_t n = 0;
  // This is the only way 0 comes back as a success, so callers can pass it on as "from the
  // newest"; a typed 0 is refused below.
  if (text.empty()) return 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text and ec reports overflow: "12" gives 12, while "12x",
  // "+12", "-3" and "99999999999999999999" are all BadRequest.
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0)
    return qh::Unexpected(
        fault::Makef(Kind::BadRequest, "before must be a positive number, not {}", text));
  return n;
}

std::string OlderHref(std::string_view path, std::string_view q, std::int64_t older) {
  if (older == 0) return "";
  if (q.empty()) return fmt::format("{}?before={}", path, older);
  // The query is typed text, so it is encoded: a bare & in it would end q and start another
  // parameter. The path goes in as given.
  return fmt::format("{}?q={}&before={}", path, qh::text::PercentEncode(q), older);
}

Page Home(review::Service& s, const Visit& v) {
  const std::string me = SignedIn(v);
  // Returns before the read, because an empty handle must not reach the queries below:
  // StackSummaries with an empty owner is how Explore lists everyone's stacks.
  if (me.empty()) return Show(v, 200, "Welcome", "home.html", {});
  mstch::array queue, stacks, mine;
  auto ok = s.store.Read([&](store::Tx& tx) -> Status {
    auto open = tx.QueueCandidates(me);
    if (!open) return qh::Unexpected(open.error());
    // The candidates are only a first selection. review::Waiting decides which of them wait for
    // this user, and those it gives nothing for are left out.
    for (const auto& c : *open)
      if (auto w = review::Waiting(c, me)) {
        mstch::map item = changeItem(c.change);
        item.emplace("revisions", Text(std::to_string(w->Revisions)));
        // Without an earlier review the key stays out, so the template can tell "not reviewed yet"
        // from a revision number.
        if (w->ReviewedRevision)
          item.emplace("reviewed", Text(std::to_string(*w->ReviewedRevision)));
        queue.push_back(std::move(item));
      }
    // Starts at 0, the newest, and leaves own->Older unused: the home page has no link to older
    // stacks.
    auto own = tx.StackSummaries(me, 0, kMaxListed);
    if (!own) return qh::Unexpected(own.error());
    for (const auto& st : own->Items) stacks.push_back(stackItem(st));
    auto changes = tx.FindChanges({qh::wire::kStateOpen, me, ""}, kMaxListed);
    if (!changes) return qh::Unexpected(changes.error());
    for (const auto& c : changes->Items) mine.push_back(changeItem(c));
    return {};
  });
  if (!ok) return Trouble(v, ok.error());
  // A section over an array repeats for each item, so whatever the template shows once for a whole
  // list needs a flag of its own beside the array.
  return Show(v, 200, "Home", "home.html",
              {{"queue", queue},
               {"any_queue", !queue.empty()},
               {"stacks", stacks},
               {"any_stacks", !stacks.empty()},
               {"mine", mine},
               {"any_mine", !mine.empty()}});
}

Page Explore(review::Service& s, const Visit& v) {
  auto before = BeforeParam(v);
  if (!before) return Trouble(v, before.error());
  mstch::array stacks;
  std::string older;
  auto ok = s.store.Read([&](store::Tx& tx) -> Status {
    // The empty owner stands for everyone; *before is 0 on the first page and otherwise the Older
    // of the page before it.
    auto page = tx.StackSummaries("", *before, kMaxListed);
    if (!page) return qh::Unexpected(page.error());
    for (const auto& st : page->Items) stacks.push_back(stackItem(st));
    older = OlderHref("/explore", "", page->Older);
    return {};
  });
  if (!ok) return Trouble(v, ok.error());
  return Show(v, 200, "Explore", "explore.html",
              {{"stacks", stacks},
               {"any_stacks", !stacks.empty()},
               {"older", Text(older)},
               {"any_older", !older.empty()}});
}

Page StackPage(review::Service& s, const Visit& v) {
  mstch::map context;
  std::string title;
  auto ok = s.store.Read([&](store::Tx& tx) -> Status {
    auto stack = tx.StackByID(v.id);
    if (!stack) return qh::Unexpected(stack.error());
    // There are two ways to have no stack: the Result holds a store error, or it succeeds with
    // nothing inside. Only the second is NotFound.
    if (!*stack) return qh::Unexpected(fault::Makef(Kind::NotFound, "there is no stack {}", v.id));
    auto changes = tx.StackChanges(v.id);
    if (!changes) return qh::Unexpected(changes.error());
    // Open starts at 0 and is counted in the loop below, so stackItem(summary) has to wait until
    // the loop is done.
    store::StackSummary summary{**stack, std::int64_t(changes->size()), 0};
    // Runs parallel to the changes: (*landing)[i] is about (*changes)[i], so neither list may be
    // reordered or filtered before the loop.
    auto landing = review::StackLandReasons(tx, *changes);
    if (!landing) return qh::Unexpected(landing.error());
    auto reviewers = tx.StackReviewers(v.id);
    if (!reviewers) return qh::Unexpected(reviewers.error());
    mstch::array items;
    for (std::size_t i = 0; i < changes->size(); ++i) {
      const store::Change& c = (*changes)[i];
      // The comparison adds 1 for an open change and 0 for any other.
      summary.Open += c.State == qh::wire::kStateOpen;
      auto revisions = tx.Revisions(c.ID);
      if (!revisions) return qh::Unexpected(revisions.error());
      auto reviews = tx.Reviews(c.ID);
      if (!reviews) return qh::Unexpected(reviews.error());
      mstch::map item = changeItem(c);
      item.emplace("position", Text(std::to_string(c.Position)));
      item.emplace("revisions", Text(std::to_string(revisions->size())));
      // Verdicts are shown relative to the newest revision, taken as the last in the list. A
      // change without revisions passes 0, since back() on an empty list is undefined.
      item.emplace("verdicts",
                   Verdicts(*reviews, revisions->empty() ? 0 : revisions->back().Index));
      // Reasons about landing matter only while a change is open; for others the key is left out.
      if (c.State == qh::wire::kStateOpen) item.emplace("landing", LandingValue((*landing)[i]));
      if (!c.LandedCommit.empty()) item.emplace("landedAs", Text(c.LandedCommit.substr(0, 7)));
      items.push_back(std::move(item));
    }
    title = (*stack)->Name;
    // This assignment replaces the whole context, so the stack's extra values can only be added
    // after it.
    context = stackItem(summary);
    context.emplace("description", Text((*stack)->Description));
    context.emplace("any_items", !items.empty());
    context.emplace("items", items);
    mstch::array named;
    for (const auto& h : *reviewers) named.push_back(mstch::map{{"handle", Text(h)}});
    context.emplace("reviewers", named);
    // The address of the reviewers form is given only to the stack's owner. The test for an empty
    // handle keeps a visitor from matching a stack whose owner is empty.
    if (!SignedIn(v).empty() && SignedIn(v) == (*stack)->Owner)
      context.emplace("reviewersAction", Text(StackHref(v.id) + "/reviewers"));
    return {};
  });
  if (!ok) return Trouble(v, ok.error());
  return Show(v, 200, title, "stack.html", std::move(context));
}

Page Search(review::Service& s, const Visit& v) {
  const std::string q = Field(v.query, "q");
  Query query = ParseQuery(q);
  // Both the words and the start are checked before the store is opened, so a refused search costs
  // no read.
  if (auto refused = QueryRefusal(query)) return Trouble(v, *refused);
  auto before = BeforeParam(v);
  if (!before) return Trouble(v, before.error());
  query.filter.Before = *before;
  mstch::array results;
  std::int64_t found = 0;
  std::string older;
  auto ok = s.store.Read([&](store::Tx& tx) -> Status {
    // Counts to one past the limit, which tells exactly 1000 matches from more: 1000 is shown as a
    // number, 1001 as "more than 1000".
    auto count = tx.CountChanges(query.filter, kMaxCounted + 1);
    if (!count) return qh::Unexpected(count.error());
    found = *count;
    auto page = tx.FindChanges(query.filter, kMaxResults);
    if (!page) return qh::Unexpected(page.error());
    for (const auto& c : page->Items) results.push_back(changeItem(c));
    // Carries q as it was typed, not the parsed filter, so that the older page parses to the same
    // search.
    older = OlderHref("/search", q, page->Older);
    return {};
  });
  if (!ok) return Trouble(v, ok.error());
  // A count of 1 reads "1 change", 0 reads "0 changes", 700 reads "700 changes, the newest 500
  // shown", and 1001 reads "more than 1000 changes, the newest 500 shown".
  std::string count = found > kMaxCounted ? fmt::format("more than {} changes", kMaxCounted)
                      : found == 1        ? "1 change"
                                          : fmt::format("{} changes", found);
  if (std::size_t(found) > kMaxResults) count += fmt::format(", the newest {} shown", kMaxResults);
  return Show(v, 200, q.empty() ? "Search" : "Search: " + q, "search.html",
              {{"q", Text(q)},
               {"results", results},
               {"any_results", !results.empty()},
               {"count", Text(count)},
               {"older", Text(older)},
               {"any_older", !older.empty()}});
}

Page DeviceFormWith(review::Service& s, const Visit& v, int status, const std::string& code,
                    const std::string& handle, const std::string& error) {
  const std::string me = SignedIn(v);
  // The signed-in handle wins over whatever handle was typed.
  mstch::map context{{"code", Text(code)}, {"handle", Text(me.empty() ? handle : me)}};
  if (!error.empty()) context.emplace("error", Text(error));
  // At most one of signed_in, password and via_proxy is set. A signed-in browser gets signed_in
  // whatever the mode, and the accounts are looked up only for the password form.
  if (!me.empty()) {
    context.emplace("signed_in", true);
  } else if (s.auth.mode == review::AuthMode::Password) {
    context.emplace("password", true);
    auto none = review::NoAccounts(s);
    // The first test is for a failed lookup, the second for its answer.
    if (!none) return Trouble(v, none.error());
    if (*none) context.emplace("no_accounts", true);
  } else if (s.auth.mode == review::AuthMode::Header) {
    context.emplace("via_proxy", true);
  }
  return Show(v, status, "Approve a sign-in", "device.html", std::move(context));
}

Page DeviceForm(review::Service& s, const Visit& v) {
  return DeviceFormWith(s, v, 200, Field(v.query, "code"), "", "");
}

// The service is unused but stays in the signature so that the function fits PageHandler.
Page NotFound(review::Service&, const Visit& v) {
  return Trouble(v, fault::Make(Kind::NotFound, "There is no page at this address."));
}

}  // namespace qhd::web
