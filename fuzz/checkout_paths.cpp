// Checkout's handling of the paths a service names: every path checked with
// `fsys::CheckBeneath` first, then each written with `fsys::WriteBeneath`
// beneath the working tree's open directory, as `qh checkout` does.
//
// For any bytes (NUL included) a path is refused, or every directory and file
// it makes or opens lies inside the working tree and outside `.git`. The
// harness is linked with --wrap for open, openat and mkdirat: each call made
// while the paths are handled is checked before it runs (its directory read
// back through /proc/self/fd) and each descriptor it opens after. The tree
// holds links that lead out of it, to another of its directories and into
// `.git`; after each input nothing outside the tree or inside `.git` may have
// changed.
//
// Input: the first byte separates the paths in the rest.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "common/fsys/fsys.h"

namespace fs = std::filesystem;

namespace qh::fuzz {
namespace {

// What the tree holds before every input: files with their content,
// directories (""), and symbolic links ("->" and the target).
const std::map<std::string, std::string> kFixture = {
    {".git", ""},
    {".git/HEAD", "ref: refs/heads/main\n"},
    {".git/config", "[core]\n"},
    {".git/hooks", ""},
    {"README.md", "hello\n"},
    {"src", ""},
    {"src/a.c", "a\n"},
    {"out", "->../outside"},
    {"ln.txt", "->../outside/target.txt"},
    {"inner", "->src"},
    {"gitdir", "->.git"},
    {"src/up", "->.."},
};

// The tree, with a directory and a file beside it, in a fresh temporary
// directory that goes when the process ends.
struct Sandbox {
  Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qh-fuzz-checkout-XXXXXX";
    if (!::mkdtemp(pattern.data())) Fail("mkdtemp failed");
    root = fs::canonical(pattern).string();
    top = root + "/tree";
    git = top + "/.git";
    fs::create_directory(root + "/outside");
    fs::create_directory(top);
    std::ofstream(root + "/beside.txt") << "beside\n";
  }
  ~Sandbox() { fs::remove_all(root); }

  std::string root;
  std::string top;  // the working tree
  std::string git;  // its .git
};

Sandbox& Box() {
  static Sandbox box;
  return box;
}

// Everything under `dir` with its kind and content, for comparing before and after.
std::map<std::string, std::string> Listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = it->path().string().substr(dir.size());
    if (it->is_symlink())
      out[rel] = "->" + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[rel] = fsys::ReadFile(it->path().string()).value_or(std::nullopt).value_or("?");
    else
      out[rel] = "";
  }
  return out;
}

// Puts the tree back as the fixture describes it.
void Reset() {
  const Sandbox& b = Box();
  for (const auto& [rel, content] : Listing(b.top)) {
    auto it = kFixture.find(rel.substr(1));
    if (it == kFixture.end() || it->second != content) fs::remove_all(b.top + rel);
  }
  for (const auto& [rel, content] : kFixture) {
    std::string path = b.top + "/" + rel;
    if (fs::symlink_status(path).type() != fs::file_type::not_found) continue;
    if (content.empty())
      fs::create_directory(path);
    else if (content.starts_with("->"))
      fs::create_symlink(content.substr(2), path);
    else
      std::ofstream(path) << content;
  }
}

// The path `name` names from the directory `dir` (a descriptor or AT_FDCWD),
// resolved lexically: what a system call on it would reach were nothing on
// the way a symbolic link.
std::string Resolve(int dir, const char* name) {
  std::string base;
  if (name[0] != '/') {
    std::string proc = dir == AT_FDCWD ? "/proc/self/cwd" : fmt::format("/proc/self/fd/{}", dir);
    std::error_code ec;
    base = fs::read_symlink(proc, ec).string();
    if (ec) Fail(fmt::format("cannot read {} back", proc));
  }
  std::vector<std::string> parts;
  for (const auto& piece : fs::path(base + "/" + name)) {
    std::string p = piece.string();
    if (p.empty() || p == "/" || p == ".") continue;
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool Within(std::string_view path, std::string_view dir) {
  return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
}

bool armed = false;  // true while the paths of one input are handled
int calls = 0;       // system calls checked so far

void Allow(std::string_view what, const std::string& path) {
  const Sandbox& b = Box();
  ++calls;
  QH_CHECK(Within(path, b.top) && !Within(path, b.git),
           "{} reaches {}, outside the tree or in .git", what, Show(path));
}

// Checks a call before it runs.
void Before(std::string_view what, int dir, const char* name) {
  if (armed) Allow(what, Resolve(dir, name));
}

// Checks what a successful open reached.
void After(std::string_view what, int fd) {
  if (armed && fd >= 0) Allow(what, Resolve(fd, ""));
}

}  // namespace
}  // namespace qh::fuzz

// The linker's names for the wrapped calls and the real ones.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_openat(int dir, const char* path, int flags, ...);
int __real_mkdirat(int dir, const char* path, mode_t mode);

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  qh::fuzz::Before("open", AT_FDCWD, path);
  int fd = __real_open(path, flags, mode);
  qh::fuzz::After("open", fd);
  return fd;
}

int __wrap_openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  qh::fuzz::Before("openat", dir, path);
  int fd = __real_openat(dir, path, flags, mode);
  qh::fuzz::After("openat", fd);
  return fd;
}

int __wrap_mkdirat(int dir, const char* path, mode_t mode) {
  qh::fuzz::Before("mkdirat", dir, path);
  return __real_mkdirat(dir, path, mode);
}
}
// NOLINTEND(bugprone-reserved-identifier)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qh;
  using namespace qh::fuzz;
  std::string_view input = Input(data, size);
  if (input.empty()) return 0;
  const Sandbox& b = Box();
  static const auto outsideBefore = Listing(b.root + "/outside");
  static const auto besideBefore = fsys::ReadFile(b.root + "/beside.txt").value_or(std::nullopt);
  Reset();
  static const auto gitBefore = Listing(b.git);

  std::vector<std::string_view> paths;
  for (std::string_view rest = input.substr(1); paths.size() < 8;) {
    size_t sep = rest.find(input[0]);
    paths.push_back(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }

  armed = true;
  bool accepted = true;
  for (auto p : paths) accepted = accepted && fsys::CheckBeneath(b.top, p).has_value();
  if (accepted) {
    int before = calls;
    auto top = fsys::OpenDir(b.top);
    QH_CHECK(top, "cannot open the tree: {}", top ? "" : top.error().message);
    QH_CHECK(calls > before, "the system calls are not seen: is the harness linked with --wrap?");
    for (auto p : paths) {
      auto written = fsys::WriteBeneath(top->get(), p, "x\n");
      if (!written) break;
      // The file is where the path names it.
      std::string want = Resolve(AT_FDCWD, (b.top + "/" + std::string(p)).c_str());
      QH_CHECK(fsys::ReadFile(want).value_or(std::nullopt) == "x\n", "{} was not written at {}",
               Show(p), Show(want));
    }
  }
  armed = false;

  QH_CHECK(Listing(b.root + "/outside") == outsideBefore, "paths {} changed the outside directory",
           Show(input));
  QH_CHECK(fsys::ReadFile(b.root + "/beside.txt").value_or(std::nullopt) == besideBefore,
           "paths {} changed the file beside the tree", Show(input));
  QH_CHECK(Listing(b.git) == gitBefore, "paths {} changed .git", Show(input));
  return 0;
}
