#include "server/internal/web/pages.h"

#include <fmt/format.h>

#include <map>

#include "server/internal/fault/fault.h"
#include "server/internal/review/rules.h"
#include "server/internal/web/render.h"
#include "server/internal/web/search.h"
#include "server/internal/web/values.h"

// The pages that only read: home, explore, a stack, the search, the device
// form and the page for what is not there.
namespace qhd::web {

using fault::Kind;
using qh::Status;

namespace {

// The most results the search shows.
constexpr std::size_t kMaxResults = 500;

// A stack in a list, with the counts of its changes.
mstch::map stackItem(const store::Stack& st, const std::vector<store::Change>& changes) {
  std::size_t open = 0;
  for (const auto& c : changes) open += c.State == qh::wire::kStateOpen;
  return {{"href", Text(StackHref(st.ID))},
          {"id", Text(st.ID)},
          {"name", Text(st.Name)},
          {"repo", Text(st.Repo)},
          {"base", Text(st.Base)},
          {"owner", Text(st.Owner)},
          {"changes", Text(std::to_string(changes.size()))},
          {"open", Text(std::to_string(open))}};
}

// A change in a list.
mstch::map changeItem(const store::Change& c) {
  return {{"href", Text(ChangeHref(c.ID))}, {"id", Text(c.ID)},
          {"title", Text(c.Title)},         {"state", Text(c.State)},
          {"author", Text(c.Author)},       {"stackHref", Text(StackHref(c.StackID))},
          {"stack", Text(c.StackID)}};
}

}  // namespace

Page Home(review::Service& s, const Visit& v) {
  const std::string me = SignedIn(v);
  if (me.empty()) return Show(v, 200, "Welcome", "home.html", {});
  mstch::array queue, stacks, mine;
  auto ok = s.store.Transact([&](store::Tx& tx) -> Status {
    auto open = tx.OpenChanges(me);
    if (!open) return qh::Unexpected(open.error());
    for (const auto& c : *open)
      if (auto w = review::Waiting(c, me)) {
        mstch::map item = changeItem(c.change);
        item.emplace("revisions", Text(std::to_string(w->Revisions)));
        if (w->ReviewedRevision)
          item.emplace("reviewed", Text(std::to_string(*w->ReviewedRevision)));
        queue.push_back(std::move(item));
      }
    auto all = tx.Stacks();
    if (!all) return qh::Unexpected(all.error());
    for (const auto& st : *all) {
      if (st.Owner != me) continue;
      auto changes = tx.StackChanges(st.ID);
      if (!changes) return qh::Unexpected(changes.error());
      stacks.push_back(stackItem(st, *changes));
    }
    auto own = tx.FindChanges({qh::wire::kStateOpen, me, ""});
    if (!own) return qh::Unexpected(own.error());
    for (const auto& c : *own) mine.push_back(changeItem(c));
    return {};
  });
  if (!ok) return Trouble(v, ok.error());
  return Show(v, 200, "Home", "home.html",
              {{"queue", queue},
               {"any_queue", !queue.empty()},
               {"stacks", stacks},
               {"any_stacks", !stacks.empty()},
               {"mine", mine},
               {"any_mine", !mine.empty()}});
}

Page Explore(review::Service& s, const Visit& v) {
  mstch::array stacks;
  auto ok = s.store.Transact([&](store::Tx& tx) -> Status {
    auto all = tx.Stacks();
    if (!all) return qh::Unexpected(all.error());
    for (const auto& st : *all) {
      auto changes = tx.StackChanges(st.ID);
      if (!changes) return qh::Unexpected(changes.error());
      stacks.push_back(stackItem(st, *changes));
    }
    return {};
  });
  if (!ok) return Trouble(v, ok.error());
  return Show(v, 200, "Explore", "explore.html",
              {{"stacks", stacks}, {"any_stacks", !stacks.empty()}});
}

Page StackPage(review::Service& s, const Visit& v) {
  mstch::map context;
  std::string title;
  auto ok = s.store.Transact([&](store::Tx& tx) -> Status {
    auto stack = tx.StackByID(v.id);
    if (!stack) return qh::Unexpected(stack.error());
    if (!*stack) return qh::Unexpected(fault::Makef(Kind::NotFound, "there is no stack {}", v.id));
    auto changes = tx.StackChanges(v.id);
    if (!changes) return qh::Unexpected(changes.error());
    mstch::array items;
    for (const auto& c : *changes) {
      auto revisions = tx.Revisions(c.ID);
      if (!revisions) return qh::Unexpected(revisions.error());
      auto reviews = tx.Reviews(c.ID);
      if (!reviews) return qh::Unexpected(reviews.error());
      mstch::map item = changeItem(c);
      item.emplace("position", Text(std::to_string(c.Position)));
      item.emplace("revisions", Text(std::to_string(revisions->size())));
      item.emplace("verdicts", Verdicts(*reviews));
      items.push_back(std::move(item));
    }
    title = (*stack)->Name;
    context = stackItem(**stack, *changes);
    context.emplace("description", Text((*stack)->Description));
    context.emplace("any_items", !items.empty());
    context.emplace("items", items);
    return {};
  });
  if (!ok) return Trouble(v, ok.error());
  return Show(v, 200, title, "stack.html", std::move(context));
}

Page Search(review::Service& s, const Visit& v) {
  const std::string q = Field(v.query, "q");
  const Query query = ParseQuery(q);
  mstch::array results;
  std::size_t found = 0;
  auto ok = s.store.Transact([&](store::Tx& tx) -> Status {
    auto changes = tx.FindChanges(query.filter);
    if (!changes) return qh::Unexpected(changes.error());
    for (const auto& c : *changes) {
      if (!TitleMatches(c.Title, query.words)) continue;
      if (++found <= kMaxResults) results.push_back(changeItem(c));
    }
    return {};
  });
  if (!ok) return Trouble(v, ok.error());
  std::string count = found == 1 ? "1 change" : fmt::format("{} changes", found);
  if (found > kMaxResults) count += fmt::format(", the newest {} shown", kMaxResults);
  return Show(v, 200, q.empty() ? "Search" : "Search: " + q, "search.html",
              {{"q", Text(q)},
               {"results", results},
               {"any_results", !results.empty()},
               {"count", Text(count)}});
}

Page DeviceForm(review::Service&, const Visit& v) {
  return Show(v, 200, "Approve a sign-in", "device.html",
              {{"code", Text(Field(v.query, "code"))}, {"handle", Text(SignedIn(v))}});
}

Page NotFound(review::Service&, const Visit& v) {
  return Trouble(v, fault::Make(Kind::NotFound, "There is no page at this address."));
}

}  // namespace qhd::web
