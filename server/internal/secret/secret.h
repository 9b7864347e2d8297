#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errs/errs.h"

// Randomness and digests from OpenSSL: identifiers, tokens, and the form in
// which secrets are kept.
namespace qhd::secret {

// `n` bytes from the system's cryptographic generator.
qh::Result<std::string> RandomBytes(std::size_t n);

// Lowercase hexadecimal, two digits a byte.
std::string Hex(std::string_view bytes);

// URL-safe base64 without padding ("-" and "_" for "+" and "/").
std::string Base64URL(std::string_view bytes);

// The SHA-256 digest of `secret` in hexadecimal: what the store keeps of a
// token or device code, never the secret itself.
std::string Digest(std::string_view secret);

// Whether two secrets are equal, in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

// 32 random bytes in URL-safe base64 (43 characters): a bearer token, a
// device code, a browser session's cookie or form token.
qh::Result<std::string> NewSecret();

// `prefix` and 12 random lowercase hexadecimal digits ("stk_", "chg_", ...).
qh::Result<std::string> NewID(std::string_view prefix);

}  // namespace qhd::secret
