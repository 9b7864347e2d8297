#include "server/internal/store/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/testutil/testutil.h"

namespace qhd::store {
namespace {

using qh::Status;

// Fails the test with the error's text when `r` holds one.
#define ASSERT_OK(expr)                              \
  do {                                               \
    auto result_ = (expr);                           \
    ASSERT_TRUE(result_) << result_.error().message; \
  } while (0)

SQLiteOptions memory() {
  SQLiteOptions o;
  o.memory = true;
  return o;
}

SQLiteOptions file(const std::string& path, int schemaVersion = 0) {
  SQLiteOptions o;
  o.path = path;
  o.schemaVersion = schemaVersion;
  return o;
}

std::unique_ptr<Store> open(const SQLiteOptions& o) {
  auto s = OpenSQLite(o);
  EXPECT_TRUE(s) << s.error().message;
  return s ? std::move(*s) : nullptr;
}

// A stack of alice's with `n` changes, each with one revision touching "f".
Status seed(Tx& tx, const std::string& stack, int n) {
  if (auto ok = tx.AddToken("digest-" + stack, "alice", "t0"); !ok) return ok;
  if (auto ok = tx.AddStack({stack, "S", "o/p", "main", "", "alice", false, "t0"}); !ok) return ok;
  for (int i = 1; i <= n; ++i) {
    std::string id = stack + "-c" + std::to_string(i);
    auto pos = tx.AddChange({id, stack, 0, "", "T", "", "open", "alice", "t0"});
    if (!pos) return qh::Unexpected(pos.error());
    auto idx = tx.AddRevision({id + "-r1", id, 0, "m", "t0", "alice"}, {{"f", "content of " + id}});
    if (!idx) return qh::Unexpected(idx.error());
  }
  return {};
}

TEST(Store, OpensAnOlderSchemaAndMigratesItForwardKeepingTheData) {
  qh::testutil::TempDir dir;
  const std::string path = dir / "qhd.db";
  {
    auto v1 = open(file(path, 1));
    ASSERT_TRUE(v1);
    ASSERT_OK(v1->Transact([](Tx& tx) { return seed(tx, "s1", 1); }));
    // Reviews came with the second version: the first has no table for them.
    auto s = v1->Transact(
        [](Tx& tx) { return tx.AddReview({"v1", "s1-c1", 1, "alice", "approve", "", "t1", {}}); });
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("reviews"), std::string::npos) << s.error().message;
  }
  auto now = open(file(path));
  ASSERT_TRUE(now);
  ASSERT_OK(now->Transact([](Tx& tx) -> Status {
    auto c = tx.ChangeByID("s1-c1");
    EXPECT_TRUE(c && *c && (*c)->Title == "T");
    auto files = tx.RevisionFiles("s1-c1-r1");
    EXPECT_TRUE(files && files->size() == 1 && (*files)[0].Content == "content of s1-c1");
    return tx.AddReview(
        {"v1", "s1-c1", 1, "alice", "approve", "fine", "t1", {{"f", 1, "new", "note", false}}});
  }));
  // Opening again runs nothing twice.
  now.reset();
  auto again = open(file(path));
  ASSERT_TRUE(again);
  ASSERT_OK(again->Transact([](Tx& tx) -> Status {
    auto reviews = tx.Reviews("s1-c1");
    EXPECT_TRUE(reviews && reviews->size() == 1 && (*reviews)[0].Notes.size() == 1);
    return {};
  }));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Store, AFailedRequestLeavesNothingBehind) {
  auto s = open(memory());
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) { return seed(tx, "s1", 1); }));

  struct Case {
    std::string name;
    std::function<Status(Tx&)> work;
  };
  const std::vector<Case> cases = {
      {"the request gives up after writing",
       [](Tx& tx) -> Status {
         if (auto ok = seed(tx, "s2", 2); !ok) return ok;
         return qh::Unexpected(qh::Error("refused"));
       }},
      {"the database refuses a later write",
       [](Tx& tx) -> Status {
         if (auto ok = seed(tx, "s2", 2); !ok) return ok;
         // A second change with an identifier already taken.
         auto dup = tx.AddChange({"s2-c1", "s2", 0, "", "T", "", "open", "alice", "t0"});
         return dup ? Status{} : qh::Unexpected(dup.error());
       }},
      {"a revision of a change that does not exist",
       [](Tx& tx) -> Status {
         if (auto ok = tx.AddStack({"s2", "S", "o/p", "main", "", "alice", false, "t0"}); !ok)
           return ok;
         auto r = tx.AddRevision({"r", "no-such-change", 0, "m", "t0", "alice"}, {});
         return r ? Status{} : qh::Unexpected(r.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(s->Transact(c.work));
    ASSERT_OK(s->Transact([](Tx& tx) -> Status {
      auto stacks = tx.Stacks();
      EXPECT_TRUE(stacks && stacks->size() == 1);
      auto none = tx.StackByID("s2");
      EXPECT_TRUE(none && !*none);
      auto changes = tx.StackChanges("s1");
      EXPECT_TRUE(changes && changes->size() == 1);
      return {};
    }));
  }
}

TEST(Store, IDTakenLooksAtStacksChangesRevisionsAndReviews) {
  auto s = open(memory());
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = seed(tx, "s1", 1); !ok) return ok;
    if (auto ok = tx.AddReview({"v1", "s1-c1", 1, "alice", "comment", "", "t1", {}}); !ok)
      return ok;
    struct Case {
      std::string id;
      bool taken;
    };
    const std::vector<Case> cases = {
        {"s1", true},
        {"s1-c1", true},
        {"s1-c1-r1", true},
        {"v1", true},
        {"s2", false},
        {"", false},
        {"digest-s1", false},  // a token's digest is no
                               // identifier
        {"S1-C1", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      auto taken = tx.IDTaken(c.id);
      EXPECT_TRUE(taken && *taken == c.taken);
    }
    return {};
  }));
}

