#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/errs/errs.h"

// Read access to the repositories the service is pointed at: the stack whose
// repo is "owner/project" lives at DIR/owner/project or DIR/owner/project.git.
// Used for the content a path had on a stack's base branch.
namespace qhd::repos {

class Repos {
 public:
  // With an empty `dir` no repository is known.
  explicit Repos(std::string dir);

  // Whether repositories were given at all: without, no base branch's
  // content is known.
  bool Known() const { return !dir_.empty(); }

  // The content of `path` on the branch `branch` (refs/heads/<branch>, and
  // only a branch) of the repository `repo`; nothing when there is no such
  // repository, branch or file, when `repo` is not a plain "owner/project"
  // name, or when the repository really lies outside the directory (through
  // a symbolic link or a ".git" file).
  qh::Result<std::optional<std::string>> FileAt(std::string_view repo, std::string_view branch,
                                                std::string_view path) const;

 private:
  std::string dir_;
};

}  // namespace qhd::repos
