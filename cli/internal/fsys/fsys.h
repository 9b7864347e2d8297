#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/errs/errs.h"

// Whole-file reads and writes with the platform's error texts ("open PATH: reason").
namespace qh::fsys {

// The file's bytes, or nothing when it (or its directory) does not exist.
Result<std::optional<std::string>> ReadFile(const std::string& path);

// Creates `path` and its missing parents with `mode`; an existing directory is fine.
Status MakeDirs(const std::string& path, mode_t mode);

// Writes `data` to a temporary file beside `path` and renames it over `path`,
// so a failed write leaves the old file whole. The file ends with `mode`.
Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes all of `data` to the open file `fd`; the error is the platform's reason alone.
Status WriteAll(int fd, std::string_view data);

// `a` and `b` joined with one "/".
std::string Join(std::string_view a, std::string_view b);

}  // namespace qh::fsys
