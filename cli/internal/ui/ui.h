#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The terminal layer: the one colour decision, styled words, lines on standard
// output, warnings and fatal errors on standard error, and aligned tables.
namespace qh::ui {

using Rows = std::vector<std::vector<std::string>>;

// Decides once whether colour is used: standard output is a character device
// and NO_COLOR is unset or empty. Called at start-up before any command runs.
void InitColor();

std::string Bold(std::string_view s);
std::string Dim(std::string_view s);
std::string Red(std::string_view s);
std::string Green(std::string_view s);
std::string Yellow(std::string_view s);
std::string Blue(std::string_view s);

// Text that came from outside (the service, git) made safe to print: C0 controls
// other than tab and line feed and DEL are shown in caret form, C1 and
// bidirectional controls in \u form (a lone C1 byte in \x form).
std::string Clean(std::string_view s);

// Byte length of `s` without the style sequences this module adds.
size_t Width(std::string_view s);

// The table as text: columns padded to their widest cell, two spaces between,
// the last cell of each row unpadded, one line feed after every row.
std::string RenderTable(const Rows& rows);

void SayLine(std::string_view line);
void WarnLine(std::string_view message);
[[noreturn]] void FailLine(std::string_view message);

template <class... A>
void Say(fmt::format_string<A...> f, A&&... args) {
  SayLine(fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void Warn(fmt::format_string<A...> f, A&&... args) {
  WarnLine(fmt::format(f, std::forward<A>(args)...));
}
// Prints "error:" and the message on standard error and ends the run with status 1.
template <class... A>
[[noreturn]] void Fail(fmt::format_string<A...> f, A&&... args) {
  FailLine(fmt::format(f, std::forward<A>(args)...));
}

void Table(const Rows& rows);

}  // namespace qh::ui
