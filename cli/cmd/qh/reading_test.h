#pragma once

#include <sys/stat.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "cli/testutil/fake_service.h"
#include "cli/testutil/testutil.h"

// Shared by the tests of the commands that read changes and reviews.
namespace qh::readingtest {

// `s` without the terminal layer's style sequences.
inline std::string plain(const std::string& s) {
  static const std::regex style("\x1b\\[[0-9]+m");
  return std::regex_replace(s, style, "");
}

// A signed-in qh pointed at a fake service. The configured server ends in
// slashes, so printed addresses show that they are removed.
class ServiceTest : public testing::Test {
 protected:
  ServiceTest() {
    ::umask(022);
    qh.setEnv("QUILLHOUSE_SERVER", svc.url() + "//");
    qh.setEnv("QUILLHOUSE_TOKEN", "tok");
  }
  void TearDown() override { EXPECT_EQ(svc.unused(), std::vector<std::string>{}); }

  // Every request's method and target, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : svc.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  testutil::FakeService svc;
  testutil::Qh qh;
};

}  // namespace qh::readingtest
