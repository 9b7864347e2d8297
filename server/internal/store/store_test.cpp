/*
 * Checks the store through its transaction interface, running most cases once on SQLite and once
 * on PostgreSQL so that both drivers answer alike. A test opens an empty store, fills it inside
 * `Transact`, and looks at it again in the same or a later transaction. The SQLite-only tests stop
 * the migrations at an older schema, write with it, close the store and reopen the same file at
 * the newest one. Work passed to a store returns a Status, so the lambdas check with EXPECT and
 * report errors by returning them: gtest's ASSERT macros return void and fit only the test bodies.
 */
#include "server/internal/store/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/testutil/testutil.h"
#include "server/testutil/postgres.h"

namespace qhd::store {
namespace {

using qh::Status;

// Fails the test with the error's text when `r` holds one.
#define ASSERT_OK(expr)                              \
  do {                                               \
    auto result_ = (expr);                           \
    ASSERT_TRUE(result_) << result_.error().message; \
  } while (0)

// Leaves `schemaVersion` at 0, so the database is migrated to the newest schema before a test sees
// it.
SQLiteOptions memory() {
  SQLiteOptions o;
  o.memory = true;
  return o;
}

// With a version, migration stops there; a later call for the same path without one runs the
// remaining migrations on the data the first store wrote. That pair of calls is how the upgrade
// tests are built.
SQLiteOptions file(const std::string& path, int schemaVersion = 0) {
  SQLiteOptions o;
  o.path = path;
  o.schemaVersion = schemaVersion;
  return o;
}

// Checks with EXPECT because it returns a value, so the test goes on after a failure and gets
// null. Callers therefore assert the pointer before they use it.
std::unique_ptr<Store> open(const SQLiteOptions& o) {
  auto s = OpenSQLite(o);
  EXPECT_TRUE(s) << s.error().message;
  return s ? std::move(*s) : nullptr;
}

// A stack of alice's with `n` changes, each with one revision touching "f".
Status seed(Tx& tx, const std::string& stack, int n) {
  // The token comes first because it makes the user alice exist, whom the stack then names as its
  // owner. Its identifier and digest are built from the stack's name, so seeding "s1" and "s2" in
  // one database makes two different tokens for the same alice.
  if (auto ok = tx.AddToken({fmt::format("tok_{}", "digest-" + stack), "digest-" + stack, "alice",
                             "", "t0", 1, 0, false});
      !ok)
    return ok;
  if (auto ok = tx.AddStack({stack, "S", "o/p", "main", "", "alice", false, "t0"}); !ok) return ok;
  // Identifiers follow from the stack and the number, and the tests rely on them: seeding "s1"
  // with 2 gives changes "s1-c1" and "s1-c2" with revisions "s1-c1-r1" and "s1-c2-r1". With `n` of
  // 0 only the user and the stack are made, which suits tests that add changes with titles of
  // their own.
  for (int i = 1; i <= n; ++i) {
    std::string id = stack + "-c" + std::to_string(i);
    // The position is passed as 0 because the store assigns it, as it does the index of the
    // revision below.
    auto pos = tx.AddChange({id, stack, 0, "", "T", "", "open", "alice", "t0"});
    if (!pos) return qh::Unexpected(pos.error());
    auto idx = tx.AddRevision({id + "-r1", id, 0, "m", "t0", "alice"}, {{"f", "content of " + id}});
    if (!idx) return qh::Unexpected(idx.error());
  }
  // An empty Status is success, which lets `Transact` commit; each early return above hands back
  // an error and so rolls back the whole seed.
  return {};
}

// The same cases on each kind of store.
enum class Kind { SQLite, PostgreSQL };

// gtest makes a new fixture for each case and each kind, so no store or directory is carried from
// one case to another.
class Stores : public ::testing::TestWithParam<Kind> {
 protected:
  // A new empty store of the kind: SQLite in memory or, for `inFile`, in a
  // file (readers beside the writer); PostgreSQL in a database of its own.
  std::unique_ptr<Store> fresh(bool inFile = false) {
    // PostgreSQL has no use for `inFile`: its four connections already let a read run beside a
    // write, which SQLite does only with a file.
    if (GetParam() == Kind::PostgreSQL) {
      auto s = OpenPostgres({testutil::Postgres::Shared().NewDatabase(), 4});
      EXPECT_TRUE(s) << s.error().message;
      return s ? std::move(*s) : nullptr;
    }
    // The counter gives each call its own file, "1.db", then "2.db", so a test that asks twice
    // gets two separate, empty databases.
    return open(inFile ? file(dir_ / fmt::format("{}.db", ++files_)) : memory());
  }

