#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// What every harness shares. A property that does not hold prints what differed
// and aborts, which libFuzzer records as a crash together with the input.
namespace qh::fuzz {

// The harness's input as text.
inline std::string_view Input(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Bytes as a report shows them: printable ASCII kept, everything else \xNN, so
// the report itself is safe to print whatever the input holds.
inline std::string Show(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
      out += char(c);
    else
      out += fmt::format("\\x{:02x}", c);
  }
  return out + "\"";
}

// The UTF-8 form of a scalar value, written from the standard's table.
inline std::string EncodeUTF8(char32_t r) {
  std::string out;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
  return out;
}

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "\nproperty failed: %s\n", what.c_str());
  std::abort();
}

}  // namespace qh::fuzz

// Checks a property; the message (fmt format and arguments) is built only when it fails.
#define QH_CHECK(cond, ...)                                  \
  do {                                                       \
    if (!(cond)) ::qh::fuzz::Fail(fmt::format(__VA_ARGS__)); \
  } while (0)
