#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Test support shared by both programs' tests: temporary directories and
// runners for started programs.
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

// A program started in the background by `Start`, its output read as it comes.
class Running {
 public:
  Running(int pid, int out, int err);
  // Kills the program when it still runs, and waits for it.
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Sends `signal` to the program (not to its children).
  void signal(int signal) const;
  // Waits for the end; the output as `RunProgram` gives it (a signal's end
  // shows as status -1 and a last line of `err` naming the signal).
  Output wait();

 private:
  int pid_;
  bool waited_ = false;
  std::thread reader_;
  Output o_;
};

// Runs a program with arguments, exactly the given environment, in `cwd` (when
// not empty), with `input` on a pipe to its standard input; captures both
// streams. The program is looked up on this process's PATH.
Output RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& cwd, const std::string& input = "");

// The same, with standard input the null device, without waiting.
std::unique_ptr<Running> Start(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, const std::string& cwd);

// The same, with standard output on a pseudo-terminal (so colour is on unless
// NO_COLOR says otherwise); standard error stays a pipe, standard input is the
// null device. A failed start shows as status 126 (the directory) or 127 (the
// program), the way a shell reports it.
Output RunTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& cwd);

// A prompt a program writes on standard error, and the line typed in answer.
struct Typed {
  std::string prompt, typed;
};

// The same, with standard input and output on a pseudo-terminal that echoes
// what is typed, as a terminal does, and standard error on a pipe: each
// answer is typed, with a new line, once standard error shows its prompt
// (after the previous answer's). A program still running 30 s after the
// last thing it wrote is killed.
Output RunTyping(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& cwd, const std::vector<Typed>& answers);

// `env` with the sanitizers' options set for a started program: a report
// exits with asanExitCode or ubsanExitCode (not the 1 of a failing command),
// added to whatever options `env` gives.
std::vector<std::string> SanitizerEnv(std::vector<std::string> env);

}  // namespace qh::testutil
