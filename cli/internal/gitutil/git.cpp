/*
 * Answers questions about a repository, and changes it, by running git in the current directory
 * and reading what it prints. Nearly all calls go through run, whose failure becomes the error;
 * IsAncestor uses runWith because it needs the exit status. History queries ask for one fixed log
 * format, which parseLog splits into records, with extractChangeID taking the trailer lines out of
 * each body. Functions that call CheckRevision do so before git, so a refused name starts no
 * process.
 */
#include "cli/internal/gitutil/git.h"

#include <fmt/ranges.h>

#include "cli/internal/gitutil/run.h"
#include "cli/internal/proc/proc.h"
#include "common/text/text.h"

namespace qh::gitutil {
namespace {

// The log format: id, subject and body, each ended by a NUL byte (with -z,
// git ends the body's). No commit message can hold one, where any other
// separator could turn up in a message and cut its record short.
constexpr std::string_view kLogFormat = "--format=%H%x00%s%x00%b";

// A full commit id: 40 (SHA-1) or 64 (SHA-256) lowercase hexadecimal digits.
bool isCommitID(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The last two of `s`'s slash-separated pieces joined by "/", or empty text
// when there are fewer than two.
std::string lastTwoPieces(std::string_view s) {
  auto pieces = text::Split(s, '/');
  if (pieces.size() < 2) return "";
  return fmt::format("{}/{}", pieces[pieces.size() - 2], pieces.back());
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

// Refuses a leading dash and nothing else. An empty or unknown name passes and is left for git to
// judge.
Status CheckRevision(std::string_view name) {
  if (name.starts_with('-'))
    return Unexpected(
        Errorf("refusing revision name {}: it would be read as an option", text::Quote(name)));
  return {};
}

Status Available() {
  // Looked for first, because without git the next call would fail too and blame the repository.
  if (!proc::LookPath("git")) return Unexpected(Error("git is not on your PATH, and qh needs it"));
  if (!run({"rev-parse", "--git-dir"})) return Unexpected(Error("this is not a git repository"));
  return {};
}

std::string RepoName() {
  auto address = run({"remote", "get-url", "origin"});
  return address ? repoNameFrom(*address) : "";
}

std::string repoNameFrom(std::string_view address) {
  if (address.ends_with(".git")) address.remove_suffix(4);
  size_t colon = address.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view after = address.substr(colon + 1);
    if (after.find('/') == std::string_view::npos) return std::string(after);
    // The scp-like form, user@host:owner/project: no scheme and no slash
    // before the colon. Only the path after the colon names the project.
    bool scpLike = address.find("://") == std::string_view::npos &&
                   address.substr(0, colon).find('/') == std::string_view::npos;
    if (scpLike) return lastTwoPieces(after);
  }
  return lastTwoPieces(address);
}

Result<std::vector<Commit>> Commits(std::string_view base, std::string_view tip) {
  // tip needs no check: it follows base.. in the same argument, so it cannot begin an option.
  if (auto ok = CheckRevision(base); !ok) return Unexpected(ok.error());
  auto out =
      run({"log", "-z", "--reverse", std::string(kLogFormat), fmt::format("{}..{}", base, tip)});
  if (!out) return Unexpected(out.error());
  return parseLog(*out);
}

Result<std::map<std::string, std::string>> CommitsCarrying(std::string_view rev,
                                                           const std::set<std::string>& ids) {
  std::map<std::string, std::string> found;
  // Without a --grep git would list the whole history.
  if (ids.empty()) return found;
  if (auto ok = CheckRevision(rev); !ok) return Unexpected(ok.error());
  // git narrows the history down by the ids' text; the trailer itself is read here.
  std::vector<std::string> args{"log", "-z", std::string(kLogFormat), "--fixed-strings"};
  // Several --grep options select a commit that holds any one of them.
  for (const auto& id : ids) args.push_back("--grep=" + id);
  args.push_back(std::string(rev));
  auto out = run(args);
  if (!out) return Unexpected(out.error());
  auto commits = parseLog(*out);
  if (!commits) return Unexpected(commits.error());
  // try_emplace keeps the first commit seen for an id, which is the newest. The ids check drops
  // commits where git matched the text outside the trailer.
  for (const auto& c : *commits)  // newest first
    if (ids.contains(c.ChangeID)) found.try_emplace(c.ChangeID, c.SHA);
  return found;
}

Result<bool> IsAncestor(std::string_view ancestor, std::string_view rev) {
  if (auto ok = CheckRevision(ancestor); !ok) return Unexpected(ok.error());
  if (auto ok = CheckRevision(rev); !ok) return Unexpected(ok.error());
  std::vector<std::string> args{"merge-base", "--is-ancestor", std::string(ancestor),
                                std::string(rev)};
  // merge-base answers by exit status: 0 for yes, 1 for no. run would turn the 1 into an error.
  proc::Output o = runWith(args, {});
  if (o.exitStatus == 0 || o.exitStatus == 1) return o.exitStatus == 0;
  std::string_view cause = text::TrimSpace(o.err);
  return Unexpected(Errorf("git {}: {}", fmt::join(args, " "), cause.empty() ? o.failure : cause));
}

Result<std::string> FetchBranch(std::string_view remote, std::string_view branch) {
  if (auto ok = CheckRevision(remote); !ok) return Unexpected(ok.error());
  if (auto ok = CheckRevision(branch); !ok) return Unexpected(ok.error());
  if (auto out = run({"fetch", "--quiet", std::string(remote), std::string(branch)}); !out)
    return Unexpected(out.error());
  // A later fetch rewrites FETCH_HEAD, so it is read right after this one. ^{commit} turns a tag
  // into the commit it points to.
  return run({"rev-parse", "--verify", "--quiet", "FETCH_HEAD^{commit}"});
}

Status PushCommit(std::string_view remote, std::string_view commit, std::string_view branch) {
  if (auto ok = CheckRevision(remote); !ok) return ok;
  if (auto ok = CheckRevision(commit); !ok) return ok;
  // The full refs/heads/ name lets git create the branch when the remote lacks it, even from a
  // bare commit id.
  auto out = run(
      {"push", "--quiet", std::string(remote), fmt::format("{}:refs/heads/{}", commit, branch)});
  if (!out) return Unexpected(out.error());
  return {};
}

Result<std::vector<Commit>> parseLog(std::string_view out) {
  std::vector<Commit> commits;
  if (out.empty()) return commits;
  // Anything but whole records means git printed what this reading does
  // not know; skipping a record would leave a commit out of the stack unsaid.
  auto unreadable = [&] {
    return Unexpected(Errorf("git log printed output that does not read as commits: {}",
                             text::Quote(out.substr(0, 200))));
  };
  // The closing NUL is cut off before the split, or it would add an empty field. A record with an
  // empty body is id NUL subject NUL NUL, which then splits into three.
  if (!out.ends_with('\0')) return unreadable();
  auto fields = text::Split(out.substr(0, out.size() - 1), '\0');
  if (fields.size() % 3 != 0) return unreadable();
  for (size_t i = 0; i < fields.size(); i += 3) {
    if (!isCommitID(fields[i])) return unreadable();
    // Extracted holds the id before the body and Commit the body before the id, so the two swap
    // places below.
    auto [changeID, body] = extractChangeID(fields[i + 2]);
    commits.push_back(
        {std::string(fields[i]), std::string(fields[i + 1]), std::move(body), std::move(changeID)});
  }
  return commits;
}

Extracted extractChangeID(std::string_view body) {
  constexpr std::string_view key = "Change-Id:";
  Extracted result;
  std::string kept;
  bool firstKept = true;
  for (std::string_view line : text::Split(body, '\n')) {
    std::string_view trimmed = text::TrimSpace(line);
    if (trimmed.starts_with(key)) {
      // Assigned each time, so a later line replaces an earlier value even when its own is empty.
      result.changeID = text::TrimSpace(trimmed.substr(key.size()));
      continue;
    }
    if (!firstKept) kept += '\n';
    kept += line;
    firstKept = false;
  }
  result.body = text::TrimSpace(kept);
  return result;
}

Result<std::vector<std::string>> ChangedFiles(std::string_view commit) {
  auto out = run({"diff-tree", "--no-commit-id", "--name-only", "-r", std::string(commit)});
  if (!out) return Unexpected(out.error());
  std::vector<std::string> paths;
  // Settled before the split, so that no output cannot come out as one empty path.
  if (text::TrimSpace(*out).empty()) return paths;
  for (std::string_view line : text::Split(*out, '\n')) paths.push_back(unquotePath(line));
  return paths;
}

// Gives the line back untouched as soon as something does not fit git's quoting, so a half-decoded
// path is not returned.
std::string unquotePath(std::string_view line) {
  if (line.size() < 2 || !line.starts_with('"') || !line.ends_with('"')) return std::string(line);
  std::string_view inner = line.substr(1, line.size() - 2);
  std::string path;
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '"') return std::string(line);  // an unescaped quote: not git's quoting
    if (c != '\\') {
      path += c;
      continue;
    }
    if (++i == inner.size()) return std::string(line);
    char e = inner[i];
    if (isOctal(e)) {
      // An octal escape has exactly three digits, the first at most 3 so that the value fits in a
      // byte: \303 is 3*64 + 0*8 + 3 = 195, while \400 would be 256.
      if (i + 2 >= inner.size() || !isOctal(inner[i + 1]) || !isOctal(inner[i + 2]) || e > '3')
        return std::string(line);
      path += char(((e - '0') << 6) | ((inner[i + 1] - '0') << 3) | (inner[i + 2] - '0'));
      i += 2;
      continue;
    }
    // The two texts run in parallel: the letter at place k in from stands for the byte at place k
    // in to.
    constexpr std::string_view from = "abtnvfr\"\\", to = "\a\b\t\n\v\f\r\"\\";
    size_t k = from.find(e);
    if (k == std::string_view::npos) return std::string(line);
    path += to[k];
  }
  return path;
}

Result<std::optional<std::string>> FileAt(std::string_view commit, std::string_view path) {
  auto out = run({"show", fmt::format("{}:{}", commit, path)});
  if (out) return std::optional(std::move(*out));
  // A missing path is told from other failures by git's wording alone. An unknown commit matches
  // neither phrase and stays an error.
  const std::string& why = out.error().message;
  if (why.find("does not exist") != std::string::npos ||
      why.find("exists on disk") != std::string::npos)
    return std::optional<std::string>();
  return Unexpected(out.error());
}

Result<std::string> CommitContent(std::string_view commit) {
  // --no-show-signature keeps a log.showSignature setting from adding signature text to the
  // fields.
  return run({"show", "-s", "--no-show-signature",
              "--format=%T%x00%an%x00%ae%x00%aI%x00%cn%x00%ce%x00%cI%x00%B", std::string(commit)});
}

Result<bool> IsClean() {
  // Untracked files are listed too, so they also count as changes.
  auto out = run({"status", "--porcelain"});
  if (!out) return Unexpected(out.error());
  return text::TrimSpace(*out).empty();
}

Result<std::string> TopLevel() { return run({"rev-parse", "--show-toplevel"}); }

Result<std::string> HooksDir() { return run({"rev-parse", "--git-path", "hooks"}); }

Result<std::string> CurrentBranch() { return run({"rev-parse", "--abbrev-ref", "HEAD"}); }

bool HasBranch(std::string_view name) {
  return CheckRevision(name) && run({"rev-parse", "--verify", std::string(name)}).has_value();
}

Status CreateBranch(std::string_view name) {
  if (auto out = run({"checkout", "-b", std::string(name)}); !out) return Unexpected(out.error());
  return {};
}

Status Fetch() {
  if (auto out = run({"fetch", "--all", "--quiet"}); !out) return Unexpected(out.error());
  return {};
}

Status Rebase(std::string_view onto) {
  if (auto ok = CheckRevision(onto); !ok) return ok;
  // On a conflict git stops midway and leaves the rebase open, to be continued or aborted.
  if (auto out = run({"rebase", std::string(onto)}); !out) return Unexpected(out.error());
  return {};
}

}  // namespace qh::gitutil
