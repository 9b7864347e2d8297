/*
 * Reads and writes whole files through POSIX calls and hands failures back as error values.
 * WriteAtomic fills a temporary file through WriteAll, sets its mode, syncs and closes it, and
 * only then renames it over the target. WriteAll is given no path, so WriteAtomic adds one to its
 * errors; elsewhere sysError puts the operation and the path before the reason.
 */
#include "cli/internal/fsys/fsys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qh::fsys {
namespace {

Err sysError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as EIO rather than tried again for
    // ever.
    if (n <= 0) return Unexpected(Error(std::strerror(n < 0 ? errno : EIO)));
    data.remove_prefix(size_t(n));
  }
  return {};
}

Result<std::optional<std::string>> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Unexpected(sysError("open", path, errno));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the reason is kept first.
      int err = errno;
      ::close(fd);
      return Unexpected(sysError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Status MakeDirs(const std::string& path, mode_t mode) {
  std::vector<std::string> missing;
  std::string p = path;
  // Collects the missing directories deepest first: with only a present, a/b/c gives a/b/c, then
  // a/b.
  while (!p.empty() && p != "/" && p != ".") {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Unexpected(sysError("mkdir", p, ENOTDIR));
      break;
    }
    missing.push_back(p);
    auto slash = p.find_last_of('/');
    p = slash == std::string::npos ? "" : p.substr(0, slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is fine: another process may have made the directory since the stat.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST)
      return Unexpected(sysError("mkdir", *it, errno));
  }
  return {};
}

Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // Beside the target because rename cannot cross file systems.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Unexpected(sysError("open", tmp, errno));
  Status s = WriteAll(fd, data);
  if (s && ::fchmod(fd, mode) != 0) s = Unexpected(Error(std::strerror(errno)));
  if (s && ::fsync(fd) != 0) s = Unexpected(Error(std::strerror(errno)));
  if (::close(fd) != 0 && s) s = Unexpected(Error(std::strerror(errno)));
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = Unexpected(sysError("rename", path, errno));
  if (!s) {
    ::unlink(tmp.c_str());
    // A rename error already names its path; the others are bare reasons.
    if (!s.error().message.starts_with("rename"))
      return Unexpected(Errorf("write {}: {}", tmp, s.error().message));
  }
  return s;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (!out.ends_with('/')) out += '/';
  return out + std::string(b);
}

}  // namespace qh::fsys
