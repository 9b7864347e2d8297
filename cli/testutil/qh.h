#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testutil/testutil.h"

// The real qh binary, run for a test in an isolated environment.
namespace qh::testutil {

// Runs build/qh with its own HOME and QUILLHOUSE_CONFIG_DIR under a temporary
// directory, the caller's PATH, and no inherited QUILLHOUSE_* or NO_COLOR.
class Qh {
 public:
  Qh();
  // Where the run's configuration file lives.
  std::string configDir() const { return home_ / "config"; }
  std::string home() const { return home_.path(); }
  // Sets (or with an empty value, sets empty) a variable for later runs.
  void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  void unsetEnv(const std::string& name) { env_.erase(name); }
  // The directory runs start in; the home directory by default.
  void chdir(const std::string& dir) { cwd_ = dir; }

  Output run(const std::vector<std::string>& args, const std::string& input = "") const;
  // Like `run`, on a terminal as RunTerminal gives it.
  Output runTerminal(const std::vector<std::string>& args) const;
  // Like `run` with standard input the null device, without waiting.
  std::unique_ptr<Running> start(const std::vector<std::string>& args) const;

  std::vector<std::string> environment() const;

 private:
  TempDir home_;
  std::map<std::string, std::string> env_;
  std::string cwd_;
};

}  // namespace qh::testutil