// A key belongs to one caller: the same caller cannot record it twice, and
// another caller's use of it is separate.
TEST(Store, AChangeKeyIsKeptOncePerCaller) {
  auto s = open(memory());
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = seed(tx, "s1", 2); !ok) return ok;
    if (auto ok = tx.AddToken("digest-bob", "bob", "t0"); !ok) return ok;
    if (auto ok = tx.AddChangeKey({"alice", "k", "req-1", "s1-c1"}); !ok) return ok;
    return tx.AddChangeKey({"bob", "k", "req-2", "s1-c2"});
  }));
  EXPECT_FALSE(
      s->Transact([](Tx& tx) { return tx.AddChangeKey({"alice", "k", "req-3", "s1-c2"}); }));
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    auto alices = tx.ChangeKeyOf("alice", "k");
    EXPECT_TRUE(alices && *alices && (*alices)->Request == "req-1" &&
                (*alices)->ChangeID == "s1-c1");
    auto bobs = tx.ChangeKeyOf("bob", "k");
    EXPECT_TRUE(bobs && *bobs && (*bobs)->Request == "req-2" && (*bobs)->ChangeID == "s1-c2");
    auto none = tx.ChangeKeyOf("alice", "K");
    EXPECT_TRUE(none && !*none);
    return {};
  }));
}

