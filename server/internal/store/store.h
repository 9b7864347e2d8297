#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errs.h"

// The service's data, behind an interface that a SQL database other than
// SQLite can implement without the routes changing. Every request's reads and
// writes go through one `Tx`, committed together or not at all; a request
// that only reads uses a read transaction, which never waits on writes.
namespace qhd::store {

// A device sign-in waiting for approval; the device code is kept only as its digest.
struct DeviceCode {
  std::string Digest;
  std::string UserCode;    // "ABCD-EFGH"
  std::int64_t ExpiresAt;  // Unix seconds
  std::string Handle;      // empty until approved
};

// A bearer token of the API; the secret is kept only as its digest. A
// revoked token stays, so that its use can be told from a stranger's.
struct Token {
  std::string ID;  // "tok_..."
  std::string Digest;
  std::string Handle;
  std::string Description;  // the client's User-Agent and address when it signed in
  std::string CreatedAt;
  std::int64_t ExpiresAt = 0;  // Unix seconds
  std::int64_t LastUsed = 0;   // Unix seconds; 0 before the first use
  bool Revoked = false;
};

// One security event of the audit trail. Never a password, token or code.
struct AuditEvent {
  std::int64_t Seq = 0;  // assigned by AddAuditEvent
  std::string At;        // RFC 3339
  std::string Handle;    // whom it concerns; empty when unknown
  std::string Address;   // the client's address; empty from the command line
  std::string Event;     // "sign-in", "failed sign-in", "token revoked", ...
  std::string Detail;
};

// The events of the audit trail.
inline constexpr std::string_view kEventSignIn = "sign-in";
inline constexpr std::string_view kEventFailedSignIn = "failed sign-in";
inline constexpr std::string_view kEventTokenIssued = "token issued";
inline constexpr std::string_view kEventTokenRevoked = "token revoked";
inline constexpr std::string_view kEventTokenExpired = "expired token used";
inline constexpr std::string_view kEventTokenRevokedUsed = "revoked token used";
inline constexpr std::string_view kEventDisabledTokenUsed = "disabled account's token used";
inline constexpr std::string_view kEventSignedOutEverywhere = "signed out everywhere";
inline constexpr std::string_view kEventUserAdded = "user added";
inline constexpr std::string_view kEventUserDisabled = "user disabled";
inline constexpr std::string_view kEventUserEnabled = "user enabled";
inline constexpr std::string_view kEventPasswordChanged = "password changed";
inline constexpr std::string_view kEventChangeMerged = "change merged";
inline constexpr std::string_view kEventChangeAbandoned = "change abandoned";
inline constexpr std::string_view kEventChangeRestored = "change restored";

// An account. A user the open sign-in made has no password.
struct User {
  std::string Handle;
  std::optional<std::string> PasswordHash;
  bool Admin = false;
  bool Disabled = false;
  std::string CreatedAt;
  std::optional<std::string> LastSignIn;  // none before the first
};

struct Stack {
  std::string ID;
  std::string Name;
  std::string Repo;
  std::string Base;
  std::string Description;
  std::string Owner;
  bool Promoted = false;
  std::string CreatedAt;
};

struct Change {
  std::string ID;
  std::string StackID;
  std::int64_t Position = 0;  // assigned by AddChange: one after the stack's last
  std::string ParentID;       // empty for none
  std::string Title;
  std::string Summary;
  std::string State;  // "open", "merged", "abandoned"
  std::string Author;
  std::string CreatedAt;
  std::string LandedCommit = "";  // the commit it landed as; empty until then
  std::string StateReason = "";   // why it was abandoned, when it was
};

struct Revision {
  std::string ID;
  std::string ChangeID;
  std::int64_t Index = 0;  // assigned by AddRevision: 1, 2, ...
  std::string Message;
  std::string PushedAt;
  std::string PushedBy;
};

// One file of a revision: its whole content, empty for a removed file.
struct File {
  std::string Path;
  std::string Content;
};

struct Note {
  std::string Path;
  std::int64_t Line = 0;
  std::string Side;  // "old" or "new"
  std::string Body;
  bool Resolved = false;
  std::string ID = "";  // "nte_..."; assigned with the review
};

// A reply to a note, by anyone signed in, in the order replies were written.
struct Reply {
  std::string ID;  // "rpl_..."
  std::string NoteID;
  std::string ChangeID;
  std::string Writer;
  std::string Body;
  std::string WrittenAt;
};

// A note with where it belongs: its review, the change, and who wrote it.
struct NoteRow {
  Note note;
  std::string ReviewID;
  std::string ChangeID;
  std::string Writer;
};

struct Review {
  std::string ID;
  std::string ChangeID;
  std::int64_t RevisionIndex = 0;  // the revision reviewed
  std::string Reviewer;
  std::string Verdict;
  std::string Body;
  std::string SubmittedAt;
  std::vector<Note> Notes;
};

// The change that a caller's creation request with an Idempotency-Key made,
// so that the same request again is answered with it.
struct ChangeKey {
  std::string Caller;
  std::string Key;
  std::string Request;  // a digest of what the request asked for
  std::string ChangeID;
};

// A browser's session on the web pages; the cookie's secret is kept only as its digest.
struct BrowserSession {
  std::string Digest;
  std::string Handle;      // empty until the browser signs in
  std::string CSRF;        // the token that every form of the session carries
  std::int64_t ExpiresAt;  // Unix seconds
  std::string CreatedAt;
  std::string ID = "";           // "ses_...", what the settings page names it by
  std::string Description = "";  // the browser's User-Agent and address
};

// Which changes a search asks for: each field that is not empty must match
// exactly, and the title must hold every word, ignoring ASCII letter case.
// A word of three bytes or more is looked up in an index of the titles; a
// search of only shorter words and no field reads the titles newest first.
struct ChangeFilter {
  std::string State, Author, StackID;
  std::vector<std::string> Words = {};
  std::int64_t Before = 0;  // only changes older than this place in the list; 0 for all
};

// One page of a list, newest first.
template <class T>
struct Page {
  std::vector<T> Items;
  std::int64_t Older = 0;  // the `Before` that asks for the next page; 0 when this is the last
};

// A stack with the counts of its changes, as lists show it.
struct StackSummary {
  Stack stack;
  std::int64_t Changes = 0, Open = 0;
};

// An open change with what the review queue needs to know of it.
struct OpenChange {
  Change change;
  std::int64_t HeadIndex = 0;                 // 0 without revisions
  std::optional<std::int64_t> ReviewedIndex;  // the asker's last reviewed revision
};

// One transaction's operations. Lists come in a stable order kept by
// sequence columns, never by the clock. A failing operation leaves the
// transaction to be rolled back by `Store::Transact`. In a transaction of
// `Store::Read` every operation that writes fails.
class Tx {
 public:
  virtual ~Tx() = default;

