#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "server/internal/store/store.h"

// The SQLite store's insides, shared by its two files: the connection's
// prepared statements and the transaction operations over them.
namespace qhd::store::sqlite {

qh::Err DatabaseError(const std::exception& e);

// Runs `f`, turning the SQLite wrapper's exceptions into errors.
template <class F>
auto Guard(F f) -> qh::Result<decltype(f())> {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const std::exception& e) {
    return qh::Unexpected(DatabaseError(e));
  }
}

// Binds the arguments to ?1, ?2, ... in order.
inline void BindAll(SQLite::Statement&, int) {}
template <class A, class... Rest>
void BindAll(SQLite::Statement& st, int i, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<A, std::string_view> || std::is_same_v<A, std::string>)
    st.bind(i, std::string(a));
  else if constexpr (std::is_same_v<A, bool>)
    st.bind(i, a ? 1 : 0);
  else
    st.bind(i, std::int64_t(a));
  BindAll(st, i + 1, rest...);
}

// The connection's statements, each prepared once.
class Statements {
 public:
  explicit Statements(SQLite::Database& db) : db_(db) {}

  // The schema version the database has: a store opened at an older one, to
  // test upgrades, writes only the columns that version has.
  int schema = 0;

  // The statement for `sql`, reset, with `args` bound. Keyed by the text: a
  // search builds its text from the filters it has, a bounded set.
  template <class... A>
  SQLite::Statement& query(const std::string& sql, const A&... args) {
    auto it = prepared_.find(sql);
    if (it == prepared_.end())
      it = prepared_.emplace(sql, std::make_unique<SQLite::Statement>(db_, sql)).first;
    SQLite::Statement& st = *it->second;
    st.reset();
    st.clearBindings();
    used_.push_back(&st);
    BindAll(st, 1, args...);
    return st;
  }
  // Resets the statements a transaction stepped, so none holds a read open past its end.
  void finish() {
    for (auto* st : used_) st->tryReset();
    used_.clear();
  }

 private:
  SQLite::Database& db_;
  std::map<std::string, std::unique_ptr<SQLite::Statement>, std::less<>> prepared_;
  std::vector<SQLite::Statement*> used_;
};

class SQLiteTx final : public Tx {
 public:
  // A transaction of `Store::Read` is `reading`: it refuses to write.
  SQLiteTx(Statements& s, bool reading) : statements_(s), reading_(reading) {}
  // Whether it wrote what answers show (stacks, changes, revisions, reviews).
  bool changed() const { return changed_; }

