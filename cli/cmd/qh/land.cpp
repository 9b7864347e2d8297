#include "cli/cmd/qh/land.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cli/cmd/qh/auth.h"
#include "cli/cmd/qh/stack.h"
#include "cli/internal/api/calls.h"
#include "cli/internal/gitutil/git.h"
#include "cli/internal/ui/ui.h"
#include "common/text/text.h"

namespace qh {
namespace {

constexpr char kRemote[] = "origin";

// One change of the stack with what the service says of its landing.
struct Step {
  wire::Change change;
  wire::Landable verdict;  // asked only of changes that are neither merged nor abandoned

  bool merged() const { return change.State == wire::kStateMerged; }
  bool abandoned() const { return change.State == wire::kStateAbandoned; }
  // Whether it stands in the way of the changes above it.
  bool blocks() const { return !merged() && !abandoned() && !verdict.Landable; }
};

using Steps = std::vector<Step>;
// Change id to the full id of the commit that carries it.
using CommitOf = std::map<std::string, std::string>;

std::string shortHash(const std::string& sha) { return sha.substr(0, 8); }

// The stack's changes from the bottom up, each open one asked whether it may land.
Steps check(api::Client& client, std::vector<wire::Change> changes) {
  std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Position, a.ID) < std::tie(b.Position, b.ID);
  });
  Steps steps;
  for (auto& c : changes) {
    Step step{std::move(c), {}};
    if (!step.merged() && !step.abandoned()) step.verdict = must(client.LandCheck(step.change.ID));
    steps.push_back(std::move(step));
  }
  return steps;
}

std::string reasons(const Step& s) {
  std::vector<std::string> cleaned;
  cleaned.reserve(s.verdict.Reasons.size());
  for (const auto& r : s.verdict.Reasons) cleaned.push_back(ui::Clean(r));
  return cleaned.empty() ? "cannot land" : fmt::format("{}", fmt::join(cleaned, "; "));
}

void printSteps(const Steps& steps) {
  for (const auto& s : steps) {
    std::string state = s.merged()      ? ui::Dim("merged")
                        : s.abandoned() ? ui::Dim("abandoned")
                        : s.blocks()    ? ui::Red(reasons(s))
                                        : ui::Green("landable");
    ui::Say("{}  {}  {}", ui::Clean(s.change.ID), state, ui::Clean(truncate(s.change.Title, 40)));
  }
}

// The index of the highest change to land: `wanted`, or without it the
// highest that every open change up to it may land with. None when nothing
// can land; ends the run when `wanted` cannot.
std::optional<size_t> target(const Steps& steps, const std::string& wanted) {
  std::optional<size_t> top;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.blocks()) {
      if (wanted.empty()) break;
      ui::Fail("{} cannot land yet: {}", ui::Clean(s.change.ID), reasons(s));
    }
    if (!s.merged() && !s.abandoned()) top = i;
    if (s.change.ID == wanted) return top;
  }
  return top;
}

// The branch of origin the stack lands on: the stack's base as the service
// keeps it, else the link's, less a leading "origin/".
std::string baseBranch(const wire::Stack& stack, const link& l) {
  std::string base = stack.Base.empty() ? l.Base : stack.Base;
  if (base.starts_with("origin/")) base.erase(0, 7);
  return base;
}

// The newest commit of each change of `ids` among `commits` (oldest first).
CommitOf newestOf(const std::vector<gitutil::Commit>& commits, const std::set<std::string>& ids) {
  CommitOf found;
  for (const auto& c : commits)
    if (ids.contains(c.ChangeID)) found[c.ChangeID] = c.SHA;
  return found;
}

// Pushes the commits of the changes `pushing` (bottom first) to `branch` of
// origin, whose tip is `tip`, and gives the commit each change landed as.
// Refuses unless they sit on the tip and the push carries nothing else.
CommitOf push(const std::vector<std::string>& pushing, const std::string& tip,
              const std::string& branch) {
  const std::set<std::string> ids(pushing.begin(), pushing.end());
  const CommitOf local = newestOf(must(gitutil::Commits(tip)), ids);
  for (const auto& id : pushing)
    if (!local.contains(id))
      ui::Fail("no commit between {}/{} and HEAD carries {}. Run qh submit first.", kRemote, branch,
               ui::Clean(id));
  const std::string& top = local.at(pushing.back());
  if (!must(gitutil::IsAncestor(tip, local.at(pushing.front()))))
    ui::Fail("your commits do not sit on {}/{}, which has moved. Run qh sync first.", kRemote,
             branch);
  const auto carried = must(gitutil::Commits(tip, top));
  for (const auto& c : carried)
    if (!ids.contains(c.ChangeID))
      ui::Fail("{} would land too, but it is not one of the changes that can land.",
               shortHash(c.SHA));
  CommitOf landed = newestOf(carried, ids);
  for (const auto& id : pushing)
    if (!landed.contains(id))
      ui::Fail("{} is not below {}, so the push would leave it out. Run qh sync first.",
               ui::Clean(id), shortHash(top));
  must(gitutil::PushCommit(kRemote, top, branch), "could not push");
  return landed;
}

}  // namespace

