#include "server/cmd/qhd/serve.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/fsys/fsys.h"
#include "common/version.h"
#include "server/cmd/qhd/audit.h"
#include "server/cmd/qhd/backup.h"
#include "server/cmd/qhd/data.h"
#include "server/cmd/qhd/user.h"
#include "server/internal/clock/clock.h"
#include "server/internal/device/device.h"
#include "server/internal/http/http.h"
#include "server/internal/http/proxies.h"
#include "server/internal/metrics/metrics.h"
#include "server/internal/repos/repos.h"
#include "server/internal/review/accounts.h"
#include "server/internal/review/review.h"
#include "server/internal/review/sweeper.h"
#include "server/internal/routes/routes.h"
#include "server/internal/store/store.h"
#include "server/internal/web/web.h"

namespace qhd::cmd {
namespace {

// How long the requests in flight at a stop may take to finish.
constexpr std::chrono::seconds kGrace{10};

// OpenSSL's reason for its first failure (the later ones are its callers'
// giving up); its error queue is emptied.
std::string sslReason() {
  const char* reason = ERR_reason_error_string(ERR_peek_error());
  ERR_clear_error();
  return reason ? reason : "no reason given";
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio memory(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), int(text.size())), BIO_free);
}

// Loads --tls-cert (the certificate, then any chain) and --tls-key into
// `ctx`, or says which of them failed and why.
qh::Status loadTLS(SSL_CTX& ctx, const Options& o) {
  std::string cert, key;
  for (auto [path, text] : {std::pair{&o.tlsCert, &cert}, std::pair{&o.tlsKey, &key}}) {
    auto read = qh::fsys::ReadFile(*path);
    if (!read) return qh::Unexpected(read.error());
    std::optional<std::string>& found = *read;
    if (!found.has_value()) return qh::Unexpected(qh::Errorf("{} does not exist", *path));
    *text = std::move(*found);
  }
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  Bio certs = memory(cert);
  X509* leaf = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
  bool used = leaf && SSL_CTX_use_certificate(&ctx, leaf) == 1;
  X509_free(leaf);  // the context holds its own reference
  if (!used)
    return qh::Unexpected(qh::Errorf("{} holds no PEM certificate ({})", o.tlsCert, sslReason()));
  while (X509* next = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr))
    if (SSL_CTX_add0_chain_cert(&ctx, next) != 1) {
      X509_free(next);
      return qh::Unexpected(
          qh::Errorf("{}: a chain certificate was refused ({})", o.tlsCert, sslReason()));
    }
  ERR_clear_error();  // the end of the chain reads as an error
  // No password prompt: an encrypted key fails here rather than waiting on a terminal.
  auto noPassword = [](char*, int, int, void*) { return 0; };
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(memory(key).get(), nullptr, noPassword, nullptr);
  if (!pkey)
    return qh::Unexpected(qh::Errorf("{} holds no PEM private key ({})", o.tlsKey, sslReason()));
  used = SSL_CTX_use_PrivateKey(&ctx, pkey) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
  EVP_PKEY_free(pkey);
  if (!used)
    return qh::Unexpected(qh::Errorf("the key does not match the certificate ({})", sslReason()));
  return {};
}

// The sign-in mode the options settled on, with its trusted proxies.
qh::Result<review::Auth> authOf(const Options& o) {
  if (o.auth == "open") return review::Auth{review::AuthMode::Open};
  if (o.auth == "password") return review::Auth{review::AuthMode::Password};
  auto proxies = http::ParseTrustedProxies(o.trustedProxies);
  if (!proxies)
    return qh::Unexpected(
        qh::Errorf("--trusted-proxy {}: {}", o.trustedProxies, proxies.error().message));
  return review::Auth{
      review::AuthMode::Header, o.authHeader,
      [p = std::move(*proxies)](std::string_view peer) { return p.Contains(peer); }};
}

// Whether the store answers a trivial query within a second. The query runs
// on a thread of its own, so that a store that hangs costs that thread and
// not the request; while one is still out, the next check fails at once
// rather than start another. Every check is done before this goes away, and
// so before the store closes.
class ReadyCheck {
 public:
  explicit ReadyCheck(store::Store& store) : store_(store) {}
  ~ReadyCheck() { Finish(); }
  ReadyCheck(const ReadyCheck&) = delete;
  ReadyCheck& operator=(const ReadyCheck&) = delete;

  // Waits for a check still out.
  void Finish() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return !running_; });
  }

  // Empty when the store answered; else why not.
  std::string operator()() {
    std::unique_lock lock(mu_);
    if (running_) return "the store has not answered the previous check yet";
    running_ = true;
    answered_ = false;
    std::thread([this] {
      auto ok = store_.Read([](store::Tx& tx) { return tx.Ping(); });
      std::lock_guard l(mu_);
      running_ = false;
      answered_ = true;
      why_ = ok ? "" : "the store failed: " + ok.error().message;
      done_.notify_all();
    }).detach();
    if (!done_.wait_for(lock, std::chrono::seconds(1), [&] { return answered_; }))
      return "the store did not answer within a second";
    return why_;
  }

 private:
  store::Store& store_;
  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false, answered_ = false;
  std::string why_;
};

}  // namespace

