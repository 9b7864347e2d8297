/*
 * Draws random bytes from OpenSSL and encodes them as text for secrets and ids, and hashes and
 * compares secrets. NewSecret and NewID both start from RandomBytes and pass its error on, then
 * differ in encoding: base64 for the one, hexadecimal after a prefix for the other.
 */
#include "server/internal/secret/secret.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace qhd::secret {

qh::Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int length, so the bound is tested before the cast.
  if (n > std::size_t(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1)
    return qh::Unexpected(qh::Errorf("random bytes: OpenSSL error {:x}", ERR_get_error()));
  return out;
}

std::string Hex(std::string_view bytes) {
  constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would shift to a negative index into digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Base64URL(std::string_view bytes) {
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds 4n/3 up: 32 bytes give 130 / 3 = 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return std::uint32_t(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "foo" packs to 0x666f6f, which splits into 25, 38, 61, 47: "Zm9v".
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  // One leftover byte gives two characters and two give three, with the missing low bits zero: "f"
  // becomes "Zg".
  if (std::size_t rest = bytes.size() - i) {
    std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
  }
  return out;
}

std::string Digest(std::string_view secret) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 over memory the caller owns cannot fail short of memory exhaustion.
  if (EVP_Digest(secret.data(), secret.size(), md, &len, EVP_sha256(), nullptr) != 1) len = 0;
  return Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

qh::Result<std::string> NewSecret() {
  constexpr std::size_t kSecretBytes = 32;
  auto bytes = RandomBytes(kSecretBytes);
  if (!bytes) return qh::Unexpected(bytes.error());
  return Base64URL(*bytes);
}

qh::Result<std::string> NewID(std::string_view prefix) {
  auto bytes = RandomBytes(6);
  if (!bytes) return qh::Unexpected(bytes.error());
  return std::string(prefix) + Hex(*bytes);
}

bool SameSecret(std::string_view a, std::string_view b) {
  // Sizes go first, since CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qhd::secret