 private:
  // Belongs to the fixture, so it outlives the stores that a test body holds in local variables
  // and their files are closed before it goes.
  qh::testutil::TempDir dir_;
  int files_ = 0;
};

// The empty first argument leaves out the prefix of the suite's name, so a case is called for
// example "Stores.AReadRefusesToWrite/SQLite".
INSTANTIATE_TEST_SUITE_P(, Stores, ::testing::Values(Kind::SQLite, Kind::PostgreSQL),
                         [](const auto& info) {
                           // Without this name function the kinds would be numbered 0 and 1, and a
                           // failure would not say which database it came from.
                           return info.param == Kind::SQLite ? "SQLite" : "PostgreSQL";
                         });

TEST(Store, OpensAnOlderSchemaAndMigratesItForwardKeepingTheData) {
  qh::testutil::TempDir dir;
  const std::string path = dir / "qhd.db";
  {
    // The inner block ends this store's life before the file is opened again below, so the newer
    // schema meets a closed database, as it would after a restart.
    auto v1 = open(file(path, 1));
    ASSERT_TRUE(v1);
    ASSERT_OK(v1->Transact([](Tx& tx) { return seed(tx, "s1", 1); }));
    // Reviews came with the second version: the first has no table for them.
    auto s = v1->Transact(
        [](Tx& tx) { return tx.AddReview({"v1", "s1-c1", 1, "alice", "approve", "", "t1", {}}); });
    // The failure has to be the missing table and not some other refusal, which is why the message
    // is searched for its name. The failed transaction also leaves nothing behind, so the review
    // "v1" can be added under the same identifier after the upgrade.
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
  // If a migration ran a second time it would fail or disturb the rows; the single review with its
  // single note shows that the data came through the reopening as it was.
  auto again = open(file(path));
  ASSERT_TRUE(again);
  ASSERT_OK(again->Transact([](Tx& tx) -> Status {
    auto reviews = tx.Reviews("s1-c1");
    EXPECT_TRUE(reviews && reviews->size() == 1 && (*reviews)[0].Notes.size() == 1);
    return {};
  }));
  // The file holds password hashes and digests, so only its owner may read and write it. Masking
  // with 0777 drops the file type bits that `st_mode` also carries.
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(Stores, AFailedRequestLeavesNothingBehind) {
  auto s = fresh();
  ASSERT_TRUE(s);
  // The baseline that each case must leave as it found it: one stack, "s1", with one change.
  ASSERT_OK(s->Transact([](Tx& tx) { return seed(tx, "s1", 1); }));

  struct Case {
    std::string name;
    std::function<Status(Tx&)> work;
  };
  const std::vector<Case> cases = {
      {"the request gives up after writing",
       [](Tx& tx) -> Status {
         // The stack, its two changes and their revisions are all written before the error is
         // returned, so there is something for the rollback to undo.
         if (auto ok = seed(tx, "s2", 2); !ok) return ok;
         return qh::Unexpected(qh::Error("refused"));
       }},
      {"the database refuses a later write",
       [](Tx& tx) -> Status {
         // The seed succeeds here and takes "s2-c1", so the refusal comes from the database in the
         // middle of a transaction that has already written.
         if (auto ok = seed(tx, "s2", 2); !ok) return ok;
         // A second change with an identifier already taken.
         auto dup = tx.AddChange({"s2-c1", "s2", 0, "", "T", "", "open", "alice", "t0"});
         return dup ? Status{} : qh::Unexpected(dup.error());
       }},
      {"a revision of a change that does not exist",
       [](Tx& tx) -> Status {
         if (auto ok = tx.AddStack({"s2", "S", "o/p", "main", "", "alice", false, "t0"}); !ok)
           return ok;
         // The stack "s2" was added just before, and it is what would stay behind if the
         // transaction were only partly undone.
         auto r = tx.AddRevision({"r", "no-such-change", 0, "m", "t0", "alice"}, {});
         return r ? Status{} : qh::Unexpected(r.error());
       }},
  };
  // The cases share one store and all write "s2". A stack left by one case would make the next
  // fail for the wrong reason, so the state is checked after each of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(s->Transact(c.work));
    ASSERT_OK(s->Transact([](Tx& tx) -> Status {
      auto stacks = tx.Stacks();
      EXPECT_TRUE(stacks && stacks->size() == 1);
      // A lookup that finds nothing succeeds with an empty optional. `none && !*none` therefore
      // tells "no such stack" from a failed query, and the other lookups in these tests are
      // checked the same way.
      auto none = tx.StackByID("s2");
      EXPECT_TRUE(none && !*none);
      auto changes = tx.StackChanges("s1");
      EXPECT_TRUE(changes && changes->size() == 1);
      return {};
    }));
  }
}

TEST_P(Stores, IDTakenLooksAtStacksChangesRevisionsAndReviews) {
  auto s = fresh();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = seed(tx, "s1", 1); !ok) return ok;
    if (auto ok = tx.AddReview({"v1", "s1-c1", 1, "alice", "comment", "", "t1", {}}); !ok)
      return ok;
    struct Case {
      std::string id;
      bool taken;
    };
    // One identifier of each kind, then near misses: an unused one, the empty one, a token's
    // digest, and "S1-C1", which shows that letter case counts.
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
TEST_P(Stores, AChangeKeyIsKeptOncePerCaller) {
  auto s = fresh();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = seed(tx, "s1", 2); !ok) return ok;
    // seed makes only alice, so bob needs a token of his own before a key can be recorded for him.
    if (auto ok = tx.AddToken(
            {fmt::format("tok_{}", "digest-bob"), "digest-bob", "bob", "", "t0", 1, 0, false});
        !ok)
      return ok;
    if (auto ok = tx.AddChangeKey({"alice", "k", "req-1", "s1-c1"}); !ok) return ok;
    return tx.AddChangeKey({"bob", "k", "req-2", "s1-c2"});
  }));
  // Runs in its own transaction: the refusal rolls back everything its transaction did, and inside
  // the first one it would have taken the two good keys with it. The reads below then show that
  // "req-1" was not overwritten by "req-3".
  EXPECT_FALSE(
      s->Transact([](Tx& tx) { return tx.AddChangeKey({"alice", "k", "req-3", "s1-c2"}); }));
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    auto alices = tx.ChangeKeyOf("alice", "k");
    EXPECT_TRUE(alices && *alices && (*alices)->Request == "req-1" &&
                (*alices)->ChangeID == "s1-c1");
    auto bobs = tx.ChangeKeyOf("bob", "k");
    EXPECT_TRUE(bobs && *bobs && (*bobs)->Request == "req-2" && (*bobs)->ChangeID == "s1-c2");
    // Keys are compared exactly, so "K" is not the "k" that alice used.
    auto none = tx.ChangeKeyOf("alice", "K");
    EXPECT_TRUE(none && !*none);
    return {};
  }));
}

TEST_P(Stores, SequencesGiveOrderPositionsAndIndexes) {
  auto s = fresh();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    // The same tokens, timestamps and titles are used throughout ("t0", "T"), so any order seen
    // below can come only from the sequence the store assigns, not from a clock or a name.
    if (auto ok = seed(tx, "s1", 3); !ok) return ok;
    if (auto ok = seed(tx, "s2", 1); !ok) return ok;
    auto stacks = tx.Stacks();
    EXPECT_TRUE(stacks && stacks->size() == 2 && (*stacks)[0].ID == "s2") << "newest first";
    auto changes = tx.StackChanges("s1");
    EXPECT_TRUE(changes && changes->size() == 3);
    // EXPECT does not stop the work, so the loop tests `changes` itself before reading through it.
    for (std::size_t i = 0; changes && i < changes->size(); ++i)
      EXPECT_EQ((*changes)[i].Position, std::int64_t(i + 1));
    // The second stack's positions start again at 1.
    auto other = tx.ChangeByID("s2-c1");
    EXPECT_TRUE(other && *other && (*other)->Position == 1);

    // seed already gave "s1-c1" its first revision, so this one gets index 2 in spite of the 0
    // passed. Its files are deliberately not in alphabetical order, so a store that sorted them by
    // path would be caught.
    auto r2 = tx.AddRevision({"r2", "s1-c1", 0, "m2", "t1", "alice"},
                             {{"g", "2"}, {"f", "changed"}, {"a", "1"}});
    EXPECT_TRUE(r2 && *r2 == 2);
    auto revisions = tx.Revisions("s1-c1");
    EXPECT_TRUE(revisions && revisions->size() == 2 && (*revisions)[1].ID == "r2");
    auto files = tx.RevisionFiles("r2");
    EXPECT_TRUE(files && files->size() == 3 && (*files)[0].Path == "g") << "push order kept";
    // "f" comes first because revision 1 touched it; revision 2 then adds "g" and "a" in push
    // order, and its own "f" is not listed a second time.
    auto paths = tx.ChangePaths("s1-c1");
    EXPECT_EQ(paths.value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"f", "g", "a"}));
    return {};
  }));
}

TEST_P(Stores, EarlierContentComesFromTheNearestEarlierHeadThatCarriesThePath) {
  auto s = fresh();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = seed(tx, "s1", 4); !ok) return ok;
    // c2's head no longer carries "f"; c3 is abandoned.
    if (auto r = tx.AddRevision({"c2-r2", "s1-c2", 0, "m", "t1", "alice"}, {{"g", "x"}}); !r)
      return qh::Unexpected(r.error());
    // A change's text reason travels with its state, and only "abandoned" keeps one.
    if (auto ok = tx.SetChangeState("s1-c3", "abandoned", "Split in two."); !ok) return ok;
    // The reason is kept with the change, and read back whichever way it is read.
    auto abandoned = tx.ChangeByID("s1-c3");
    // The nested fallbacks turn a failed query or a missing change into a blank Change, whose
    // empty reason fails the comparison instead of reading through nothing.
    EXPECT_EQ(abandoned.value_or(std::nullopt).value_or(Change{}).StateReason, "Split in two.");
    auto listed = tx.StackChanges("s1");
    // The fallback holds three blank changes so that `at(2)`, the change at position 3, exists
    // even when the query failed; the comparison then fails without an exception.
    EXPECT_EQ(listed.value_or(std::vector<Change>(3)).at(2).StateReason, "Split in two.");
    struct Case {
      std::int64_t position;
      std::string path;
      std::optional<std::string> want;
    };
    // For "f" before position 4, c3 is passed over as abandoned and c2 because its head, revision
    // 2, holds only "g", although its first revision had "f"; so c1 answers. Before position 1
    // there is no change at all, and "g" before 4 comes from c2's head.
    const std::vector<Case> cases = {
        {4, "f", "content of s1-c1"}, {2, "f", "content of s1-c1"},
        {1, "f", std::nullopt},       {4, "g", "x"},
        {4, "missing", std::nullopt},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + " before " + std::to_string(c.position));
      auto got = tx.EarlierContent("s1", c.position, c.path);
      // The fallback text is no file's content, so a failed query cannot be mistaken for "no
      // earlier content", which is also an empty optional.
      EXPECT_EQ(got.value_or(std::optional<std::string>("(failed)")), c.want);
    }
    return {};
  }));
}

