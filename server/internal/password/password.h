#pragma once

#include <string>
#include <string_view>

#include "common/errs/errs.h"

// Passwords: the rule a new one must meet, and Argon2id hashes of them. Only
// the hash is ever stored; it names its own algorithm and limits.
namespace qhd::password {

// The fewest characters (Unicode code points) and the most bytes of a password.
inline constexpr std::size_t kMinCharacters = 10;
inline constexpr std::size_t kMaxBytes = 1024;

// Whether `password` may be set: UTF-8 text, not empty, at least
// kMinCharacters characters and at most kMaxBytes bytes; the error says which
// it is not.
qh::Status Acceptable(std::string_view password);

// An "$argon2id$..." string of `password`, salted, at the interactive limits
// (64 MiB of memory). At most two hashes or checks run at once in the process.
qh::Result<std::string> Hash(std::string_view password);

// Whether `password` is the one `hash` was made from; false for a hash that
// is not one.
bool Verify(std::string_view hash, std::string_view password);

// Whether `hash` was made with other limits (or is not a hash at all), so it
// should be made again at the next successful sign-in.
bool NeedsRehash(std::string_view hash);

// Overwrites `secret` with zeros before it is freed, so the text does not
// linger in memory the process gives back.
void Wipe(std::string& secret);

}  // namespace qhd::password
