#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/testutil/testutil.h"

// Real git repositories in temporary directories, made the same way on every
// run: fixed identity, fixed dates, branch main, no system or user config.
namespace qh::testutil {

inline constexpr char kGitName[] = "Ada Tester";
inline constexpr char kGitEmail[] = "ada@example.com";
// Author and committer date of every commit the helpers make.
inline constexpr char kGitDate[] = "2024-01-02T03:04:05+00:00";

// The environment git runs with here: the caller's, less GIT_* and
// XDG_CONFIG_HOME, with HOME set to `home`, GIT_CONFIG_NOSYSTEM=1, both dates
// fixed, LC_ALL=C, GIT_EDITOR=true (nothing waits for an editor) and
// init.defaultBranch=main.
std::vector<std::string> GitEnv(const std::string& home);

// Runs git with `args` in `dir` under GitEnv(home); never throws.
Output Git(const std::string& dir, const std::string& home, const std::vector<std::string>& args,
           const std::string& input = "");

// A working repository on branch main, with user.name, user.email and
// commit.gpgsign=false in its own config (so qh's runs, which see no user
// config, can commit too). Helpers throw std::runtime_error with git's text
// when git fails, which fails the test.
class GitRepo {
 public:
  // A fresh repository without commits.
  GitRepo();
  // A clone of the repository at `remote` (a path), configured like a fresh one.
  struct CloneOf {
    std::string remote;
  };
  explicit GitRepo(const CloneOf& from);

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // The HOME git runs with; empty, apart from what a test puts there.
  std::string home() const { return root_ / "home"; }

  // Runs git here; gives standard output less trailing line feeds.
  std::string git(const std::vector<std::string>& args, const std::string& input = "") const;
  // Runs git here and gives the whole outcome, failure included.
  Output tryGit(const std::vector<std::string>& args, const std::string& input = "") const;

  // Writes `files` (path to content), deletes `removed`, and commits
  // everything with `message` stored byte for byte (verbatim cleanup; hooks
  // run). Without files it makes an empty commit. Gives the new full id.
  std::string commit(const std::string& message,
                     const std::map<std::string, std::string>& files = {},
                     const std::vector<std::string>& removed = {}) const;

  // The full id `rev` names.
  std::string rev(const std::string& rev = "HEAD") const;
  // The current branch, or "HEAD" when detached.
  std::string branch() const;
  // One entry per commit of `range` (as `git log` takes it), oldest first,
  // in the given `git log --format`, kept whole (line feeds included).
  std::vector<std::string> log(const std::string& range, const std::string& format = "%s") const;
  // The commit message of `rev`, exactly as stored.
  std::string message(const std::string& rev = "HEAD") const;
  // The values of the `key` trailers of `rev`'s message, in order.
  std::vector<std::string> trailers(const std::string& rev,
                                    const std::string& key = "Change-Id") const;

 private:
  void configure() const;

  TempDir root_;
  std::string path_;
};

// A bare repository on branch main standing in for the shared remote.
class BareRepo {
 public:
  BareRepo();
  const std::string& path() const { return path_; }
  // Runs git in the bare repository; gives standard output less trailing line feeds.
  std::string git(const std::vector<std::string>& args) const;

 private:
  TempDir root_;
  std::string path_;
};

// A bare remote and a clone of it whose origin it is; the clone holds one
// commit ("initial", README.md) pushed to origin/main, with main tracking it.
struct RemoteAndClone {
  RemoteAndClone();
  BareRepo remote;
  GitRepo clone;
};

// Changes the process's current directory until it goes away (gitutil runs git
// in the current directory).
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string previous_;
};

// Sets (or with no value, unsets) an environment variable of this process
// until it goes away.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A fresh repository made the current directory, with this process's own git
// runs kept from the machine's configuration (HOME at the repository's home,
// no system or XDG config) and in the C locale; all restored when it goes
// away. Tests of code that runs git in the current directory derive from it:
// `class MyTest : public testing::Test, protected InRepo {};`.
struct InRepo {
  GitRepo repo;
  ScopedEnv home{"HOME", repo.home()};
  ScopedEnv noSystem{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv noXdg{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv locale{"LC_ALL", "C"};
  ScopedChdir inside{repo.path()};
};

}  // namespace qh::testutil