TEST_P(Stores, QueueCandidatesCarryTheHeadAndTheReviewersLastReview) {
  auto s = fresh();
  ASSERT_TRUE(s);
  // The ids of bob's candidates, each with its head and bob's last review.
  auto candidates = [](Tx& tx, std::string_view reviewer) {
    // Each candidate becomes "id head/reviewed", with "-" when the reviewer has not reviewed it,
    // so one comparison checks the choice, the order and both numbers.
    std::vector<std::string> out;
    auto open = tx.QueueCandidates(reviewer);
    EXPECT_TRUE(open) << open.error().message;
    for (const auto& c : open.value_or(std::vector<OpenChange>{}))
      out.push_back(fmt::format("{} {}/{}", c.change.ID, c.HeadIndex,
                                c.ReviewedIndex ? std::to_string(*c.ReviewedIndex) : "-"));
    return out;
  };
  ASSERT_OK(s->Transact([&](Tx& tx) -> Status {
    if (auto ok = seed(tx, "s1", 3); !ok) return ok;
    if (auto ok = tx.AddToken(
            {fmt::format("tok_{}", "bob-digest"), "bob-digest", "bob", "", "t0", 1, 0, false});
        !ok)
      return ok;
    // Gives c1 the head 2, while bob's review just below is of revision 1, so c1 still waits on
    // him.
    if (auto r = tx.AddRevision({"c1-r2", "s1-c1", 0, "m", "t1", "alice"}, {}); !r)
      return qh::Unexpected(r.error());
    if (auto ok = tx.AddReview({"v1", "s1-c1", 1, "bob", "comment", "", "t2", {}}); !ok) return ok;
    if (auto ok = tx.SetChangeState("s1-c2", "merged"); !ok) return ok;
    // Without a revision a change waits on nobody.
    if (auto c = tx.AddChange({"bare", "s1", 0, "", "T", "", "open", "alice", "t0"}); !c)
      return qh::Unexpected(c.error());
    // bob's own change never waits on him.
    if (auto c = tx.AddChange({"bobs", "s1", 0, "", "T", "", "open", "bob", "t0"}); !c)
      return qh::Unexpected(c.error());
    if (auto r = tx.AddRevision({"bobs-r1", "bobs", 0, "m", "t1", "bob"}, {}); !r)
      return qh::Unexpected(r.error());
    // c1 is at head 2 with revision 1 reviewed, and c3 is at head 1 and never reviewed. c2 is
    // merged, "bare" has no revision and "bobs" is bob's own, so none of them is listed.
    EXPECT_EQ(candidates(tx, "bob"), (std::vector<std::string>{"s1-c1 2/1", "s1-c3 1/-"}));
    EXPECT_EQ(candidates(tx, "alice"), (std::vector<std::string>{"bobs 1/-"}));
    EXPECT_EQ(tx.LastReviewed("s1-c1", "bob").value_or(std::nullopt), 1);
    // Reviewed at its head it leaves the queue; a new revision brings it back.
    if (auto ok = tx.AddReview({"v2", "s1-c1", 2, "bob", "approve", "", "t3", {}}); !ok) return ok;
    EXPECT_EQ(candidates(tx, "bob"), (std::vector<std::string>{"s1-c3 1/-"}));
    if (auto r = tx.AddRevision({"c1-r3", "s1-c1", 0, "m", "t4", "alice"}, {}); !r)
      return qh::Unexpected(r.error());
    // c1 returns to the front and not to the end: the queue follows the age of the change, not of
    // its newest revision.
    EXPECT_EQ(candidates(tx, "bob"), (std::vector<std::string>{"s1-c1 3/2", "s1-c3 1/-"}));
    return {};
  }));
}

// The ids of the changes a page holds.
std::vector<std::string> ids(const qh::Result<Page<Change>>& page) {
  // A failed query is reported here and then yields an empty list, so callers can compare the
  // result directly without testing the page first.
  EXPECT_TRUE(page) << page.error().message;
  std::vector<std::string> out;
  for (const auto& c : page ? page->Items : std::vector<Change>{}) out.push_back(c.ID);
  return out;
}

TEST_P(Stores, FindChangesMatchesEveryGivenFieldNewestFirst) {
  auto s = fresh();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = seed(tx, "s1", 2); !ok) return ok;
    if (auto ok = seed(tx, "s2", 1); !ok) return ok;
    if (auto ok = tx.AddToken(
            {fmt::format("tok_{}", "bob-digest"), "bob-digest", "bob", "", "t0", 1, 0, false});
        !ok)
      return ok;
    if (auto c = tx.AddChange({"s2-bob", "s2", 0, "", "T", "", "open", "bob", "t0"}); !c)
      return qh::Unexpected(c.error());
    if (auto ok = tx.SetChangeState("s1-c1", "merged"); !ok) return ok;
    struct Case {
      ChangeFilter filter;
      std::vector<std::string> want;
    };
    // The three strings are State, Author and StackID in that order, and an empty one does not
    // narrow the search. The first case gives the full order, newest first across both stacks;
    // each later answer is that list with some changes taken out.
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
      EXPECT_EQ(ids(tx.FindChanges(c.filter, 100)), c.want);
      // A count is never negative, so the fallback of -1 keeps a failed count from passing for an
      // empty result.
      EXPECT_EQ(tx.CountChanges(c.filter, 100).value_or(-1), std::int64_t(c.want.size()));
    }
    return {};
  }));
}

// Free words are found anywhere in the title, in any ASCII letter case; a
// word's "%", "_" and "\" are only themselves.
TEST_P(Stores, FindChangesLooksForEveryWordInTheTitle) {
  auto s = fresh();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = seed(tx, "s1", 0); !ok) return ok;
    // Some titles exist to catch a pattern match in place of a literal one: were "%" a wildcard,
    // "100%" would also find "rate 1000 done", and a lone "_" would find every title.
    for (auto [id, title] : {std::pair{"parser", "Fix the Parser <b>now</b>"},
                             {"percent", "Rate 100% done"},
                             {"under", "rename a_b"},
                             {"plain", "rename ab, rate 1000 done"},
                             {"slash", "path C:\\tmp"},
                             {"accent", "Caf\xc3\xa9 menu"}})
      if (auto c = tx.AddChange({id, "s1", 0, "", title, "", "open", "alice", "t0"}); !c)
        return qh::Unexpected(c.error());
    struct Case {
      std::vector<std::string> words;
      std::vector<std::string> want;
    };
    // Each entry of `words` is searched as one piece, spaces included, so "parser crash" finds
    // nothing although "parser" alone does. Several entries must all occur, in any order: "PARSER"
    // and "fix" are both in the first title, while "lexer" is not.
    const std::vector<Case> cases = {
        {{"parser"}, {"parser"}},
        {{"PARSER", "fix"}, {"parser"}},
        {{"fix", "lexer"}, {}},
        {{"parser crash"}, {}},
        {{"<b>"}, {"parser"}},
        {{"100%"}, {"percent"}},
        {{"%"}, {"percent"}},
        {{"a_b"}, {"under"}},
        {{"_"}, {"under"}},
        {{"c:\\t"}, {"slash"}},
        {{"\\"}, {"slash"}},
        {{"RATE", "DONE"}, {"plain", "percent"}},
        {{"caf\xc3\xa9"}, {"accent"}},
        {{"CAF\xc3\x89"}, {}},  // only ASCII letters fold
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.words));
      ChangeFilter f;
      f.Words = c.words;
      EXPECT_EQ(ids(tx.FindChanges(f, 100)), c.want);
      EXPECT_EQ(tx.CountChanges(f, 100).value_or(-1), std::int64_t(c.want.size()));
    }
    return {};
  }));
}

