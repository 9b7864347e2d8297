/*
 * Carries out the qh stack commands: runStack picks a handler by word, and the handler calls the
 * service and prints the answer. create and link write a small JSON file under .git that ties the
 * working copy to a stack; status reads it back to set the service's changes beside the local
 * commits, while list and reviewers do without it. Argument and repository checks come before
 * client(), so a bad call stops before a request is sent.
 */
#include "cli/cmd/qh/stack.h"

#include <fmt/ranges.h>

#include <map>
#include <string>
#include <vector>

#include "cli/cmd/qh/auth.h"
#include "cli/cmd/qh/land.h"
#include "cli/internal/api/calls.h"
#include "cli/internal/gitutil/git.h"
#include "cli/internal/ui/ui.h"
#include "common/fsys/fsys.h"

namespace qh {
namespace {

// One row of the status table: the commit beside the change it names.
std::vector<std::string> statusRow(const gitutil::Commit& commit,
                                   const std::map<std::string, wire::Change>& changes) {
  std::string state;
  if (commit.ChangeID.empty()) {
    state = ui::Yellow("new");
  } else if (auto it = changes.find(commit.ChangeID); it != changes.end()) {
    state = fmt::format("r{} {}", it->second.Revisions, ui::Clean(it->second.State));
  } else {
    state = ui::Red("missing on server");
  }
  // The subject is cut before it is cleaned, so the limit of 40 applies to the raw text, and a
  // control character spelled out afterwards can make the cell wider.
  return {commit.SHA.substr(0, 8), commit.ChangeID.empty() ? "-" : ui::Clean(commit.ChangeID),
          state, ui::Clean(truncate(commit.Subject, 40))};
}

}  // namespace

// Names the fields for codec::DecodeText. The keys must stay the same as those saveLink writes by
// hand, or a saved link would not read back.
void Describe(codec::Fields& f, link& l) {
  f.add("stack_id", l.StackID).add("base", l.Base).add("branch", l.Branch);
}

// The path is relative to the current directory, so a run from a subdirectory looks there and not
// at the repository's top. Loading calls this too, so even a read creates the directory.
Result<std::string> linkPath() {
  const std::string dir = ".git/quillhouse";
  if (auto s = fsys::MakeDirs(dir, 0755); !s)
    return Unexpected(Wrapf(s.error(), "could not create {}", dir));
  return dir + "/stack.json";
}

// Keeps three outcomes apart: an error, no file, and a link. A file that exists but is empty
// counts as text and goes to the decoder.
Result<std::optional<link>> loadLink() {
  auto path = linkPath();
  if (!path) return Unexpected(path.error());
  auto data = fsys::ReadFile(*path);
  if (!data) return Unexpected(data.error());
  const std::optional<std::string>& text = *data;
  if (!text.has_value()) return std::optional<link>();
  link l;
  if (auto s = codec::DecodeText(text.value(), l); !s)
    return Unexpected(Wrapf(s.error(), "{} is not valid JSON", *path));
  return std::optional<link>(l);
}

Status saveLink(const link& l) {
  auto path = linkPath();
  if (!path) return Unexpected(path.error());
  codec::Value v = codec::Value::object();
  v["stack_id"] = l.StackID;
  v["base"] = l.Base;
  v["branch"] = l.Branch;
  return fsys::WriteAtomic(*path, codec::Indented(v), 0644);
}

link requireLink() {
  auto l = must(loadLink());
  if (!l) ui::Fail("this branch is not linked to a stack. Run qh stack create \"Name\" first.");
  return *l;
}

std::string serverOf(const config::Config& c) {
  std::string s = c.Server;
  while (s.ends_with('/')) s.pop_back();
  return s;
}

void runStack(const Args& args) {
  // land and reviewers came after the usage line was fixed; the manual names them.
  subcommand(args,
             {{"create", stackCreate},
              {"list", stackList},
              {"status", stackStatus},
              {"link", stackLink},
              {"land", stackLand},
              {"reviewers", stackReviewers}},
             "usage: qh stack <create|list|status|link>");
}

void stackCreate(const Args& args) {
  if (args.empty())
    ui::Fail("usage: qh stack create \"Name of the stack\" [--repo owner/project] [--base main]");
  requireGit();
  const std::string& name = args[0];
  std::string repo = gitutil::RepoName();
  std::string base = "main";
  std::string description;
  // Scanning starts after the name, and a flag left out keeps the value set above. --repo replaces
  // the name taken from git even when its value is empty, so the check for empty has to come
  // after.
  scanFlags(args, 1, {{"--base", &base}, {"--repo", &repo}, {"--description", &description}});
  if (repo.empty()) ui::Fail("could not work out the repository name. Pass --repo owner/project.");
  if (!gitutil::HasBranch(base))
    ui::Warn("this repository has no branch called {}. Pass --base if that is wrong.", base);

  auto [c, cfg] = client();
  auto stack = must(c.CreateStack(name, repo, base, description));
  // The link keeps the base that was asked for, whatever the service recorded.
  link l{stack.ID, base, gitutil::CurrentBranch().value_or("")};
  // The stack already exists by now, so a failed save warns and the run goes on to print the ID,
  // which qh stack link can take.
  if (auto s = saveLink(l); !s)
    ui::Warn("stack created, but the link could not be saved: {}", ui::Clean(s.error().message));

  std::string id = ui::Clean(stack.ID);
  ui::Say("{} Created {}", ui::Green("ok"), ui::Bold(ui::Clean(stack.Name)));
  ui::Say("  {}",
          ui::Dim(fmt::format("{}  {} onto {}", id, ui::Clean(stack.Repo), ui::Clean(stack.Base))));
  ui::Say("  {}", ui::Blue(wire::StackURL(cfg.Server, id)));
  ui::Say("");
  ui::Say("Now run {} to push your commits.", ui::Bold("qh submit"));
}

// Writes the file last, so that an unknown stack or a refused base leaves an earlier link as it
// was.
void stackLink(const Args& args) {
  if (args.empty()) ui::Fail("usage: qh stack link <stack-id> [--base main]");
  requireGit();
  std::string base = "main";
  scanFlags(args, 1, {{"--base", &base}});

  auto [c, cfg] = client();
  const wire::Stack stack = must(c.StackChanges(args[0])).first;
  // The service's base wins; git would read one beginning with "-" as an option.
  if (!stack.Base.empty()) {
    must(gitutil::CheckRevision(stack.Base));
    base = stack.Base;
  }
  link l{stack.ID, base, gitutil::CurrentBranch().value_or("")};
  // Saving is the whole result of this command, so a failure ends the run, unlike in stackCreate.
  must(saveLink(l));
  ui::Say("{} Linked this branch to {}.", ui::Green("ok"), ui::Bold(ui::Clean(stack.Name)));
}

void stackList(const Args&) {
  auto [c, cfg] = client();
  const auto stacks = must(c.Stacks());
  if (stacks.empty()) {
    ui::Say("No stacks yet. Run qh stack create \"Name\" to make one.");
    return;
  }
  ui::Rows rows{{ui::Bold("ID"), ui::Bold("NAME"), ui::Bold("REPO"), ui::Bold("OWNER")}};
  for (const auto& s : stacks) {
    rows.push_back({ui::Clean(s.ID), ui::Clean(truncate(s.Name, 34)), ui::Clean(s.Repo),
                    s.Owner.empty() ? "-" : ui::Clean(s.Owner)});
  }
  ui::Table(rows);
  ui::Say("");
  ui::Say("{}", ui::Dim(wire::ExploreURL(cfg.Server)));
}

void stackStatus(const Args&) {
  requireGit();
  auto loaded = must(loadLink());
  if (!loaded)
    ui::Fail(
        "this branch is not linked to a stack. Run qh stack create, or qh stack link <stack-id>.");
  const link& l = *loaded;
  auto [c, cfg] = client();
  const auto [stack, changes] = must(c.StackChanges(l.StackID));
  // Counted from the link's base, not from stack.Base, which differs when the service recorded
  // another base than create asked for. Nothing has been printed yet, so a git failure leaves no
  // half report.
  const auto commits = must(gitutil::Commits(l.Base));

  std::string base = ui::Clean(l.Base);
  ui::Say("{}  {}", ui::Bold(ui::Clean(stack.Name)),
          ui::Dim(fmt::format("{} onto {}", ui::Clean(stack.Repo), base)));
  ui::Say("{}", ui::Blue(wire::StackURL(cfg.Server, ui::Clean(stack.ID))));
  ui::Say("");
  if (commits.empty()) {
    ui::Say("No commits between {} and HEAD.", base);
    return;
  }
  std::map<std::string, wire::Change> byID;
  for (const auto& change : changes) byID.insert_or_assign(change.ID, change);  // later wins
  ui::Rows rows{{ui::Bold("COMMIT"), ui::Bold("CHANGE"), ui::Bold("STATE"), ui::Bold("SUBJECT")}};
  // The local commits decide the rows: two commits with one change ID both show that change, and a
  // change with no commit here gets no row.
  for (const auto& commit : commits) rows.push_back(statusRow(commit, byID));
  ui::Table(rows);
  ui::Say("");
  ui::Say("{}", ui::Dim("new means qh submit will create a change for that commit."));
}

void stackReviewers(const Args& args) {
  constexpr char usage[] = "usage: qh stack reviewers <stack-id> [+<handle>] [-<handle>]...";
  if (args.empty()) ui::Fail("{}", usage);
  std::vector<std::string> add, remove;
  for (const auto& word : rest(args)) {
    // A word needs a sign and at least one character: "+ana" adds ana, while a lone "-" or a bare
    // word ends the run before a request is sent.
    if (word.size() < 2 || (word[0] != '+' && word[0] != '-')) ui::Fail("{}", usage);
    (word[0] == '+' ? add : remove).push_back(word.substr(1));
  }
  auto [c, cfg] = client();
  const bool edit = !add.empty() || !remove.empty();
  auto reviewers = must(edit ? c.EditReviewers(args[0], add, remove) : c.Reviewers(args[0]));
  for (auto& r : reviewers) r = ui::Clean(r);
  const std::string ok = edit ? ui::Green("ok") + " " : "";
  if (reviewers.empty())
    ui::Say("{}{} waits on everyone's review.", ok, ui::Clean(args[0]));
  else
    ui::Say("{}{} waits on {}.", ok, ui::Clean(args[0]), fmt::join(reviewers, ", "));
}

}  // namespace qh
