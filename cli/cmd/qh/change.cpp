/*
 * Lists a stack's changes as a table and shows one change with its revisions and reviews.
 * runChange picks the view from the first word; each view signs in, makes one request and prints
 * only once must has accepted the answer, so a failed request leaves standard output empty. Text
 * from the service goes through ui::Clean before a style is put around it, because cleaning
 * afterwards would escape the style's own codes too.
 */
#include "cli/cmd/qh/change.h"

#include "cli/cmd/qh/auth.h"
#include "cli/cmd/qh/stack.h"
#include "cli/internal/api/calls.h"
#include "cli/internal/ui/ui.h"

namespace qh {
namespace {

// Service text cut to `limit` bytes of what the service sent, then made safe to print.
std::string cut(std::string_view s, size_t limit) { return ui::Clean(truncate(s, limit)); }

void printChangeTable(const std::vector<wire::Change>& changes) {
  ui::Rows rows{{ui::Bold("#"), ui::Bold("ID"), ui::Bold("STATE"), ui::Bold("REV"),
                 ui::Bold("AUTHOR"), ui::Bold("TITLE")}};
  for (const auto& c : changes) {
    // The title's limit counts raw bytes and includes the dots: a 41-byte title keeps 37 bytes and
    // gains "...". Escaping comes after the cut, so it can widen the result.
    rows.push_back({itoa(c.Position), ui::Clean(c.ID), ui::Clean(c.State),
                    fmt::format("r{}", itoa(c.Revisions)), ui::Clean(c.Author), cut(c.Title, 40)});
  }
  ui::Table(rows);
}

// The heading is printed even when the list is empty, unlike the one in printReviews.
void printRevisions(const std::vector<wire::Revision>& revisions) {
  ui::Say("");
  ui::Say("{}", ui::Bold("Revisions"));
  for (const auto& r : revisions)
    ui::Say("  r{}  {}  {}", r.Index, cut(r.Message, 50), ui::Dim(ui::Clean(r.PushedBy)));
}

void printReviews(const std::vector<wire::Review>& reviews) {
  if (reviews.empty()) return;
  ui::Say("");
  ui::Say("{}", ui::Bold("Reviews"));
  for (const auto& r : reviews) {
    ui::Say("  {} {} ({})", ui::Clean(r.Reviewer), verdictWord(r.Verdict),
            plural(std::int64_t(r.Notes.size()), "note"));
    for (const auto& n : r.Notes) {
      ui::Say("    [{}] {}:{} {}", n.Resolved ? ui::Green("x") : " ", ui::Clean(n.Path), n.Line,
              cut(n.Body, 60));
    }
  }
}

}  // namespace

// Matches exact bytes, so "Approve" reads as "commented". The service's own word is never printed,
// so it needs no cleaning.
std::string verdictWord(std::string_view verdict) {
  if (verdict == wire::kVerdictApprove) return ui::Green("approved");
  if (verdict == wire::kVerdictRequestChanges) return ui::Red("requested changes");
  return ui::Dim("commented");
}

std::string itoa(std::int64_t n) { return fmt::format("{}", n); }

void runChange(const Args& args) {
  subcommand(args, {{"list", changeList}, {"view", changeView}}, "usage: qh change <list|view>");
}

void changeList(const Args& args) {
  // The link is read before the sign-in is tested, so an unlinked branch is
  // reported even to a signed-out user.
  std::string stackID = args.empty() ? requireLink().StackID : args[0];
  SignedIn s = client();
  const auto [stack, changes] = must(s.client.StackChanges(stackID));

  ui::Say("{}  {}", ui::Bold(ui::Clean(stack.Name)), ui::Dim(ui::Clean(stack.Repo)));
  ui::Say("");
  if (changes.empty()) {
    ui::Say("This stack has no changes yet.");
    return;
  }
  printChangeTable(changes);
  ui::Say("");
  // The id comes from the answer, not the argument: asking for stk_1 can print the address of
  // stk_real.
  ui::Say("{}", ui::Dim(wire::StackURL(serverOf(s.config), ui::Clean(stack.ID))));
}

void changeView(const Args& args) {
  if (args.empty()) ui::Fail("usage: qh change view <change-id>");
  SignedIn s = client();
  const auto detail = must(s.client.Change(args[0], ""));
  const wire::ChangeInfo& c = detail.Change;

  ui::Say("{}", ui::Bold(ui::Clean(c.Title)));
  ui::Say("{}", ui::Dim(ui::Clean(fmt::format("{}  {}  by {}", c.ID, c.State, c.Author))));
  if (!c.Summary.empty()) {
    ui::Say("");
    ui::Say("{}", ui::Clean(c.Summary));
  }
  printRevisions(detail.Revisions);
  printReviews(detail.Reviews);
  ui::Say("");
  ui::Say("{}", ui::Blue(wire::ChangeURL(serverOf(s.config), ui::Clean(c.ID))));
}

}  // namespace qh