TEST(Store, SequencesGiveOrderPositionsAndIndexes) {
  auto s = open(memory());
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = seed(tx, "s1", 3); !ok) return ok;
    if (auto ok = seed(tx, "s2", 1); !ok) return ok;
    auto stacks = tx.Stacks();
    EXPECT_TRUE(stacks && stacks->size() == 2 && (*stacks)[0].ID == "s2") << "newest first";
    auto changes = tx.StackChanges("s1");
    EXPECT_TRUE(changes && changes->size() == 3);
    for (std::size_t i = 0; changes && i < changes->size(); ++i)
      EXPECT_EQ((*changes)[i].Position, std::int64_t(i + 1));
    // The second stack's positions start again at 1.
    auto other = tx.ChangeByID("s2-c1");
    EXPECT_TRUE(other && *other && (*other)->Position == 1);

    auto r2 = tx.AddRevision({"r2", "s1-c1", 0, "m2", "t1", "alice"},
                             {{"g", "2"}, {"f", "changed"}, {"a", "1"}});
    EXPECT_TRUE(r2 && *r2 == 2);
    auto revisions = tx.Revisions("s1-c1");
    EXPECT_TRUE(revisions && revisions->size() == 2 && (*revisions)[1].ID == "r2");
    auto files = tx.RevisionFiles("r2");
    EXPECT_TRUE(files && files->size() == 3 && (*files)[0].Path == "g") << "push order kept";
    auto paths = tx.ChangePaths("s1-c1");
    EXPECT_EQ(paths.value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"f", "g", "a"}));
    return {};
  }));
}

TEST(Store, EarlierContentComesFromTheNearestEarlierHeadThatCarriesThePath) {
  auto s = open(memory());
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = seed(tx, "s1", 4); !ok) return ok;
    // c2's head no longer carries "f"; c3 is abandoned.
    if (auto r = tx.AddRevision({"c2-r2", "s1-c2", 0, "m", "t1", "alice"}, {{"g", "x"}}); !r)
      return qh::Unexpected(r.error());
    if (auto ok = tx.SetChangeState("s1-c3", "abandoned"); !ok) return ok;
    struct Case {
      std::int64_t position;
      std::string path;
      std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {4, "f", "content of s1-c1"}, {2, "f", "content of s1-c1"},
        {1, "f", std::nullopt},       {4, "g", "x"},
        {4, "missing", std::nullopt},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + " before " + std::to_string(c.position));
      auto got = tx.EarlierContent("s1", c.position, c.path);
      EXPECT_EQ(got.value_or(std::optional<std::string>("(failed)")), c.want);
    }
    return {};
  }));
}

TEST(Store, OpenChangesCarryTheHeadAndTheReviewersLastReview) {
  auto s = open(memory());
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = seed(tx, "s1", 2); !ok) return ok;
    if (auto ok = tx.AddToken("bob-digest", "bob", "t0"); !ok) return ok;
    if (auto r = tx.AddRevision({"c1-r2", "s1-c1", 0, "m", "t1", "alice"}, {}); !r)
      return qh::Unexpected(r.error());
    if (auto ok = tx.AddReview({"v1", "s1-c1", 1, "bob", "comment", "", "t2", {}}); !ok) return ok;
    if (auto ok = tx.SetChangeState("s1-c2", "merged"); !ok) return ok;
    auto open = tx.OpenChanges("bob");
    EXPECT_TRUE(open && open->size() == 1);
    if (open && open->size() == 1) {
      EXPECT_EQ((*open)[0].change.ID, "s1-c1");
      EXPECT_EQ((*open)[0].HeadIndex, 2);
      EXPECT_EQ((*open)[0].ReviewedIndex, 1);
    }
    auto forAlice = tx.OpenChanges("alice");
    EXPECT_TRUE(forAlice && forAlice->size() == 1 && !(*forAlice)[0].ReviewedIndex);
    EXPECT_EQ(tx.LastReviewed("s1-c1", "bob").value_or(std::nullopt), 1);
    return {};
  }));
}