// The index of title trigrams narrows a search without changing its answer:
// any word, whatever its length, finds what reading every title finds (a
// store at the fifth schema has no index and reads them all), page by page,
// and is counted to any bound.
TEST_P(Stores, TheTitleIndexFindsWhatReadingEveryTitleFinds) {
  qh::testutil::TempDir dir;
  // Always a SQLite file, whatever kind is being tested, and held at the fifth schema to serve as
  // the reference that reads every title. The same rows go into both stores, so any difference in
  // the answers comes from the search.
  auto scan = open(file(dir / "scan.db", 5));
  auto indexed = fresh();
  ASSERT_TRUE(scan && indexed);
  auto fill = [](Tx& tx) -> Status {
    if (auto ok = seed(tx, "s1", 0); !ok) return ok;
    // Titles chosen around the three-byte pieces of the index: runs of one letter that repeat the
    // same piece, titles shorter than a piece, and characters that take several bytes.
    for (auto [id, title, state] : {std::tuple{"a4", "aaaa", "open"},
                                    {"baaab", "Baaab", "merged"},
                                    {"x", "x", "open"},
                                    {"ab", "ab", "open"},
                                    {"parser", "fix parser crash", "open"},
                                    {"parse", "Parse the tree", "merged"},
                                    {"cafe", "Caf\xc3\xa9 \xc3\x89TUDE", "open"},
                                    {"rate", "rate 100% done_ok", "open"},
                                    {"fffd", "bad \xef\xbf\xbd byte", "open"}})
      if (auto c = tx.AddChange({id, "s1", 0, "", title, "", state, "alice", "t0"}); !c)
        return qh::Unexpected(c.error());
    return {};
  };
  ASSERT_OK(scan->Transact(fill));
  ASSERT_OK(indexed->Transact(fill));
  struct Case {
    ChangeFilter filter;
    std::vector<std::string> want;
  };
  auto words = [](std::vector<std::string> w) {
    ChangeFilter f;
    f.Words = std::move(w);
    return f;
  };
  // The index only proposes titles, and the title itself decides. "aaaa" consists of the piece
  // "aaa" twice, which "Baaab" also holds, yet only "aaaa" contains the word. Words such as "AB"
  // and "0%" are too short to have a piece and must still find their titles.
  const std::vector<Case> cases = {
      {words({"a"}), {"fffd", "rate", "cafe", "parse", "parser", "ab", "baaab", "a4"}},
      {words({"AB"}), {"ab", "baaab"}},
      {words({"aaa"}), {"baaab", "a4"}},
      {words({"aaaa"}), {"a4"}},  // one trigram, twice
      {words({"aaaaa"}), {}},
      {words({"r c"}), {"parser"}},  // across two words of the title
      {words({"e t"}), {"parse"}},
      {words({"ARSE"}), {"parse", "parser"}},
      {words({"parse", "tree"}), {"parse"}},
      {words({"parse", "x"}), {"parser"}},
      {words({"zzz"}), {}},
      {words({"fix", "zzz"}), {}},
      {words({"0%"}), {"rate"}},
      {words({"00%"}), {"rate"}},
      {words({"e_o"}), {"rate"}},
      {words({"e%o"}), {}},
      {words({"caf\xc3\xa9"}), {"cafe"}},
      {words({"\xc3\x89tude"}), {"cafe"}},
      {words({"\xc3\xa9tude"}), {}},  // only ASCII letters fold
      // Not UTF-8: the check takes the lone byte for U+FFFD and finds that character,
      // though the title's bytes do not hold the word's.
      {words({"d \xc3"}), {"fffd"}},
      {{"merged", "", "", {"aa"}}, {"baaab"}},
      {{"open", "", "", {"aaa"}}, {"a4"}},
      {{"merged", "", "", {"par"}}, {"parse"}},
      {{"", "alice", "s1", {"ree"}}, {"parse"}},
      {{"", "bob", "", {"aaa"}}, {}},
  };
  // Both stores are held to the same written answers and not merely to each other, so a mistake
  // they shared would still show.
  for (auto* s : {scan.get(), indexed.get()})
    ASSERT_OK(s->Read([&](Tx& tx) -> Status {
      for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", s == scan.get() ? "scan" : "index",
                                 ::testing::PrintToString(c.filter.Words)));
        EXPECT_EQ(ids(tx.FindChanges(c.filter, 100)), c.want);
        // Two at a time, each page after the last.
        std::vector<std::string> paged;
        // A copy, because paging moves `Before`, and the counts below need the filter as it was
        // given.
        ChangeFilter f = c.filter;
        // The longest answer has 8 changes, which is 4 pages of two. The bound of 10 makes a chain
        // of pages that never reaches `Older` of 0 end in a wrong list instead of an endless loop.
        for (int i = 0; i < 10; ++i) {
          auto page = tx.FindChanges(f, 2);
          for (const auto& id : ids(page)) paged.push_back(id);
          if (!page || page->Older == 0) break;
          f.Before = page->Older;
        }
        EXPECT_EQ(paged, c.want);
        const auto n = std::int64_t(c.want.size());
        EXPECT_EQ(tx.CountChanges(c.filter, 100).value_or(-1), n);
        // Counting stops at the bound: the 8 titles with "a" count as 2 here, while a single match
        // still counts as 1.
        EXPECT_EQ(tx.CountChanges(c.filter, 2).value_or(-1), std::min<std::int64_t>(n, 2));
      }
      return {};
    }));
}

// The sixth schema indexes the titles; the upgrade indexes those there are,
// and a change added after it is indexed as it comes.
TEST(Store, TheUpgradeIndexesTheTitlesThereAre) {
  qh::testutil::TempDir dir;
  const std::string path = dir / "qhd.db";
  {
    // At the fifth schema these titles are stored without an index, so finding them later depends
    // on the upgrade having indexed the rows already there.
    auto v5 = open(file(path, 5));
    ASSERT_TRUE(v5);
    ASSERT_OK(v5->Transact([](Tx& tx) -> Status {
      if (auto ok = seed(tx, "s1", 0); !ok) return ok;
      for (auto [id, title] : {std::pair{"old-1", "Fix the lexer"}, {"old-2", "Lexer speed"}})
        if (auto c = tx.AddChange({id, "s1", 0, "", title, "", "open", "alice", "t0"}); !c)
          return qh::Unexpected(c.error());
      return {};
    }));
  }
  auto now = open(file(path));
  ASSERT_TRUE(now);
  ASSERT_OK(now->Transact([](Tx& tx) -> Status {
    auto c = tx.AddChange({"new", "s1", 0, "", "A faster LEXER", "", "open", "alice", "t1"});
    return c ? Status{} : qh::Unexpected(c.error());
  }));
  ASSERT_OK(now->Read([](Tx& tx) -> Status {
    ChangeFilter f;
    f.Words = {"lexer"};
    // One search has to return rows indexed both ways: "new" was indexed as it was added, the
    // other two by the migration.
    EXPECT_EQ(ids(tx.FindChanges(f, 100)), (std::vector<std::string>{"new", "old-2", "old-1"}));
    EXPECT_EQ(tx.CountChanges(f, 100).value_or(-1), 3);
    // Only "Lexer speed" holds both words, and their order in the filter does not matter.
    f.Words = {"speed", "lex"};
    EXPECT_EQ(ids(tx.FindChanges(f, 100)), std::vector<std::string>{"old-2"});
    return {};
  }));
}

