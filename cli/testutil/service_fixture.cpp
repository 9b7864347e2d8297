/*
 * Sets up and checks the fixtures: TearDown() fails a test that leaves scripted answers unused,
 * and the constructors point qh at the service through its environment.
 */
#include "cli/testutil/service_fixture.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <regex>

namespace qh::testutil {

void ServiceTest::TearDown() { EXPECT_THAT(svc.unused(), testing::IsEmpty()); }

std::vector<std::string> ServiceTest::targets() const {
  std::vector<std::string> out;
  for (const auto& r : svc.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

SignedInTest::SignedInTest() {
  ::umask(022);
  qh.setEnv("QUILLHOUSE_SERVER", svc.url());
  qh.setEnv("QUILLHOUSE_TOKEN", "tok");
}

std::string SignedInTest::plain(const std::string& s) {
  // Matches sequences with a single number: "\x1b[31m" is removed, "\x1b[1;31m" is not.
  static const std::regex style("\x1b\\[[0-9]+m");
  return std::regex_replace(s, style, "");
}

SlashedServerTest::SlashedServerTest() { qh.setEnv("QUILLHOUSE_SERVER", svc.url() + "//"); }

}  // namespace qh::testutil
