// Paths as git lists them (`diff-tree --name-only`), read back by `unquotePath`.
//
// Any bytes as a path, quoted the way git quotes it (with core.quotePath on,
// and off), must come back whole. Any bytes as a line must either be taken as
// they stand or be a quoted form, which is always longer than the path it holds.

#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "cli/internal/gitutil/git.h"

namespace qh::fuzz {
namespace {

// git's C-style quoting of a path: double quotes around it when it holds a
// control byte, a double quote, a backslash or DEL (and, with `highBytes`,
// any byte from 0x80 up); the usual backslash letters, octal for the rest.
std::string GitQuote(std::string_view path, bool highBytes) {
  auto special = [&](unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\' || c == 0x7f || (highBytes && c >= 0x80);
  };
  bool quote = false;
  for (unsigned char c : path) quote = quote || special(c);
  if (!quote) return std::string(path);
  std::string out = "\"";
  for (unsigned char c : path) {
    if (!special(c)) {
      out += char(c);
      continue;
    }
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += fmt::format("\\{:03o}", c);
    }
  }
  return out + "\"";
}

}  // namespace
}  // namespace qh::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qh;
  using namespace qh::fuzz;
  std::string_view input = Input(data, size);

  for (bool highBytes : {true, false}) {
    std::string line = GitQuote(input, highBytes);
    std::string back = gitutil::unquotePath(line);
    QH_CHECK(back == input, "path {} listed as {} reads back as {}", Show(input), Show(line),
             Show(back));
  }

  std::string read = gitutil::unquotePath(input);
  QH_CHECK(read == input ||
               (read.size() < input.size() && input.starts_with('"') && input.ends_with('"')),
           "line {} reads as {}", Show(input), Show(read));
  return 0;
}
