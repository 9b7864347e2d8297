#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Test support shared by every folder's tests: temporary directories and a
// runner for the real qh binary in an isolated environment.
namespace qh::testutil {

// A fresh directory, removed with everything in it when the value goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // `path()` joined with `rel`.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);
// The file's permission bits, or -1 when it does not exist.
int FileMode(const std::string& path);

// The exit statuses of AddressSanitizer and UndefinedBehaviorSanitizer reports
// in the programs that tests start.
inline constexpr int asanExitCode = 86;
inline constexpr int ubsanExitCode = 87;

struct Output {
  std::string out;
  std::string err;
  // The exit status; -1 when the program did not start or did not exit (a
  // signal ended it), and then `err` ends with a line saying why.
  int status = -1;
};

// A program started in the background by `Qh::start`, its output read as it comes.
class Running {
 public:
  Running(int pid, int out, int err);
  // Kills the program when it still runs, and waits for it.
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Sends `signal` to the program (not to its children).
  void signal(int signal) const;
  // Waits for the end; the output as `Qh::run` gives it (a signal's end
  // shows as status -1 and a last line of `err` naming the signal).
  Output wait();

 private:
  int pid_;
  bool waited_ = false;
  std::thread reader_;
  Output o_;
};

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
  // Like `run`, with standard output on a pseudo-terminal (so colour is on unless
  // NO_COLOR says otherwise); standard error stays a pipe, standard input is the
  // null device. A failed start shows as status 126 (the directory) or 127 (the
  // program), the way a shell reports it.
  Output runTerminal(const std::vector<std::string>& args) const;
  // Like `run` with standard input the null device, without waiting.
  std::unique_ptr<Running> start(const std::vector<std::string>& args) const;

  std::vector<std::string> environment() const;

 private:
  TempDir home_;
  std::map<std::string, std::string> env_;
  std::string cwd_;
};

// Runs a program with arguments, exactly the given environment, in `cwd` (when
// not empty), with `input` on a pipe to its standard input; captures both
// streams. The program is looked up on this process's PATH.
Output RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& cwd, const std::string& input = "");

}  // namespace qh::testutil
