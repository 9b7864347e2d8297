#include "cli/cmd/qh/review.h"

#include "cli/cmd/qh/auth.h"
#include "cli/cmd/qh/stack.h"
#include "cli/internal/api/calls.h"
#include "cli/internal/ui/ui.h"

namespace qh {
namespace {

std::string readState(const wire::PendingReview& p) {
  if (!p.ReviewedRevision) return ui::Yellow("new");
  return fmt::format("r{}..r{}", *p.ReviewedRevision, p.Revisions);
}

void printQueue(const std::vector<wire::PendingReview>& queue) {
  ui::Rows rows{{ui::Bold("ID"), ui::Bold("AUTHOR"), ui::Bold("STATE"), ui::Bold("TITLE")}};
  for (const auto& p : queue) {
    rows.push_back(
        {ui::Clean(p.ID), ui::Clean(p.Author), readState(p), ui::Clean(truncate(p.Title, 42))});
  }
  ui::Table(rows);
}

// Which range the answer covers; the service decides, whatever was asked.
std::string rangeLine(const wire::DiffScope& scope) {
  if (scope.Mode == wire::kScopeIncremental && scope.BaseRevision) {
    return fmt::format("Showing r{}..r{}, what landed since your last review", *scope.BaseRevision,
                       valueOr(scope.HeadRevision));
  }
  return "Showing the whole change";
}

// The line with the mark of its kind, styled by its kind.
std::string diffLine(const wire::DiffLine& l) {
  bool added = l.Kind == wire::kLineAdded, removed = l.Kind == wire::kLineRemoved;
  std::string line = added ? "+ " : removed ? "- " : "  ";
  line += ui::Clean(l.Text);
  return added ? ui::Green(line) : removed ? ui::Red(line) : ui::Dim(line);
}

void printFile(const wire::DiffFile& f) {
  ui::Say("{}  {} {}", ui::Bold(ui::Clean(f.Path)), ui::Green(fmt::format("+{}", f.Added)),
          ui::Red(fmt::format("-{}", f.Removed)));
  for (const auto& l : f.Lines) ui::SayLine(diffLine(l));
  ui::Say("");
}

}  // namespace

std::int64_t valueOr(const std::optional<std::int64_t>& v) { return v.value_or(0); }

void runReview(const Args& args) {
  subcommand(args, {{"list", reviewList}, {"show", reviewShow}}, "usage: qh review <list|show>");
}

void reviewList(const Args&) {
  SignedIn s = client();
  const auto queue = must(s.client.PendingReviews());
  if (queue.empty()) {
    ui::Say("{} Nothing is waiting on you.", ui::Green("ok"));
    return;
  }
  printQueue(queue);
  ui::Say("");
  ui::Say("{}", ui::Dim(fmt::format("qh review show <id> reads the diff. {}",
                                    wire::OpenChangesURL(serverOf(s.config)))));
}

void reviewShow(const Args& args) {
  if (args.empty()) ui::Fail("usage: qh review show <change-id> [--full]");
  // The first word is always the change id, even when it reads "--full".
  std::string scope = hasSwitch(args, 1, "--full") ? "" : wire::kScopeIncremental;
  SignedIn s = client();
  const auto detail = must(s.client.Change(args[0], scope));
  const wire::ChangeInfo& c = detail.Change;

  ui::Say("{}", ui::Bold(ui::Clean(c.Title)));
  ui::Say("{}", ui::Dim(ui::Clean(fmt::format("{}  by {}", c.ID, c.Author))));
  ui::Say("{}", ui::Dim(rangeLine(detail.Scope)));
  ui::Say("");
  if (detail.Files.empty()) {
    ui::Say("Nothing new. You have seen every line at the current head.");
    return;
  }
  for (const auto& f : detail.Files) printFile(f);
  ui::Say("{}", ui::Dim(fmt::format("Leave notes and a verdict at {}",
                                    wire::ChangeURL(serverOf(s.config), ui::Clean(c.ID)))));
}

}  // namespace qh
