#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errs.h"

// Files and descriptors, with the platform's error texts ("open PATH: reason").
namespace qh::fsys {

// An open file descriptor, closed when it goes away.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, for callers that must see the error; -1 with errno when it fails.
  int close();
  // Closes now, ignoring errors.
  void reset();

 private:
  int fd_;
};

// The file's bytes, or nothing when it (or its directory) does not exist.
Result<std::optional<std::string>> ReadFile(const std::string& path);

// Creates `path` and its missing parents with `mode`; an existing directory is fine.
Status MakeDirs(const std::string& path, mode_t mode);

// Writes `data` to a temporary file beside `path` and renames it over `path`,
// so a failed write leaves the old file whole. The file ends with `mode`.
Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes all of `data` to the open file `fd`; the error is the platform's reason alone.
Status WriteAll(int fd, std::string_view data);

// Whether anything at all is at `path`, a dangling symbolic link included.
bool Exists(const std::string& path);

// Opens the directory `path` for the *at calls.
Result<Fd> OpenDir(const std::string& path);

// Checks a relative path that someone else chose before anything is written
// beneath the directory `top`. Fails with "refusing to write <path quoted>: ..."
// when the path holds a control byte (NUL would cut it short at the system
// call), is absolute, has a ".git" element in any letter case, climbs above
// `top`, or passes through an existing symbolic link.
Status CheckBeneath(const std::string& top, std::string_view path);

// Writes `content` to `path` beneath the open directory `top`, making missing
// directories (0755) and the file (0644, truncated when it exists). Never
// follows a symbolic link and refuses control bytes itself, so a path that
// changed after CheckBeneath still cannot write elsewhere. "." and ".."
// elements are resolved as they come.
Status WriteBeneath(int top, std::string_view path, std::string_view content);

// Two paths of one set that cannot both be files of a working tree.
struct Clash {
  std::string first, second;  // as given
  std::string why;            // what follows "they": "differ only in letter case"
};

// The first two of `paths` that cannot be written into one tree together, or
// nothing: two that name the same file once empty, "." and ".." elements are
// resolved, ignoring ASCII letter case as case-insensitive file systems do;
// or one that is a file where another needs a directory ("a" and "a/b").
// Sorted, not compared pair by pair, so ten thousand paths cost little.
std::optional<Clash> FirstClash(const std::vector<std::string_view>& paths);

// `a` and `b` joined with one "/".
std::string Join(std::string_view a, std::string_view b);

}  // namespace qh::fsys
