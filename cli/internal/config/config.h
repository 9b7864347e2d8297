#pragma once

#include <string>
#include <string_view>

#include "common/codec/codec.h"
#include "common/errs/errs.h"

// The user's settings between runs: which service, the token and the handle.
namespace qh::config {

// The service's public base URL, for configurations without a server of their own.
inline constexpr std::string_view defaultServer = "https://quillhouse.dev";

struct Config {
  std::string Server;
  std::string Token;
  std::string Handle;

  // Writes the configuration to the file (mode 0600, directory 0700).
  Status Save() const;
  // Empties the token and the handle and saves.
  Status Clear();
  bool SignedIn() const { return !Token.empty(); }
};

// The configuration directory: QUILLHOUSE_CONFIG_DIR, else "quillhouse" under
// the user's configuration directory.
Result<std::string> Dir();

// The loaded configuration with the environment overrides. On an error it is
// still filled: the default server and any members decoded before the error,
// without the overrides.
struct Loaded {
  Config config;
  std::optional<Err> error;
};
Loaded Load();

// The file's path for messages, or "the config directory".
std::string Location();

// The members of the config file.
void Describe(codec::Fields& f, Config& c);

}  // namespace qh::config
