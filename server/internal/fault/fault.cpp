/*
 * Marks an error by pointing its tag at its kind's slot in a static array, finds the kind again by
 * comparing addresses, and takes status and word from a single switch.
 */
#include "server/internal/fault/fault.h"

#include <array>

namespace qhd::fault {
namespace {

// One address per kind: errors are told apart by the identity of their tag.
constexpr int kKinds = int(Kind::Unavailable) + 1;
// The values do not matter, only the addresses. The size rests on Unavailable being the last
// enumerator: a kind added after it would index past the end.
const std::array<char, kKinds> tags{};

struct Answer {
  int status;
  const char* word;
};

Answer answerFor(Kind k) {
  switch (k) {
    case Kind::BadRequest:
      return {400, "bad_request"};
    case Kind::Unauthorized:
      return {401, "unauthorized"};
    case Kind::Forbidden:
      return {403, "forbidden"};
    case Kind::NotFound:
      return {404, "not_found"};
    case Kind::Conflict:
      return {409, "conflict"};
    case Kind::Expired:
      return {400, "expired_token"};
    case Kind::DiskFull:
      return {507, "insufficient_storage"};
    case Kind::TooMany:
      return {429, "too_many_requests"};
    case Kind::Unavailable:
      return {503, "unavailable"};
    case Kind::Internal:
      break;
  }
  return {500, "internal"};
}

}  // namespace

qh::Err Make(Kind kind, std::string detail) {
  qh::Err e = qh::Error(std::move(detail));
  e.tag = &tags[std::size_t(kind)];
  return e;
}

Kind KindOf(const qh::Err& e) {
  // A null tag, or one set elsewhere, matches no slot and falls through to Internal.
  for (int k = 0; k < kKinds; ++k)
    if (e.tag == &tags[std::size_t(k)]) return Kind(k);
  return Kind::Internal;
}

int StatusOf(const qh::Err& e) { return answerFor(KindOf(e)).status; }

const char* WordOf(const qh::Err& e) { return answerFor(KindOf(e)).word; }

}  // namespace qhd::fault
