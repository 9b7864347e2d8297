/*
 * Turns paths and bytes into system calls and reports failures as error values that carry the
 * errno text. Writing beneath a directory has two stages: FirstClash and CheckBeneath judge paths
 * by their text and by the links present at that moment, then WriteBeneath walks down from an open
 * descriptor one element at a time, so a directory swapped for a link in between is refused when
 * it is opened. WriteAtomic is the separate route for replacing one file whole.
 */
#include "common/fsys/fsys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/text/text.h"

namespace qh::fsys {
namespace {

Err sysError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool hasControl(std::string_view path) {
  // Unsigned, so that UTF-8 bytes from 0x80 up are not negative: as signed chars they would count
  // as below 0x20 and "é.txt" would be refused.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Whether resolving the "." and ".." elements ever climbs above the start.
bool climbsOut(const std::vector<std::string_view>& parts) {
  // Counts elements entered and not yet left: "a/../b" goes 1, 0, 1 and stays inside, while
  // "a/../../b" goes 1, 0, -1 and climbs out.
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
    // Tested as soon as it is added, so "a/../b" checks a as well as b; WriteBeneath opens a too
    // before leaving it. A missing component fails lstat and counts as no link.
    kept.push_back(e);
    std::string rel;
    for (auto k : kept) rel = Join(rel, k);
    struct stat st{};
    if (::lstat(Join(top, rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return rel;
  }
  return "";
}

// Opens the directory `name` beneath `dir`, making it first when it is missing.
Result<Fd> openBeneath(int dir, std::string_view name, std::string_view shown) {
  std::string n(name);
  // EEXIST is the normal answer for a directory already there. It also covers a file or link of
  // that name, which the open below then rejects.
  if (n != ".." && ::mkdirat(dir, n.c_str(), 0755) != 0 && errno != EEXIST)
    return Unexpected(sysError("mkdir", shown, errno));
  Fd fd(::openat(dir, n.c_str(), dirFlags));
  if (!fd.ok()) return Unexpected(sysError("mkdir", shown, errno));
  return fd;
}

// The path with its empty, "." and ".." elements resolved.
std::string resolved(std::string_view path) {
  std::vector<std::string_view> kept;
  for (auto e : text::Split(path, '/')) {
    if (e.empty() || e == ".") continue;
    // A ".." with no name left to cancel is kept, so "a/../../b" becomes "../b" and does not
    // collide with "b".
    if (e == ".." && !kept.empty() && kept.back() != "..")
      kept.pop_back();
    else
      kept.push_back(e);
  }
  std::string out;
  for (auto e : kept) out = Join(out, e);
  return out;
}

std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Byte order, but with "/" before every other byte: then "a", "a/b" and
// "a/c" sort together, ahead of "a-b" and "a.txt", and a path that another
// needs as a directory sorts right before it.
bool keyLess(std::string_view a, std::string_view b) {
  // Plain byte order has "-" (0x2d) and "." (0x2e) before "/" (0x2f), which would put "a-b"
  // between "a" and "a/b". Adding 1 to the other bytes leaves 0 to "/" alone.
  auto rank = [](char c) { return c == '/' ? 0 : int(static_cast<unsigned char>(c)) + 1; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return rank(x) < rank(y); });
}

}  // namespace

std::optional<Clash> FirstClash(const std::vector<std::string_view>& paths) {
  struct Key {
    std::string path, folded;  // resolved; resolved with small letters
    std::size_t at;
  };
  std::vector<Key> keys;
  keys.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string path = resolved(paths[i]);
    std::string folded = lowered(path);
    keys.push_back({std::move(path), std::move(folded), i});
  }
  // Ties keep the order given, so the first of two equal paths is named first.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (keyLess(a.folded, b.folded)) return true;
    return !keyLess(b.folded, a.folded) && a.at < b.at;
  });
  // Neighbours are enough: whatever sorts between "a" and "a/b/c" starts with "a/" itself, so "a"
  // already clashes with the key right after it. In such a clash the file is named first, even
  // when it was given later.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    const Key& a = keys[i - 1];
    const Key& b = keys[i];
    std::string first(paths[a.at]), second(paths[b.at]);
    if (a.folded == b.folded)
      return Clash{first, second,
                   a.path == b.path ? "name the same file" : "differ only in letter case"};
    // Equal keys have returned above, so a matching prefix is shorter and the index is in range.
    // The "/" test keeps "a" from matching "a.txt".
    if (b.folded.starts_with(a.folded) && b.folded[a.folded.size()] == '/')
      return Clash{first, second,
                   fmt::format("make {} both a file and a directory", text::Quote(first))};
  }
  return std::nullopt;
}

// Ownership is given up before the system call, so even after a failed close the destructor does
// not close the same number again.
int Fd::close() { return ::close(release()); }

