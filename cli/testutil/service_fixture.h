#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/testutil/fake_service.h"
#include "cli/testutil/qh.h"

// Fixtures for tests that talk to the scripted service. Each fails the test
// when a scripted answer was never asked for, so a test cannot pass while a
// request silently went elsewhere.
//
//   class Stack : public testutil::SignedInTest {
//    protected:
//     Stack() { qh.chdir(repo.path()); }  // set-up of its own, if any
//     GitRepo repo;
//   };
namespace qh::testutil {

// A scripted service, checked for unused answers when the test ends.
class ServiceTest : public testing::Test {
 protected:
  void TearDown() override;

  // Every request's method and target, in arrival order: "GET /api/v1/me".
  std::vector<std::string> targets() const;

  FakeService svc;
};

// The service and a qh signed in to it through the environment
// (QUILLHOUSE_SERVER is svc.url(), QUILLHOUSE_TOKEN is "tok"), running under
// umask 022 so the modes of the files it writes are known.
class SignedInTest : public ServiceTest {
 protected:
  SignedInTest();

  // `s` without the terminal's style sequences: coloured output must read the
  // same as plain output once they are gone.
  static std::string plain(const std::string& s);

  Qh qh;
};

// Signed in to a server configured with trailing slashes ("<url>//"), so the
// addresses a command prints show that they are removed.
class SlashedServerTest : public SignedInTest {
 protected:
  SlashedServerTest();
};

}  // namespace qh::testutil
