#include "server/internal/store/postgres.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <numeric>
#include <thread>

#include "server/internal/fault/fault.h"
#include "server/internal/store/store.h"
#include "server/testutil/postgres.h"

// What holds on PostgreSQL across processes: each store handle has a pool of
// its own, as a separate qhd would.
namespace qhd::store {
namespace {

using qh::Status;
using testutil::Postgres;

#define ASSERT_OK(expr)                              \
  do {                                               \
    auto result_ = (expr);                           \
    ASSERT_TRUE(result_) << result_.error().message; \
  } while (0)

std::unique_ptr<Store> openPG(const std::string& conninfo, int connections = 2) {
  auto s = OpenPostgres({conninfo, connections});
  EXPECT_TRUE(s) << s.error().message;
  return s ? std::move(*s) : nullptr;
}

// `n` handles on one new database, the first having made its schema.
std::vector<std::unique_ptr<Store>> handles(int n, std::string* name = nullptr) {
  const std::string db = Postgres::Shared().NewDatabase(name);
  std::vector<std::unique_ptr<Store>> out;
  for (int i = 0; i < n; ++i) out.push_back(openPG(db));
  return out;
}

Status fail(const qh::Err& e) { return qh::Unexpected(e); }

TEST(Postgres, ParametersAreNumberedOutsideQuotesOnly) {
  struct Case {
    std::string sql, want;
  };
  const std::vector<Case> cases = {
      {"SELECT a FROM t WHERE b = ?1 AND c < ?12", "SELECT a FROM t WHERE b = $1 AND c < $12"},
      {"SELECT '?1', ?2 || 'it''s ?3' FROM t", "SELECT '?1', $2 || 'it''s ?3' FROM t"},
      {R"(SELECT "we?ird" FROM t WHERE x = ?1)", R"(SELECT "we?ird" FROM t WHERE x = $1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(postgres::Numbered(c.sql), c.want);
}

TEST(Postgres, MessagesShowNoPassword) {
  EXPECT_EQ(PostgresLocation("host=/run/x dbname=qhd user=q password=sekrit"),
            "user=q dbname=qhd host=/run/x");
  EXPECT_EQ(PostgresLocation("postgresql://q:sekrit@db.example/qhd"),
            "user=q dbname=qhd host=db.example");
  // A database that cannot be reached is named without its password too.
  auto s = OpenPostgres({"host=/nonexistent port=1 user=q password=sekrit dbname=qhd", 1});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("could not open the database ")) << s.error().message;
  EXPECT_EQ(s.error().message.find("sekrit"), std::string::npos) << s.error().message;
}

// Writers in several processes at once: every acknowledged change and
// revision is there, positions and indexes count up from 1 without a repeat
// or a gap.
TEST(Postgres, RacingWritersKeepPositionsAndIndexesWhole) {
  constexpr int kWriters = 4, kEach = 6;
  auto stores = handles(kWriters);
  ASSERT_TRUE(std::all_of(stores.begin(), stores.end(), [](auto& s) { return s != nullptr; }));
  ASSERT_OK(stores[0]->Transact([](Tx& tx) -> Status {
    if (auto ok = tx.AddToken({"tok_a", "digest-a", "alice", "", "t0", 1, 0, false}); !ok)
      return ok;
    if (auto ok = tx.AddStack({"stk", "S", "o/p", "main", "", "alice", false, "t0"}); !ok)
      return ok;
    auto c = tx.AddChange({"shared", "stk", 0, "", "T", "", "open", "alice", "t0"});
    return c ? Status{} : fail(c.error());
  }));

  std::vector<std::vector<std::int64_t>> positions(kWriters), indexes(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::int64_t position = 0, index = 0;
        auto made = stores[w]->Transact([&](Tx& tx) -> Status {
          auto p = tx.AddChange(
              {fmt::format("c{}-{}", w, i), "stk", 0, "", "T", "", "open", "alice", "t0"});
          if (!p) return fail(p.error());
          position = *p;
          return {};
        });
        EXPECT_TRUE(made) << made.error().message;
        if (made) positions[w].push_back(position);
        auto pushed = stores[w]->Transact([&](Tx& tx) -> Status {
          auto r = tx.AddRevision({fmt::format("r{}-{}", w, i), "shared", 0, "m", "t1", "alice"},
                                  {{"f", fmt::format("{} {}", w, i)}});
          if (!r) return fail(r.error());
          index = *r;
          return {};
        });
        EXPECT_TRUE(pushed) << pushed.error().message;
        if (pushed) indexes[w].push_back(index);
      }
    });
  for (auto& t : threads) t.join();

