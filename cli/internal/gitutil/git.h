#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errs.h"

// Every repository operation, done by running the git executable in the
// current directory. Errors copy git's own text: "git ARGS: STDERR".
namespace qh::gitutil {

// One commit between a base and HEAD. Lists of commits are oldest first.
struct Commit {
  std::string SHA;       // the full commit id
  std::string Subject;   // the subject line as git prints it
  std::string Body;      // the body less its Change-Id: lines, trimmed
  std::string ChangeID;  // the value of the body's last Change-Id: line, or empty
};

// Fails with "git is not on your PATH, and qh needs it" or "this is not a git
// repository" when a command cannot work here.
Status Available();

// The `owner/project` of the origin remote's address, or empty text when there
// is no origin or its address does not end in two path pieces.
std::string RepoName();

// The commits of base..tip, oldest first, with their Change-Id: trailers.
Result<std::vector<Commit>> Commits(std::string_view base, std::string_view tip = "HEAD");

// Of the commits reachable from `rev`, the newest whose Change-Id: trailer
// names each of `ids`, by id; ids no commit carries are left out.
Result<std::map<std::string, std::string>> CommitsCarrying(std::string_view rev,
                                                           const std::set<std::string>& ids);

// Whether `ancestor` is `rev` or one of its ancestors.
Result<bool> IsAncestor(std::string_view ancestor, std::string_view rev);

// Fetches `branch` from `remote` and gives the commit it is at there.
Result<std::string> FetchBranch(std::string_view remote, std::string_view branch);

// Pushes `commit` to `branch` of `remote` as a fast-forward; git refuses
// anything else, since the push is never forced.
Status PushCommit(std::string_view remote, std::string_view commit, std::string_view branch);

// The paths `commit` changed against its parent, as the repository holds them
// (git's quoting undone).
Result<std::vector<std::string>> ChangedFiles(std::string_view commit);

// The content of `path` at `commit` less trailing line feeds; nothing when the
// commit has no such file.
Result<std::optional<std::string>> FileAt(std::string_view commit, std::string_view path);

// What the Change-Id: rewrite keeps of `commit`: its tree, author and committer
// with their dates, and its message less trailing line feeds, split by NUL
// bytes. Everything but its parents, so a commit that the rewrite gave no
// trailer reads the same before and after it, though its id changed.
Result<std::string> CommitContent(std::string_view commit);

// Whether the working tree and index hold no uncommitted changes.
Result<bool> IsClean();

// The absolute path of the top directory of the working tree that holds the
// current directory.
Result<std::string> TopLevel();

// The directory git runs hooks from, as `rev-parse --git-path hooks` names it:
// relative to the current directory unless absolute, and honouring
// core.hooksPath. ".git/hooks" at the top of an ordinary working tree.
Result<std::string> HooksDir();

// The current branch's name, or "HEAD" when HEAD is detached.
Result<std::string> CurrentBranch();

// Whether git can resolve `name` (any revision, not only a branch). A name
// beginning with "-" is never resolved.
bool HasBranch(std::string_view name);

// Creates branch `name` at HEAD and switches to it.
Status CreateBranch(std::string_view name);

// Fetches every remote.
Status Fetch();

// Rebases the current branch onto `onto`.
Status Rebase(std::string_view onto);

// Refuses a revision or branch name that git would read as an option (one
// beginning with "-"), naming it in the error.
Status CheckRevision(std::string_view name);

// Internal to the module; declared here for its tests.

struct Extracted {
  std::string changeID;
  std::string body;
};

// Takes every Change-Id: line out of `body`; the last one's value is the id.
Extracted extractChangeID(std::string_view body);

// The records of `git log -z` output in the id, subject and body format,
// each field ended by a NUL byte; an error for anything else.
Result<std::vector<Commit>> parseLog(std::string_view out);

// The `owner/project` of a remote address, or empty text.
std::string repoNameFrom(std::string_view address);

// A path as git prints it in a list: C-style quoted when it holds unusual
// bytes, as it stands otherwise.
std::string unquotePath(std::string_view line);

}  // namespace qh::gitutil