int Serve(const Options& o, std::FILE* out, std::FILE* err) {
  // Before any thread starts, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the service

  const http::LogFormat format =
      o.logFormat == "json" ? http::LogFormat::kJSON : http::LogFormat::kText;
  auto say = [err, format](std::string_view level, std::string_view message) {
    fmt::print(err, "{}\n", http::LogMessage(format, level, message));
    std::fflush(err);
  };
  auto fail = [&say](const std::string& message) {
    say("error", message);
    return 1;
  };
  // Held while serving, so that no restore replaces the database under it.
  qh::fsys::Fd held;
  if (!o.memory && o.database.empty()) {
    auto hold = HoldDataDir(o.dataDir, false);
    if (!hold) return fail(hold.error().message);
    held = std::move(*hold);
  }
  std::string created;
  // A connection for each worker, so that no request waits on another's.
  auto store = OpenStore(o.dataDir, o.memory, created, o.database, http::Server::Options{}.workers);
  if (!store) return fail(store.error().message);
  if (!created.empty()) say("info", fmt::format("created a new database at {}", created));
  clock::Clock now = clock::System();
  device::SignIn signIn(**store, now, {o.autoApprove, o.tokenDays * 24 * 3600});
  repos::Repos repos(o.reposDir);

  http::Server::Options so;
  qh::Status loaded;
  if (!o.tlsCert.empty())
    so.tls = [&](void* context) {
      loaded = loadTLS(*static_cast<SSL_CTX*>(context), o);
      return loaded.has_value();
    };
  http::Server server(so);
  if (!server.valid())
    return fail(fmt::format("could not load the TLS certificate {} with the key {}: {}", o.tlsCert,
                            o.tlsKey,
                            loaded ? "the TLS context could not be made" : loaded.error().message));

  const int port = server.Listen(o.host, o.port);
  if (port < 0)
    return fail(fmt::format("could not listen on {}: the address is in use or not this machine's",
                            URL(false, o.host, o.port).substr(7)));
  const std::string url = URL(!o.tlsCert.empty(), o.host, port);
  review::Service service{**store, signIn, repos, now, o.pollInterval, url, o.hostnames};
  if (auto auth = authOf(o); auth)
    service.auth = std::move(*auth);
  else
    return fail(auth.error().message);
  ReadyCheck ready(**store);
  http::Edge edge;
  edge.log = [err](std::string_view line) { fmt::print(err, "{}\n", line); };
  edge.format = format;
  edge.unready = [&ready] { return ready(); };
  edge.refusalPage = web::RefusalPage;
  http::Install(server, service, edge);
  routes::Install(server, service);
  web::Install(server, service);

  if (service.auth.mode == review::AuthMode::Open && !http::IsLoopback(o.host))
    say("warning",
        fmt::format("listening on {}, not only this machine: anyone who can reach it can "
                    "sign in under any handle.",
                    o.host));
  if (service.auth.mode == review::AuthMode::Password) {
    auto none = review::NoAccounts(service);
    if (!none) return fail(none.error().message);
    if (*none)
      say("info", "no one can sign in yet: add an account with qhd user add HANDLE --admin");
  }
  int cut = 0;
  {
    // Expired sign-ins and sessions go in the background, stopped before the store closes.
    review::Sweeper sweeper(service, [&say](const qh::Err& e) {
      say("error", fmt::format("could not delete expired sign-ins and sessions: {}", e.message));
    });
    // The metrics on a listener of their own, which the public address never
    // answers for.
    std::optional<http::Server> scrape;
    std::string metricsURL;
    if (!o.metricsHost.empty()) {
      http::Server::Options mo;
      mo.ioThreads = 1;
      mo.workers = 1;
      scrape.emplace(mo);
      scrape->Get("/metrics", [](const http::Request&, const std::string&, http::Response& res) {
        res.set_content(metrics::Render(qh::version), "text/plain; version=0.0.4; charset=utf-8");
      });
      const int metricsPort = scrape->Listen(o.metricsHost, o.metricsPort);
      if (metricsPort < 0)
        return fail(fmt::format(
            "could not listen on {} for the metrics: the address is in use or not this machine's",
            URL(false, o.metricsHost, o.metricsPort).substr(7)));
      metrics::OpenConnections([&server] { return server.Connections(); });
      scrape->Start();
      metricsURL = URL(false, o.metricsHost, metricsPort) + "/metrics";
    }
    server.Start();
    // The listening line first, as ever; both in one write.
    fmt::print(out, "qhd listening on {}\n", url);
    if (!metricsURL.empty()) fmt::print(out, "qhd metrics on {}\n", metricsURL);
    std::fflush(out);
    // A unit of Type=notify starts what depends on qhd only now; outside
    // systemd this does nothing.
    sd_notify(0, "READY=1");
    // The stop signals are blocked in every thread and taken here, so
    // stopping runs as ordinary code, not in a signal handler.
    int sig = 0;
    sigwait(&stopSignals, &sig);
    sd_notify(0, "STOPPING=1");
    if (scrape) {
      scrape->Stop(std::chrono::seconds(1));
      metrics::OpenConnections(nullptr);
    }
    // Every connection is done before the database closes.
    cut = server.Stop(kGrace);
  }
  ready.Finish();
  store->reset();
  if (cut > 0)
    return fail(fmt::format("stopped after the {} s grace period with {} request{} cut off",
                            kGrace.count(), cut, cut == 1 ? "" : "s"));
  return 0;
}

int Main(const std::vector<std::string>& args) {
  Parsed p = ParseFlags(args);
  std::fputs(p.out.c_str(), stdout);
  std::fputs(p.err.c_str(), stderr);
  if (p.user) return RunUser(*p.user, stdout, stderr);
  if (p.audit) return RunAudit(*p.audit, stdout, stderr);
  if (p.backup) return RunBackup(*p.backup, stdout, stderr);
  if (!p.options) return p.status;
  return Serve(*p.options, stdout, stderr);
}

}  // namespace qhd::cmd
