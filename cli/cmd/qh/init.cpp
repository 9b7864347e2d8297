#include "cli/cmd/qh/init.h"

#include <sys/stat.h>

#include <string_view>

#include "cli/cmd/qh/auth.h"
#include "cli/internal/fsys/fsys.h"
#include "cli/internal/gitutil/git.h"
#include "cli/internal/ui/ui.h"

namespace qh {
namespace {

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

// Anything at all at `path`, a dangling link included.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void runInit(const Args&) {
  requireGit();
  auto dir = gitutil::HooksDir();
  if (!dir) failWith(dir.error());
  std::string path = fsys::Join(*dir, "commit-msg");
  if (exists(path))
    ui::Fail("{} already exists. Look at it, and add the trailer logic by hand if you want both.",
             path);
  if (auto made = fsys::MakeDirs(*dir, 0755); !made)
    ui::Fail("could not create the hooks directory: {}", ui::Clean(made.error().message));
  if (auto written = fsys::WriteAtomic(path, commitMsgHook, 0755); !written)
    ui::Fail("could not write the hook: {}", ui::Clean(written.error().message));
  ui::Say("{} Installed {}.", ui::Green("ok"), path);
  ui::Say("{}",
          ui::Dim("New commits get a Change-Id trailer, so qh submit never amends anything."));
}

}  // namespace qh
