#include "cli/internal/gitutil/run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qh::gitutil {

proc::Output runWith(const std::vector<std::string>& args, const proc::Options& options) {
  return proc::Run("git", args, options);
}

Result<std::string> run(const std::vector<std::string>& args) {
  proc::Output o = runWith(args, {});
  if (!o.ok()) {
    std::string_view cause = text::TrimSpace(o.err);
    return Unexpected(
        Errorf("git {}: {}", fmt::join(args, " "), cause.empty() ? o.failure : cause));
  }
  while (o.out.ends_with('\n')) o.out.pop_back();
  return std::move(o.out);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace qh::gitutil
