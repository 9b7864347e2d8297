#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/cache/cache.h"
#include "server/internal/clock/clock.h"
#include "server/internal/device/device.h"
#include "server/internal/repos/repos.h"
#include "server/internal/review/limiter.h"
#include "server/internal/store/store.h"

// The review domain: what the API's handlers (routes) and the web pages both
// work with, each rule and operation in one place so that both follow the
// same ones. Nothing here knows HTTP; errors carry fault kinds (fault.h).
namespace qhd::review {

// The most the kept answers may take of memory.
inline constexpr std::size_t kAnswerCacheBytes = std::size_t(64) << 20;

// How people sign in (--auth).
enum class AuthMode {
  Open,      // any handle, no password: trials
  Password,  // accounts with passwords (qhd user)
  Header,    // a trusted reverse proxy names the user in a header
};

struct Auth {
  AuthMode mode = AuthMode::Open;
  // Header mode: the request header that names the user, and whether a peer
  // address is a proxy trusted to set it.
  std::string header = "";
  std::function<bool(std::string_view)> trusted = nullptr;
};

// The service's parts, as every handler and page gets them.
struct Service {
  store::Store& store;
  device::SignIn& signIn;
  const repos::Repos& repos;
  clock::Clock clock;
  std::int64_t pollInterval = 5;  // seconds between device polls
  // The service's own address ("http://127.0.0.1:8420").
  std::string url;
  // Names the service answers to besides its own address, localhost and the
  // loopback addresses (--hostname). The first is the name in the addresses
  // it hands out.
  std::vector<std::string> hostnames;
  // What each client address may do without signing in: start device
  // sign-ins and visitors' sessions (AdmitAnonymous). Shared by copies.
  std::shared_ptr<Limiter> anonymous = std::make_shared<Limiter>();
  // Value-initialised rather than `= {}`, which GCC 12 takes for a
  // maybe-uninitialized std::function when the service is brace-built.
  Auth auth = Auth();
  // Failed sign-ins, counted per handle and per client address ("h:" and
  // "a:" keys). Shared by copies.
  std::shared_ptr<Limiter> failures = std::make_shared<Limiter>(Limiter::Options{.perWindow = 5});
  // Answers kept for repeated reads (answers.h). Shared by copies.
  std::shared_ptr<cache::Cache> answers = std::make_shared<cache::Cache>(kAnswerCacheBytes);
};

// Now, as the records write times.
inline std::string Now(const Service& s) { return clock::Format(s.clock()); }

}  // namespace qhd::review
