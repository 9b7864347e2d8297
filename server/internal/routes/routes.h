#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/clock/clock.h"
#include "server/internal/device/device.h"
#include "server/internal/repos/repos.h"
#include "server/internal/store/store.h"

namespace httplib {
class Server;
class ContentReader;
struct Response;
}  // namespace httplib

// The service's HTTP API: every call of /api/v1 as a handler over the store,
// and JSON answers for everything else the server library would answer on
// its own (unknown routes, over-size bodies, failures).
namespace qhd::routes {

// The largest request body taken; a larger one is refused with 413.
inline constexpr std::size_t kMaxBodyBytes = std::size_t(64) << 20;

// What the handlers work with.
struct Service {
  store::Store& store;
  device::SignIn& signIn;
  const repos::Repos& repos;
  clock::Clock clock;
  std::int64_t pollInterval = 5;  // seconds between device polls
  // The service's own address ("http://127.0.0.1:8420").
  std::string url;
  // Takes one line per request (method, path, status, time); none when empty.
  std::function<void(std::string_view)> log;
  // Names the service answers to besides its own address, localhost and the
  // loopback addresses (--hostname). The first is the name in the addresses
  // it hands out.
  std::vector<std::string> hostnames;
  // Writes the page for a request refused before routing, outside /api/
  // (set by the pages); a JSON error record when unset.
  std::function<void(httplib::Response&, int status, const std::string& message)> refusalPage;
};

// Installs the routes, the JSON error answers, the body limit and the
// request log on `server`. `service` must outlive the server's run.
void Install(httplib::Server& server, Service& service);

// The address the service hands out (approval links): its own, with the
// first of `hostnames` in place of its host when there is one, and
// `localAddr`, the address a connection came to, in place of a wildcard one.
std::string PublicURL(const Service& s, std::string_view localAddr);

// Whether `host` can be reached only from this machine.
bool IsLoopback(std::string_view host);

// A POST's whole body, read raw whatever its Content-Type says (the library
// would otherwise parse a body labelled as form data, and refuse one over
// 8 KiB); nothing, with an error status set, when the body was over the limit
// or cut short.
std::optional<std::string> ReadBody(const httplib::ContentReader& read, httplib::Response& res);

}  // namespace qhd::routes
