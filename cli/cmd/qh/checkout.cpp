#include "cli/cmd/qh/checkout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "cli/cmd/qh/auth.h"
#include "cli/internal/api/calls.h"
#include "cli/internal/fsys/fsys.h"
#include "cli/internal/gitutil/git.h"
#include "cli/internal/text/text.h"
#include "cli/internal/ui/ui.h"

namespace qh {
namespace {

// A file descriptor closed when it goes away.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now, for callers that must see the error.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool isGitDir(std::string_view element) {
  constexpr std::string_view git = ".git";
  if (element.size() != git.size()) return false;
  for (size_t i = 0; i < git.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(element[i])) != git[i]) return false;
  return true;
}

// Whether resolving the "." and ".." elements ever climbs above the start.
bool climbsOut(const std::vector<std::string_view>& parts) {
  int depth = 0;
  for (auto e : parts) {
    if (e == "..") {
      if (--depth < 0) return true;
    } else if (!e.empty() && e != ".") {
      ++depth;
    }
  }
  return false;
}

// The first existing component of the path, resolved lexically, that is a
// symbolic link; empty when there is none.
std::string firstLink(const std::string& top, const std::vector<std::string_view>& parts) {
  std::vector<std::string_view> kept;
  for (auto e : parts) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(e);
    std::string rel;
    for (auto k : kept) {
      if (!rel.empty()) rel += '/';
      rel.append(k);
    }
    struct stat st {};
    if (::lstat((top + "/" + rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return rel;
  }
  return "";
}

// NUL would cut the name short at the system call, and any other control
// byte has no business in a repository path.
bool hasControl(std::string_view path) {
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

Err sysError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, ui::Clean(path), std::strerror(err));
}

// Opens the directory `name` beneath `dir`, making it first when it is missing.
Result<Fd> openDir(int dir, std::string_view name, std::string_view shown) {
  std::string n(name);
  if (n != ".." && ::mkdirat(dir, n.c_str(), 0755) != 0 && errno != EEXIST)
    return Unexpected(sysError("mkdir", shown, errno));
  Fd fd(::openat(dir, n.c_str(), dirFlags));
  if (!fd.ok()) return Unexpected(sysError("mkdir", shown, errno));
  return fd;
}

// The file at the head revision: every line not removed, each ended by a line feed.
std::string headContent(const api::DiffFile& f) {
  std::string content;
  for (const auto& l : f.Lines) {
    if (l.Kind == "removed") continue;
    content += l.Text;
    content += '\n';
  }
  return content;
}

// The default "qh/" and the id less one leading "chg_", unless a "--branch"
// after the id names another; the last one wins.
std::string branchName(const Args& args) {
  std::string_view id = args[0];
  if (id.starts_with("chg_")) id.remove_prefix(4);
  std::string branch = fmt::format("qh/{}", id);
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "--branch") branch = args[i + 1];
  return branch;
}

void requireCleanRepository() {
  requireGit();
  auto clean = gitutil::IsClean();
  if (!clean) failWith(clean.error());
  if (!*clean) ui::Fail("you have uncommitted changes. Commit or stash them first.");
}

}  // namespace

std::string refusal(const std::string& top, std::string_view path) {
  std::string shown = text::Quote(path);
  if (hasControl(path))
    return fmt::format("refusing to write {}: it holds a control character.", shown);
  if (path.starts_with('/')) return fmt::format("refusing to write {}: it is an absolute path.", shown);
  auto parts = elements(path);
  for (auto e : parts)
    if (isGitDir(e)) return fmt::format("refusing to write {}: it leads into .git.", shown);
  if (climbsOut(parts))
    return fmt::format("refusing to write {}: it leads outside the working tree.", shown);
  if (auto link = firstLink(top, parts); !link.empty())
    return fmt::format("refusing to write {}: {} is a symbolic link.", shown, text::Quote(link));
  return "";
}

Status writeBeneath(int topFd, std::string_view path, std::string_view content) {
  if (hasControl(path))
    return Unexpected(
        Errorf("could not write {}: it holds a control character", ui::Clean(path)));
  auto parts = elements(path);
  Fd dir(::dup(topFd));
  if (!dir.ok())
    return Unexpected(Errorf("could not create the directory for {}: {}", ui::Clean(path),
                             std::strerror(errno)));
  std::string shown;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i) shown += '/';
    shown.append(parts[i]);
    if (parts[i].empty() || parts[i] == ".") continue;
    auto next = openDir(dir.get(), parts[i], shown);
    if (!next)
      return Unexpected(Errorf("could not create the directory for {}: {}", ui::Clean(path),
                               next.error()));
    dir = std::move(*next);
  }
  std::string name(parts.back());
  Fd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                   0644));
  Status s = file.ok() ? fsys::WriteAll(file.get(), content) : Unexpected(sysError("open", path, errno));
  if (s && file.close() != 0) s = Unexpected(Error(std::strerror(errno)));
  if (!s) return Unexpected(Errorf("could not write {}: {}", ui::Clean(path), s.error()));
  return {};
}

void runCheckout(const Args& args) {
  if (args.empty()) ui::Fail("usage: qh checkout <change-id> [--branch name]");
  requireCleanRepository();
  // The change's paths belong to the repository, so they are checked and
  // written beneath the working tree's top, wherever the user stands.
  auto top = gitutil::TopLevel();
  if (!top) failWith(top.error());
  const std::string& changeID = args[0];
  std::string branch = branchName(args);

  Session s = client();
  auto detail = s.client.Change(changeID, "");
  if (!detail) failWith(detail.error());
  const auto& files = detail->Files;
  if (files.empty()) ui::Fail("that change has no files at its head revision.");
  for (const auto& f : files)
    if (auto why = refusal(*top, f.Path); !why.empty()) ui::Fail("{}", why);
  Fd topFd(::open(top->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!topFd.ok()) ui::Fail("could not open {}: {}", ui::Clean(*top), std::strerror(errno));
  if (gitutil::HasBranch(branch))
    ui::Fail("branch {} already exists. Pass --branch to pick another name.", ui::Clean(branch));

  if (auto made = gitutil::CreateBranch(branch); !made) failWith(made.error());
  for (const auto& f : files)
    if (auto w = writeBeneath(topFd.get(), f.Path, headContent(f)); !w) failWith(w.error());

  ui::Say("{} Checked out {} onto {}.", ui::Green("ok"), ui::Clean(changeID), ui::Bold(ui::Clean(branch)));
  ui::Say("  {}", ui::Dim(fmt::format("{} written. Review them, then commit if you want to keep them.",
                                      plural(std::int64_t(files.size()), "file"))));
  ui::Say("  {}", ui::Dim("This is a snapshot of the head revision, not the original commits."));
}

}  // namespace qh
