/*
 * Finds, reads and writes the user's config.json. Dir picks the directory from the environment on
 * every call, and Load and Save both build the file path from it, so they agree as long as the
 * variables stay the same. Load layers its sources: the default server, then the file, then the
 * environment overrides. Save writes whatever the Config holds in memory, including overrides that
 * Load applied.
 */
#include "cli/internal/config/config.h"

#include <cstdlib>

#include "common/fsys/fsys.h"

namespace qh::config {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The platform's per-user configuration directory, as XDG describes it.
Result<std::string> userConfigDir() {
  if (auto xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) {
    if (xdg.starts_with('/')) return xdg;
    return Unexpected(Error("path in $XDG_CONFIG_HOME is relative"));
  }
  if (auto home = env("HOME"); !home.empty()) return fsys::Join(home, ".config");
  return Unexpected(Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
}

Result<std::string> path() {
  auto dir = Dir();
  if (!dir) return dir;
  return fsys::Join(*dir, "config.json");
}

// The keys keep this insertion order in the file. An empty token or handle is left out, while the
// server is written even when empty.
std::string encode(const Config& c) {
  codec::Value v = codec::Value::object();
  v["server"] = c.Server;
  if (!c.Token.empty()) v["token"] = c.Token;
  if (!c.Handle.empty()) v["handle"] = c.Handle;
  return codec::Indented(v);
}

// Applies QUILLHOUSE_SERVER and QUILLHOUSE_TOKEN, when set and not empty.
void applyEnv(Config& c) {
  if (auto server = env("QUILLHOUSE_SERVER"); !server.empty()) c.Server = server;
  if (auto token = env("QUILLHOUSE_TOKEN"); !token.empty()) c.Token = token;
}

}  // namespace

void Describe(codec::Fields& f, Config& c) {
  f.add("server", c.Server).add("token", c.Token).add("handle", c.Handle);
}

Result<std::string> Dir() {
  if (auto dir = env("QUILLHOUSE_CONFIG_DIR"); !dir.empty()) return dir;
  auto base = userConfigDir();
  // With a relative $XDG_CONFIG_HOME this still falls back to $HOME; the error remains only when
  // $HOME is empty too.
  if (!base) {
    auto home = env("HOME");
    if (home.empty()) return Unexpected(Wrapf(base.error(), "could not find a config directory"));
    base = fsys::Join(home, ".config");
  }
  return fsys::Join(*base, "quillhouse");
}

Loaded Load() {
  Loaded out{Config{std::string(defaultServer), "", ""}, std::nullopt};
  auto file = path();
  if (!file) {
    out.error = file.error();
    return out;
  }
  auto data = fsys::ReadFile(*file);
  if (!data) {
    out.error = Wrapf(data.error(), "could not read {}", *file);
    return out;
  }
  const std::optional<std::string>& text = *data;
  // No value means the file does not exist, which is no error; an existing empty file goes on to
  // the parser and fails.
  if (!text.has_value()) {
    applyEnv(out.config);
    return out;
  }
  if (auto s = codec::DecodeText(text.value(), out.config); !s) {
    out.error = Wrapf(s.error(), "{} is not valid JSON", *file);
    return out;
  }
  // A file with "server":"" has overwritten the default set above, so it is put back.
  if (out.config.Server.empty()) out.config.Server = defaultServer;
  applyEnv(out.config);
  return out;
}

Status Config::Save() const {
  auto dir = Dir();
  if (!dir) return Unexpected(dir.error());
  if (auto s = fsys::MakeDirs(*dir, 0700); !s)
    return Unexpected(Wrapf(s.error(), "could not create {}", *dir));
  auto file = fsys::Join(*dir, "config.json");
  if (auto s = fsys::WriteAtomic(file, encode(*this), 0600); !s)
    return Unexpected(Wrapf(s.error(), "could not write {}", file));
  return {};
}

// The fields are emptied in memory even if the save then fails.
Status Config::Clear() {
  Token.clear();
  Handle.clear();
  return Save();
}

std::string Location() {
  auto file = path();
  return file ? *file : "the config directory";
}

}  // namespace qh::config
