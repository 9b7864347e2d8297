/*
 * Runs the whole service inside the calling process, with an in-memory store and a loopback HTTP
 * server, so that calls still travel over real HTTP.
 */
#include "server/testutil/inprocess.h"

#include <chrono>
#include <stdexcept>

#include "server/internal/http/http.h"
#include "server/internal/http/server.h"
#include "server/internal/routes/routes.h"
#include "server/internal/web/web.h"

namespace qhd::testutil {

InProcess::InProcess(Options o) {
  store::SQLiteOptions so;
  so.memory = true;
  so.maxPages = o.maxPages;
  auto opened = store::OpenSQLite(so);
  if (!opened) throw std::runtime_error("in-memory store: " + opened.error().message);
  store_ = std::move(*opened);
  // Both clock lambdas read now at each call, so changing it moves time for sign-in and service
  // together; they capture this, so the object must not move.
  signIn_ = std::make_unique<device::SignIn>(*store_, [this] { return now; });
  server_ = std::make_unique<http::Server>();
  // Port 0 lets the system pick a free port; listening comes first because the service is built
  // with the resulting url_.
  const int port = server_->Listen("127.0.0.1", 0);
  if (port < 0) throw std::runtime_error("no free port on 127.0.0.1");
  url_ = "http://127.0.0.1:" + std::to_string(port);
  service_ = std::make_unique<review::Service>(
      review::Service{*store_, *signIn_, repos, [this] { return now; }, o.pollInterval, url_, {}});
  // As qhd wires them, without the request log.
  http::Edge edge;
  edge.refusalPage = web::RefusalPage;
  http::Install(*server_, *service_, edge);
  routes::Install(*server_, *service_);
  web::Install(*server_, *service_);
  server_->Start();
}

// Stops the server while the store, sign-in and service its handlers use still exist, since
// members are destroyed after this body.
InProcess::~InProcess() { server_->Stop(std::chrono::seconds(10)); }

Answer InProcess::call(const std::string& method, const std::string& path, const std::string& body,
                       const std::string& token) const {
  return Call(url_, method, path, body, token);
}

std::string InProcess::signIn(const std::string& handle) const { return SignIn(url_, handle); }

}  // namespace qhd::testutil
