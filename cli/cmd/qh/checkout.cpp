#include "cli/cmd/qh/checkout.h"

#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/qh/auth.h"
#include "cli/internal/api/calls.h"
#include "cli/internal/gitutil/git.h"
#include "cli/internal/ui/ui.h"
#include "common/fsys/fsys.h"
#include "common/text/text.h"

namespace qh {
namespace {

// The file at the head revision: every line not removed, each ended by a line feed.
std::string headContent(const wire::DiffFile& f) {
  std::string content;
  for (const auto& l : f.Lines) {
    if (l.Kind == wire::kLineRemoved) continue;
    content += l.Text;
    content += '\n';
  }
  return content;
}

// The default "qh/" and the id less one leading "chg_", unless a "--branch"
// after the id names another; the last one wins.
std::string branchName(const Args& args) {
  std::string_view id = args[0];
  if (id.starts_with("chg_")) id.remove_prefix(4);
  std::string branch = fmt::format("qh/{}", id);
  scanFlags(args, 1, {{"--branch", &branch}});
  return branch;
}

void requireCleanRepository() {
  requireGit();
  if (!must(gitutil::IsClean()))
    ui::Fail("you have uncommitted changes. Commit or stash them first.");
}

}  // namespace

void runCheckout(const Args& args) {
  if (args.empty()) ui::Fail("usage: qh checkout <change-id> [--branch name]");
  requireCleanRepository();
  // The change's paths belong to the repository, so they are checked and
  // written beneath the working tree's top, wherever the user stands.
  std::string top = must(gitutil::TopLevel());
  const std::string& changeID = args[0];
  std::string branch = branchName(args);

  SignedIn s = client();
  auto detail = must(s.client.Change(changeID, ""));
  const auto& files = detail.Files;
  if (files.empty()) ui::Fail("that change has no files at its head revision.");
  std::vector<std::string_view> paths;
  for (const auto& f : files) {
    must(fsys::CheckBeneath(top, f.Path));
    paths.push_back(f.Path);
  }
  // Every path against every other before anything is made: two that cannot
  // both be written would leave the branch half written.
  if (auto clash = fsys::FirstClash(paths))
    ui::Fail("refusing to write {} and {}: they {}.", ui::Clean(text::Quote(clash->first)),
             ui::Clean(text::Quote(clash->second)), ui::Clean(clash->why));
  fsys::Fd topDir = must(fsys::OpenDir(top));
  if (gitutil::HasBranch(branch))
    ui::Fail("branch {} already exists. Pass --branch to pick another name.", ui::Clean(branch));

  must(gitutil::CreateBranch(branch));
  for (const auto& f : files) {
    std::string content = headContent(f);
    must(fsys::WriteBeneath(topDir.get(), f.Path, content));
    // What the author pushed that was not UTF-8 arrived as U+FFFD: those bytes are gone.
    if (content.find("\xEF\xBF\xBD") != std::string::npos)
      ui::Warn("{} has replacement characters (U+FFFD) and may differ from the author's file.",
               ui::Clean(f.Path));
  }

  ui::Say("{} Checked out {} onto {}.", ui::Green("ok"), ui::Clean(changeID),
          ui::Bold(ui::Clean(branch)));
  ui::Say("  {}",
          ui::Dim(fmt::format("{} written. Review them, then commit if you want to keep them.",
                              plural(std::int64_t(files.size()), "file"))));
  ui::Say("  {}", ui::Dim("This is a snapshot of the head revision, not the original commits."));
}

}  // namespace qh