  // What the writers were told, against what the database holds.
  auto all = [](const std::vector<std::vector<std::int64_t>>& per) {
    std::vector<std::int64_t> out;
    for (const auto& v : per) out.insert(out.end(), v.begin(), v.end());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto told = all(positions);
  std::vector<std::int64_t> want(told.size());
  std::iota(want.begin(), want.end(), 2);  // the shared change is first
  EXPECT_EQ(told, want);
  auto toldIndexes = all(indexes);
  want.resize(toldIndexes.size());
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(toldIndexes, want);
  ASSERT_OK(stores[1]->Read([&](Tx& tx) -> Status {
    auto changes = tx.StackChanges("stk");
    EXPECT_TRUE(changes && changes->size() == told.size() + 1);
    for (std::size_t i = 0; changes && i < changes->size(); ++i)
      EXPECT_EQ((*changes)[i].Position, std::int64_t(i + 1));
    auto revisions = tx.Revisions("shared");
    EXPECT_TRUE(revisions && revisions->size() == toldIndexes.size());
    return {};
  }));
}

// One process revokes a token; another refuses it on its next look, and the
// other's answers move with the first's writes.
TEST(Postgres, ARevocationAndAWriteAreSeenByTheOtherProcessAtOnce) {
  auto stores = handles(2);
  ASSERT_TRUE(stores[0] && stores[1]);
  ASSERT_OK(stores[0]->Transact(
      [](Tx& tx) { return tx.AddToken({"tok_1", "d1", "alice", "", "t0", 1, 0, false}); }));
  auto revoked = [&] {
    bool out = false;
    EXPECT_TRUE(stores[1]->Read([&](Tx& tx) -> Status {
      auto t = tx.TokenByDigest("d1");
      EXPECT_TRUE(t && *t);
      if (t && *t) out = (*t)->Revoked;
      return {};
    }));
    return out;
  };
  EXPECT_FALSE(revoked());
  ASSERT_OK(stores[0]->Transact([](Tx& tx) -> Status {
    auto r = tx.RevokeToken("tok_1");
    return r && *r ? Status{} : fail(qh::Error("not revoked"));
  }));
  EXPECT_TRUE(revoked());

  const auto before = stores[1]->Generation();
  ASSERT_OK(stores[0]->Transact(
      [](Tx& tx) { return tx.AddStack({"stk", "S", "o/p", "main", "", "alice", false, "t0"}); }));
  EXPECT_NE(stores[1]->Generation(), before) << "the other process's kept answers stay";
}

// Text PostgreSQL cannot hold is refused as the request's fault, never cut
// short or stored changed, and the connection serves the next request.
TEST(Postgres, TextItCannotHoldIsABadRequestAndNothingIsKept) {
  auto stores = handles(1);
  ASSERT_TRUE(stores[0]);
  for (const std::string& name : {std::string("a\0b", 3), std::string("a\xff")}) {
    SCOPED_TRACE(testing::PrintToString(name));
    auto added = stores[0]->Transact([&](Tx& tx) {
      return tx.AddStack({"stk", name, "o/p", "main", "", "alice", false, "t0"});
    });
    ASSERT_FALSE(added);
    EXPECT_EQ(fault::KindOf(added.error()), fault::Kind::BadRequest) << added.error().message;
  }
  ASSERT_OK(stores[0]->Read([](Tx& tx) -> Status {
    auto all = tx.Stacks();
    EXPECT_TRUE(all && all->empty());
    return {};
  }));
}

// Processes race to approve one device code and then to spend it: one
// approval and one token, whoever asks.
TEST(Postgres, ADeviceCodeIsApprovedAndSpentOnce) {
  constexpr int kRacers = 4;
  auto stores = handles(kRacers);
  ASSERT_TRUE(std::all_of(stores.begin(), stores.end(), [](auto& s) { return s != nullptr; }));
  ASSERT_OK(stores[0]->Transact(
      [](Tx& tx) { return tx.AddDeviceCode({"dc", "ABCD-EFGH", 1 << 30, ""}); }));

  auto race = [&](const std::function<Status(Tx&, int)>& work) {
    std::atomic<int> won = 0;
    std::vector<std::thread> threads;
    for (int r = 0; r < kRacers; ++r)
      threads.emplace_back([&, r] {
        if (stores[r]->Transact([&](Tx& tx) { return work(tx, r); })) ++won;
      });
    for (auto& t : threads) t.join();
    return won.load();
  };
  // As the device page approves: only a code not approved yet.
  EXPECT_EQ(race([](Tx& tx, int r) -> Status {
              auto c = tx.DeviceCodeByUserCode("ABCD-EFGH");
              if (!c || !*c || !(*c)->Handle.empty()) return fail(qh::Error("approved already"));
              return tx.ApproveDeviceCode("dc", fmt::format("user{}", r));
            }),
            1);
  // As the token exchange spends it: a token for the approved code, which goes.
  EXPECT_EQ(race([](Tx& tx, int r) -> Status {
              auto c = tx.DeviceCodeByDigest("dc");
              if (!c || !*c) return fail(qh::Error("spent already"));
              const std::string id = fmt::format("tok_{}", r);
              if (auto ok = tx.AddToken({id, "digest-" + id, (*c)->Handle, "", "t0", 1, 0, false});
                  !ok)
                return ok;
              return tx.DeleteDeviceCode("dc");
            }),
            1);
  ASSERT_OK(stores[0]->Read([](Tx& tx) -> Status {
    auto users = tx.Users();
    EXPECT_TRUE(users && users->size() == 1 && (*users)[0].Handle.starts_with("user"));
    if (users && users->size() == 1) {
      auto tokens = tx.TokensOf((*users)[0].Handle);
      EXPECT_TRUE(tokens && tokens->size() == 1);
    }
    return {};
  }));
}

TEST(Postgres, TwoProcessesStartingTogetherMigrateOnce) {
  std::string name;
  const std::string db = Postgres::Shared().NewDatabase(&name);
  auto first = std::async(std::launch::async, [&] { return OpenPostgres({db, 1}); });
  auto second = std::async(std::launch::async, [&] { return OpenPostgres({db, 1}); });
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(Postgres::Shared().Psql("SELECT count(*), max(version) FROM schema_version", name),
            fmt::format("1|{}\n", SchemaVersion()));
  ASSERT_OK((*a)->Transact(
      [](Tx& tx) { return tx.AddToken({"tok_1", "d1", "alice", "", "t0", 1, 0, false}); }));
}

TEST(Postgres, ANewerSchemaIsRefused) {
  std::string name;
  const std::string db = Postgres::Shared().NewDatabase(&name);
  ASSERT_TRUE(openPG(db));
  Postgres::Shared().Psql("UPDATE schema_version SET version = 99", name);
  auto s = OpenPostgres({db, 1});
  ASSERT_FALSE(s);
  EXPECT_NE(
      s.error().message.find(fmt::format(
          "the database has schema version 99, newer than the {} this qhd knows; run a newer qhd",
          SchemaVersion())),
      std::string::npos)
      << s.error().message;
}

// The server drops the store's connection: the request that meets it is told
// the database is unavailable, and the next one is served.
TEST(Postgres, ALostConnectionFailsOneRequestAsUnavailable) {
  std::string name;
  const std::string db = Postgres::Shared().NewDatabase(&name);
  auto s = openPG(db, 1);
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = tx.AddToken({"tok_a", "digest-a", "alice", "", "t0", 1, 0, false}); !ok)
      return ok;
    return tx.AddStack({"s1", "S", "o/p", "main", "", "alice", false, "t0"});
  }));
  auto stacks = [](Tx& tx) -> Status {
    auto all = tx.Stacks();
    if (!all) return fail(all.error());
    EXPECT_EQ(all->size(), 1u);
    return {};
  };
  const std::vector<std::pair<std::string, std::function<Status()>>> requests = {
      {"a write", [&] { return s->Transact(stacks); }},
      {"a read", [&] { return s->Read(stacks); }},
  };
  for (const auto& [what, request] : requests) {
    SCOPED_TRACE(what);
    Postgres::Shared().Psql(fmt::format(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '{}'", name));
    auto lost = request();
    ASSERT_FALSE(lost);
    EXPECT_EQ(fault::KindOf(lost.error()), fault::Kind::Unavailable) << lost.error().message;
    EXPECT_EQ(fault::StatusOf(lost.error()), 503);
    EXPECT_EQ(lost.error().message, "the database is unavailable");
    ASSERT_OK(request());
  }
}

}  // namespace
}  // namespace qhd::store
