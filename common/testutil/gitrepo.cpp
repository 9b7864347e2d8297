/*
 * Runs the git program in temporary directories to build repositories for tests, apart from the
 * user's own git settings. GitRepo::git goes through tryGit to Git, which adds the environment
 * from GitEnv; mustSucceed then turns a non-zero exit into an exception, while tryGit and Git hand
 * back the raw result. Two scope guards change the process's directory and environment variables
 * and restore them when they go away.
 */
#include "common/testutil/gitrepo.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace qh::testutil {
namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Strips all trailing line feeds, so callers that need the exact bytes read the out field of the
// Output instead.
std::string mustSucceed(const Output& o, const std::vector<std::string>& args) {
  if (o.status != 0)
    throw std::runtime_error("git " + joined(args) + " failed (" + std::to_string(o.status) +
                             "): " + o.err);
  std::string out = o.out;
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

// The last line has already lost its line feed, so what follows the final one is a line too:
// "a\nb" gives two. Empty output gives no lines rather than one empty line.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(s.substr(start, nl - start));
  out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::vector<std::string> GitEnv(const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    // An inherited GIT_DIR, for one, could point git at another repository. HOME and LC_ALL are
    // dropped because they are set anew below and must not appear twice.
    if (name.starts_with("GIT_") || name == "XDG_CONFIG_HOME" || name == "HOME" || name == "LC_ALL")
      continue;
    env.emplace_back(entry);
  }
  // Fixed dates let the same commits get the same ids in each run, and "true" as the editor
  // accepts a message unchanged. GIT_CONFIG_COUNT must match the number of KEY and VALUE pairs.
  const std::string fixed[] = {"GIT_CONFIG_NOSYSTEM=1",
                               "LC_ALL=C",
                               "GIT_EDITOR=true",
                               std::string("GIT_AUTHOR_DATE=") + kGitDate,
                               std::string("GIT_COMMITTER_DATE=") + kGitDate,
                               "GIT_CONFIG_COUNT=1",
                               "GIT_CONFIG_KEY_0=init.defaultBranch",
                               "GIT_CONFIG_VALUE_0=main"};
  env.insert(env.end(), std::begin(fixed), std::end(fixed));
  env.push_back("HOME=" + home);
  return env;
}

Output Git(const std::string& dir, const std::string& home, const std::vector<std::string>& args,
           const std::string& input) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, GitEnv(home), dir, input);
}

// path_ is built from root_, so root_ has to be declared before it. git runs in root_ here because
// the directory that tryGit would use does not exist yet.
GitRepo::GitRepo() : path_(root_ / "repo") {
  std::filesystem::create_directories(home());
  mustSucceed(Git(root_.path(), home(), {"init", "-q", "repo"}), {"init"});
  configure();
}

GitRepo::GitRepo(const CloneOf& from) : path_(root_ / "repo") {
  std::filesystem::create_directories(home());
  std::vector<std::string> args{"clone", "-q", from.remote, "repo"};
  mustSucceed(Git(root_.path(), home(), args), args);
  configure();
}

void GitRepo::configure() const {
  git({"config", "user.name", kGitName});
  git({"config", "user.email", kGitEmail});
  git({"config", "commit.gpgsign", "false"});
}

Output GitRepo::tryGit(const std::vector<std::string>& args, const std::string& input) const {
  return Git(path_, home(), args, input);
}

std::string GitRepo::git(const std::vector<std::string>& args, const std::string& input) const {
  return mustSucceed(tryGit(args, input), args);
}

std::string GitRepo::commit(const std::string& message,
                            const std::map<std::string, std::string>& files,
                            const std::vector<std::string>& removed) const {
  for (const auto& [rel, content] : files) {
    WriteFile(*this / rel, content);
    git({"add", "--", rel});
  }
  for (const auto& rel : removed) git({"rm", "-q", "--", rel});
  // The message arrives on standard input, and verbatim cleanup keeps its "#" lines and trailing
  // blanks. A commit without file changes is allowed.
  git({"commit", "-q", "--allow-empty", "--allow-empty-message", "--cleanup=verbatim", "-F", "-"},
      message);
  return rev();
}

std::string GitRepo::rev(const std::string& name) const {
  return git({"rev-parse", "--verify", name});
}

std::string GitRepo::branch() const { return git({"rev-parse", "--abbrev-ref", "HEAD"}); }

std::vector<std::string> GitRepo::log(const std::string& range, const std::string& format) const {
  // With -z every entry ends in a NUL, so empty entries and line feeds survive.
  std::vector<std::string> args{"log", "-z", "--reverse", "--format=" + format, range};
  Output o = tryGit(args);
  mustSucceed(o, args);
  std::vector<std::string> entries;
  // "A\0\0B\0" gives A, an empty entry and B; nothing is left after the last NUL.
  for (size_t start = 0, end; (end = o.out.find('\0', start)) != std::string::npos; start = end + 1)
    entries.push_back(o.out.substr(start, end - start));
  return entries;
}

// An unknown name makes rev throw before cat-file runs. The raw output of tryGit is used because
// git would strip the line feeds that end the message.
std::string GitRepo::message(const std::string& name) const {
  // The raw commit object: headers, one blank line, then the message as stored.
  std::string raw = tryGit({"cat-file", "commit", rev(name)}).out;
  // Continued header lines begin with a space, so the first empty line is the one that ends the
  // headers.
  size_t blank = raw.find("\n\n");
  if (blank == std::string::npos) throw std::runtime_error("no message in commit " + name);
  return raw.substr(blank + 2);
}

// unfold puts a folded value on a single line, so each line of output is one trailer.
std::vector<std::string> GitRepo::trailers(const std::string& name, const std::string& key) const {
  return lines(git({"log", "-1", "--format=%(trailers:key=" + key + ",valueonly,unfold)", name}));
}

BareRepo::BareRepo() : path_(root_ / "remote.git") {
  std::vector<std::string> args{"init", "-q", "--bare", "remote.git"};
  mustSucceed(Git(root_.path(), root_.path(), args), args);
}

std::string BareRepo::git(const std::vector<std::string>& args) const {
  return mustSucceed(Git(path_, root_.path(), args), args);
}

// clone reads the remote's path while it is constructed, so remote must be declared first. The
// remote starts empty; the push creates main there and -u makes it the upstream.
RemoteAndClone::RemoteAndClone() : clone(GitRepo::CloneOf{remote.path()}) {
  clone.commit("initial\n", {{"README.md", "hello\n"}});
  clone.git({"push", "-q", "-u", "origin", "main"});
}

ScopedChdir::ScopedChdir(const std::string& dir)
    : previous_(std::filesystem::current_path().string()) {
  if (::chdir(dir.c_str()) != 0) throw std::runtime_error("could not enter " + dir);
}

ScopedChdir::~ScopedChdir() {
  // A destructor must not throw, and carrying on in the wrong directory would mislead whatever
  // runs next.
  if (::chdir(previous_.c_str()) != 0) std::abort();
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer from getenv. previous_ stays empty for
  // a variable that was unset, so the destructor removes it instead of leaving an empty value.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace qh::testutil
