/*
 * Brings the linked branch up to date with its base, then passes on to submit. The link, the base
 * name and a clean tree are checked before anything is fetched or moved, so a refusal leaves the
 * branch as it was. Fetch, rebase and submit then run in that order.
 */
#include "cli/cmd/qh/sync.h"

#include "cli/cmd/qh/stack.h"
#include "cli/cmd/qh/submit.h"
#include "cli/internal/gitutil/git.h"
#include "cli/internal/ui/ui.h"

namespace qh {

void runSync(const Args& args) {
  requireGit();
  link l = requireLink();
  // Caught here, so it is not mistaken for a conflict after the fetch.
  must(gitutil::CheckRevision(l.Base));
  if (!must(gitutil::IsClean()))
    ui::Fail("you have uncommitted changes. Commit or stash them, then run qh sync again.");

  if (!hasSwitch(args, 0, "--no-fetch")) {
    ui::Say("Fetching...");
    // A failed fetch is no reason to stop: the rebase can still use the base as this clone last
    // saw it.
    if (auto fetched = gitutil::Fetch(); !fetched)
      ui::Warn("could not fetch: {}", ui::Clean(fetched.error().message));
  }
  ui::Say("Rebasing onto {}...", l.Base);
  if (auto rebased = gitutil::Rebase(l.Base); !rebased) {
    ui::Say("");
    ui::Fail(
        "the rebase stopped, most likely on a conflict.\n"
        "  Resolve it, run git rebase --continue, then run qh submit.\n"
        "  To abandon the rebase entirely, run git rebase --abort.\n\n"
        "  git said: {}",
        ui::Clean(rebased.error().message));
  }
  ui::Say("{} Rebased. Pushing what moved...", ui::Green("ok"));
  ui::Say("");
  // The empty argument list keeps switches given to sync from reaching submit.
  runSubmit({});
}

}  // namespace qh