  // A query that reads nothing: whether the database answers at all.
  virtual qh::Status Ping() = 0;

  // Users and tokens. A user exists once a token was issued for the handle.
  virtual qh::Status AddToken(const Token& t) = 0;
  virtual qh::Result<std::optional<Token>> TokenByDigest(std::string_view digest) = 0;
  virtual qh::Result<std::optional<Token>> TokenByID(std::string_view id) = 0;
  // The user's tokens that were not revoked, newest first.
  virtual qh::Result<std::vector<Token>> TokensOf(std::string_view handle) = 0;
  // Whether a live token had the identifier (false: nothing changed).
  virtual qh::Result<bool> RevokeToken(std::string_view id) = 0;
  // Revokes every token of the user; gives how many.
  virtual qh::Result<std::int64_t> RevokeTokensOf(std::string_view handle) = 0;
  virtual qh::Status TouchToken(std::string_view id, std::int64_t at) = 0;

  // Accounts. AddUser fails when the handle is taken; the setters give
  // whether a user has the handle (false: nothing changed).
  virtual qh::Status AddUser(const User& u) = 0;
  virtual qh::Result<std::optional<User>> UserByHandle(std::string_view handle) = 0;
  virtual qh::Result<bool> SetPasswordHash(std::string_view handle, std::string_view hash) = 0;
  virtual qh::Result<bool> SetAdmin(std::string_view handle, bool admin) = 0;
  virtual qh::Result<bool> SetDisabled(std::string_view handle, bool disabled) = 0;
  virtual qh::Status SetLastSignIn(std::string_view handle, std::string_view at) = 0;
  // Every user, by handle in byte order (whatever the database's collation).
  virtual qh::Result<std::vector<User>> Users() = 0;

  // The audit trail. AddAuditEvent assigns the next sequence number.
  virtual qh::Status AddAuditEvent(const AuditEvent& e) = 0;
  // At most `limit` events at or after `since` (an RFC 3339 time or a prefix
  // of one, "" for all) and before the sequence number `before` (0 for the
  // newest), newest first.
  virtual qh::Result<Page<AuditEvent>> AuditEvents(std::string_view since, std::int64_t before,
                                                   std::size_t limit) = 0;