void stackLand(const Args& args) {
  const bool dryRun = hasSwitch(args, 0, "--dry-run") || hasSwitch(args, 0, "-n");
  const std::string wanted =
      args.empty() || args[0] == "--dry-run" || args[0] == "-n" ? "" : args[0];
  requireGit();
  const link l = requireLink();
  SignedIn s = client();
  const auto [stack, changes] = must(s.client.StackChanges(l.StackID));
  const Steps steps = check(s.client, changes);
  if (!wanted.empty() &&
      std::none_of(steps.begin(), steps.end(), [&](auto& st) { return st.change.ID == wanted; }))
    ui::Fail("{} is not a change of this stack.", text::Quote(wanted));
  if (dryRun) {
    printSteps(steps);
    ui::Say("");
    ui::Say("{}", ui::Dim("Nothing was pushed. Drop --dry-run to land."));
    return;
  }
  for (const auto& st : steps)
    if (st.change.ID == wanted && st.merged()) {
      ui::Say("{} has landed already.", ui::Clean(wanted));
      return;
    }
  if (std::all_of(steps.begin(), steps.end(),
                  [](auto& st) { return st.merged() || st.abandoned(); })) {
    ui::Say("Nothing to land: no change of the stack is open.");
    return;
  }
  const auto top = target(steps, wanted);
  if (!top) {
    printSteps(steps);
    ui::Say("");
    ui::Say("Nothing can land yet.");
    return;
  }

  std::vector<const Step*> landing;
  for (size_t i = 0; i <= *top; ++i)
    if (!steps[i].merged() && !steps[i].abandoned()) landing.push_back(&steps[i]);
  std::set<std::string> ids;
  for (const Step* st : landing) ids.insert(st->change.ID);

  const std::string branch = baseBranch(stack, l);
  const std::string tip =
      must(gitutil::FetchBranch(kRemote, branch), fmt::format("could not fetch {}", branch));
  // Changes already on the base (pushed by a run that stopped before it
  // recorded them, or merged there another way) are recorded, not pushed.
  CommitOf landedAs = must(gitutil::CommitsCarrying(tip, ids));
  const CommitOf onBase = landedAs;
  std::vector<std::string> pushing;
  for (const Step* st : landing)
    if (!onBase.contains(st->change.ID)) pushing.push_back(st->change.ID);
  if (!pushing.empty()) landedAs.merge(push(pushing, tip, branch));

  for (const Step* st : landing) {
    const std::string id = ui::Clean(st->change.ID);
    const std::string& sha = landedAs.at(st->change.ID);
    must(s.client.Land(st->change.ID, sha),
         fmt::format("could not record {} as landed ({} is on {}/{}; run qh stack land again)", id,
                     shortHash(sha), kRemote, branch));
    ui::Say("{}  {}  {}", ui::Dim(shortHash(sha)),
            onBase.contains(st->change.ID)
                ? ui::Dim(fmt::format("recorded {}, already on {}", id, ui::Clean(branch)))
                : ui::Green("landed " + id),
            ui::Clean(truncate(st->change.Title, 40)));
  }
  ui::Say("");
  ui::Say("{} {} landed on {}.", ui::Green("ok"), plural(std::int64_t(landing.size()), "change"),
          ui::Clean(branch));
  // Without a change named, say where landing stopped and why.
  if (wanted.empty())
    for (size_t i = *top + 1; i < steps.size(); ++i)
      if (steps[i].blocks()) {
        ui::Say("{} cannot land yet: {}", ui::Clean(steps[i].change.ID), reasons(steps[i]));
        break;
      }
  ui::Say("{}", ui::Blue(wire::StackURL(serverOf(s.config), ui::Clean(l.StackID))));
}

}  // namespace qh
