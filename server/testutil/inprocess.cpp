#include "server/testutil/inprocess.h"

#include <chrono>
#include <stdexcept>

#include "server/internal/http/http.h"
#include "server/internal/routes/routes.h"
#include "server/internal/web/web.h"

namespace qhd::testutil {

using namespace std::chrono_literals;

InProcess::InProcess(Options o) {
  store::SQLiteOptions so;
  so.memory = true;
  so.maxPages = o.maxPages;
  auto opened = store::OpenSQLite(so);
  if (!opened) throw std::runtime_error("in-memory store: " + opened.error().message);
  store_ = std::move(*opened);
  signIn_ = std::make_unique<device::SignIn>(*store_, [this] { return now; });
  const int port = server_.bind_to_any_port("127.0.0.1");
  if (port < 0) throw std::runtime_error("no free port on 127.0.0.1");
  url_ = "http://127.0.0.1:" + std::to_string(port);
  service_ = std::make_unique<review::Service>(
      review::Service{*store_, *signIn_, repos, [this] { return now; }, o.pollInterval, url_, {}});
  // As qhd wires them, without the request log.
  http::Install(server_, *service_, {nullptr, web::RefusalPage});
  routes::Install(server_, *service_);
  web::Install(server_, *service_);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(1ms);
}

InProcess::~InProcess() {
  server_.stop();
  thread_.join();
}

Answer InProcess::call(const std::string& method, const std::string& path, const std::string& body,
                       const std::string& token) const {
  return Call(url_, method, path, body, token);
}

std::string InProcess::signIn(const std::string& handle) const { return SignIn(url_, handle); }

}  // namespace qhd::testutil