TEST(Store, FindChangesMatchesEveryGivenFieldNewestFirst) {
  auto s = open(memory());
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = seed(tx, "s1", 2); !ok) return ok;
    if (auto ok = seed(tx, "s2", 1); !ok) return ok;
    if (auto ok = tx.AddToken("bob-digest", "bob", "t0"); !ok) return ok;
    if (auto c = tx.AddChange({"s2-bob", "s2", 0, "", "T", "", "open", "bob", "t0"}); !c)
      return qh::Unexpected(c.error());
    if (auto ok = tx.SetChangeState("s1-c1", "merged"); !ok) return ok;
    struct Case {
      ChangeFilter filter;
      std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {{}, {"s2-bob", "s2-c1", "s1-c2", "s1-c1"}},
        {{"open", "", ""}, {"s2-bob", "s2-c1", "s1-c2"}},
        {{"merged", "", ""}, {"s1-c1"}},
        {{"", "bob", ""}, {"s2-bob"}},
        {{"", "", "s1"}, {"s1-c2", "s1-c1"}},
        {{"open", "alice", "s2"}, {"s2-c1"}},
        {{"abandoned", "", ""}, {}},
        {{"", "carol", ""}, {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.filter.State + "/" + c.filter.Author + "/" + c.filter.StackID);
      auto found = tx.FindChanges(c.filter);
      EXPECT_TRUE(found);
      std::vector<std::string> ids;
      ids.reserve(found ? found->size() : 0);
      for (const auto& ch : found.value_or(std::vector<Change>{})) ids.push_back(ch.ID);
      EXPECT_EQ(ids, c.want);
    }
    return {};
  }));
}

TEST(Store, SessionsAreFoundByDigestMakeTheirUserAndExpire) {
  auto s = open(memory());
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = tx.AddSession({"anon", "", "csrf-a", 100, "t0"}); !ok) return ok;
    if (auto ok = tx.AddSession({"carol", "carol", "csrf-c", 200, "t0"}); !ok) return ok;
    // carol exists now: a stack of hers satisfies the owner's reference.
    if (auto ok = tx.AddStack({"s1", "S", "o/p", "main", "", "carol", false, "t0"}); !ok) return ok;
    auto found = tx.SessionByDigest("carol");
    EXPECT_TRUE(found && *found && (*found)->Handle == "carol" && (*found)->CSRF == "csrf-c" &&
                (*found)->ExpiresAt == 200);
    auto none = tx.SessionByDigest("nobody");
    EXPECT_TRUE(none && !*none);
    // Past its lifetime at 150: only the anonymous one goes.
    if (auto ok = tx.DeleteExpiredSessions(150); !ok) return ok;
    auto gone = tx.SessionByDigest("anon");
    EXPECT_TRUE(gone && !*gone);
    if (auto ok = tx.DeleteSession("carol"); !ok) return ok;
    auto out = tx.SessionByDigest("carol");
    EXPECT_TRUE(out && !*out);
    // A second session for a user who exists adds no second user.
    return tx.AddSession({"carol2", "carol", "csrf-2", 300, "t1"});
  }));
}

TEST(Store, ContentKeepsEveryByte) {
  auto s = open(memory());
  ASSERT_TRUE(s);
  const std::string content("a\0b\r\n\xc3\xa9", 7);
  ASSERT_OK(s->Transact([&](Tx& tx) -> Status {
    if (auto ok = seed(tx, "s1", 1); !ok) return ok;
    auto r = tx.AddRevision({"r2", "s1-c1", 0, "m", "t1", "alice"}, {{"bin", content}});
    return r ? Status{} : qh::Unexpected(r.error());
  }));
  ASSERT_OK(s->Transact([&](Tx& tx) -> Status {
    auto files = tx.RevisionFiles("r2");
    EXPECT_TRUE(files && files->size() == 1 && (*files)[0].Content == content);
    return {};
  }));
}

TEST(Store, OneInMemoryDatabaseServesEveryThread) {
  auto s = open(memory());
  ASSERT_TRUE(s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 25; ++i) {
        std::string id = fmt::format("s{}-{}", t, i);
        EXPECT_TRUE(s->Transact([&](Tx& tx) { return seed(tx, id, 1); }));
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    auto stacks = tx.Stacks();
    EXPECT_TRUE(stacks && stacks->size() == 100);
    return {};
  }));
}

}  // namespace
}  // namespace qhd::store
