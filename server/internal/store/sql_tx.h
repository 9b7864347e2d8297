#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "server/internal/store/sql.h"
#include "server/internal/store/store.h"

// The transaction operations, written once in the SQL that SQLite and
// PostgreSQL share, over either's connection.
namespace qhd::store::sql {

class SqlTx final : public Tx {
 public:
  // A transaction of `Store::Read` is `reading`: it refuses to write.
  SqlTx(Conn& c, bool reading) : conn_(c), reading_(reading) {}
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
  qh::Status Ping() override;
  qh::Result<std::int64_t> AddChange(const Change& c) override;
  qh::Result<std::optional<Change>> ChangeByID(std::string_view id) override;
  qh::Result<std::vector<Change>> StackChanges(std::string_view stackID) override;
  qh::Result<std::vector<OpenChange>> QueueCandidates(std::string_view reviewer) override;
  qh::Status AddChangeKey(const ChangeKey& k) override;
  qh::Result<std::optional<ChangeKey>> ChangeKeyOf(std::string_view caller,
                                                   std::string_view key) override;
  qh::Status SetChangeState(std::string_view id, std::string_view state,
                            std::string_view reason = "") override;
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
  qh::Status AddReply(const Reply& r) override;
  qh::Result<std::vector<Reply>> Replies(std::string_view changeID) override;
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
  Rows& query(const std::string& sql, const A&... args) {
    return conn_.query(sql, Values(args...));
  }
  // The statement of a write: refused in a read transaction before the
  // database sees it, with a message that says so (a read-only connection
  // would refuse it too, in words about the file). It changes what answers
  // show.
  // Gives the number of rows it changed.
  template <class... A>
  std::int64_t exec(const std::string& sql, const A&... args) {
    writable();
    changed_ = true;
    return conn_.exec(sql, Values(args...));
  }
  // Runs a write of what no kept answer shows (users, tokens, sign-ins,
  // sessions), so the store's generation stays.
  // Gives the number of rows it changed.
  template <class... A>
  std::int64_t execAside(const std::string& sql, const A&... args) {
    writable();
    return conn_.exec(sql, Values(args...));
  }
  void writable() const {
    if (reading_) throw std::logic_error("a read transaction cannot write");
  }
  // The first column of the first row as an integer; 0 when it is NULL.
  template <class... A>
  std::int64_t single(const std::string& sql, const A&... args) {
    auto& st = query(sql, args...);
    if (!st.next() || st.isNull(0)) return 0;
    return st.integer(0);
  }

  Conn& conn_;
  bool reading_;
  bool changed_ = false;
};

}  // namespace qhd::store::sql
