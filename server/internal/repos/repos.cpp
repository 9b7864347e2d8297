#include "server/internal/repos/repos.h"

#include <git2.h>

#include <filesystem>
#include <memory>

#include "server/internal/gitlib/gitlib.h"

namespace qhd::repos {
namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Repository = std::unique_ptr<git_repository, Freer<git_repository, git_repository_free>>;
using Reference = std::unique_ptr<git_reference, Freer<git_reference, git_reference_free>>;
using Commit = std::unique_ptr<git_commit, Freer<git_commit, git_commit_free>>;
using Tree = std::unique_ptr<git_tree, Freer<git_tree, git_tree_free>>;
using TreeEntry = std::unique_ptr<git_tree_entry, Freer<git_tree_entry, git_tree_entry_free>>;
using Blob = std::unique_ptr<git_blob, Freer<git_blob, git_blob_free>>;

qh::Err gitError(std::string_view what) {
  const git_error* e = git_error_last();
  return qh::Errorf("{}: {}", what, e && e->message ? e->message : "unknown libgit2 error");
}

// One element of "owner/project": a name, never "." or "..", so the
// repository cannot lie outside the directory.
bool plainName(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.'))
      return false;
  return true;
}

// Whether the real path of `path` lies beneath `dir`, itself a real path.
bool beneath(const std::string& dir, const char* path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return false;
  std::string_view r = real.native();
  while (r.size() > 1 && r.ends_with('/')) r.remove_suffix(1);
  return r.starts_with(dir) && r.size() > dir.size() &&
         (dir.ends_with('/') || r[dir.size()] == '/');
}

}  // namespace

Repos::Repos(std::string dir) : dir_(std::move(dir)) {}

qh::Result<std::optional<std::string>> Repos::FileAt(std::string_view repo, std::string_view branch,
                                                     std::string_view path) const {
  std::optional<std::string> none;
  auto slash = repo.find('/');
  if (dir_.empty() || slash == std::string_view::npos || !plainName(repo.substr(0, slash)) ||
      !plainName(repo.substr(slash + 1)) || path.empty())
    return none;
  // A symbolic link under the directory may point anywhere: only what really
  // lies beneath it is read.
  std::error_code ec;
  std::string real = std::filesystem::canonical(dir_, ec).native();
  if (ec) return none;
  std::string where;
  for (const char* suffix : {"", ".git"}) {
    std::string candidate = dir_ + "/" + std::string(repo) + suffix;
    if (std::filesystem::is_directory(candidate, ec)) {
      where = candidate;
      break;
    }
  }
  if (where.empty() || !beneath(real, where.c_str())) return none;
  // Opened by its real path, so a link swapped in after the check is not followed.
  where = std::filesystem::canonical(where, ec).native();
  if (ec) return none;

  if (gitlib::Init() < 0) return qh::Unexpected(gitError("libgit2"));
  git_repository* r = nullptr;
  if (git_repository_open_ext(&r, where.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
    return qh::Unexpected(gitError("open " + where));
  Repository repository(r);
  // A ".git" file or link, a linked worktree's common directory, an objects
  // or refs folder that is a link, or an alternates file can lead elsewhere too.
  const std::string common = git_repository_commondir(r);
  if (!beneath(real, git_repository_path(r)) || !beneath(real, common.c_str()) ||
      !beneath(real, (common + "/objects").c_str()) || !beneath(real, (common + "/refs").c_str()) ||
      std::filesystem::exists(common + "/objects/info/alternates", ec))
    return none;

  std::string refname = "refs/heads/" + std::string(branch);
  int valid = 0;
  if (git_reference_name_is_valid(&valid, refname.c_str()) != 0 || !valid) return none;
  git_reference* ref = nullptr;
  if (int rc = git_reference_lookup(&ref, r, refname.c_str()); rc != 0)
    return rc == GIT_ENOTFOUND ? qh::Result<std::optional<std::string>>(none)
                               : qh::Unexpected(gitError("branch " + std::string(branch)));
  Reference reference(ref);
  // The base is a branch: a symbolic reference that leads to a tag or
  // another namespace is not one.
  git_reference* resolved = nullptr;
  if (int rc = git_reference_resolve(&resolved, ref); rc != 0)
    return rc == GIT_ENOTFOUND ? qh::Result<std::optional<std::string>>(none)
                               : qh::Unexpected(gitError("branch " + std::string(branch)));
  Reference target(resolved);
  if (!std::string_view(git_reference_name(resolved)).starts_with("refs/heads/")) return none;
  git_object* peeled = nullptr;
  if (git_reference_peel(&peeled, resolved, GIT_OBJECT_COMMIT) != 0)
    return qh::Unexpected(gitError("branch " + std::string(branch)));
  Commit commit(reinterpret_cast<git_commit*>(peeled));
  git_tree* t = nullptr;
  if (git_commit_tree(&t, commit.get()) != 0)
    return qh::Unexpected(gitError("tree of " + std::string(branch)));
  Tree tree(t);
  git_tree_entry* e = nullptr;
  if (int rc = git_tree_entry_bypath(&e, t, std::string(path).c_str()); rc != 0)
    return rc == GIT_ENOTFOUND ? qh::Result<std::optional<std::string>>(none)
                               : qh::Unexpected(gitError(std::string(path)));
  TreeEntry entry(e);
  if (git_tree_entry_type(e) != GIT_OBJECT_BLOB) return none;
  git_blob* b = nullptr;
  if (git_blob_lookup(&b, r, git_tree_entry_id(e)) != 0)
    return qh::Unexpected(gitError(std::string(path)));
  Blob blob(b);
  return std::string(static_cast<const char*>(git_blob_rawcontent(b)),
                     std::size_t(git_blob_rawsize(b)));
}

}  // namespace qhd::repos