// Pages follow one another by their place in the list, whatever is added meanwhile.
TEST_P(Stores, PagesOfChangesAndStacksFollowOnWithoutRepeats) {
  auto s = fresh();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    // Five changes, of which c4 is then merged, leave four open: c5 and c3 on the first page, c2
    // and c1 on the second. The gap at c4 shows that a page is filled with matches and not with
    // consecutive places.
    if (auto ok = seed(tx, "s1", 5); !ok) return ok;
    if (auto ok = tx.SetChangeState("s1-c4", "merged"); !ok) return ok;
    for (auto id : {"s2", "s3", "s4"})
      if (auto ok = tx.AddStack({id, "S", "o/p", "main", "", "alice", false, "t0"}); !ok) return ok;
    if (auto ok = tx.AddToken(
            {fmt::format("tok_{}", "bob-digest"), "bob-digest", "bob", "", "t0", 1, 0, false});
        !ok)
      return ok;
    return tx.AddStack({"bobs", "S", "o/p", "main", "", "bob", false, "t0"});
  }));
  ASSERT_OK(s->Read([](Tx& tx) -> Status {
    ChangeFilter open{"open", "", ""};
    auto first = tx.FindChanges(open, 2);
    EXPECT_EQ(ids(first), (std::vector<std::string>{"s1-c5", "s1-c3"}));
    // `Older` of one page is passed back unchanged as the `Before` of the next; falling back to 0
    // would ask for the first page again, which the check below rules out.
    open.Before = first ? first->Older : 0;
    EXPECT_NE(open.Before, 0);
    // `Before` narrows the count as well: of the four open changes only the two older than the
    // first page are counted.
    EXPECT_EQ(tx.CountChanges(open, 100).value_or(-1), 2) << "counted from the page on";
    auto second = tx.FindChanges(open, 2);
    EXPECT_EQ(ids(second), (std::vector<std::string>{"s1-c2", "s1-c1"}));
    EXPECT_EQ(second ? second->Older : -1, 0) << "the last page";

    // Stacks: the newest first, each with its counts; only one owner's when asked.
    auto summaries = [&](std::string_view owner, std::int64_t before, std::size_t limit,
                         std::int64_t* older) {
      std::vector<std::string> out;
      auto page = tx.StackSummaries(owner, before, limit);
      EXPECT_TRUE(page) << page.error().message;
      if (!page) return out;
      // Written as "id open/all", so "s1 4/5" is five changes with the merged c4 not among the
      // open ones.
      for (const auto& st : page->Items)
        out.push_back(fmt::format("{} {}/{}", st.stack.ID, st.Open, st.Changes));
      *older = page->Older;
      return out;
    };
    std::int64_t older = 0;
    EXPECT_EQ(summaries("", 0, 3, &older),
              (std::vector<std::string>{"bobs 0/0", "s4 0/0", "s3 0/0"}));
    // `older` is handed over by value as `before` and by pointer as the result, so the call reads
    // the old place before it writes the new one.
    EXPECT_EQ(summaries("", older, 3, &older), (std::vector<std::string>{"s2 0/0", "s1 4/5"}));
    EXPECT_EQ(older, 0);
    EXPECT_EQ(summaries("alice", 0, 10, &older),
              (std::vector<std::string>{"s4 0/0", "s3 0/0", "s2 0/0", "s1 4/5"}));
    // bob has exactly one stack, so a page of one is full and yet the last: `Older` has to say
    // whether anything follows, not whether the page is full.
    EXPECT_EQ(summaries("bob", 0, 1, &older), (std::vector<std::string>{"bobs 0/0"}));
    EXPECT_EQ(older, 0) << "exactly a page is the last page";
    return {};
  }));
}

// The number of stacks a transaction sees; -1 when it cannot tell.
int stackCount(Tx& tx) {
  auto stacks = tx.Stacks();
  return stacks ? int(stacks->size()) : -1;
}

TEST_P(Stores, ReadsSeeOnlyWhatWasCommittedAndWaitOnNoWrite) {
  // Needs a file on SQLite: the in-memory database has a single connection, on which a read would
  // wait for the held write until the patience below ran out.
  auto s = fresh(/*file=*/true);
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) { return seed(tx, "s1", 1); }));
  constexpr auto kPatience = std::chrono::seconds(10);

  // A write in flight is not seen, and the read does not wait for it.
  std::promise<void> written, commit;
  auto writer = std::async(std::launch::async, [&] {
    return s->Transact([&](Tx& tx) -> Status {
      if (auto ok = tx.AddStack({"s2", "S", "o/p", "main", "", "alice", false, "t1"}); !ok)
        return ok;
      written.set_value();
      commit.get_future().wait();
      return {};
    });
  });
  ASSERT_EQ(written.get_future().wait_for(kPatience), std::future_status::ready);
  // Runs on its own thread so that a read which did block would show as a timeout and not hang the
  // test.
  auto during = std::async(std::launch::async, [&] {
    int n = -1;
    EXPECT_TRUE(s->Read([&](Tx& tx) -> Status {
      n = stackCount(tx);
      return {};
    }));
    return n;
  });
  // Measured while the writer is still held; after `commit` is set, even a read that had waited
  // would finish and the difference would be lost.
  const bool readAlongside = during.wait_for(kPatience) == std::future_status::ready;
  // Let go of the writer before any check, so that a failing one ends the test.
  commit.set_value();
  ASSERT_TRUE(readAlongside) << "the read waited on a write";
  // Only "s1" counts: the writer had added "s2" but had not committed it when this read ran.
  EXPECT_EQ(during.get(), 1);
  ASSERT_OK(writer.get());
  ASSERT_OK(s->Read([](Tx& tx) -> Status {
    EXPECT_EQ(stackCount(tx), 2) << "committed, so seen";
    return {};
  }));

  // A read held open does not hold up a write; it goes on seeing what it began with.
  std::promise<void> reading, finish;
  auto reader = std::async(std::launch::async, [&] {
    return s->Read([&](Tx& tx) -> Status {
      // Counted before `reading` is set, so the transaction's view is fixed at two stacks before
      // the other thread adds a third.
      EXPECT_EQ(stackCount(tx), 2);
      reading.set_value();
      finish.get_future().wait();
      EXPECT_EQ(stackCount(tx), 2) << "the read's view moved";
      return {};
    });
  });
  ASSERT_EQ(reading.get_future().wait_for(kPatience), std::future_status::ready);
  auto write = std::async(std::launch::async, [&] {
    return s->Transact(
        [](Tx& tx) { return tx.AddStack({"s3", "S", "o/p", "main", "", "alice", false, "t2"}); });
  });
  // The reader is still inside its transaction here, so finishing in time proves that the write
  // did not need the read to end.
  const bool done = write.wait_for(kPatience) == std::future_status::ready;
  // Released before the checks because a future from `std::async` waits for its thread when it is
  // destroyed: a failing ASSERT with the reader still blocked would leave the test hanging.
  finish.set_value();
  ASSERT_TRUE(done) << "the write waited on a read";
  ASSERT_OK(write.get());
  ASSERT_OK(reader.get());
  ASSERT_OK(s->Read([](Tx& tx) -> Status {
    EXPECT_EQ(stackCount(tx), 3);
    return {};
  }));
}

