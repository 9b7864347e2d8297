#include "cli/cmd/qh/submit.h"

#include <map>
#include <optional>
#include <set>

#include "cli/cmd/qh/auth.h"
#include "cli/cmd/qh/stack.h"
#include "cli/internal/gitutil/rewrite.h"
#include "cli/internal/proc/proc.h"
#include "cli/internal/ui/ui.h"
#include "common/text/text.h"

namespace qh {
namespace {

using Commits = std::vector<gitutil::Commit>;
// Full commit id to the id of the change created for it in this run.
using Created = std::map<std::string, std::string>;
// The ids of the stack's changes that have landed: their commits take no new revision.
using Landed = std::set<std::string>;

struct Counts {
  int pushed = 0;
  int unchanged = 0;
};

std::string shortHash(const gitutil::Commit& c) { return c.SHA.substr(0, 8); }

// The subject cut to `width` bytes, then made safe to print: a cut inside a
// character must not leave one of its bytes raw.
std::string subject(const gitutil::Commit& c, size_t width) {
  return ui::Clean(truncate(c.Subject, width));
}

// A path as a warning names it: quoted when it holds a control byte, which
// could otherwise break the line or forge another.
std::string shownPath(const std::string& path) {
  bool plain = ui::Clean(path) == path && path.find_first_of("\t\n") == std::string::npos;
  return plain ? path : text::Quote(path);
}

void warnIfDirty() {
  if (!must(gitutil::IsClean()))
    ui::Warn("you have uncommitted changes. Only committed work is submitted.");
}

Commits listCommits(const std::string& base) { return must(gitutil::Commits(base)); }

Landed landedOf(const std::vector<wire::Change>& changes) {
  Landed landed;
  for (const auto& c : changes)
    if (c.State == wire::kStateMerged) landed.insert(c.ID);
  return landed;
}

void printPlan(const Commits& commits, const Landed& landed) {
  for (const auto& c : commits) {
    if (landed.contains(c.ChangeID))
      ui::Say("{}  {}  {}", shortHash(c),
              ui::Dim("would skip " + ui::Clean(c.ChangeID) + ", it has landed"), subject(c, 40));
    else if (c.ChangeID.empty())
      ui::Say("{}  {}  {}", shortHash(c), ui::Yellow("would create a change"), subject(c, 44));
    else
      ui::Say("{}  {}  {}", shortHash(c), ui::Dim("would push to " + ui::Clean(c.ChangeID)),
              subject(c, 40));
  }
  ui::Say("");
  ui::Say("{}", ui::Dim("Nothing was sent. Drop --dry-run to submit."));
}

// Why the create phase ended before its last commit: the error, and the words
// the run's last line puts before it.
struct Stop {
  Err error;
  std::string context;
};

// Creates a change for every commit without a trailer, each the child of the
// change of the commit before it. Ends early at the first failure (`stop`) or
// once a held signal arrived, keeping what was made so far. Each creation
// carries a key from the stack, the parent and what the trailer rewrite keeps
// of the commit, so a change made by a run that ended before its trailer was
// written is given back the next time instead of made again.
Created createChanges(api::Client& client, const std::string& stackID, const Commits& commits,
                      const proc::HeldSignals& held, std::optional<Stop>& stop) {
  Created created;
  std::string parent;
  for (const auto& c : commits) {
    if (held.Pending()) break;
    if (!c.ChangeID.empty()) {
      parent = c.ChangeID;
      continue;
    }
    std::string context = fmt::format("could not create a change for {}", shortHash(c));
    auto content = gitutil::CommitContent(c.SHA);
    if (!content) {
      stop = Stop{content.error(), context};
      break;
    }
    auto id = client.CreateChange(stackID, parent, c.Subject, text::TrimSpace(c.Body),
                                  api::CreationKey(stackID, parent, *content));
    if (!id) {
      stop = Stop{id.error(), context};
      break;
    }
    created[c.SHA] = *id;
    parent = *id;
    ui::Say("{}  {}  {}", ui::Dim(shortHash(c)), ui::Green("created " + ui::Clean(*id)),
            subject(c, 40));
  }
  return created;
}

std::string trailersNotWritten(const Err& e) {
  return fmt::format(
      "changes were created but the Change-Id trailers could not be written: {}\n"
      "  Your commits are intact. Fix the problem and run qh submit again.",
      ui::Clean(e.message));
}

// Creates the missing changes and writes their trailers. SIGINT, SIGTERM and
// SIGHUP are held meanwhile (from git too), so a run that stops part way
// still writes the trailers of the changes it made before it ends: with the
// creation's error, or by the signal once released.
Created createAndWriteTrailers(api::Client& client, const link& l, const Commits& commits) {
  std::optional<Stop> stop;
  Created created;
  {
    proc::HeldSignals held;
    client.interrupted = [&held] { return held.Pending() != 0; };
    created = createChanges(client, l.StackID, commits, held, stop);
    client.interrupted = nullptr;
    Status written = created.empty() ? Status{} : gitutil::RewriteWithChangeIDs(l.Base, created);
    if (!written) {
      if (!stop && !held.Pending()) ui::FailLine(trailersNotWritten(written.error()));
      // The run ends for another reason; this one is told first.
      ui::WarnLine(trailersNotWritten(written.error()));
    }
  }
  if (stop) failWith(stop->error, stop->context);
  return created;
}

// Every path the commit changed with its whole content at the commit; a path
// the commit deleted has empty content.
Result<std::vector<wire::File>> collectFiles(const gitutil::Commit& commit) {
  auto paths = gitutil::ChangedFiles(commit.SHA);
  if (!paths) return Unexpected(paths.error());
  std::vector<wire::File> files;
  for (const auto& path : *paths) {
    if (path.empty()) continue;
    auto content = gitutil::FileAt(commit.SHA, path);
    if (!content) return Unexpected(content.error());
    files.push_back(wire::File{path, content->value_or("")});
  }
  return files;
}

Counts pushRevisions(api::Client& client, const Commits& commits, const Landed& landed) {
  Counts counts;
  for (const auto& c : commits) {
    if (c.ChangeID.empty()) {
      ui::Warn("{} still has no Change-Id and was skipped.", shortHash(c));
      continue;
    }
    if (landed.contains(c.ChangeID)) {
      ui::Say("{}  {}  {}", ui::Dim(shortHash(c)),
              ui::Dim("skipped, " + ui::Clean(c.ChangeID) + " has landed"), subject(c, 40));
      continue;
    }
    auto files = must(collectFiles(c));
    if (files.empty()) {
      ++counts.unchanged;
      continue;
    }
    // Content travels as JSON text, which cannot carry bytes that are not UTF-8.
    for (const auto& f : files)
      if (!text::ValidUTF8(f.Content))
        ui::Warn("{} in {} is not valid UTF-8, so it is sent with replacement characters.",
                 shownPath(f.Path), shortHash(c));
    bool unchanged = must(client.PushRevision(c.ChangeID, c.Subject, files),
                          fmt::format("could not push a revision to {}", ui::Clean(c.ChangeID)));
    if (unchanged) {
      ui::Say("{}  {}  {}", ui::Dim(shortHash(c)), ui::Dim("unchanged"), subject(c, 40));
      ++counts.unchanged;
    } else {
      ui::Say("{}  {}  {}", ui::Dim(shortHash(c)), ui::Green("pushed to " + ui::Clean(c.ChangeID)),
              subject(c, 40));
      ++counts.pushed;
    }
  }
  return counts;
}

}  // namespace

void runSubmit(const Args& args) {
  bool dryRun = hasSwitch(args, 0, "--dry-run") || hasSwitch(args, 0, "-n");
  requireGit();
  link l = requireLink();
  warnIfDirty();
  Commits commits = listCommits(l.Base);
  if (commits.empty()) {
    ui::Say("Nothing to submit. There are no commits between {} and HEAD.", l.Base);
    return;
  }
  SignedIn s = client();
  const Landed landed = landedOf(must(s.client.StackChanges(l.StackID)).second);
  if (dryRun) {
    printPlan(commits, landed);
    return;
  }

  Created created = createAndWriteTrailers(s.client, l, commits);
  if (!created.empty()) commits = listCommits(l.Base);
  Counts counts = pushRevisions(s.client, commits, landed);

  ui::Say("");
  ui::Say("{} {} created, {} pushed, {} unchanged.", ui::Green("ok"),
          plural(std::int64_t(created.size()), "change"), plural(counts.pushed, "revision"),
          plural(counts.unchanged, "change"));
  ui::Say("{}", ui::Blue(serverOf(s.config) + "/stack/" + ui::Clean(l.StackID)));
}

}  // namespace qh