  qh::Status AddToken(const Token& t) override;
  qh::Result<std::optional<Token>> TokenByDigest(std::string_view digest) override;
  qh::Result<std::optional<Token>> TokenByID(std::string_view id) override;
  qh::Result<std::vector<Token>> TokensOf(std::string_view handle) override;
  qh::Result<bool> RevokeToken(std::string_view id) override;
  qh::Result<std::int64_t> RevokeTokensOf(std::string_view handle) override;
  qh::Status TouchToken(std::string_view id, std::int64_t at) override;
  qh::Status SetLastSignIn(std::string_view handle, std::string_view at) override;
  qh::Status AddAuditEvent(const AuditEvent& e) override;
  qh::Result<Page<AuditEvent>> AuditEvents(std::string_view since, std::int64_t before,
                                           std::size_t limit) override;
  qh::Status AddUser(const User& u) override;
  qh::Result<std::optional<User>> UserByHandle(std::string_view handle) override;
  qh::Result<bool> SetPasswordHash(std::string_view handle, std::string_view hash) override;
  qh::Result<bool> SetAdmin(std::string_view handle, bool admin) override;
  qh::Result<bool> SetDisabled(std::string_view handle, bool disabled) override;
  qh::Result<std::vector<User>> Users() override;
  qh::Status AddDeviceCode(const DeviceCode& code) override;
  qh::Result<std::optional<DeviceCode>> DeviceCodeByDigest(std::string_view digest) override;
  qh::Result<std::optional<DeviceCode>> DeviceCodeByUserCode(std::string_view userCode) override;
  qh::Status ApproveDeviceCode(std::string_view digest, std::string_view handle) override;
  qh::Status DeleteDeviceCode(std::string_view digest) override;
  qh::Status DeleteExpiredDeviceCodes(std::int64_t now) override;
  qh::Status AddStack(const Stack& s) override;
  qh::Result<std::optional<Stack>> StackByID(std::string_view id) override;
  qh::Result<std::vector<Stack>> Stacks() override;
  qh::Result<Page<StackSummary>> StackSummaries(std::string_view owner, std::int64_t before,
                                                std::size_t limit) override;
  qh::Result<std::vector<std::string>> StackReviewers(std::string_view stackID) override;
  qh::Status SetStackReviewers(std::string_view stackID,
                               const std::vector<std::string>& handles) override;
  qh::Result<bool> IDTaken(std::string_view id) override;
  qh::Result<std::int64_t> AddChange(const Change& c) override;
  qh::Result<std::optional<Change>> ChangeByID(std::string_view id) override;
  qh::Result<std::vector<Change>> StackChanges(std::string_view stackID) override;
  qh::Result<std::vector<OpenChange>> QueueCandidates(std::string_view reviewer) override;
  qh::Status AddChangeKey(const ChangeKey& k) override;
  qh::Result<std::optional<ChangeKey>> ChangeKeyOf(std::string_view caller,
                                                   std::string_view key) override;
  qh::Status SetChangeState(std::string_view id, std::string_view state) override;
  qh::Status SetLanded(std::string_view id, std::string_view commit) override;
  qh::Result<Page<Change>> FindChanges(const ChangeFilter& filter, std::size_t limit) override;
  qh::Result<std::int64_t> CountChanges(const ChangeFilter& filter, std::int64_t atMost) override;
  qh::Result<std::int64_t> AddRevision(const Revision& r, const std::vector<File>& files) override;
  qh::Result<std::vector<Revision>> Revisions(std::string_view changeID) override;
  qh::Result<std::vector<File>> RevisionFiles(std::string_view revisionID) override;
  qh::Result<std::vector<std::string>> ChangePaths(std::string_view changeID) override;
  qh::Result<std::optional<std::string>> EarlierContent(std::string_view stackID,
                                                        std::int64_t position,
                                                        std::string_view path) override;
  qh::Status AddReview(const Review& r) override;
  qh::Result<std::vector<Review>> Reviews(std::string_view changeID) override;
  qh::Result<std::optional<NoteRow>> NoteByID(std::string_view id) override;
  qh::Result<bool> SetNoteResolved(std::string_view id, bool resolved) override;
  qh::Result<std::optional<std::int64_t>> LastReviewed(std::string_view changeID,
                                                       std::string_view reviewer) override;
  qh::Status AddSession(const BrowserSession& s) override;
  qh::Result<std::optional<BrowserSession>> SessionByDigest(std::string_view digest) override;
  qh::Status DeleteSession(std::string_view digest) override;
  qh::Result<std::vector<BrowserSession>> SessionsOf(std::string_view handle) override;
  qh::Result<bool> DeleteSessionOf(std::string_view handle, std::string_view id) override;
  qh::Result<std::int64_t> DeleteSessionsOf(std::string_view handle) override;
  qh::Status DeleteExpiredSessions(std::int64_t now) override;

  // Indexes the title of every change there is: the upgrade that brings the
  // index in.
  qh::Status IndexTitles();
  // Gives the tokens issued before tokens had an end of life one: 90 days
  // from the upgrade.
  qh::Status EndTokens();

 private:
  // Puts the change under each trigram of its title.
  void indexTitle(std::int64_t seq, std::string_view title);
  // Where a search of `filter` starts reading, and whether it can match at all.
  struct Start;
  Start startOf(const ChangeFilter& filter);

  template <class... A>
  SQLite::Statement& query(const std::string& sql, const A&... args) {
    return statements_.query(sql, args...);
  }
  // The statement of a write: refused in a read transaction before SQLite
  // sees it, with a message that says so (a read-only connection would
  // refuse it too, in words about the file). It changes what answers show.
  template <class... A>
  SQLite::Statement& write(const std::string& sql, const A&... args) {
    writable();
    changed_ = true;
    return query(sql, args...);
  }
  // Runs a statement that writes and returns no rows.
  template <class... A>
  void exec(const std::string& sql, const A&... args) {
    write(sql, args...).exec();
  }
  // Runs a write of what no kept answer shows (users, tokens, sign-ins,
  // sessions), so the store's generation stays.
  // Gives the number of rows it changed.
  template <class... A>
  int execAside(const std::string& sql, const A&... args) {
    writable();
    return query(sql, args...).exec();
  }
  void writable() const {
    if (reading_) throw std::logic_error("a read transaction cannot write");
  }
  // The first column of the first row as an integer; 0 when it is NULL.
  template <class... A>
  std::int64_t single(const std::string& sql, const A&... args) {
    auto& st = query(sql, args...);
    if (!st.executeStep() || st.getColumn(0).isNull()) return 0;
    return st.getColumn(0).getInt64();
  }

  Statements& statements_;
  bool reading_;
  bool changed_ = false;
};

}  // namespace qhd::store::sqlite
