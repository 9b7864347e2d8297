// Text from outside made safe to print (`ui::Clean`) and cut to a width
// (`truncate`).
//
// Clean: no control character survives (C0 but tab and line feed, DEL, C1 as
// a character or as a lone byte, bidirectional controls), cleaning twice changes nothing more, and
// text without any control character comes back unchanged.
// truncate: never longer than the limit, the input itself when it fits, else
// a prefix of it followed by "..." when there is room for the dots.

#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "cli/cmd/qh/main.h"
#include "cli/internal/ui/ui.h"
#include "common/text/text.h"

namespace qh::fuzz {
namespace {

// Where `s` holds a control character a terminal would act on, or one that
// reorders the text around it, or npos.
size_t FirstControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = text::DecodeRune(s, i, r);
    auto c = static_cast<unsigned char>(s[i]);
    if (n == 0) {
      if (c >= 0x80 && c <= 0x9F) return i;  // a lone C1 byte
      ++i;
      continue;
    }
    if ((r < 0x20 && r != '\t' && r != '\n') || (r >= 0x7F && r <= 0x9F)) return i;
    if ((r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069)) return i;  // bidi
    i += n;
  }
  return std::string_view::npos;
}

void CheckTruncate(std::string_view s, size_t limit) {
  std::string t = truncate(s, limit);
  QH_CHECK(t.size() <= limit, "truncate({}, {}) is {}: longer than the limit", Show(s), limit,
           Show(t));
  if (s.size() <= limit) {
    QH_CHECK(t == s, "truncate({}, {}) is {}: it fits", Show(s), limit, Show(t));
  } else if (limit > 3) {
    QH_CHECK(t.size() == limit && t.ends_with("...") && s.starts_with(t.substr(0, limit - 3)),
             "truncate({}, {}) is {}: want {} bytes of it and \"...\"", Show(s), limit, Show(t),
             limit - 3);
  } else {
    QH_CHECK(t == s.substr(0, limit), "truncate({}, {}) is {}", Show(s), limit, Show(t));
  }
}

}  // namespace
}  // namespace qh::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qh;
  using namespace qh::fuzz;
  std::string_view input = Input(data, size);

  std::string clean = ui::Clean(input);
  size_t at = FirstControl(clean);
  QH_CHECK(at == std::string_view::npos, "Clean of {} is {}: a control character at byte {}",
           Show(input), Show(clean), at);
  std::string twice = ui::Clean(clean);
  QH_CHECK(twice == clean, "Clean of {} is {}, and cleaned again {}", Show(input), Show(clean),
           Show(twice));
  if (FirstControl(input) == std::string_view::npos)
    QH_CHECK(clean == input, "Clean changed {}, which holds no control character, into {}",
             Show(input), Show(clean));

  // The widths the commands cut to, and every width around the input's length.
  for (size_t limit : {34, 40, 42, 44, 50, 60}) CheckTruncate(input, limit);
  for (size_t limit = 0; limit <= 8; ++limit) {
    CheckTruncate(input, limit);
    if (input.size() >= limit) CheckTruncate(input, input.size() - limit);
  }
  return 0;
}
