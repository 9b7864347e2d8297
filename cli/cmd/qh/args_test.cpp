#include "cli/cmd/qh/args.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(Args, FlagScan) {
  struct Case {
    Args args;
    size_t first;
    std::string base, repo;  // "-" when not set
  };
  for (const auto& c : std::vector<Case>{
           {{}, 0, "-", "-"},
           {{"--base", "dev"}, 0, "dev", "-"},
           {{"--base", "a", "--base", "b"}, 0, "b", "-"},      // the last one wins
           {{"--base", "a", "--base"}, 0, "a", "-"},           // no value in last place
           {{"--base", "--repo", "o/p"}, 0, "--repo", "o/p"},  // a value is examined as a flag
           {{"--base=dev"}, 0, "-", "-"},                      // separate form only
           {{"--BASE", "dev", "x", "--repo", "o/p"}, 0, "-", "o/p"},
           {{"--base", "dev"}, 1, "-", "-"},  // the positional word is not scanned
           {{"name", "--base", "dev"}, 1, "dev", "-"},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string base = "-", repo = "-";
    scanFlags(c.args, c.first, {{"--base", &base}, {"--repo", &repo}});
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(repo, c.repo);
  }
}

TEST(Args, Switches) {
  struct Case {
    Args args;
    size_t first;
    bool found;
  };
  for (const auto& c : std::vector<Case>{
           {{}, 0, false},
           {{"--full"}, 0, true},
           {{"x", "--full"}, 0, true},
           {{"--full"}, 1, false},  // a positional value that reads "--full" is not the switch
           {{"chg_1", "--branch", "--full"}, 1, true},
           {{"--Full", "--full=1"}, 0, false},
           {{"a"}, 5, false},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(hasSwitch(c.args, c.first, "--full"), c.found);
  }
}

}  // namespace
}  // namespace qh
