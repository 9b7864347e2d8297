#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace qh {

// An error value: the text the user sees, and for a wrapped error the error it
// wraps. `status` is set only on the service's own error answers (its HTTP
// status); `tag` marks a sentinel that is told apart by identity, not text.
struct Err {
  std::string message;
  std::shared_ptr<const Err> cause;
  int status = 0;
  const void* tag = nullptr;
};

template <class T>
using Result = std::expected<T, Err>;
using Status = std::expected<void, Err>;

// A plain error with the given text.
inline Err Error(std::string message) { return Err{std::move(message), nullptr, 0, nullptr}; }

template <class... A>
Err Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// An error whose text is already formatted around `cause`, which it keeps.
inline Err Wrap(std::string message, Err cause) {
  return Err{std::move(message), std::make_shared<const Err>(std::move(cause)), 0, nullptr};
}

// "<phrase>: <cause's text>", keeping `cause`: the "%w" of the user's messages.
template <class... A>
Err Wrapf(Err cause, fmt::format_string<A...> phrase, A&&... args) {
  std::string message = fmt::format(phrase, std::forward<A>(args)...);
  message += ": ";
  message += cause.message;
  return Wrap(std::move(message), std::move(cause));
}

inline std::unexpected<Err> Unexpected(Err e) { return std::unexpected<Err>(std::move(e)); }

}  // namespace qh

// Errors print as their message, the "%v" of the user's messages.
template <>
struct fmt::formatter<qh::Err> : fmt::formatter<std::string_view> {
  auto format(const qh::Err& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