  // Device sign-ins.
  virtual qh::Status AddDeviceCode(const DeviceCode& code) = 0;
  virtual qh::Result<std::optional<DeviceCode>> DeviceCodeByDigest(std::string_view digest) = 0;
  virtual qh::Result<std::optional<DeviceCode>> DeviceCodeByUserCode(std::string_view userCode) = 0;
  virtual qh::Status ApproveDeviceCode(std::string_view digest, std::string_view handle) = 0;
  virtual qh::Status DeleteDeviceCode(std::string_view digest) = 0;
  // Forgets the sign-ins whose lifetime ended before `now` (Unix seconds).
  virtual qh::Status DeleteExpiredDeviceCodes(std::int64_t now) = 0;

  // Stacks, listed newest first.
  virtual qh::Status AddStack(const Stack& s) = 0;
  virtual qh::Result<std::optional<Stack>> StackByID(std::string_view id) = 0;
  virtual qh::Result<std::vector<Stack>> Stacks() = 0;
  // At most `limit` stacks older than `before` (0 for the newest), with their
  // counts; only `owner`'s when it is not empty.
  virtual qh::Result<Page<StackSummary>> StackSummaries(std::string_view owner, std::int64_t before,
                                                        std::size_t limit) = 0;

  // The handles a stack's changes wait on for review, by handle in byte
  // order; none: everyone. Setting replaces the list.
  virtual qh::Result<std::vector<std::string>> StackReviewers(std::string_view stackID) = 0;
  virtual qh::Status SetStackReviewers(std::string_view stackID,
                                       const std::vector<std::string>& handles) = 0;

  // Whether a stack, change, revision, review or note has the identifier
  // `id`: they share one space of identifiers, told apart by their prefixes.
  virtual qh::Result<bool> IDTaken(std::string_view id) = 0;

  // Changes. AddChange gives the change the next position of its stack and returns it.
  virtual qh::Result<std::int64_t> AddChange(const Change& c) = 0;
  virtual qh::Result<std::optional<Change>> ChangeByID(std::string_view id) = 0;
  // The stack's changes by position.
  virtual qh::Result<std::vector<Change>> StackChanges(std::string_view stackID) = 0;
  // The open changes that may wait on `reviewer`, oldest first, with their
  // heads and what `reviewer` last reviewed: those of others, with a
  // revision, whose head `reviewer` has not reviewed, of stacks that name
  // `reviewer` among their reviewers or name none. Only the few that wait
  // are read, however many changes there are.
  virtual qh::Result<std::vector<OpenChange>> QueueCandidates(std::string_view reviewer) = 0;
  // The change a caller's key made, if the caller used the key before.
  virtual qh::Status AddChangeKey(const ChangeKey& k) = 0;
  virtual qh::Result<std::optional<ChangeKey>> ChangeKeyOf(std::string_view caller,
                                                           std::string_view key) = 0;
  // Sets a change's state (the web pages merge, abandon and restore), with
  // why when it is abandoned; any other state clears the reason.
  virtual qh::Status SetChangeState(std::string_view id, std::string_view state,
                                    std::string_view reason = "") = 0;
  // Marks a change merged as the commit `commit`.
  virtual qh::Status SetLanded(std::string_view id, std::string_view commit) = 0;
  // At most `limit` of the changes that `filter` matches, newest first.
  virtual qh::Result<Page<Change>> FindChanges(const ChangeFilter& filter, std::size_t limit) = 0;
  // How many changes `filter` matches, counting no further than `atMost`: a
  // count of `atMost` means that many or more. A search's cost stays bounded
  // however common its words are.
  virtual qh::Result<std::int64_t> CountChanges(const ChangeFilter& filter,
                                                std::int64_t atMost) = 0;

  // Revisions. AddRevision gives the revision the change's next index and returns it.
  virtual qh::Result<std::int64_t> AddRevision(const Revision& r,
                                               const std::vector<File>& files) = 0;
  // The change's revisions by index.
  virtual qh::Result<std::vector<Revision>> Revisions(std::string_view changeID) = 0;
  // A revision's files in the order they were pushed.
  virtual qh::Result<std::vector<File>> RevisionFiles(std::string_view revisionID) = 0;
  // Every path the change's revisions touch, in order of first appearance.
  virtual qh::Result<std::vector<std::string>> ChangePaths(std::string_view changeID) = 0;
  // The content of `path` in the head revision of the nearest change of the
  // stack before `position` that carries it and is not abandoned.
  virtual qh::Result<std::optional<std::string>> EarlierContent(std::string_view stackID,
                                                                std::int64_t position,
                                                                std::string_view path) = 0;

