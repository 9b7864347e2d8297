#include "server/internal/fault/fault.h"

#include <array>

namespace qhd::fault {
namespace {

// One address per kind: errors are told apart by the identity of their tag.
constexpr int kKinds = int(Kind::DiskFull) + 1;
const std::array<char, kKinds> tags{};

}  // namespace

qh::Err Make(Kind kind, std::string detail) {
  qh::Err e = qh::Error(std::move(detail));
  e.tag = &tags[std::size_t(kind)];
  return e;
}

Kind KindOf(const qh::Err& e) {
  for (int k = 0; k < kKinds; ++k)
    if (e.tag == &tags[std::size_t(k)]) return Kind(k);
  return Kind::Internal;
}

}  // namespace qhd::fault