TEST_P(Stores, AReadRefusesToWrite) {
  // On SQLite the two rounds take different paths: in memory, reads share the one connection that
  // writes, while a file has separate read-only connections. Both have to refuse, and with the
  // same words.
  for (bool inFile : {false, true}) {
    SCOPED_TRACE(inFile ? "in a file" : "in memory");
    auto s = fresh(inFile);
    ASSERT_TRUE(s);
    // Stops at the token, the first write of the seed, and the error becomes the result of `Read`.
    auto refused = s->Read([](Tx& tx) { return seed(tx, "s1", 1); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "database: a read transaction cannot write");
    // Nothing was written, and writing still works.
    ASSERT_OK(s->Transact([](Tx& tx) -> Status {
      // Sees no stack, and the seed that follows succeeds with the same identifiers, so the
      // refusal neither kept rows nor left the connection unable to write.
      EXPECT_EQ(stackCount(tx), 0);
      return seed(tx, "s1", 1);
    }));
  }
}

// The fifth schema keeps each change's head on its row; the upgrade fills it
// for the changes there are.
TEST(Store, TheHeadIsKeptOnTheChangeAndFilledByTheUpgrade) {
  qh::testutil::TempDir dir;
  const std::string path = dir / "qhd.db";
  {
    auto v4 = open(file(path, 4));
    ASSERT_TRUE(v4);
    ASSERT_OK(v4->Transact([](Tx& tx) -> Status {
      if (auto ok = seed(tx, "s1", 2); !ok) return ok;
      if (auto ok = tx.AddToken(
              {fmt::format("tok_{}", "bob-digest"), "bob-digest", "bob", "", "t0", 1, 0, false});
          !ok)
        return ok;
      // Gives c2 two revisions, so the upgrade has to pick the highest index; one that took the
      // first or merely noted that revisions exist would report 1.
      if (auto r = tx.AddRevision({"c2-r2", "s1-c2", 0, "m", "t1", "alice"}, {}); !r)
        return qh::Unexpected(r.error());
      if (auto c = tx.AddChange({"bare", "s1", 0, "", "T", "", "open", "alice", "t0"}); !c)
        return qh::Unexpected(c.error());
      return tx.AddReview({"v1", "s1-c1", 1, "bob", "approve", "", "t2", {}});
    }));
  }
  auto now = open(file(path));
  ASSERT_TRUE(now);
  auto heads = [&] {
    std::vector<std::string> out;
    EXPECT_TRUE(now->Read([&](Tx& tx) -> Status {
      auto open = tx.QueueCandidates("bob");
      if (!open) return qh::Unexpected(open.error());
      for (const auto& c : *open) out.push_back(fmt::format("{} {}", c.change.ID, c.HeadIndex));
      return {};
    }));
    return out;
  };
  // The filled heads decide the queue: c1 is at head 1, which bob reviewed, and "bare" has none,
  // so only c2 at head 2 waits on him.
  EXPECT_EQ(heads(), (std::vector<std::string>{"s1-c2 2"}));
  ASSERT_OK(now->Transact([](Tx& tx) -> Status {
    for (auto change : {"bare", "s1-c1"})
      if (auto r =
              tx.AddRevision({std::string(change) + "-new", change, 0, "m", "t3", "alice"}, {});
          !r)
        return qh::Unexpected(r.error());
    return {};
  }));
  // Revisions added after the upgrade move the head too: c1 goes from 1 to 2 and is again ahead of
  // bob's review, and "bare" goes from none to 1.
  EXPECT_EQ(heads(), (std::vector<std::string>{"s1-c1 2", "s1-c2 2", "bare 1"}));
}

TEST_P(Stores, SessionsAreFoundByDigestMakeTheirUserAndExpire) {
  auto s = fresh();
  ASSERT_TRUE(s);
  // The steps share one transaction, so each sees the writes before it although nothing has been
  // committed yet.
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = tx.AddSession({"anon", "", "csrf-a", 100, "t0", "ses_anon", ""}); !ok) return ok;
    if (auto ok = tx.AddSession({"carol", "carol", "csrf-c", 200, "t0", "ses_carol", ""}); !ok)
      return ok;
    // carol exists now: a stack of hers satisfies the owner's reference.
    if (auto ok = tx.AddStack({"s1", "S", "o/p", "main", "", "carol", false, "t0"}); !ok) return ok;
    // The argument is the digest; the session's handle merely has the same text.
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
    return tx.AddSession({"carol2", "carol", "csrf-2", 300, "t1", "ses_carol2", ""});
  }));
}

// The generation moves with every committed write of what answers show, and
// with nothing else: kept answers stay as long as they are true.
TEST_P(Stores, TheGenerationCountsCommittedWritesOfWhatAnswersShow) {
  auto s = fresh();
  ASSERT_TRUE(s);
  // Taken as the starting point because only the difference matters; the tests assume no
  // particular first value.
  const auto before = s->Generation();
  ASSERT_OK(s->Transact([](Tx& tx) {
    return tx.AddToken({fmt::format("tok_{}", "d"), "d", "alice", "", "t0", 1, 0, false});
  }));
  ASSERT_OK(s->Transact(
      [](Tx& tx) { return tx.AddSession({"s", "alice", "csrf", 99, "t0", "ses_s", ""}); }));
  ASSERT_OK(s->Transact([](Tx& tx) { return tx.AddDeviceCode({"dc", "ABCD-EFGH", 99, ""}); }));
  EXPECT_EQ(s->Generation(), before) << "sign-ins, tokens and sessions change no answer";
  ASSERT_OK(s->Transact([](Tx& tx) { return seed(tx, "stk", 1); }));
  // The seed writes a stack, a change and a revision, but the number moves by one for the
  // transaction, not once for each row.
  EXPECT_EQ(s->Generation(), before + 1);
  // A write rolled back changed nothing.
  EXPECT_FALSE(s->Transact([](Tx& tx) -> Status {
    if (auto ok = tx.SetChangeState("stk-c1", "merged"); !ok) return ok;
    return qh::Unexpected(qh::Error("refused"));
  }));
  ASSERT_OK(s->Read([](Tx& tx) -> Status {
    auto changes = tx.StackChanges("stk");
    return changes ? Status{} : qh::Unexpected(changes.error());
  }));
  // Neither the rolled-back change of state nor the read may move the number, or kept answers
  // would be thrown away while still true.
  EXPECT_EQ(s->Generation(), before + 1);
  ASSERT_OK(s->Transact([](Tx& tx) { return tx.SetChangeState("stk-c1", "merged"); }));
  EXPECT_EQ(s->Generation(), before + 2);
}

// "handle admin disabled hash last" for each user, as Users lists them.
std::vector<std::string> users(Store& s) {
  std::vector<std::string> out;
  // The fallbacks "-" and "never" keep an absent hash and an absent sign-in visible in the line,
  // apart from an empty text.
  EXPECT_TRUE(s.Read([&](Tx& tx) -> Status {
    auto all = tx.Users();
    if (!all) return qh::Unexpected(all.error());
    for (const auto& u : *all)
      out.push_back(fmt::format("{} {} {} {} {} {}", u.Handle, u.Admin, u.Disabled,
                                u.PasswordHash.value_or("-"), u.CreatedAt,
                                u.LastSignIn.value_or("never")));
    return {};
  }));
  return out;
}

TEST_P(Stores, UsersAreAddedChangedAndListedByHandle) {
  auto s = fresh();
  ASSERT_TRUE(s);
  const auto generation = s->Generation();
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = tx.AddUser({"bob", "h-bob", false, false, "t1", std::nullopt}); !ok) return ok;
    if (auto ok = tx.AddUser({"Zed", std::nullopt, false, false, "t2", std::nullopt}); !ok)
      return ok;
    return tx.AddUser({"alice", "h-alice", true, false, "t0", "t5"});
  }));
  // Byte order: capitals first, as in every database.
  EXPECT_EQ(users(*s), (std::vector<std::string>{"Zed false false - t2 never",
                                                 "alice true false h-alice t0 t5",
                                                 "bob false false h-bob t1 never"}));
  // A taken handle is refused and not updated: the listing further down still shows bob created at
  // "t1", not "t9".
  auto taken = s->Transact(
      [](Tx& tx) { return tx.AddUser({"bob", "other", true, false, "t9", std::nullopt}); });
  EXPECT_FALSE(taken);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    // All four setters run, in the order written, while the list is built; the loop then only
    // looks at their results.
    for (auto set : {tx.SetPasswordHash("bob", "h-bob-2"), tx.SetDisabled("bob", true),
                     tx.SetAdmin("bob", true), tx.SetAdmin("alice", false)})
      EXPECT_TRUE(set && *set);
    for (auto set : {tx.SetPasswordHash("nobody", "h"), tx.SetDisabled("nobody", true),
                     tx.SetAdmin("nobody", true)})
      EXPECT_TRUE(set && !*set) << "no user has the handle";
    auto bob = tx.UserByHandle("bob");
    EXPECT_TRUE(bob && *bob && (*bob)->PasswordHash == "h-bob-2" && (*bob)->Disabled &&
                (*bob)->Admin && (*bob)->CreatedAt == "t1");
    auto none = tx.UserByHandle("nobody");
    EXPECT_TRUE(none && !*none);
    auto set = tx.SetDisabled("bob", false);
    return set ? Status{} : qh::Unexpected(set.error());
  }));
  // bob keeps the admin right and the new hash but is enabled again by the last step above, and
  // alice has lost her right while her hash and last sign-in stay.
  EXPECT_EQ(users(*s), (std::vector<std::string>{"Zed false false - t2 never",
                                                 "alice false false h-alice t0 t5",
                                                 "bob true false h-bob-2 t1 never"}));
  EXPECT_EQ(s->Generation(), generation) << "accounts change no answer";
  EXPECT_FALSE(s->Read([](Tx& tx) -> Status {
    auto set = tx.SetDisabled("bob", true);
    return set ? Status{} : qh::Unexpected(set.error());
  }));
}

