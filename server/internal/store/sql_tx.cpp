/*
 * Carries the store's operations to the database as SQL text over a Conn, with each operation's
 * statements run inside Guard so that a driver's exception comes back as an error Result. Rows
 * become structs by column position, so a column list and its reader must change together. New
 * rows take their place in an order from one more than the highest number in the table, and paged
 * reads walk that order backwards. A search goes through `startOf`, `where`, `from` and `args`,
 * which share one numbering of parameters. Where an older schema lacks a column or table,
 * `conn_.schema` picks a statement that the schema can take.
 */
#include "server/internal/store/sql_tx.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>

#include "common/text/text.h"

// The transaction operations in SQL that SQLite and PostgreSQL share.
namespace qhd::store::sql {
namespace {

using qh::Result;
using qh::Status;

// The schema version that keeps each change's head on its row.
constexpr int kHeadOnChange = 5;
// The schema version that indexes the trigrams of the titles for the search.
constexpr int kTitleTrigrams = 6;
// The schema version that gives tokens and sessions identifiers, ends and
// descriptions, and brings the audit trail.
constexpr int kAccountsTrail = 8;
// The schema version that gives notes identifiers and brings landing.
constexpr int kLanding = 9;
// The schema version that keeps on a change's row why it was abandoned.
constexpr int kStateReason = 11;

// How far a search counts the entries of an index to find its rarest: past
// this many, any such list is as good a start as another.
constexpr std::int64_t kEnough = 1000;

// Only A to Z change, whatever the locale; bytes of 0x80 and above pass through, so UTF-8
// sequences stay whole. Titles and search words must both be folded by this one function, or their
// trigrams would not meet.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The trigrams of `text` as the search compares it, ASCII letters in lower
// case: every three bytes in a row as one number, each once.
std::vector<std::int64_t> trigrams(std::string_view text) {
  std::vector<std::int64_t> out;
  // Written as `i + 3 <= size` because `size - 3` would wrap around for a text shorter than three
  // bytes; such a text gives no trigrams.
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    std::int64_t t = 0;
    // The first byte ends up highest: "Abc" becomes 0x61, 0x62, 0x63 and so 0x616263, which is
    // 6382179. The cast to an unsigned byte matters where char is signed: a byte of 0x80 or above
    // would otherwise extend its sign over the bytes before it.
    for (char c : text.substr(i, 3)) t = t << 8 | std::uint8_t(lowerASCII(c));
    out.push_back(t);
  }
  // `std::unique` drops only neighbours, hence the sort. "aaaa" yields "aaa" twice; inserting both
  // would break the primary key (trigram, change_seq).
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// In the order `readStack` reads them, as columns 0 to 7; the summaries append their own columns
// from 8 on.
constexpr const char* kStackColumns =
    "id, name, repo, base, description, owner, promoted, created_at";
// Eleven columns, 0 to 10, in the order `readChange` reads them. Queries that append a column read
// it from 11 on, so a column added here moves those numbers too.
constexpr const char* kChangeColumns =
    "id, stack_id, position, parent_id, title, summary, state, author, created_at, "
    "landed_commit, state_reason";
// The same before changes could land, and before they kept why they were
// abandoned, for the searches of older schemas' tests.
constexpr const char* kChangeColumnsBeforeLanding =
    "id, stack_id, position, parent_id, title, summary, state, author, created_at, NULL, ''";
// The empty text stands in for state_reason, so the list still has eleven columns and `readChange`
// serves each of the three lists.
constexpr const char* kChangeColumnsBeforeReasons =
    "id, stack_id, position, parent_id, title, summary, state, author, created_at, "
    "landed_commit, ''";

Stack readStack(Rows& st) {
  return {st.text(0), st.text(1), st.text(2),         st.text(3),
          st.text(4), st.text(5), st.integer(6) != 0, st.text(7)};
}

// parent_id and landed_commit may be NULL in the table; what the Change holds for them is whatever
// `Rows::text` gives for a NULL.
Change readChange(Rows& st) {
  return {st.text(0), st.text(1), st.integer(2), st.text(3), st.text(4), st.text(5),
          st.text(6), st.text(7), st.text(8),    st.text(9), st.text(10)};
}

}  // namespace

namespace {
// `readToken` relies on this order.
constexpr const char* kTokenColumns =
    "id, digest, handle, description, created_at, expires_at, last_used, revoked";

Token readToken(Rows& st) {
  return {st.text(0), st.text(1),    st.text(2),    st.text(3),
          st.text(4), st.integer(5), st.integer(6), st.integer(7) != 0};
}

// `readSession` relies on this order, which is not the order of the columns in the table.
constexpr const char* kSessionColumns =
    "digest, handle, csrf, expires_at, created_at, id, description";

BrowserSession readSession(Rows& st) {
  return {st.text(0), st.text(1), st.text(2), st.integer(3), st.text(4), st.text(5), st.text(6)};
}
}  // namespace

// Makes the user first when the handle is new, because tokens.handle refers to users. That insert
// names only the two columns that users had from the first schema, so it works at each version;
// later columns take their defaults: no password hash, not an administrator, not disabled.
Status SqlTx::AddToken(const Token& t) {
  return Guard([&] {
    if (single("SELECT COUNT(*) FROM users WHERE handle = ?1", t.Handle) == 0)
      execAside("INSERT INTO users (handle, created_at) VALUES (?1, ?2)", t.Handle, t.CreatedAt);
    // Before this version the table has only digest, handle and created_at, so the identifier,
    // description and end of the token are not stored.
    if (conn_.schema < kAccountsTrail) {  // seeding an older schema (upgrade tests)
      execAside("INSERT INTO tokens (digest, handle, created_at) VALUES (?1, ?2, ?3)", t.Digest,
                t.Handle, t.CreatedAt);
      return;
    }
    // The number is worked out inside the insert: with 7 as the highest the new token gets 8, and
    // COALESCE gives the first one 1. If two writers arrive at the same number, the unique index
    // tokens_by_seq refuses the second.
    execAside(
        "INSERT INTO tokens (id, seq, digest, handle, description, created_at, expires_at, "
        "last_used, revoked) VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM tokens), ?2, ?3, "
        "?4, ?5, ?6, ?7, ?8)",
        t.ID, t.Digest, t.Handle, t.Description, t.CreatedAt, t.ExpiresAt, t.LastUsed, t.Revoked);
  });
}

// Revoked and expired tokens are found as well; the caller tells them by their fields. An empty
// optional means that no token has this digest, while an error means that the database failed.
Result<std::optional<Token>> SqlTx::TokenByDigest(std::string_view digest) {
  return Guard([&]() -> std::optional<Token> {
    auto& st = query(fmt::format("SELECT {} FROM tokens WHERE digest = ?1", kTokenColumns), digest);
    if (!st.next()) return std::nullopt;
    return readToken(st);
  });
}

Result<std::optional<Token>> SqlTx::TokenByID(std::string_view id) {
  return Guard([&]() -> std::optional<Token> {
    auto& st = query(fmt::format("SELECT {} FROM tokens WHERE id = ?1", kTokenColumns), id);
    if (!st.next()) return std::nullopt;
    return readToken(st);
  });
}

// The tokens not revoked, newest first; expired ones are still among them. Tokens from before the
// order existed share the number 0, so the id settles their order and keeps it the same from one
// call to the next.
Result<std::vector<Token>> SqlTx::TokensOf(std::string_view handle) {
  return Guard([&] {
    std::vector<Token> out;
    auto& st = query(fmt::format("SELECT {} FROM tokens WHERE handle = ?1 AND revoked = 0 "
                                 "ORDER BY seq DESC, id",
                                 kTokenColumns),
                     handle);
    while (st.next()) out.push_back(readToken(st));
    return out;
  });
}

// The condition on revoked makes the answer tell whether this call ended the token: a repeated
// call changes no row and gives false, as an unknown id does.
Result<bool> SqlTx::RevokeToken(std::string_view id) {
  return Guard([&] {
    return execAside("UPDATE tokens SET revoked = 1 WHERE id = ?1 AND revoked = 0", id) > 0;
  });
}

// Gives how many tokens this call ended; those already revoked are not counted again.
Result<std::int64_t> SqlTx::RevokeTokensOf(std::string_view handle) {
  return Guard([&] {
    return std::int64_t(
        execAside("UPDATE tokens SET revoked = 1 WHERE handle = ?1 AND revoked = 0", handle));
  });
}

// An id that names no token changes nothing and is no error.
Status SqlTx::TouchToken(std::string_view id, std::int64_t at) {
  return Guard([&] { execAside("UPDATE tokens SET last_used = ?2 WHERE id = ?1", id, at); });
}

// Gives an end to the tokens that still have 0, the default the column came with: now plus 90 * 24
// * 3600 = 7776000 seconds. The end is worked out once, so they all share it, and a second run
// leaves them alone because they no longer hold 0.
Status SqlTx::EndTokens() {
  const std::int64_t end = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() +
                           std::int64_t(90) * 24 * 3600;
  return Guard([&] { execAside("UPDATE tokens SET expires_at = ?1 WHERE expires_at = 0", end); });
}

Status SqlTx::SetLastSignIn(std::string_view handle, std::string_view at) {
  return Guard(
      [&] { execAside("UPDATE users SET last_sign_in = ?2 WHERE handle = ?1", handle, at); });
}

// seq is the table's primary key, so two events that arrive at the same number cannot both be
// stored; the second insert fails and its error is returned.
Status SqlTx::AddAuditEvent(const AuditEvent& e) {
  return Guard([&] {
    execAside(
        "INSERT INTO audit_events (seq, at, handle, address, event, detail) VALUES ("
        "(SELECT COALESCE(MAX(seq), 0) + 1 FROM audit_events), ?1, ?2, ?3, ?4, ?5)",
        e.At, e.Handle, e.Address, e.Event, e.Detail);
  });
}

// A page of events, newest first. `before` is 0 for the newest page, otherwise the `Older` of the
// page before. `since` is compared as text, so it must be written in the same form as the stored
// times, one whose text order is the order of time.
Result<Page<AuditEvent>> SqlTx::AuditEvents(std::string_view since, std::int64_t before,
                                            std::size_t limit) {
  return Guard([&] {
    Page<AuditEvent> out;
    auto& st = query(
        "SELECT seq, at, handle, address, event, detail FROM audit_events "
        "WHERE at >= ?1 AND (?2 = 0 OR seq < ?2) ORDER BY seq DESC LIMIT ?3",
        since, before, std::int64_t(limit) + 1);
    while (st.next()) {
      // The query asks for one row past the page, and that row only proves that more exist. With a
      // limit of 2 and events 9, 8 and 7, the page holds 9 and 8 and `Older` is 8; asking again
      // with 8 starts at event 7.
      if (out.Items.size() == limit) {
        out.Older = out.Items.back().Seq;
        break;
      }
      out.Items.push_back(
          {st.integer(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5)});
    }
    return out;
  });
}

namespace {
// In the order `readUser` reads them; the hash and the last sign-in may be NULL.
constexpr const char* kUserColumns =
    "handle, password_hash, admin, disabled, created_at, last_sign_in";

// Keeps NULL apart from an empty text, so that a user without a password or without a sign-in is
// not taken for one with an empty value.
std::optional<std::string> optionalText(Rows& st, int col) {
  if (st.isNull(col)) return std::nullopt;
  return st.text(col);
}

User readUser(Rows& st) {
  return {st.text(0),         optionalText(st, 1), st.integer(2) != 0,
          st.integer(3) != 0, st.text(4),          optionalText(st, 5)};
}
}  // namespace

// Unlike `AddToken` and `AddSession`, does not look for the handle first: one already in the table
// breaks the primary key and comes back as an error. An absent hash or sign-in is bound as NULL.
Status SqlTx::AddUser(const User& u) {
  return Guard([&] {
    // An account changes no answer: written aside, as tokens are.
    execAside(
        "INSERT INTO users (handle, password_hash, admin, disabled, created_at, last_sign_in) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        u.Handle, u.PasswordHash, u.Admin, u.Disabled, u.CreatedAt, u.LastSignIn);
  });
}

// A disabled user is found like the others, with the flag set in the result.
Result<std::optional<User>> SqlTx::UserByHandle(std::string_view handle) {
  return Guard([&]() -> std::optional<User> {
    auto& st = query(fmt::format("SELECT {} FROM users WHERE handle = ?1", kUserColumns), handle);
    if (!st.next()) return std::nullopt;
    return readUser(st);
  });
}

// False means that there is no such user. Setting the value a user already has still gives true,
// since both databases count the rows an UPDATE matches, not those whose content differs.
Result<bool> SqlTx::SetPasswordHash(std::string_view handle, std::string_view hash) {
  return Guard([&] {
    return execAside("UPDATE users SET password_hash = ?2 WHERE handle = ?1", handle, hash) > 0;
  });
}

Result<bool> SqlTx::SetAdmin(std::string_view handle, bool admin) {
  return Guard([&] {
    return execAside("UPDATE users SET admin = ?2 WHERE handle = ?1", handle, admin) > 0;
  });
}

Result<bool> SqlTx::SetDisabled(std::string_view handle, bool disabled) {
  return Guard([&] {
    return execAside("UPDATE users SET disabled = ?2 WHERE handle = ?1", handle, disabled) > 0;
  });
}

// Sorted here and not by ORDER BY, because the database would use its own collation; comparing the
// strings gives byte order on both, with "B" before "a".
Result<std::vector<User>> SqlTx::Users() {
  return Guard([&] {
    std::vector<User> out;
    auto& st = query(fmt::format("SELECT {} FROM users", kUserColumns));
    while (st.next()) out.push_back(readUser(st));
    std::sort(out.begin(), out.end(),
              [](const User& a, const User& b) { return a.Handle < b.Handle; });
    return out;
  });
}

// A digest or user code already in the table makes the insert fail. The handle column has no
// reference to users, so a code can be stored before it belongs to anyone.
Status SqlTx::AddDeviceCode(const DeviceCode& c) {
  return Guard([&] {
    execAside(
        "INSERT INTO device_codes (digest, user_code, expires_at, handle) VALUES (?1, ?2, ?3, ?4)",
        c.Digest, c.UserCode, c.ExpiresAt, c.Handle);
  });
}

namespace {
constexpr const char* kDeviceByDigest =
    "SELECT digest, user_code, expires_at, handle FROM device_codes WHERE digest = ?1";
constexpr const char* kDeviceByUserCode =
    "SELECT digest, user_code, expires_at, handle FROM device_codes WHERE user_code = ?1";
}  // namespace

// Does not look at the expiry: a code past its end is still found until `DeleteExpiredDeviceCodes`
// removes it, so the caller compares `expires_at` itself.
Result<std::optional<DeviceCode>> SqlTx::DeviceCodeByDigest(std::string_view digest) {
  return Guard([&]() -> std::optional<DeviceCode> {
    auto& st = query(kDeviceByDigest, digest);
    if (!st.next()) return std::nullopt;
    return DeviceCode{st.text(0), st.text(1), st.integer(2), st.text(3)};
  });
}

Result<std::optional<DeviceCode>> SqlTx::DeviceCodeByUserCode(std::string_view userCode) {
  return Guard([&]() -> std::optional<DeviceCode> {
    auto& st = query(kDeviceByUserCode, userCode);
    if (!st.next()) return std::nullopt;
    return DeviceCode{st.text(0), st.text(1), st.integer(2), st.text(3)};
  });
}

// Writes the handle onto the code's row, where a later lookup by digest finds it. A digest that
// names no code changes nothing and is no error.
Status SqlTx::ApproveDeviceCode(std::string_view digest, std::string_view handle) {
  return Guard(
      [&] { execAside("UPDATE device_codes SET handle = ?2 WHERE digest = ?1", digest, handle); });
}

Status SqlTx::DeleteDeviceCode(std::string_view digest) {
  return Guard([&] { execAside("DELETE FROM device_codes WHERE digest = ?1", digest); });
}

// A code lasts through its final second: with `now` at 100, one that expires at 99 goes and one
// that expires at 100 stays.
Status SqlTx::DeleteExpiredDeviceCodes(std::int64_t now) {
  return Guard([&] { execAside("DELETE FROM device_codes WHERE expires_at < ?1", now); });
}

// The lists of stacks follow seq, not created_at, so two stacks made at the same moment still have
// a fixed order.
Status SqlTx::AddStack(const Stack& s) {
  return Guard([&] {
    exec(
        "INSERT INTO stacks (id, seq, name, repo, base, description, owner, promoted, created_at) "
        "VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM stacks), ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        s.ID, s.Name, s.Repo, s.Base, s.Description, s.Owner, s.Promoted, s.CreatedAt);
  });
}

namespace {
// These texts are put together once, when the program starts; the column lists are constexpr and
// so exist by then. Keeping each text the same also lets a connection reuse the statement it
// prepared for it.
const std::string kStackByID = fmt::format("SELECT {} FROM stacks WHERE id = ?1", kStackColumns);
const std::string kStacks = fmt::format("SELECT {} FROM stacks ORDER BY seq DESC", kStackColumns);
const std::string kChangeByID = fmt::format("SELECT {} FROM changes WHERE id = ?1", kChangeColumns);
// Positions are unique within a stack, so the order is complete without a second column.
const std::string kStackChanges =
    fmt::format("SELECT {} FROM changes WHERE stack_id = ?1 ORDER BY position", kChangeColumns);
// The open changes by index, each head kept on its row, each review found by
// the reviews' index: no work for the closed history however long it grows.
const std::string kQueueCandidates = fmt::format(
    "SELECT {}, c.head_idx, "
    "(SELECT MAX(v.revision_idx) FROM reviews v WHERE v.change_id = c.id AND v.reviewer = ?1) "
    "FROM changes c WHERE c.state = 'open' AND c.head_idx > 0 AND c.author <> ?1 "
    "AND NOT EXISTS (SELECT 1 FROM reviews v WHERE v.change_id = c.id AND v.reviewer = ?1 "
    "AND v.revision_idx >= c.head_idx) "
    "AND (NOT EXISTS (SELECT 1 FROM stack_reviewers n WHERE n.stack_id = c.stack_id) "
    "OR EXISTS (SELECT 1 FROM stack_reviewers n WHERE n.stack_id = c.stack_id AND n.handle = ?1)) "
    "ORDER BY c.seq",
    kChangeColumns);
// A page of stacks, each counted by the index on (stack_id, position).
const std::string kStackSummaries = fmt::format(
    "SELECT {}, s.seq, (SELECT COUNT(*) FROM changes c WHERE c.stack_id = s.id), "
    "(SELECT COUNT(*) FROM changes c WHERE c.stack_id = s.id AND c.state = 'open') "
    "FROM stacks s WHERE s.seq < ?1 ORDER BY s.seq DESC LIMIT ?2",
    kStackColumns);
// The same query for one owner. The owner is ?3 although it stands first in the condition, so that
// ?1 and ?2 mean the same in both texts; `StackSummaries` depends on that.
const std::string kOwnerStackSummaries = fmt::format(
    "SELECT {}, s.seq, (SELECT COUNT(*) FROM changes c WHERE c.stack_id = s.id), "
    "(SELECT COUNT(*) FROM changes c WHERE c.stack_id = s.id AND c.state = 'open') "
    "FROM stacks s WHERE s.owner = ?3 AND s.seq < ?1 ORDER BY s.seq DESC LIMIT ?2",
    kStackColumns);
}  // namespace

Result<std::optional<Stack>> SqlTx::StackByID(std::string_view id) {
  return Guard([&]() -> std::optional<Stack> {
    auto& st = query(kStackByID, id);
    if (!st.next()) return std::nullopt;
    return readStack(st);
  });
}

// Runs the smallest query there is and drops its value; only whether the database answered is
// passed on.
qh::Status SqlTx::Ping() {
  auto one = Guard([&] { return single("SELECT 1"); });
  if (!one) return qh::Unexpected(one.error());
  return {};
}

// Adds up the matches in the six tables that hold stacks, changes, revisions, reviews, notes and
// replies, so an identifier is free only if none of them uses it. Tokens and sessions are not
// looked at. A new table whose identifiers must differ from these needs its own line in the sum.
Result<bool> SqlTx::IDTaken(std::string_view id) {
  return Guard([&] {
    return single(
               "SELECT (SELECT COUNT(*) FROM stacks WHERE id = ?1) + "
               "(SELECT COUNT(*) FROM changes WHERE id = ?1) + "
               "(SELECT COUNT(*) FROM revisions WHERE id = ?1) + "
               "(SELECT COUNT(*) FROM reviews WHERE id = ?1) + "
               "(SELECT COUNT(*) FROM notes WHERE id = ?1) + "
               "(SELECT COUNT(*) FROM note_replies WHERE id = ?1)",
               id) > 0;
  });
}

Result<std::vector<std::string>> SqlTx::StackReviewers(std::string_view stackID) {
  return Guard([&] {
    std::vector<std::string> out;
    auto& st = query("SELECT handle FROM stack_reviewers WHERE stack_id = ?1", stackID);
    while (st.next()) out.push_back(st.text(0));
    // In byte order, whatever the database's collation.
    std::sort(out.begin(), out.end());
    return out;
  });
}

// Replaces the whole list. The set drops repeated handles, which would break the primary key
// (stack_id, handle). An empty list leaves the stack with no named reviewers, and
// `QueueCandidates` then offers its changes to each reviewer but their author.
Status SqlTx::SetStackReviewers(std::string_view stackID, const std::vector<std::string>& handles) {
  return Guard([&] {
    exec("DELETE FROM stack_reviewers WHERE stack_id = ?1", stackID);
    for (const auto& h : std::set<std::string>(handles.begin(), handles.end()))
      exec("INSERT INTO stack_reviewers (stack_id, handle) VALUES (?1, ?2)", stackID, h);
  });
}

Result<std::vector<Stack>> SqlTx::Stacks() {
  return Guard([&] {
    std::vector<Stack> out;
    auto& st = query(kStacks);
    while (st.next()) out.push_back(readStack(st));
    return out;
  });
}

// Appends the change to its stack and gives the position it took there.
Result<std::int64_t> SqlTx::AddChange(const Change& c) {
  return Guard([&] {
    // One past the highest position in the stack: after 1, 2 and 3 comes 4. If two writers take
    // the same position, the table's UNIQUE (stack_id, position) refuses the second.
    std::int64_t position =
        single("SELECT MAX(position) FROM changes WHERE stack_id = ?1", c.StackID) + 1;
    // An empty `ParentID` is stored as NULL because parent_id refers to changes, and an empty text
    // would be a reference to a change with an empty id.
    exec(
        "INSERT INTO changes (id, seq, stack_id, position, parent_id, title, summary, state, "
        "author, created_at) VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM changes), ?2, ?3, "
        "?4, ?5, ?6, ?7, ?8, ?9)",
        c.ID, c.StackID, position,
        c.ParentID.empty() ? std::nullopt : std::optional(c.ParentID),  // NULL: no parent
        c.Title, c.Summary, c.State, c.Author, c.CreatedAt);
    // The insert chose the sequence number itself, so it is read back by id. This has to follow
    // the insert, since change_trigrams refers to the seq of an existing change. Without these
    // rows a search led by a trigram would not find the change.
    if (conn_.schema >= kTitleTrigrams)
      indexTitle(single("SELECT seq FROM changes WHERE id = ?1", c.ID), c.Title);
    return position;
  });
}

Result<std::optional<Change>> SqlTx::ChangeByID(std::string_view id) {
  return Guard([&]() -> std::optional<Change> {
    auto& st = query(kChangeByID, id);
    if (!st.next()) return std::nullopt;
    return readChange(st);
  });
}

Result<std::vector<Change>> SqlTx::StackChanges(std::string_view stackID) {
  return Guard([&] {
    std::vector<Change> out;
    auto& st = query(kStackChanges, stackID);
    while (st.next()) out.push_back(readChange(st));
    return out;
  });
}

// A page of stacks, newest first, with the number of changes and of open changes in each. An empty
// owner means the stacks of all owners; `before` of 0 or less starts at the newest, otherwise only
// stacks with a smaller sequence number are read.
Result<Page<StackSummary>> SqlTx::StackSummaries(std::string_view owner, std::int64_t before,
                                                 std::size_t limit) {
  return Guard([&] {
    Page<StackSummary> out;
    const std::int64_t from = before > 0 ? before : INT64_MAX;
    // One more than the page: whether an older page exists.
    const auto take = std::int64_t(limit) + 1;
    auto& st = owner.empty() ? query(kStackSummaries, from, take)
                             : query(kOwnerStackSummaries, from, take, owner);
    // The item pushed below carries no sequence number, so that of the last one kept is remembered
    // here. With a limit of 2 and stacks 9, 6 and 4, the page holds 9 and 6 and `Older` becomes 6,
    // from which the next page starts at 4.
    std::int64_t lastSeq = 0;
    while (st.next()) {
      if (out.Items.size() == limit) {
        out.Older = lastSeq;
        break;
      }
      // Behind the stack's eight columns come its sequence number (8), the count of its changes
      // (9) and of the open ones (10).
      out.Items.push_back({readStack(st), st.integer(9), st.integer(10)});
      lastSeq = st.integer(8);
    }
    return out;
  });
}

// The changes waiting for this reviewer, oldest first: open, with at least one revision, written
// by someone else, the head not yet reviewed by them, and in a stack that names either no
// reviewers or this one. With the head at 3 and their last review at 2 the change is listed; once
// they review 3 it is gone until a fourth revision.
Result<std::vector<OpenChange>> SqlTx::QueueCandidates(std::string_view reviewer) {
  return Guard([&] {
    std::vector<OpenChange> out;
    auto& st = query(kQueueCandidates, reviewer);
    while (st.next()) {
      OpenChange o{readChange(st), st.integer(11), std::nullopt};
      // NULL means that the reviewer has never reviewed this change, which leaves the field empty;
      // otherwise it is the newest revision they reviewed, older than the head.
      if (!st.isNull(12)) o.ReviewedIndex = st.integer(12);
      out.push_back(std::move(o));
    }
    return out;
  });
}

// The primary key (caller, request_key) lets a caller use a key once; a second insert fails
// instead of replacing the first. Different callers may use the same key.
Status SqlTx::AddChangeKey(const ChangeKey& k) {
  return Guard([&] {
    exec(
        "INSERT INTO change_keys (caller, request_key, request, change_id) "
        "VALUES (?1, ?2, ?3, ?4)",
        k.Caller, k.Key, k.Request, k.ChangeID);
  });
}

// Gives back the stored request as well as the change, so that the caller can tell a true repeat
// from the same key sent with another request.
Result<std::optional<ChangeKey>> SqlTx::ChangeKeyOf(std::string_view caller, std::string_view key) {
  return Guard([&]() -> std::optional<ChangeKey> {
    auto& st = query(
        "SELECT caller, request_key, request, change_id FROM change_keys "
        "WHERE caller = ?1 AND request_key = ?2",
        caller, key);
    if (!st.next()) return std::nullopt;
    return ChangeKey{st.text(0), st.text(1), st.text(2), st.text(3)};
  });
}

// The reason is overwritten together with the state, so passing an empty one clears what an
// abandonment left. The state is stored as given; the queries here compare it with the exact words
// 'open' and 'abandoned'.
Status SqlTx::SetChangeState(std::string_view id, std::string_view state, std::string_view reason) {
  return Guard([&] {
    exec("UPDATE changes SET state = ?2, state_reason = ?3 WHERE id = ?1", id, state, reason);
  });
}

// State and commit change in one statement, so the row is not marked merged without its commit.
// The change leaves the review queue, which reads only open ones, but `EarlierContent` still
// counts it.
Status SqlTx::SetLanded(std::string_view id, std::string_view commit) {
  return Guard([&] {
    exec("UPDATE changes SET state = 'merged', landed_commit = ?2 WHERE id = ?1", id, commit);
  });
}

// Stores the revision with its files, moves the change's head to it and gives its index within the
// change.
Result<std::int64_t> SqlTx::AddRevision(const Revision& r, const std::vector<File>& files) {
  return Guard([&] {
    // Counted for each change on its own: after revision 2 comes 3. UNIQUE (change_id, idx)
    // refuses a second writer who arrives at the same index. The queue depends on the head update
    // that follows: it would otherwise compare reviews with the earlier head, and would leave out
    // a change whose head is still 0.
    std::int64_t index =
        single("SELECT MAX(idx) FROM revisions WHERE change_id = ?1", r.ChangeID) + 1;
    exec(
        "INSERT INTO revisions (id, change_id, idx, message, pushed_at, pushed_by) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        r.ID, r.ChangeID, index, r.Message, r.PushedAt, r.PushedBy);
    // The head kept on the change, for the review queue.
    if (conn_.schema >= kHeadOnChange)
      exec("UPDATE changes SET head_idx = ?2 WHERE id = ?1", r.ChangeID, index);
    // Files are numbered from 1 in the order given, and `RevisionFiles` returns them in that
    // order. The same path twice in one revision breaks UNIQUE (revision_id, path), and the error
    // ends the operation.
    std::int64_t seq = 0;
    for (const auto& f : files)
      exec("INSERT INTO revision_files (revision_id, seq, path, content) VALUES (?1, ?2, ?3, ?4)",
           r.ID, ++seq, f.Path, Bytes{f.Content});
    return index;
  });
}

// Oldest first, so the last element is the head; the result is empty for a change without
// revisions and for an unknown one alike.
Result<std::vector<Revision>> SqlTx::Revisions(std::string_view changeID) {
  return Guard([&] {
    std::vector<Revision> out;
    auto& st = query(
        "SELECT id, change_id, idx, message, pushed_at, pushed_by FROM revisions "
        "WHERE change_id = ?1 ORDER BY idx",
        changeID);
    while (st.next())
      out.push_back({st.text(0), st.text(1), st.integer(2), st.text(3), st.text(4), st.text(5)});
    return out;
  });
}

// The content is read with `bytes`, matching the Bytes it was bound as; `text` is only for columns
// that hold text.
Result<std::vector<File>> SqlTx::RevisionFiles(std::string_view revisionID) {
  return Guard([&] {
    std::vector<File> out;
    auto& st = query("SELECT path, content FROM revision_files WHERE revision_id = ?1 ORDER BY seq",
                     revisionID);
    while (st.next()) out.push_back({st.text(0), st.bytes(1)});
    return out;
  });
}

// The paths of all the change's revisions, each once, where it first appeared. If revision 1 has a
// and b, and revision 2 has b and c, the result is a, b, c.
Result<std::vector<std::string>> SqlTx::ChangePaths(std::string_view changeID) {
  return Guard([&] {
    std::vector<std::string> out;
    std::set<std::string> seen;
    auto& st = query(
        "SELECT f.path FROM revision_files f JOIN revisions r ON r.id = f.revision_id "
        "WHERE r.change_id = ?1 ORDER BY r.idx, f.seq",
        changeID);
    // The set keeps its own copy of the path, so moving the string into the result afterwards
    // leaves the set intact.
    while (st.next())
      if (auto path = st.text(0); seen.insert(path).second) out.push_back(std::move(path));
    return out;
  });
}

// The file as the nearest change below `position` in the stack left it. Only the head revision of
// each change counts, abandoned changes are passed over, and so are those whose head lacks the
// path. Asked for position 4, with 3 abandoned and the path missing from the head of 2, it gives
// the content from 1. An empty optional means no such file, which differs from a file with empty
// content.
Result<std::optional<std::string>> SqlTx::EarlierContent(std::string_view stackID,
                                                         std::int64_t position,
                                                         std::string_view path) {
  return Guard([&]() -> std::optional<std::string> {
    auto& st = query(
        "SELECT f.content FROM changes c "
        "JOIN revisions r ON r.change_id = c.id "
        "JOIN revision_files f ON f.revision_id = r.id "
        "WHERE c.stack_id = ?1 AND c.position < ?2 AND c.state <> 'abandoned' AND f.path = ?3 "
        "AND r.idx = (SELECT MAX(idx) FROM revisions h WHERE h.change_id = c.id) "
        "ORDER BY c.position DESC LIMIT 1",
        stackID, position, path);
    if (!st.next()) return std::nullopt;
    return st.bytes(0);
  });
}

// Stores the review and then its notes, whose rows refer to it. An error on a note is returned
// after the review was already inserted, so the transaction has to be given up for the two to stay
// together.
Status SqlTx::AddReview(const Review& r) {
  return Guard([&] {
    exec(
        "INSERT INTO reviews (id, seq, change_id, revision_idx, reviewer, verdict, body, "
        "submitted_at) VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM reviews), ?2, ?3, ?4, "
        "?5, ?6, ?7)",
        r.ID, r.ChangeID, r.RevisionIndex, r.Reviewer, r.Verdict, r.Body, r.SubmittedAt);
    // Numbers the notes from 1 within this review, in the order given; with the review's id this
    // is their primary key. Each pass through the loop runs just one of the two inserts, so the
    // number goes up once for each note.
    std::int64_t seq = 0;
    for (const auto& n : r.Notes) {
      if (conn_.schema < kLanding) {  // seeding an older schema (upgrade tests)
        exec(
            "INSERT INTO notes (review_id, seq, path, line, side, body, resolved) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            r.ID, ++seq, n.Path, n.Line, n.Side, n.Body, n.Resolved);
        continue;
      }
      exec(
          "INSERT INTO notes (review_id, seq, path, line, side, body, resolved, id) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
          r.ID, ++seq, n.Path, n.Line, n.Side, n.Body, n.Resolved, n.ID);
    }
  });
}

// The reviews in the order they were submitted, each with its notes in the order they were
// written.
Result<std::vector<Review>> SqlTx::Reviews(std::string_view changeID) {
  return Guard([&] {
    std::vector<Review> out;
    auto& st = query(
        "SELECT id, change_id, revision_idx, reviewer, verdict, body, submitted_at FROM reviews "
        "WHERE change_id = ?1 ORDER BY seq",
        changeID);
    while (st.next())
      out.push_back({st.text(0),
                     st.text(1),
                     st.integer(2),
                     st.text(3),
                     st.text(4),
                     st.text(5),
                     st.text(6),
                     {}});
    // The notes are read only after the reviews' rows are used up, one query for each review. The
    // text is the same each time and running it again ends the earlier rows, so each review's
    // notes must be read to the end before the next query.
    for (auto& r : out) {
      auto& notes = query(
          "SELECT path, line, side, body, resolved, id FROM notes WHERE review_id = ?1 "
          "ORDER BY seq",
          r.ID);
      while (notes.next())
        r.Notes.push_back({notes.text(0), notes.integer(1), notes.text(2), notes.text(3),
                           notes.integer(4) != 0, notes.text(5)});
    }
    return out;
  });
}

// A note's row knows only its review, so the join adds the review's id, its change and its
// reviewer.
Result<std::optional<NoteRow>> SqlTx::NoteByID(std::string_view id) {
  return Guard([&]() -> std::optional<NoteRow> {
    auto& st = query(
        "SELECT n.path, n.line, n.side, n.body, n.resolved, n.id, r.id, r.change_id, r.reviewer "
        "FROM notes n JOIN reviews r ON r.id = n.review_id WHERE n.id = ?1",
        id);
    if (!st.next()) return std::nullopt;
    return NoteRow{
        {st.text(0), st.integer(1), st.text(2), st.text(3), st.integer(4) != 0, st.text(5)},
        st.text(6),
        st.text(7),
        st.text(8)};
  });
}

// True means that the note exists, even if it was already in that state; false means that no note
// has this id.
Result<bool> SqlTx::SetNoteResolved(std::string_view id, bool resolved) {
  return Guard(
      [&] { return exec("UPDATE notes SET resolved = ?2 WHERE id = ?1", id, resolved) > 0; });
}

// The change is stored beside the note so that `Replies` can read a whole change through one
// index. Nothing here compares the two: the caller must pass the change that the note's review
// belongs to.
Status SqlTx::AddReply(const Reply& r) {
  return Guard([&] {
    exec(
        "INSERT INTO note_replies (id, seq, note_id, change_id, writer, body, written_at) "
        "VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM note_replies), ?2, ?3, ?4, ?5, ?6)",
        r.ID, r.NoteID, r.ChangeID, r.Writer, r.Body, r.WrittenAt);
  });
}

// The replies to all notes of the change in one list by time of writing, so threads are mixed;
// `NoteID` tells which thread a reply belongs to.
Result<std::vector<Reply>> SqlTx::Replies(std::string_view changeID) {
  return Guard([&] {
    std::vector<Reply> out;
    auto& st = query(
        "SELECT id, note_id, change_id, writer, body, written_at FROM note_replies "
        "WHERE change_id = ?1 ORDER BY seq",
        changeID);
    while (st.next())
      out.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5)});
    return out;
  });
}

// MAX gives one row even when no review matches, with NULL in it, so the NULL test is what
// recognises a reviewer who has not reviewed the change.
Result<std::optional<std::int64_t>> SqlTx::LastReviewed(std::string_view changeID,
                                                        std::string_view reviewer) {
  return Guard([&]() -> std::optional<std::int64_t> {
    auto& st = query("SELECT MAX(revision_idx) FROM reviews WHERE change_id = ?1 AND reviewer = ?2",
                     changeID, reviewer);
    if (!st.next() || st.isNull(0)) return std::nullopt;
    return st.integer(0);
  });
}

namespace {

// `word` as a LIKE pattern that finds it anywhere: its own wildcards and
// escapes stand for themselves, its ASCII letters in lower case as the title
// is compared, each byte that is no UTF-8 as U+FFFD.
std::string containsPattern(std::string_view word) {
  // For example, "50%_Off" becomes "%50\%\_off%": the outer signs match whatever stands around the
  // word, the escaped ones only themselves.
  std::string out = "%";
  for (std::size_t i = 0; i < word.size();) {
    char32_t rune = 0;
    const std::size_t n = qh::text::DecodeRune(word, i, rune);
    // A byte that is no UTF-8 stands for U+FFFD, as SQLite's LIKE reads it;
    // PostgreSQL takes no such text at all.
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Only one byte is skipped, so that a valid character right after the bad byte is still
      // decoded.
      ++i;
      continue;
    }
    for (char c : word.substr(i, n)) {
      // Works byte by byte also inside a longer character: its bytes are all 0x80 or above, so
      // none is mistaken for a wildcard or a capital letter.
      if (c == '%' || c == '_' || c == '\\') out += '\\';
      out += lowerASCII(c);
    }
    i += n;
  }
  return out + "%";
}

// Whether the index can answer for `word`: a title holds the word only if it
// holds each of its trigrams. Titles come in as UTF-8, which the LIKE check
// compares by characters; a word that is not UTF-8, or holds a NUL, may
// match there without its bytes, so it has only the check.
bool indexed(std::string_view word) {
  // A word under three bytes has no trigram at all, so it could not narrow the search.
  return word.size() >= 3 && word.find('\0') == std::string_view::npos && qh::text::ValidUTF8(word);
}

// The conditions of the filter's fields that are set, each on a parameter
// of its own, and the values to bind in order; only set fields, so that
// each can use its index.
struct Where {
  std::string sql;
  std::vector<std::string> texts;
  std::int64_t before;
};

Where where(const ChangeFilter& f, const Conn& conn) {
  // INT64_MAX stands for no limit, so the text keeps the same ?1 whether or not a page was asked
  // for.
  Where w{"", {}, f.Before > 0 ? f.Before : INT64_MAX};
  // ?1 is the place in the list; the texts follow from ?2.
  w.sql = "seq < ?1";
  // The value goes in first, so the size already counts it: the first text makes the size 1 and
  // takes ?2, the second takes ?3. The condition is itself a format string, so it may hold no
  // braces but the one pair for the number.
  auto add = [&](std::string_view condition, std::string value) {
    w.texts.push_back(std::move(value));
    w.sql += fmt::format(" AND {}", fmt::format(fmt::runtime(condition), w.texts.size() + 1));
  };
  if (!f.State.empty()) add("state = ?{}", f.State);
  if (!f.Author.empty()) add("author = ?{}", f.Author);
  if (!f.StackID.empty()) add("stack_id = ?{}", f.StackID);
  // The title is lowered by the database in ASCII only, matching what `containsPattern` does to
  // the word; folding one side differently would lose matches.
  const std::string title = conn.lowerASCII("title");
  for (const auto& word : f.Words) add(title + " LIKE ?{} ESCAPE '\\'", containsPattern(word));
  return w;
}

// The rows a search reads and the column that orders them newest first:
// the changes under one trigram, each looked up by its sequence number (the
// trigram's entries lead, in their order), or the changes alone through the
// index of a field or the list. The trigram's parameter follows the texts.
struct From {
  std::string sql, order;
};

From from(const Where& w, std::optional<std::int64_t> trigram) {
  // Without a trigram, the conditions on the fields leave the database free to use the index of
  // one of them.
  if (!trigram) return {fmt::format("FROM changes WHERE {}", w.sql), "seq"};
  // With a state and one word there are two texts, so ?1 is the place, ?2 the state, ?3 the
  // pattern and the trigram is ?4. All conditions still apply to the change: sharing a trigram
  // does not yet mean holding the word. SQLite keeps the left table of a CROSS JOIN outermost, so
  // the trigram's entries lead.
  return {fmt::format("FROM change_trigrams g CROSS JOIN changes c WHERE g.trigram = ?{} AND "
                      "g.change_seq < ?1 AND c.seq = g.change_seq AND {}",
                      w.texts.size() + 2, w.sql),
          "g.change_seq"};
}

// The values of ?1, ?2, ... in the order `where` and `from` number them.
std::vector<Value> args(const Where& w, std::optional<std::int64_t> trigram) {
  std::vector<Value> out{w.before};
  for (const auto& t : w.texts) out.emplace_back(t);
  // Bound only when `from` was given a trigram too; both must get the same one, or the values
  // would not fit the parameters in the text.
  if (trigram) out.emplace_back(*trigram);
  return out;
}

}  // namespace

// Where a search starts reading: the changes under its rarest trigram when
// that list is shorter than any its fields' indexes give; `none` when some
// such list is empty, so that nothing can match.
struct SqlTx::Start {
  std::optional<std::int64_t> trigram;
  bool none = false;
};

// The change must already be in the table and its title not yet indexed, since a repeated pair of
// trigram and change breaks the primary key.
void SqlTx::indexTitle(std::int64_t seq, std::string_view title) {
  for (auto t : trigrams(title))
    exec("INSERT INTO change_trigrams (trigram, change_seq) VALUES (?1, ?2)", t, seq);
}

// Fills the index from the titles already stored, and expects it to hold none of them yet. The
// inserts run while the titles are being read; that works because they have another text, and only
// running the same text again ends the rows.
Status SqlTx::IndexTitles() {
  return Guard([&] {
    auto& st = query("SELECT seq, title FROM changes");
    while (st.next()) indexTitle(st.integer(0), st.text(1));
  });
}

// Picks the shortest list to read for a search by counting candidates under the same place limit
// as the search itself. It decides only where reading starts, not what matches: `where` states the
// full conditions in either case.
SqlTx::Start SqlTx::startOf(const ChangeFilter& f) {
  Start out;
  // Without the trigram table the search reads through the fields' indexes or the list alone.
  if (conn_.schema < kTitleTrigrams) return out;
  std::vector<std::int64_t> grams;
  for (const auto& word : f.Words)
    if (indexed(word))
      for (auto t : trigrams(word)) grams.push_back(t);
  // Only short words: the fields' indexes, or the list newest first.
  if (grams.empty()) return out;
  // Words may share trigrams; each is counted only once.
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  const std::int64_t before = f.Before > 0 ? f.Before : INT64_MAX;
  // Each list counted only as far as the shortest yet, and never past
  // kEnough: choosing costs the same however long the lists grow, and
  // little once a short one is found.
  std::int64_t fewest = kEnough;
  // The shortest count so far is the limit of the next. If the state reaches 1000 and the author
  // has 40 changes, the trigrams are counted to 40 at most, and one with 12 takes the lead. At 40
  // or more a trigram is no better than the author's index and is not taken.
  for (auto [column, value] :
       {std::pair{"state", &f.State}, {"author", &f.Author}, {"stack_id", &f.StackID}})
    if (!value->empty())
      fewest = std::min(fewest, single(fmt::format("SELECT COUNT(*) FROM (SELECT 1 FROM changes "
                                                   "WHERE {} = ?1 AND seq < ?2 LIMIT ?3) x",
                                                   column),
                                       *value, before, fewest));
  // Without a field, the first trigram leads until a rarer one is found.
  const bool fields = !f.State.empty() || !f.Author.empty() || !f.StackID.empty();
  // A tie is left to the field's index, since only a smaller count wins. Without fields the first
  // trigram is taken even when it reaches kEnough, because the alternative is reading the whole
  // list of changes.
  for (auto t : grams)
    if (auto n = single("SELECT COUNT(*) FROM (SELECT 1 FROM change_trigrams WHERE trigram = ?1 "
                        "AND change_seq < ?2 LIMIT ?3) x",
                        t, before, fewest);
        n < fewest || (!fields && !out.trigram)) {
      fewest = n;
      out.trigram = t;
    }
  // A match must be in each list counted, so one empty list rules out a result. After such a list
  // the others are counted with a limit of 0, and the count stays 0.
  out.none = fewest == 0;
  return out;
}

// A page of the changes that match the filter, newest first. `Older`, when set, is the `Before` to
// ask with for the next page.
Result<Page<Change>> SqlTx::FindChanges(const ChangeFilter& filter, std::size_t limit) {
  return Guard([&] {
    Page<Change> out;
    const Start start = startOf(filter);
    // An empty page without `Older`: no change in the asked range can match, so the main query is
    // spared.
    if (start.none) return out;
    const Where w = where(filter, conn_);
    const From f = from(w, start.trigram);
    // One more than the page: whether an older page exists.
    const char* columns = conn_.schema >= kStateReason ? kChangeColumns
                          : conn_.schema >= kLanding   ? kChangeColumnsBeforeReasons
                                                       : kChangeColumnsBeforeLanding;
    // Goes to the connection directly because the number of parameters is known only at run time.
    // The appended seq is column 11 behind each of the three lists; its name is clear in the join
    // too, as change_trigrams calls its own change_seq.
    auto& st = conn_.query(fmt::format("SELECT {}, seq {} ORDER BY {} DESC LIMIT {}", columns,
                                       f.sql, f.order, limit + 1),
                           args(w, start.trigram));
    std::int64_t lastSeq = 0;
    while (st.next()) {
      // The row past the page only sets `Older` to the last change kept; with a limit of 2 and
      // changes 30, 21 and 15 that is 21, and 15 opens the next page.
      if (out.Items.size() == limit) {
        out.Older = lastSeq;
        break;
      }
      out.Items.push_back(readChange(st));
      lastSeq = st.integer(11);
    }
    return out;
  });
}

// Counts the matches but stops at `atMost`, so the cost of a broad filter is bounded: 250 matches
// with `atMost` 100 give 100, which then means 100 or more. `Before` limits the count as it does
// the search.
Result<std::int64_t> SqlTx::CountChanges(const ChangeFilter& filter, std::int64_t atMost) {
  return Guard([&]() -> std::int64_t {
    const Start start = startOf(filter);
    if (start.none || atMost <= 0) return 0;
    const Where w = where(filter, conn_);
    const From f = from(w, start.trigram);
    auto& st =
        conn_.query(fmt::format("SELECT COUNT(*) FROM (SELECT 1 {} LIMIT {}) x", f.sql, atMost),
                    args(w, start.trigram));
    // COUNT gives exactly one row, also for no matches, so the result of `next` needs no test.
    st.next();
    return st.integer(0);
  });
}

// A session with an empty handle is a visitor's and makes no user; sessions.handle has no
// reference to users, so it can be stored. For a handle not seen before, the user is made as in
// `AddToken`.
Status SqlTx::AddSession(const BrowserSession& s) {
  return Guard([&] {
    if (!s.Handle.empty() && single("SELECT COUNT(*) FROM users WHERE handle = ?1", s.Handle) == 0)
      execAside("INSERT INTO users (handle, created_at) VALUES (?1, ?2)", s.Handle, s.CreatedAt);
    // At these versions the table has no id, description or seq, so only the first five columns
    // are written.
    if (conn_.schema < kAccountsTrail) {  // seeding an older schema (upgrade tests)
      execAside(
          "INSERT INTO sessions (digest, handle, csrf, expires_at, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5)",
          s.Digest, s.Handle, s.CSRF, s.ExpiresAt, s.CreatedAt);
      return;
    }
    execAside(
        "INSERT INTO sessions (digest, handle, csrf, expires_at, created_at, id, description, seq) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, (SELECT COALESCE(MAX(seq), 0) + 1 FROM sessions))",
        s.Digest, s.Handle, s.CSRF, s.ExpiresAt, s.CreatedAt, s.ID, s.Description);
  });
}

// An expired session is found until it is deleted, so the caller must compare its `expires_at`
// with the time.
Result<std::optional<BrowserSession>> SqlTx::SessionByDigest(std::string_view digest) {
  return Guard([&]() -> std::optional<BrowserSession> {
    auto& st =
        query(fmt::format("SELECT {} FROM sessions WHERE digest = ?1", kSessionColumns), digest);
    if (!st.next()) return std::nullopt;
    return readSession(st);
  });
}

// Ending a session that is already gone is no error.
Status SqlTx::DeleteSession(std::string_view digest) {
  return Guard([&] { execAside("DELETE FROM sessions WHERE digest = ?1", digest); });
}

Result<std::vector<BrowserSession>> SqlTx::SessionsOf(std::string_view handle) {
  return Guard([&] {
    std::vector<BrowserSession> out;
    // The handle is never empty here: a visitor's sessions belong to no one.
    auto& st = query(fmt::format("SELECT {} FROM sessions WHERE handle = ?1 AND handle <> '' "
                                 "ORDER BY seq DESC, id",
                                 kSessionColumns),
                     handle);
    while (st.next()) out.push_back(readSession(st));
    return out;
  });
}

// Handle and id must both match, so the id of someone else's session deletes nothing and gives
// false, just as an unknown id does. The test for an empty handle keeps visitors' sessions out of
// reach here.
Result<bool> SqlTx::DeleteSessionOf(std::string_view handle, std::string_view id) {
  return Guard([&] {
    return execAside("DELETE FROM sessions WHERE handle = ?1 AND id = ?2 AND handle <> ''", handle,
                     id) > 0;
  });
}

// Gives how many sessions were ended; an empty handle ends none, although visitors' sessions carry
// just that handle.
Result<std::int64_t> SqlTx::DeleteSessionsOf(std::string_view handle) {
  return Guard([&] {
    return std::int64_t(
        execAside("DELETE FROM sessions WHERE handle = ?1 AND handle <> ''", handle));
  });
}

// Clears visitors' and users' sessions alike. One that expires exactly at `now` is kept until a
// later call, as with the device codes.
Status SqlTx::DeleteExpiredSessions(std::int64_t now) {
  return Guard([&] { execAside("DELETE FROM sessions WHERE expires_at < ?1", now); });
}

}  // namespace qhd::store::sql
