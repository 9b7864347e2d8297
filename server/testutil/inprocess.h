#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/internal/clock/clock.h"
#include "server/internal/device/device.h"
#include "server/internal/repos/repos.h"
#include "server/internal/review/review.h"
#include "server/internal/store/store.h"
#include "server/testutil/qhd.h"

// Test support for the service: its API and its pages in this process, on a
// server of their own over an in-memory store, on a free port of 127.0.0.1,
// with a clock the test sets.
namespace qhd::http {
class Server;
}

namespace qhd::testutil {

class InProcess {
 public:
  struct Options {
    std::int64_t pollInterval = 1;  // seconds, as device sign-in hands it out
    int maxPages = 0;               // when not 0, where the database's disk is full
  };

  explicit InProcess(Options o);
  InProcess() : InProcess(Options{}) {}
  ~InProcess();
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }
  // The service its handlers get.
  const review::Service& service() const { return *service_; }

  // One request, as testutil::Call makes it.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "") const;
  // Signs `handle` in through the device approval call and gives the token.
  std::string signIn(const std::string& handle) const;

  // What the service's clock reads; a test moves it.
  clock::Time now{std::chrono::seconds(1'800'000'000)};
  // The repositories the stacks' base branches are read from; none until a
  // test points them at a directory.
  repos::Repos repos{""};

 private:
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<device::SignIn> signIn_;
  std::string url_;
  std::unique_ptr<review::Service> service_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace qhd::testutil