// A user added beforehand signs in through the open flow as before: the
// token and the session find the user there and keep the account as it is.
TEST_P(Stores, ATokenOrSessionForAnAddedUserKeepsTheAccount) {
  auto s = fresh();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = tx.AddUser({"alice", "h-alice", true, false, "t0", std::nullopt}); !ok) return ok;
    if (auto ok = tx.AddToken({fmt::format("tok_{}", "d1"), "d1", "alice", "", "t1", 1, 0, false});
        !ok)
      return ok;
    return tx.AddSession({"s1", "alice", "csrf", 99, "t2", "ses_s1", ""});
  }));
  // Had the token created the account anew, the line would show no hash, no admin right and "t1";
  // "t0" and the rest show that the row from AddUser was left alone.
  EXPECT_EQ(users(*s), (std::vector<std::string>{"alice true false h-alice t0 never"}));
}

TEST(Store, TheUpgradeGivesUsersNoPasswordAndNoRights) {
  qh::testutil::TempDir dir;
  const std::string path = dir / "qhd.db";
  {
    auto v6 = open(file(path, 6));
    ASSERT_TRUE(v6);
    ASSERT_OK(v6->Transact([](Tx& tx) -> Status {
      if (auto ok =
              tx.AddToken({fmt::format("tok_{}", "d1"), "d1", "carol", "", "t0", 1, 0, false});
          !ok)
        return ok;
      return tx.AddSession({"s1", "dave", "csrf", 99, "t1", "ses_s1", ""});
    }));
  }
  auto now = open(file(path));
  ASSERT_TRUE(now);
  // Each account dates from what first made it: carol from her token at "t0", dave from his
  // session at "t1". The columns that came with the upgrade read as no password, not an admin and
  // not disabled.
  EXPECT_EQ(users(*now), (std::vector<std::string>{"carol false false - t0 never",
                                                   "dave false false - t1 never"}));
  ASSERT_OK(now->Transact([](Tx& tx) -> Status {
    auto set = tx.SetPasswordHash("carol", "h-carol");
    EXPECT_TRUE(set && *set);
    if (auto ok = tx.AddUser({"erin", "h-erin", true, false, "t2", std::nullopt}); !ok) return ok;
    return tx.AddToken({fmt::format("tok_{}", "d2"), "d2", "erin", "", "t3", 1, 0, false});
  }));
  // Rows from before the upgrade take a password like new ones, and erin's token of "t3" changes
  // neither her "t2" nor her rights.
  EXPECT_EQ(users(*now), (std::vector<std::string>{"carol false false h-carol t0 never",
                                                   "dave false false - t1 never",
                                                   "erin true false h-erin t2 never"}));
}

TEST_P(Stores, ContentKeepsEveryByte) {
  auto s = fresh();
  ASSERT_TRUE(s);
  // The length is given because the text has a zero byte after "a": built from the pointer alone,
  // the string would end after one byte. The seven bytes also include a line ending and a two-byte
  // character, which a store treating content as text might alter.
  const std::string content("a\0b\r\n\xc3\xa9", 7);
  ASSERT_OK(s->Transact([&](Tx& tx) -> Status {
    if (auto ok = seed(tx, "s1", 1); !ok) return ok;
    auto r = tx.AddRevision({"r2", "s1-c1", 0, "m", "t1", "alice"}, {{"bin", content}});
    return r ? Status{} : qh::Unexpected(r.error());
  }));
  // Read back in a later transaction, so the bytes compared come from what was committed.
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
  // `t` is captured by value because the loop goes on changing it, while the store is shared by
  // reference. With 4 threads of 25 stacks each and names such as "s3-24", no two transactions use
  // the same identifier, and the 100 stacks at the end show that none was lost.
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

// Each note of a review as "id path resolved", in order.
std::vector<std::string> notesOf(Tx& tx, std::string_view change) {
  // Reviews come in the order they were given and notes in the order within each, so the index in
  // the returned list is stable and tests may pick a note by its place.
  std::vector<std::string> out;
  auto reviews = tx.Reviews(change);
  EXPECT_TRUE(reviews) << reviews.error().message;
  for (const auto& r : reviews.value_or(std::vector<Review>{}))
    for (const auto& n : r.Notes) out.push_back(fmt::format("{} {} {}", n.ID, n.Path, n.Resolved));
  return out;
}

TEST_P(Stores, NotesAreFoundByIDResolvedAndReopened) {
  auto s = fresh();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = seed(tx, "s1", 1); !ok) return ok;
    if (auto ok = tx.AddToken({"tok_b", "bob-digest", "bob", "", "t0", 1, 0, false}); !ok)
      return ok;
    return tx.AddReview({"rvw_1",
                         "s1-c1",
                         1,
                         "bob",
                         "comment",
                         "",
                         "t1",
                         {{"f", 1, "new", "one", false, "nte_000000000001"},
                          {"g", 2, "old", "two", false, "nte_000000000002"}}});
  }));
  const auto before = s->Generation();
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    auto found = tx.NoteByID("nte_000000000002");
    EXPECT_TRUE(found && *found);
    // A failed EXPECT above does not leave the lambda, so the note is read only when there is one.
    if (found && *found) {
      EXPECT_EQ(fmt::format("{} {} {} {} {}", (*found)->note.Path, (*found)->note.Line,
                            (*found)->ReviewID, (*found)->ChangeID, (*found)->Writer),
                "g 2 rvw_1 s1-c1 bob");
    }
    auto none = tx.NoteByID("nte_999999999999");
    EXPECT_TRUE(none && !*none);
    EXPECT_TRUE(tx.IDTaken("nte_000000000001").value_or(false)) << "notes share the id space";
    EXPECT_TRUE(tx.SetNoteResolved("nte_000000000002", true).value_or(false));
    // The fallback is the opposite of what is expected, here and in the line above, so a query
    // that fails is not taken for the right answer.
    EXPECT_FALSE(tx.SetNoteResolved("nte_999999999999", true).value_or(true));
    return {};
  }));
  EXPECT_EQ(s->Generation(), before + 1) << "a resolved note changes what answers show";
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    // Only the note named was resolved; the other note of the same review stays open.
    EXPECT_EQ(notesOf(tx, "s1-c1"),
              (std::vector<std::string>{"nte_000000000001 f false", "nte_000000000002 g true"}));
    EXPECT_TRUE(tx.SetNoteResolved("nte_000000000002", false).value_or(false));
    EXPECT_EQ(notesOf(tx, "s1-c1"),
              (std::vector<std::string>{"nte_000000000001 f false", "nte_000000000002 g false"}));
    return {};
  }));
  // Replies come back for their change in the order they were written.
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    // "rpl_2" is written before "rpl_1" and both carry the time "t2", so neither sorting by
    // identifier nor by time gives the expected order; only the order of writing does.
    for (const Reply& r : {Reply{"rpl_2", "nte_000000000002", "s1-c1", "alice", "Yes.", "t2"},
                           Reply{"rpl_1", "nte_000000000001", "s1-c1", "bob", "Or no.", "t2"},
                           Reply{"rpl_3", "nte_000000000002", "s1-c1", "bob", "Fine.", "t3"}})
      if (auto ok = tx.AddReply(r); !ok) return ok;
    return {};
  }));
  ASSERT_OK(s->Read([](Tx& tx) -> Status {
    std::vector<std::string> got;
    for (const auto& r : tx.Replies("s1-c1").value_or(std::vector<Reply>{}))
      got.push_back(fmt::format("{} {} {} {} {}", r.ID, r.NoteID, r.Writer, r.Body, r.WrittenAt));
    EXPECT_EQ(got, (std::vector<std::string>{"rpl_2 nte_000000000002 alice Yes. t2",
                                             "rpl_1 nte_000000000001 bob Or no. t2",
                                             "rpl_3 nte_000000000002 bob Fine. t3"}));
    // The fallback holds one blank reply, so an error makes the list non-empty and fails the
    // check, where an empty fallback would hide it.
    EXPECT_TRUE(tx.Replies("s1-c9").value_or(std::vector<Reply>{{}}).empty());
    EXPECT_TRUE(tx.IDTaken("rpl_3").value_or(false)) << "replies share the id space";
    return {};
  }));
}