void Fd::reset() {
  if (fd_ >= 0) ::close(release());
}

Result<Fd> OpenDir(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return Unexpected(sysError("open", path, errno));
  return fd;
}

Status CheckBeneath(const std::string& top, std::string_view path) {
  std::string shown = text::Quote(path);
  auto refuse = [&](std::string_view why) {
    return Unexpected(Errorf("refusing to write {}: {}", shown, why));
  };
  if (hasControl(path)) return refuse("it holds a control character.");
  if (path.starts_with('/')) return refuse("it is an absolute path.");
  auto parts = text::Split(path, '/');
  for (auto e : parts)
    if (text::EqualFold(e, ".git")) return refuse("it leads into .git.");
  if (climbsOut(parts)) return refuse("it leads outside the working tree.");
  if (auto link = firstLink(top, parts); !link.empty())
    return refuse(fmt::format("{} is a symbolic link.", text::Quote(link)));
  return {};
}

Status WriteBeneath(int top, std::string_view path, std::string_view content) {
  if (hasControl(path))
    return Unexpected(Errorf("could not write {}: it holds a control character", path));
  auto parts = text::Split(path, '/');
  // The walk closes each directory as it moves to the next, so it starts from a duplicate and the
  // caller's top stays open.
  Fd dir(::dup(top));
  if (!dir.ok())
    return Unexpected(
        Errorf("could not create the directory for {}: {}", path, std::strerror(errno)));
  std::string shown;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i) shown += '/';
    shown.append(parts[i]);
    if (parts[i].empty() || parts[i] == ".") continue;
    auto next = openBeneath(dir.get(), parts[i], shown);
    if (!next)
      return Unexpected(Errorf("could not create the directory for {}: {}", path, next.error()));
    dir = std::move(*next);
  }
  std::string name(parts.back());
  Fd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                   0644));
  Status s = file.ok() ? WriteAll(file.get(), content) : Unexpected(sysError("open", path, errno));
  // Some file systems report a failed write only at close. The file was truncated when opened, so
  // a failure can leave it partly written.
  if (s && file.close() != 0) s = Unexpected(Error(std::strerror(errno)));
  if (!s) return Unexpected(Errorf("could not write {}: {}", path, s.error()));
  return {};
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and retrying could loop forever, so it is reported as EIO.
    if (n <= 0) return Unexpected(Error(std::strerror(n < 0 ? errno : EIO)));
    data.remove_prefix(size_t(n));
  }
  return {};
}

Result<std::optional<std::string>> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    // ENOTDIR means a parent is a plain file, as in "f/below", so nothing can exist at the path.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Unexpected(sysError("open", path, errno));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(sysError("read", path, errno));
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  return std::optional<std::string>(std::move(data));
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  std::vector<std::string> missing;
  std::string p = path;
  while (!p.empty() && p != "/" && p != ".") {
    struct stat st{};
    // Climbs until something exists. With only "a" present, "a/b/c" collects "a/b/c" and then
    // "a/b", and the reversed loop below makes "a/b" first.
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Unexpected(sysError("mkdir", p, ENOTDIR));
      break;
    }
    missing.push_back(p);
    auto slash = p.find_last_of('/');
    p = slash == std::string::npos ? "" : p.substr(0, slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST)
      return Unexpected(sysError("mkdir", *it, errno));
  }
  return {};
}

Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // Staying in the same directory keeps rename within one file system. mkstemp fills in the Xs in
  // place, so tmp then holds the real name for unlink.
  std::string tmp = path + ".tmp-XXXXXX";
  Fd fd(::mkstemp(tmp.data()));
  if (!fd.ok()) return Unexpected(sysError("open", tmp, errno));
  Status s = WriteAll(fd.get(), data);
  // mkstemp creates the file with 0600; fchmod sets the wanted bits exactly, as the umask does not
  // apply to it.
  if (s && ::fchmod(fd.get(), mode) != 0) s = Unexpected(Error(std::strerror(errno)));
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // empty file.
  if (s && ::fsync(fd.get()) != 0) s = Unexpected(Error(std::strerror(errno)));
  if (fd.close() != 0 && s) s = Unexpected(Error(std::strerror(errno)));
  if (!s) {
    ::unlink(tmp.c_str());
    return Unexpected(Errorf("write {}: {}", tmp, s.error().message));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // unlink may change errno, so the reason rename failed is saved first.
    int err = errno;
    ::unlink(tmp.c_str());
    return Unexpected(sysError("rename", path, err));
  }
  return {};
}

std::string Join(std::string_view a, std::string_view b) {
  // No slash is added after an empty a, which lets resolved and firstLink build relative paths up
  // from an empty string.
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (!out.ends_with('/')) out += '/';
  return out + std::string(b);
}

}  // namespace qh::fsys
