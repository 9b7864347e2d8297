/*
 * Starts git for this module: runWith hands back the raw outcome, and run builds on it, turning a
 * failure into an error and a success into text without trailing line feeds.
 */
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

}  // namespace qh::gitutil
