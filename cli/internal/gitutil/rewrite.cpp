#include "cli/internal/gitutil/rewrite.h"

#include <fmt/format.h>

#include <array>
#include <set>

#include "cli/internal/gitutil/git.h"
#include "cli/internal/gitutil/run.h"
#include "common/text/text.h"

namespace qh::gitutil {
namespace {

// Author and committer with both dates, then the parent ids, split by NUL
// bytes: a name can hold any other control byte, but never NUL.
constexpr std::string_view kIdentityFormat =
    "--format=%an%x00%ae%x00%aI%x00%cn%x00%ce%x00%cI%x00%P";
constexpr std::array<std::string_view, 6> kIdentityVars = {
    "GIT_AUTHOR_NAME",    "GIT_AUTHOR_EMAIL",    "GIT_AUTHOR_DATE",
    "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE"};

// What commit-tree needs to build a commit again.
struct Original {
  Node node;
  std::string tree;
  std::string message;
  std::vector<std::string> identity;  // the six fields of kIdentityFormat
};

std::string shortID(std::string_view sha) { return std::string(sha.substr(0, 8)); }

Result<Original> readCommit(const std::string& sha) {
  Original c;
  c.node.sha = sha;
  auto tree = run({"rev-parse", sha + "^{tree}"});
  if (!tree) return Unexpected(tree.error());
  c.tree = std::move(*tree);
  auto message = run({"show", "-s", "--format=%B", sha});
  if (!message) return Unexpected(message.error());
  c.message = std::move(*message);
  auto who = run({"show", "-s", std::string(kIdentityFormat), sha});
  if (!who) return Unexpected(who.error());
  auto fields = text::Split(*who, '\0');
  if (fields.size() != kIdentityVars.size() + 1)
    return Unexpected(Errorf("could not read the author of {}", shortID(sha)));
  for (auto p : text::Split(fields.back(), ' '))
    if (!p.empty()) c.node.parents.emplace_back(p);
  c.identity.assign(fields.begin(), fields.begin() + kIdentityVars.size());
  return c;
}

// Builds `c` again on `parents` with `message`; gives the new commit's id.
Result<std::string> commitTree(const Original& c, const std::vector<std::string>& parents,
                               std::string message) {
  std::vector<std::string> args{"commit-tree", c.tree};
  for (const auto& p : parents) args.insert(args.end(), {"-p", p});
  proc::Options options;
  options.input = std::move(message);
  for (size_t i = 0; i < kIdentityVars.size(); ++i)
    options.env.push_back(fmt::format("{}={}", kIdentityVars[i], c.identity[i]));
  proc::Output out = runWith(args, options);
  if (!out.ok())
    return Unexpected(
        Errorf("could not rewrite {}: {}", shortID(c.node.sha), text::TrimSpace(out.err)));
  return std::string(text::TrimSpace(out.out));
}

std::string messageFor(const Original& c, const std::map<std::string, std::string>& ids) {
  auto id = ids.find(c.node.sha);
  if (id == ids.end() || c.message.find("Change-Id:") != std::string::npos) return c.message;
  return withTrailer(c.message, id->second);
}

// Moves `branch` from `oldTip` to `newTip`, whose tree is the same. A dirty
// index or working tree is left alone; update-ref checks the old value so a
// branch moved meanwhile is not overwritten.
Status moveBranch(const std::string& branch, const std::string& oldTip, const std::string& newTip) {
  auto clean = IsClean();
  if (!clean) return Unexpected(clean.error());
  auto moved = *clean ? run({"reset", "--hard", newTip})
                      : run({"update-ref", "refs/heads/" + branch, newTip, oldTip});
  if (!moved) return Unexpected(moved.error());
  return {};
}

}  // namespace

std::string withTrailer(std::string_view message, std::string_view changeID) {
  while (message.ends_with('\n')) message.remove_suffix(1);
  return fmt::format("{}\n\nChange-Id: {}\n", message, changeID);
}

std::vector<size_t> parentsFirst(const std::vector<Node>& nodes) {
  std::map<std::string_view, size_t> at;
  for (size_t i = 0; i < nodes.size(); ++i) at.emplace(nodes[i].sha, i);
  std::vector<std::vector<size_t>> children(nodes.size());
  std::vector<size_t> waiting(nodes.size(), 0);
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (const auto& p : nodes[i].parents) {
      auto parent = at.find(p);
      if (parent == at.end()) continue;
      children[parent->second].push_back(i);
      ++waiting[i];
    }
  }
  std::set<size_t> ready;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (waiting[i] == 0) ready.insert(i);
  std::vector<size_t> order;
  while (!ready.empty()) {
    size_t i = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(i);
    for (size_t child : children[i])
      if (--waiting[child] == 0) ready.insert(child);
  }
  return order;
}

Status RewriteWithChangeIDs(std::string_view base, const std::map<std::string, std::string>& ids) {
  if (ids.empty()) return {};
  if (auto ok = CheckRevision(base); !ok) return ok;
  auto branch = CurrentBranch();
  if (!branch) return Unexpected(branch.error());
  if (*branch == "HEAD")
    return Unexpected(Error("you are on a detached HEAD, so qh cannot rewrite commit messages"));
  auto listed = Commits(base);
  if (!listed) return Unexpected(listed.error());
  if (listed->empty()) return {};

  std::vector<Original> commits;
  std::vector<Node> nodes;
  for (const auto& l : *listed) {
    auto c = readCommit(l.SHA);
    if (!c) return Unexpected(c.error());
    nodes.push_back(c->node);
    commits.push_back(std::move(*c));
  }

  // Old id to new id; parents outside the range keep their ids.
  std::map<std::string, std::string> rebuilt;
  std::string oldTip, newTip;
  for (size_t i : parentsFirst(nodes)) {
    const Original& c = commits[i];
    std::vector<std::string> parents;
    for (const auto& p : c.node.parents) {
      auto r = rebuilt.find(p);
      parents.push_back(r == rebuilt.end() ? p : r->second);
    }
    auto id = commitTree(c, parents, messageFor(c, ids));
    if (!id) return Unexpected(id.error());
    rebuilt[c.node.sha] = *id;
    // Every other commit of the range is an ancestor of HEAD, so HEAD comes last.
    oldTip = c.node.sha;
    newTip = *id;
  }
  return moveBranch(*branch, oldTip, newTip);
}

}  // namespace qh::gitutil
