/*
 * Checks, hashes and verifies passwords with libsodium. Hash and Verify each hold one of two turns
 * while the memory-hard work runs, so a third caller blocks until one ends. Hash, Verify and
 * NeedsRehash first ask ready(); when initialisation failed they give an error, false and true in
 * turn.
 */
#include "server/internal/password/password.h"

#include <sodium.h>

#include <semaphore>

#include "common/text/text.h"

namespace qhd::password {
namespace {

// Each hash or check takes 64 MiB while it runs: a burst of sign-ins waits
// its turn rather than taking gigabytes.
std::counting_semaphore<2> turns(2);

class Turn {
 public:
  Turn() { turns.acquire(); }
  ~Turn() { turns.release(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
};

// libsodium's one initialisation; false when it failed (no randomness).
bool ready() {
  // sodium_init gives 1 when the library was already initialised, hence the >= 0; the static runs
  // it once even when threads race here.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

qh::Status Acceptable(std::string_view password) {
  if (password.empty()) return qh::Unexpected(qh::Error("the password is empty"));
  if (!qh::text::ValidUTF8(password))
    return qh::Unexpected(qh::Error("the password is not UTF-8 text"));
  if (password.size() > kMaxBytes)
    return qh::Unexpected(qh::Errorf("the password is too long: at most {} bytes", kMaxBytes));
  std::size_t characters = 0;
  char32_t rune = 0;
  // Counts code points, not bytes: a two-byte "é" is one character. The UTF-8 check above comes
  // first, so only valid text is decoded here.
  for (std::size_t i = 0; i < password.size(); i += qh::text::DecodeRune(password, i, rune))
    ++characters;
  if (characters < kMinCharacters)
    return qh::Unexpected(
        qh::Errorf("the password is too short: it needs at least {} characters", kMinCharacters));
  return {};
}

qh::Result<std::string> Hash(std::string_view password) {
  if (!ready()) return qh::Unexpected(qh::Error("could not hash the password: no randomness"));
  char out[crypto_pwhash_STRBYTES];
  Turn turn;
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return qh::Unexpected(qh::Error("could not hash the password: out of memory"));
  return std::string(out);
}

bool Verify(std::string_view hash, std::string_view password) {
  // A hash that fills the buffer would leave no room for the terminating zero, so it counts as no
  // match.
  if (!ready() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  // libsodium reads the hash as a C string.
  char terminated[crypto_pwhash_STRBYTES] = {};
  hash.copy(terminated, hash.size());
  Turn turn;
  return crypto_pwhash_str_verify(terminated, password.data(), password.size()) == 0;
}

bool NeedsRehash(std::string_view hash) {
  if (!ready() || hash.size() >= crypto_pwhash_STRBYTES) return true;
  char terminated[crypto_pwhash_STRBYTES] = {};
  hash.copy(terminated, hash.size());
  // Also true for a string libsodium cannot parse, since it then gives -1. No turn is taken, as
  // this reads the hash's parameters and hashes nothing.
  return crypto_pwhash_str_needs_rehash(terminated, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0;
}

void Wipe(std::string& secret) {
  // Zeroed before clear(), which sets the size to 0 and need not touch the bytes; unlike a plain
  // memset, sodium_memzero is not optimised away.
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace qhd::password
