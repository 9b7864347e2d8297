#include "server/internal/store/schema.h"

namespace qhd::store {

const std::vector<Migration>& Migrations() {
  static const std::vector<Migration> all = {
      // Sign-in, stacks, changes and their revisions.
      {1, R"(
CREATE TABLE users (
  handle TEXT PRIMARY KEY,
  created_at TEXT NOT NULL
);
CREATE TABLE tokens (
  digest TEXT PRIMARY KEY,
  handle TEXT NOT NULL REFERENCES users (handle),
  created_at TEXT NOT NULL
);
CREATE TABLE device_codes (
  digest TEXT PRIMARY KEY,
  user_code TEXT NOT NULL UNIQUE,
  expires_at BIGINT NOT NULL,
  handle TEXT NOT NULL
);
CREATE TABLE stacks (
  id TEXT PRIMARY KEY,
  seq BIGINT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  repo TEXT NOT NULL,
  base TEXT NOT NULL,
  description TEXT NOT NULL,
  owner TEXT NOT NULL REFERENCES users (handle),
  promoted INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE changes (
  id TEXT PRIMARY KEY,
  seq BIGINT NOT NULL UNIQUE,
  stack_id TEXT NOT NULL REFERENCES stacks (id),
  position BIGINT NOT NULL,
  parent_id TEXT REFERENCES changes (id),
  title TEXT NOT NULL,
  summary TEXT NOT NULL,
  state TEXT NOT NULL,
  author TEXT NOT NULL REFERENCES users (handle),
  created_at TEXT NOT NULL,
  UNIQUE (stack_id, position)
);
CREATE TABLE revisions (
  id TEXT PRIMARY KEY,
  change_id TEXT NOT NULL REFERENCES changes (id),
  idx BIGINT NOT NULL,
  message TEXT NOT NULL,
  pushed_at TEXT NOT NULL,
  pushed_by TEXT NOT NULL REFERENCES users (handle),
  UNIQUE (change_id, idx)
);
CREATE TABLE revision_files (
  revision_id TEXT NOT NULL REFERENCES revisions (id),
  seq BIGINT NOT NULL,
  path TEXT NOT NULL,
  content BLOB NOT NULL,
  PRIMARY KEY (revision_id, seq),
  UNIQUE (revision_id, path)
);
)"},
      // Reviews with their notes, and the review queue's walk over open changes.
      {2, R"(
CREATE TABLE reviews (
  id TEXT PRIMARY KEY,
  seq BIGINT NOT NULL UNIQUE,
  change_id TEXT NOT NULL REFERENCES changes (id),
  revision_idx BIGINT NOT NULL,
  reviewer TEXT NOT NULL REFERENCES users (handle),
  verdict TEXT NOT NULL,
  body TEXT NOT NULL,
  submitted_at TEXT NOT NULL
);
CREATE INDEX reviews_by_change ON reviews (change_id, reviewer);
CREATE TABLE notes (
  review_id TEXT NOT NULL REFERENCES reviews (id),
  seq BIGINT NOT NULL,
  path TEXT NOT NULL,
  line BIGINT NOT NULL,
  side TEXT NOT NULL,
  body TEXT NOT NULL,
  resolved INTEGER NOT NULL,
  PRIMARY KEY (review_id, seq)
);
CREATE INDEX changes_by_state ON changes (state, seq);
)"},
      // Browser sessions of the web pages; a session before sign-in has an empty handle.
      {3, R"(
CREATE TABLE sessions (
  digest TEXT PRIMARY KEY,
  handle TEXT NOT NULL,
  csrf TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX sessions_by_expiry ON sessions (expires_at);
)"},
      // The change each caller's Idempotency-Key made, for answering a repeat.
      {4, R"(
CREATE TABLE change_keys (
  caller TEXT NOT NULL REFERENCES users (handle),
  request_key TEXT NOT NULL,
  request TEXT NOT NULL,
  change_id TEXT NOT NULL REFERENCES changes (id),
  PRIMARY KEY (caller, request_key)
);
)"},
      // Bounded reads: each change keeps its head revision's index for the
      // review queue (filled here for the changes there are), the reviews
      // are found by change, reviewer and revision, and the search's and the
      // lists' filters each have an index in newest-first order.
      {5, R"(
ALTER TABLE changes ADD COLUMN head_idx BIGINT NOT NULL DEFAULT 0;
UPDATE changes SET head_idx = COALESCE(
  (SELECT MAX(r.idx) FROM revisions r WHERE r.change_id = changes.id), 0);
DROP INDEX reviews_by_change;
CREATE INDEX reviews_by_reviewer ON reviews (change_id, reviewer, revision_idx);
CREATE INDEX changes_by_author ON changes (author, seq);
CREATE INDEX changes_by_stack ON changes (stack_id, seq);
CREATE INDEX stacks_by_owner ON stacks (owner, seq);
)"},
      // The search's index of title words: each change under every three
      // bytes of its title (ASCII letters in lower case, the three bytes as
      // one number), so that a word is looked for only in the changes that
      // hold its rarest three bytes. Filled here for the changes there are.
      {6, R"(
CREATE TABLE change_trigrams (
  trigram INTEGER NOT NULL,
  change_seq BIGINT NOT NULL REFERENCES changes (seq),
  PRIMARY KEY (trigram, change_seq)
);
)",
       Fill::TitleTrigrams},
      // Accounts: a password's hash (none for a user the open sign-in made),
      // whether the user administers the service or is kept out, and when
      // they last signed in (none yet).
      {7, R"(
ALTER TABLE users ADD COLUMN password_hash TEXT;
ALTER TABLE users ADD COLUMN admin INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN disabled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN last_sign_in TEXT;
)"},
      // Tokens and sessions a user can see and end: an identifier, the
      // client's description, an end of life, a last use and a revocation
      // for tokens (those issued before live 90 days from the upgrade), and
      // the trail of security events.
      {8, R"(
ALTER TABLE tokens ADD COLUMN id TEXT;
ALTER TABLE tokens ADD COLUMN seq BIGINT NOT NULL DEFAULT 0;
ALTER TABLE tokens ADD COLUMN description TEXT NOT NULL DEFAULT '';
ALTER TABLE tokens ADD COLUMN expires_at BIGINT NOT NULL DEFAULT 0;
ALTER TABLE tokens ADD COLUMN last_used BIGINT NOT NULL DEFAULT 0;
ALTER TABLE tokens ADD COLUMN revoked INTEGER NOT NULL DEFAULT 0;
UPDATE tokens SET id = 'tok_' || substr(digest, 1, 16);
CREATE UNIQUE INDEX tokens_by_id ON tokens (id);
CREATE INDEX tokens_by_handle ON tokens (handle, seq);
ALTER TABLE sessions ADD COLUMN id TEXT;
ALTER TABLE sessions ADD COLUMN seq BIGINT NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN description TEXT NOT NULL DEFAULT '';
UPDATE sessions SET id = 'ses_' || substr(digest, 1, 16);
CREATE UNIQUE INDEX sessions_by_id ON sessions (id);
CREATE INDEX sessions_by_handle ON sessions (handle, seq);
CREATE TABLE audit_events (
  seq BIGINT PRIMARY KEY,
  at TEXT NOT NULL,
  handle TEXT NOT NULL,
  address TEXT NOT NULL,
  event TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE INDEX audit_by_time ON audit_events (at);
)",
       Fill::TokenEnds},
      // Landing: each note an identifier of its own (those there are take
      // their review's and their place in it), the commit a change landed
      // as, and the handles a stack's changes wait on for review.
      {9, R"(
ALTER TABLE notes ADD COLUMN id TEXT;
UPDATE notes SET id = 'nte_' || substr(review_id, 5) || '-' || CAST(seq AS TEXT);
CREATE UNIQUE INDEX notes_by_id ON notes (id);
ALTER TABLE changes ADD COLUMN landed_commit TEXT;
CREATE TABLE stack_reviewers (
  stack_id TEXT NOT NULL REFERENCES stacks (id),
  handle TEXT NOT NULL,
  PRIMARY KEY (stack_id, handle)
);
)"},
      // Tokens and sessions in the order they were made, told apart however
      // many writers race (those made before they had an order keep 0).
      {10, R"(
CREATE UNIQUE INDEX tokens_by_seq ON tokens (seq) WHERE seq > 0;
CREATE UNIQUE INDEX sessions_by_seq ON sessions (seq) WHERE seq > 0;
)"},
      // Why a change was abandoned, for its page; a restore clears it.
      {11, R"(
ALTER TABLE changes ADD COLUMN state_reason TEXT NOT NULL DEFAULT '';
)"},
      // Replies to notes, each note's thread in the order they were written.
      {12, R"(
CREATE TABLE note_replies (
  id TEXT PRIMARY KEY,
  seq BIGINT NOT NULL UNIQUE,
  note_id TEXT NOT NULL REFERENCES notes (id),
  change_id TEXT NOT NULL REFERENCES changes (id),
  writer TEXT NOT NULL,
  body TEXT NOT NULL,
  written_at TEXT NOT NULL
);
CREATE INDEX replies_by_change ON note_replies (change_id, seq);
)"},
  };
  return all;
}

qh::Err NewerSchema(int version) {
  return qh::Errorf(
      "the database has schema version {}, newer than the {} this qhd knows; run a newer qhd",
      version, Migrations().back().version);
}

}  // namespace qhd::store
