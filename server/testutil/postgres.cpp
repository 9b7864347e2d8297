#include "server/testutil/postgres.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "common/testutil/testutil.h"

extern char** environ;

namespace qhd::testutil {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> inherited() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    // The cluster's own settings only: none of the caller's PG* reach it.
    if (!std::string_view(*e).starts_with("PG")) env.emplace_back(*e);
  return env;
}

bool root() { return ::geteuid() == 0; }

// `argv` as the cluster's owner: postgres under root, else the caller.
qh::testutil::Output asOwner(std::vector<std::string> argv) {
  if (root()) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  return qh::testutil::RunProgram(argv, inherited(), "/");
}

void must(const qh::testutil::Output& o, const std::string& what) {
  if (o.status != 0) throw std::runtime_error(what + " failed: " + o.out + o.err);
}

// A new directory under /tmp that the cluster's owner may write.
std::string ownedDir(const std::string& prefix) {
  std::string t = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(t.data())) throw std::runtime_error("postgres: could not make " + t);
  if (root()) must(qh::testutil::RunProgram({"chown", "postgres:", t}, inherited(), "/"), "chown");
  return t;
}

// The cluster initdb made, kept for every test program of the build: made
// aside and renamed into place, so that two programs making it at once keep
// one of theirs.
std::string templateCluster() {
  const char* tmp = std::getenv("QH_TEST_TMP");
  const std::string kept =
      fmt::format("{}/postgres-15-{}", tmp && *tmp ? tmp : "/tmp", root() ? "postgres" : "user");
  if (fs::exists(kept + "/PG_VERSION")) return kept;
  const std::string made = ownedDir("qhd-initdb");
  must(asOwner({std::string(kPostgresBin) + "/initdb", "-D", made + "/data", "-A", "trust", "-U",
                "postgres", "--no-sync", "-E", "UTF8", "--locale=C.UTF-8"}),
       "initdb");
  fs::create_directories(fs::path(kept).parent_path());
  // cp -a keeps the owner and the modes the server insists on.
  const std::string staged = kept + fmt::format(".{}", ::getpid());
  must(qh::testutil::RunProgram({"cp", "-a", made + "/data", staged}, inherited(), "/"), "cp");
  fs::remove_all(made);
  std::error_code ec;
  fs::rename(staged, kept, ec);
  if (ec) fs::remove_all(staged);  // another program's came first
  return kept;
}

}  // namespace

Postgres::Postgres() {
  if (::access((std::string(kPostgresBin) + "/postgres").c_str(), X_OK) != 0)
    throw std::runtime_error(std::string("PostgreSQL is not installed: no ") + kPostgresBin +
                             "/postgres (scripts/deps installs it)");
  const std::string from = templateCluster();
  dir_ = ownedDir("qhd-pg");
  must(qh::testutil::RunProgram({"cp", "-a", from, dir_ + "/data"}, inherited(), "/"), "cp");
  auto started = asOwner({std::string(kPostgresBin) + "/pg_ctl", "-D", dir_ + "/data", "-l",
                          dir_ + "/log", "-w", "-o",
                          fmt::format("-k {} -p 5432 -c listen_addresses='' -c fsync=off "
                                      "-c full_page_writes=off -c max_connections=200",
                                      dir_),
                          "start"});
  if (started.status != 0) {
    std::string log = fs::exists(dir_ + "/log") ? qh::testutil::ReadFile(dir_ + "/log") : "";
    fs::remove_all(dir_);
    throw std::runtime_error("postgres did not start: " + started.out + started.err + log);
  }
}

Postgres::~Postgres() {
  asOwner({std::string(kPostgresBin) + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w",
           "stop"});
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Postgres& Postgres::Shared() {
  static Postgres cluster;
  return cluster;
}

std::string Postgres::conninfo(const std::string& name) const {
  return fmt::format("host={} port=5432 user=postgres dbname={}", dir_, name);
}

std::string Postgres::Psql(const std::string& sql, const std::string& database) const {
  auto o = qh::testutil::RunProgram(
      {"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", conninfo(database), "-c", sql},
      inherited(), "/");
  must(o, "psql");
  return o.out;
}

std::string Postgres::NewDatabase(std::string* named) {
  const std::string name = fmt::format("test_{}", ++databases_);
  // Copied file by file: quicker than through the log, with fsync off.
  Psql("CREATE DATABASE " + name + " STRATEGY FILE_COPY");
  if (named) *named = name;
  return conninfo(name);
}

}  // namespace qhd::testutil
