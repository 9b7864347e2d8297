#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errs.h"

// Writing Change-Id: trailers into the commits of a stack.
namespace qh::gitutil {

// Rebuilds every commit of base..HEAD with commit-tree, keeping its tree,
// author, committer and dates, and gives each commit named in `ids` (full
// commit id to change id) a "Change-Id: <id>" trailer unless its message
// already mentions "Change-Id:". Each commit is rebuilt on its own parents
// (those rebuilt replaced by their new versions), so it changes exactly what
// it changed before, also when the base moved on or the range holds merges.
// The current branch moves only once every commit is built: with
// `reset --hard` on a clean tree, otherwise with update-ref so staged and
// unstaged work stay exactly where they were. On error the branch is untouched.
Status RewriteWithChangeIDs(std::string_view base, const std::map<std::string, std::string>& ids);

// Internal to the module; declared here for its tests.

// `message` less trailing line feeds, a blank line and "Change-Id: <id>\n".
std::string withTrailer(std::string_view message, std::string_view changeID);

// One commit of the range and the ids of its parents.
struct Node {
  std::string sha;
  std::vector<std::string> parents;
};

// The positions of `nodes` ordered so that every parent within the list comes
// before its children; otherwise the list's own order is kept.
std::vector<size_t> parentsFirst(const std::vector<Node>& nodes);

}  // namespace qh::gitutil