TEST_P(Stores, AChangeLandsAsACommit) {
  auto s = fresh();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Transact([](Tx& tx) { return seed(tx, "s1", 2); }));
  const auto before = s->Generation();
  const std::string sha(40, 'a');
  // Landing sets the state and the commit together: c1 goes from open to merged without a call to
  // SetChangeState, and its neighbour c2 stays open with no commit.
  ASSERT_OK(s->Transact([&](Tx& tx) { return tx.SetLanded("s1-c1", sha); }));
  EXPECT_EQ(s->Generation(), before + 1);
  ASSERT_OK(s->Read([&](Tx& tx) -> Status {
    auto changes = tx.StackChanges("s1");
    if (!changes) return qh::Unexpected(changes.error());
    std::vector<std::string> got;
    for (const auto& c : *changes)
      got.push_back(fmt::format("{} {} [{}]", c.ID, c.State, c.LandedCommit));
    EXPECT_EQ(got, (std::vector<std::string>{"s1-c1 merged [" + sha + "]", "s1-c2 open []"}));
    return {};
  }));
}

TEST_P(Stores, AStackNamesItsReviewersAndTheQueueFollowsThem) {
  auto s = fresh();
  ASSERT_TRUE(s);
  // Opens a read transaction of its own on each call, so it shows what the preceding `Transact`
  // committed.
  auto queue = [&](std::string_view reviewer) {
    std::vector<std::string> out;
    EXPECT_TRUE(s->Read([&](Tx& tx) -> Status {
      auto open = tx.QueueCandidates(reviewer);
      if (!open) return qh::Unexpected(open.error());
      for (const auto& c : *open) out.push_back(c.change.ID);
      return {};
    }));
    return out;
  };
  auto reviewers = [&](std::string_view stack) {
    std::vector<std::string> out;
    EXPECT_TRUE(s->Read([&](Tx& tx) -> Status {
      auto got = tx.StackReviewers(stack);
      if (!got) return qh::Unexpected(got.error());
      out = *got;
      return {};
    }));
    return out;
  };
  ASSERT_OK(s->Transact([](Tx& tx) -> Status {
    if (auto ok = seed(tx, "s1", 1); !ok) return ok;
    return seed(tx, "s2", 1);
  }));
  const std::vector<std::string> both = {"s1-c1", "s2-c1"};
  // Neither stack names reviewers yet, so both changes wait on bob, who has no account here: the
  // queue asks only for a handle.
  EXPECT_EQ(queue("bob"), both);
  EXPECT_EQ(reviewers("s1"), std::vector<std::string>{});
  const auto before = s->Generation();
  // "carol" is given twice and kept once, while "Carol" is a different handle. None of these
  // handles has an account, and naming them is accepted all the same.
  ASSERT_OK(s->Transact(
      [](Tx& tx) { return tx.SetStackReviewers("s1", {"zed", "carol", "Carol", "carol"}); }));
  EXPECT_EQ(s->Generation(), before + 1);
  // In byte order, each once.
  EXPECT_EQ(reviewers("s1"), (std::vector<std::string>{"Carol", "carol", "zed"}));
  EXPECT_EQ(reviewers("s2"), std::vector<std::string>{});
  // s1 now names reviewers and bob is not one of them, so its change leaves his queue; s2 names
  // none and still waits on everyone.
  EXPECT_EQ(queue("bob"), std::vector<std::string>{"s2-c1"});
  EXPECT_EQ(queue("carol"), both);
  // An empty list replaces the old one and so opens the stack to everyone again, not to nobody.
  ASSERT_OK(s->Transact([](Tx& tx) { return tx.SetStackReviewers("s1", {}); }));
  EXPECT_EQ(reviewers("s1"), std::vector<std::string>{});
  EXPECT_EQ(queue("bob"), both);
}

TEST(Store, TheUpgradeGivesNotesIdentifiersAndBringsLanding) {
  qh::testutil::TempDir dir;
  const std::string path = dir / "qhd.db";
  {
    auto v8 = open(file(path, 8));
    ASSERT_TRUE(v8);
    ASSERT_OK(v8->Transact([](Tx& tx) -> Status {
      if (auto ok = seed(tx, "s1", 1); !ok) return ok;
      // Two reviews with two notes each, so the identifiers made by the upgrade have to differ
      // within a review as well as between reviews.
      for (auto id : {"rvw_0123456789ab", "rvw_ba9876543210"})
        if (auto ok = tx.AddReview({id,
                                    "s1-c1",
                                    1,
                                    "alice",
                                    "comment",
                                    "",
                                    "t1",
                                    {{"f", 1, "new", "a", false}, {"f", 2, "new", "b", true}}});
            !ok)
          return ok;
      return {};
    }));
  }
  auto now = open(file(path));
  ASSERT_TRUE(now);
  ASSERT_OK(now->Transact([](Tx& tx) -> Status {
    // The identifier is built from the review's: "rvw_0123456789ab" gives "nte_0123456789ab-1" and
    // "nte_0123456789ab-2". Order and resolved marks come through unchanged.
    EXPECT_EQ(
        notesOf(tx, "s1-c1"),
        (std::vector<std::string>{"nte_0123456789ab-1 f false", "nte_0123456789ab-2 f true",
                                  "nte_ba9876543210-1 f false", "nte_ba9876543210-2 f true"}));
    // Shows that an identifier made by the upgrade works for lookups like an assigned one; the
    // read below finds this note, the third in the list, resolved.
    EXPECT_TRUE(tx.SetNoteResolved("nte_ba9876543210-1", true).value_or(false));
    auto c = tx.ChangeByID("s1-c1");
    EXPECT_TRUE(c && *c && (*c)->LandedCommit.empty());
    if (auto ok = tx.AddReview({"rvw_new",
                                "s1-c1",
                                1,
                                "alice",
                                "comment",
                                "",
                                "t2",
                                {{"f", 1, "new", "c", false, "nte_00000000000c"}}});
        !ok)
      return ok;
    if (auto ok = tx.SetStackReviewers("s1", {"bob"}); !ok) return ok;
    return tx.SetLanded("s1-c1", std::string(40, 'b'));
  }));
  ASSERT_OK(now->Read([](Tx& tx) -> Status {
    EXPECT_EQ(notesOf(tx, "s1-c1").at(2), "nte_ba9876543210-1 f true");
    // The review added after the upgrade keeps the identifier it was given and comes after the
    // migrated ones.
    EXPECT_EQ(notesOf(tx, "s1-c1").back(), "nte_00000000000c f false");
    EXPECT_EQ(tx.StackReviewers("s1").value_or(std::vector<std::string>{}),
              std::vector<std::string>{"bob"});
    auto c = tx.ChangeByID("s1-c1");
    EXPECT_TRUE(c && *c && (*c)->State == "merged" && (*c)->LandedCommit == std::string(40, 'b'));
    return {};
  }));
}

}  // namespace
}  // namespace qhd::store
