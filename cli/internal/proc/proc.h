#pragma once

#include <signal.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Starting other programs: found on the search path, given an argument vector,
// never through a shell.
namespace qh::proc {

struct Options {
  // Written to the program's standard input while its output is read; with no
  // value, standard input is the null device.
  std::optional<std::string> input = {};
  // NAME=value entries added to the inherited environment; a later entry of a
  // name replaces any earlier one, inherited or added.
  std::vector<std::string> env = {};
  // When false, the program's environment is `env` alone, nothing inherited.
  bool inheritEnv = true;
  // The directory the program starts in; empty: the current one.
  std::string dir = {};
};

// What a finished run left behind. Both streams are captured whole.
struct Output {
  std::string out;
  std::string err;
  // The exit status when the program ran and exited; -1 when it could not be
  // started or was ended by a signal.
  int exitStatus = -1;
  // Empty on success; otherwise "exit status N" for a non-zero exit, or a
  // sentence saying why the program did not start or that a signal ended it.
  std::string failure;

  bool ok() const { return failure.empty(); }
};

// Runs `program` (looked up on this process's PATH, whatever `options.env`
// says, unless it holds a "/") with `args` after it, and waits for it to end.
Output Run(const std::string& program, const std::vector<std::string>& args,
           const Options& options = {});

// Starts `program` with `args` and returns at once: its standard streams are
// the null device, it is never waited for, leaves no zombie behind, and every
// failure is ignored. For handing an address to a browser.
void Start(const std::string& program, const std::vector<std::string>& args);

// Where `name` would be found on PATH without running it: the first regular,
// executable file; a name holding "/" is checked as it stands. Nothing when
// there is none.
std::optional<std::string> LookPath(std::string_view name);

// `base` followed by `extra`, with every entry whose name appears again later
// removed, so each name occurs once and the last one wins. (The C library's
// lookup takes the first match, so duplicates must not reach a child.)
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& extra);

// Holds SIGINT, SIGTERM and SIGHUP back from this process, and from the
// programs `Run` starts meanwhile, while the value lives: for work that must
// not stop half done. A held signal that arrived takes its usual effect when
// the value goes away (the process ends, as it would have). Signals that the
// process ignores are left alone.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  // A held signal that has arrived, or 0. Safe to ask from any thread.
  int Pending() const;

 private:
  sigset_t held_, old_, outer_;
};

}  // namespace qh::proc