  // Reviews, in the order they were given, each with its notes.
  virtual qh::Status AddReview(const Review& r) = 0;
  virtual qh::Result<std::vector<Review>> Reviews(std::string_view changeID) = 0;
  // A note by its identifier.
  virtual qh::Result<std::optional<NoteRow>> NoteByID(std::string_view id) = 0;
  // Whether a note has the identifier (false: nothing changed).
  virtual qh::Result<bool> SetNoteResolved(std::string_view id, bool resolved) = 0;
  virtual qh::Status AddReply(const Reply& r) = 0;
  // The replies to the notes of a change, oldest first.
  virtual qh::Result<std::vector<Reply>> Replies(std::string_view changeID) = 0;
  // The revision `reviewer` last reviewed of the change, if any.
  virtual qh::Result<std::optional<std::int64_t>> LastReviewed(std::string_view changeID,
                                                               std::string_view reviewer) = 0;

  // Browser sessions. A session with a handle makes its user exist, as a token does.
  virtual qh::Status AddSession(const BrowserSession& s) = 0;
  virtual qh::Result<std::optional<BrowserSession>> SessionByDigest(std::string_view digest) = 0;
  virtual qh::Status DeleteSession(std::string_view digest) = 0;
  // The user's signed-in sessions, newest first.
  virtual qh::Result<std::vector<BrowserSession>> SessionsOf(std::string_view handle) = 0;
  // Ends the user's session with the identifier; false when they have none by it.
  virtual qh::Result<bool> DeleteSessionOf(std::string_view handle, std::string_view id) = 0;
  // Ends every session of the user; gives how many.
  virtual qh::Result<std::int64_t> DeleteSessionsOf(std::string_view handle) = 0;
  // Forgets the sessions whose lifetime ended before `now` (Unix seconds).
  virtual qh::Status DeleteExpiredSessions(std::int64_t now) = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // Runs `work` in one transaction: committed when it succeeds, rolled back
  // when it fails (its error is returned) or the database refuses a write.
  // Transactions that write run as if one at a time; `work` may run again
  // when the database tells of a race with another writer.
  virtual qh::Status Transact(const std::function<qh::Status(Tx&)>& work) = 0;
  // Runs `work` in a read transaction: it sees what was committed when it
  // began, and neither waits on a writing transaction nor holds one up. Its
  // writes fail ("a read transaction cannot write").
  virtual qh::Status Read(const std::function<qh::Status(Tx&)>& work) = 0;
  // A number that moves with every committed transaction that changed what
  // answers show (stacks, changes, revisions, reviews; not users, tokens,
  // sign-ins or sessions): an answer made from reads that began after this
  // was read stays true for as long as it is unchanged. SQLite counts this
  // process's; PostgreSQL's is the database's, moved by every process.
  virtual std::uint64_t Generation() const = 0;
};

// Where a SQLite store keeps its data, and to which schema version it migrates.
struct SQLiteOptions {
  std::string path;  // the database file; ignored for `memory`
  // A private in-memory database. It has one connection, so its reads take
  // turns with its writes: it serves tests and trials, not load.
  bool memory = false;
  // Migrate only this far (tests of upgrades from older schemas); 0 for the newest.
  int schemaVersion = 0;
  // The most pages the database may grow to, 0 for no limit; a write past it
  // fails as on a full disk.
  int maxPages = 0;
};

// Opens (creating when needed) a SQLite database: foreign keys on, WAL
// journal, a busy timeout, migrations run forward to the newest schema; one
// connection writes, a few read-only ones serve `Store::Read`. A
// database that fails SQLite's quick check is refused ("the database PATH is
// damaged: ..."). A write that finds the disk full fails with the fault kind
// DiskFull.
qh::Result<std::unique_ptr<Store>> OpenSQLite(const SQLiteOptions& options);

// Copies the SQLite database `from` into the file `to` with SQLite's online
// backup: what was committed when the copy began, consistent, taken while
// the service reads and writes it. The copy is written beside `to` and
// renamed into place once it passed SQLite's quick check, so `to` is either
// the whole copy or as it was. A `from` that is not this service's database
// is refused.
qh::Status CopySQLite(const std::string& from, const std::string& to);

// Where a PostgreSQL store keeps its data, and how many connections it holds.
struct PostgresOptions {
  // A connection string or URI; the PG* environment variables fill what it
  // leaves out.
  std::string conninfo;
  // Transactions at once, each on its connection: the service's workers.
  int connections = 4;
};

// Opens a PostgreSQL database: migrations run forward to the newest schema,
// by one process at a time. Writes run at SERIALIZABLE and run again, a few
// times, when they lose a race with another transaction (of this process or
// another); reads are read-only snapshots. A request that meets a lost
// connection fails with the fault kind Unavailable, and the connection is
// made anew for the next. The generation is the database's, shared by every
// process that serves it.
qh::Result<std::unique_ptr<Store>> OpenPostgres(const PostgresOptions& options);

// The connection string as messages may show it: without its password.
std::string PostgresLocation(std::string_view conninfo);

// The newest schema version this build knows.
int SchemaVersion();

}  // namespace qhd::store
