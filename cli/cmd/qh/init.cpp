/*
 * Writes a fixed commit-msg script into the directory git reports for hooks, creating that
 * directory if needed. The git check, the lookup and the test for an existing file all come before
 * the first write, so a refused run leaves the disk as it was.
 */
#include "cli/cmd/qh/init.h"

#include <string_view>

#include "cli/internal/gitutil/git.h"
#include "cli/internal/ui/ui.h"
#include "common/fsys/fsys.h"

namespace qh {
namespace {

// InstallsTheHookWhereGitRunsHooks compares the installed file with its own copy of this text, so
// an edit here needs the same edit in init_test.cpp.
constexpr std::string_view commitMsgHook =
    "#!/bin/sh\n"
    "# Added by qh init. Adds a Change-Id trailer to new commits so that Quillhouse\n"
    "# can follow a commit across a rebase, which rewrites every hash in the stack.\n"
    "\n"
    "message_file=\"$1\"\n"
    "\n"
    "if grep -q '^Change-Id:' \"$message_file\"; then\n"
    "  exit 0\n"
    "fi\n"
    "\n"
    "# A random id, formatted the way the server formats one.\n"
    "id=\"chg_$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \\n' | cut -c1-12)\"\n"
    "\n"
    "printf '\\nChange-Id: %s\\n' \"$id\" >> \"$message_file\"\n";

}  // namespace

void runInit(const Args&) {
  requireGit();
  std::string dir = must(gitutil::HooksDir());
  std::string path = fsys::Join(dir, "commit-msg");
  if (fsys::Exists(path))
    ui::Fail("{} already exists. Look at it, and add the trailer logic by hand if you want both.",
             path);
  must(fsys::MakeDirs(dir, 0755), "could not create the hooks directory");
  must(fsys::WriteAtomic(path, commitMsgHook, 0755), "could not write the hook");
  ui::Say("{} Installed {}.", ui::Green("ok"), path);
  ui::Say("{}",
          ui::Dim("New commits get a Change-Id trailer, so qh submit never amends anything."));
}

}  // namespace qh
