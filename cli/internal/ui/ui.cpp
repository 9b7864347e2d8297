/*
 * Builds styled text, escaped text and aligned tables as strings, and writes finished lines to the
 * standard streams. InitColor sets the one flag that the colour helpers read; until it runs,
 * output is plain. Outside text must pass through Clean before it is styled, since Clean would
 * turn the style sequences themselves into visible text. Tables are measured with Width, which
 * skips those sequences, so colour does not shift columns.
 */
#include "cli/internal/ui/ui.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/text/text.h"

namespace qh::ui {
namespace {

bool useColor = false;

// The closing reset ends every style, so text that follows a nested painted word loses the outer
// style too.
std::string paint(std::string_view code, std::string_view s) {
  if (!useColor) return std::string(s);
  return fmt::format("\x1b[{}m{}\x1b[0m", code, s);
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;  // errors on the streams are ignored
    // A write may take only part of the text; the loop goes on from the first unwritten byte.
    s.remove_prefix(size_t(n));
  }
}

// Length of the style sequence ESC "[" digits "m" at `s[i]`, or 0.
size_t styleAt(std::string_view s, size_t i) {
  if (s[i] != '\x1b' || i + 1 >= s.size() || s[i + 1] != '[') return 0;
  size_t j = i + 2;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  // At least one digit is required: for ESC[31m at 0, j stops at 4 and the length is 5, while
  // ESC[m gives 0.
  return (j < s.size() && s[j] == 'm' && j > i + 2) ? j - i + 1 : 0;
}

}  // namespace

void InitColor() {
  struct stat st{};
  const char* noColor = std::getenv("NO_COLOR");
  useColor = fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode) &&
             (noColor == nullptr || *noColor == '\0');
}

std::string Bold(std::string_view s) { return paint("1", s); }
std::string Dim(std::string_view s) { return paint("2", s); }
std::string Red(std::string_view s) { return paint("31", s); }
std::string Green(std::string_view s) { return paint("32", s); }
std::string Yellow(std::string_view s) { return paint("33", s); }
std::string Blue(std::string_view s) { return paint("34", s); }

std::string Clean(std::string_view s) {
  // Printable ASCII, the usual case, passes unchanged; long diffs are mostly that.
  if (std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n';
      }))
    return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t r = 0;
    size_t n = text::DecodeRune(s, i, r);
    if (c == '\t' || c == '\n') {
      out += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += '^';
      // Flipping this bit gives the caret letter: ESC, 0x1B, becomes '[' and DEL, 0x7F, becomes
      // '?'.
      out += char(c ^ 0x40);
    } else if ((n == 2 && r >= 0x80 && r <= 0x9F) || (n == 3 && text::IsBidiControl(r))) {
      out += fmt::format("\\u{:04x}", unsigned(r));
    } else if (n == 0 && c >= 0x80 && c <= 0x9F) {
      out += fmt::format("\\x{:02x}", unsigned(c));  // a lone C1 byte for 8-bit terminals
    } else {
      // With n at 0 a single byte is copied unchanged, and the index below still advances.
      out.append(s.substr(i, n == 0 ? 1 : n));
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

size_t Width(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = styleAt(s, i)) {
      i += n;
    } else {
      ++width;
      ++i;
    }
  }
  return width;
}

std::string RenderTable(const Rows& rows) {
  if (rows.empty()) return "";
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size() && c < widths.size(); ++c)
      widths[c] = std::max(widths[c], Width(row[c]));
  std::string out;
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      out += row[c];
      if (c + 1 == row.size()) break;
      // Cells beyond the first row's column count share no width, so they are followed by just two
      // spaces.
      size_t width = c < widths.size() ? widths[c] : Width(row[c]);
      out.append(width - Width(row[c]) + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

void SayLine(std::string_view line) { writeAll(STDOUT_FILENO, std::string(line) + "\n"); }

void WarnLine(std::string_view message) {
  writeAll(STDERR_FILENO, fmt::format("{} {}\n", Yellow("warning:"), message));
}

void FailLine(std::string_view message) {
  writeAll(STDERR_FILENO, fmt::format("{} {}\n", Red("error:"), message));
  // exit does not unwind the stack, so destructors of the callers' local objects do not run.
  std::exit(1);
}

void Table(const Rows& rows) {
  std::string text = RenderTable(rows);
  for (size_t start = 0; start < text.size();) {
    // Every row ends in a line feed, so this search always finds one.
    size_t end = text.find('\n', start);
    SayLine(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace qh::ui
