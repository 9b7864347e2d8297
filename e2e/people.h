#pragma once

// What the end-to-end tests share: people running qh against the real qhd,
// and a proxy that loses an answer.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/internal/config/config.h"
#include "cli/testutil/qh.h"
#include "common/codec/codec.h"
#include "common/testutil/testutil.h"
#include "common/wire/wire.h"
#include "server/testutil/qhd.h"

namespace qhd::e2e {

using namespace std::chrono_literals;
using qh::testutil::Output;
using qh::testutil::TempDir;
using testutil::Call;
using testutil::Qhd;

namespace wire = qh::wire;
namespace codec = qh::codec;

// The desktop's opener, as qh starts it with the approval address: it notes
// the address, and the test approves the code as the person at the page would.
constexpr char kOpener[] = R"(#!/bin/sh
printf '%s\n' "$1" >> "$(dirname "$0")/opened"
)";

// One person: qh with its own home and configuration, and their browser.
struct User {
  User(const std::string& server) {
    qh::testutil::WriteFile(bin / "xdg-open", kOpener);
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    qh.setEnv("PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin"));
    qh.setEnv("QUILLHOUSE_SERVER", server);
  }
  Output run(const std::vector<std::string>& args) const { return qh.run(args); }
  // The token qh saved at sign-in.
  std::string token() const {
    qh::config::Config c;
    EXPECT_TRUE(codec::DecodeText(qh::testutil::ReadFile(qh.configDir() + "/config.json"), c));
    return c.Token;
  }
  // What the opener was asked to open, once it was.
  std::string opened() const {
    for (int i = 0; i < 400; ++i) {
      if (std::filesystem::exists(bin / "opened")) {
        std::string s = qh::testutil::ReadFile(bin / "opened");
        if (s.ends_with('\n')) return s.substr(0, s.size() - 1);
      }
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  TempDir bin;
  qh::testutil::Qh qh;
};

// `qh auth login` as `user`, approved for `handle` through the approval call
// once the approval page is opened.
inline Output login(const std::string& url, User& user, const std::string& handle) {
  std::thread approver([&] {
    std::string page = user.opened();
    std::string code = page.substr(page.find("code=") + 5);
    Call(url, "POST", "/api/v1/auth/device/approve",
         codec::Compact(codec::Sorted{{"user_code", code}, {"handle", handle}}));
  });
  Output o = user.run({"auth", "login"});
  approver.join();
  return o;
}
inline Output login(const Qhd& svc, User& user, const std::string& handle) {
  return login(svc.url(), user, handle);
}

template <class T>
T decoded(const testutil::Answer& r) {
  T record{};
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(codec::DecodeText(r.body, record)) << r.body;
  return record;
}

inline std::string s8(const std::string& sha) { return sha.substr(0, 8); }

// Stands between qh and qhd and passes every request on, except that the
// answer to the `lose`th POST to `path` is lost once qhd acted on it: qh gets
// a 502 in its place.
class LosingProxy {
 public:
  LosingProxy(std::string upstream, std::string path, int lose)
      : upstream_(std::move(upstream)), path_(std::move(path)), lose_(lose) {
    server_.Get(".*",
                [this](const httplib::Request& req, httplib::Response& res) { pass(req, res); });
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      pass(req, res);
      if (req.path == path_ && ++posts_ == lose_) {
        res.status = 502;
        res.set_content(R"({"error":"bad_gateway","detail":"the answer was lost"})",
                        "application/json");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LosingProxy() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void pass(const httplib::Request& req, httplib::Response& res) {
    httplib::Client c(upstream_);
    httplib::Headers headers;
    for (const char* name : {"Authorization", "Idempotency-Key"})
      if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
    auto r = req.method == "GET" ? c.Get(req.target, headers)
                                 : c.Post(req.target, headers, req.body, "application/json");
    res.status = r ? r->status : 502;
    res.set_content(r ? r->body : "", "application/json");
  }

  std::string upstream_;
  std::string path_;
  int lose_;
  std::atomic<int> posts_ = 0;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

inline std::vector<wire::Change> stackChanges(const std::string& url, const std::string& token,
                                              const std::string& stackID) {
  return decoded<wire::StackChanges>(
             Call(url, "GET", "/api/v1/stacks/" + stackID + "/changes", "", token))
      .Changes;
}

}  // namespace qhd::e2e
