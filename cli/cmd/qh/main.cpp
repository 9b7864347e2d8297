/*
 * Turns the command line into one handler call: Main answers help and the version flags itself,
 * then looks the first word up in commandTable and passes on the words after it. subcommand does
 * the same one level down, with a table its caller supplies. Success returns 0; failure does not
 * come back, since failWith and the unknown-word cases end the run in ui::Fail. The small text
 * helpers at the end serve the commands' messages.
 */
#include "cli/cmd/qh/main.h"

#include <csignal>

#include "cli/cmd/qh/auth.h"
#include "cli/cmd/qh/change.h"
#include "cli/cmd/qh/checkout.h"
#include "cli/cmd/qh/init.h"
#include "cli/cmd/qh/review.h"
#include "cli/cmd/qh/stack.h"
#include "cli/cmd/qh/submit.h"
#include "cli/cmd/qh/sync.h"
#include "cli/internal/config/config.h"
#include "cli/internal/gitutil/git.h"
#include "cli/internal/ui/ui.h"
#include "common/text/text.h"
#include "common/version.h"

namespace qh {
namespace {

// usage prints the rows in this order. help has no handler because Main deals with that word
// before the lookup.
std::vector<Command> commandTable() {
  return {
      {"auth", "Sign in, sign out, or check who you are", runAuth},
      {"stack", "Create a stack, list stacks, or compare one to your branch", runStack},
      {"submit", "Push your commits as a stack of changes", runSubmit},
      {"sync", "Rebase the stack on its base and repush what moved", runSync},
      {"change", "List or inspect changes", runChange},
      {"review", "See what is waiting on you, and read a diff", runReview},
      {"checkout", "Check out someone else's change locally", runCheckout},
      {"init", "Install the commit hook that adds Change-Id trailers", runInit},
      {"version", "Print the version", runVersion},
      {"help", "Print this help", nullptr},
  };
}

void usage(const std::vector<Command>& commands) {
  ui::Say("{} - Quillhouse on the command line", ui::Bold("qh"));
  ui::Say("");
  ui::Say("{}", ui::Bold("Usage"));
  ui::Say("  qh <command> [arguments]");
  ui::Say("");
  ui::Say("{}", ui::Bold("Commands"));
  ui::Rows rows;
  for (const auto& c : commands) rows.push_back({"  " + c.name, ui::Dim(c.summary)});
  ui::Table(rows);
  ui::Say("");
  ui::Say("{}", ui::Bold("Getting started"));
  ui::Say("  qh auth login              Sign in with your Quillhouse account");
  ui::Say("  qh stack create \"My work\"  Start a stack from this branch");
  ui::Say("  qh submit                  Push your commits for review");
  ui::Say("");
  ui::Say("{}", ui::Dim(fmt::format("Docs: {}/docs/cli", config::defaultServer)));
}

// The error's text as its line shows it: control characters made visible and
// every further line indented, so that no text from the service or git can
// start a line of its own that reads as qh's.
std::string errorText(std::string_view message) {
  std::string out;
  for (char c : ui::Clean(message)) {
    out += c;
    // The line break itself stays: a message of two lines, a and b, shows b two spaces in.
    if (c == '\n') out += "  ";
  }
  return out;
}

}  // namespace

// The empty case needs its own answer, as args.begin() + 1 would run past the end.
Args rest(const Args& args) { return args.empty() ? Args{} : Args(args.begin() + 1, args.end()); }

void runVersion(const Args&) { ui::Say("qh {}", version); }

int Main(const Args& args) {
  // Writes to a closed pipe must fail with an error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  ui::InitColor();
  auto commands = commandTable();
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    usage(commands);
    return 0;
  }
  if (args[0] == "-v" || args[0] == "--version") {
    runVersion({});
    return 0;
  }
  for (const auto& c : commands) {
    // A row without a handler is passed over, so it would end in the unknown command error instead
    // of calling null.
    if (c.name == args[0] && c.handler) {
      c.handler(rest(args));
      return 0;
    }
  }
  ui::Fail("unknown command {}. Run qh help to see what there is.", text::Quote(args[0]));
}

void subcommand(const Args& args, const std::map<std::string, Handler>& table,
                std::string_view usage) {
  // Fail does not return, so args[0] below is read only when there is one.
  if (args.empty()) ui::Fail("{}", usage);
  auto it = table.find(args[0]);
  if (it == table.end()) ui::Fail("unknown subcommand {}. {}", text::Quote(args[0]), usage);
  it->second(rest(args));
}

void failWith(const Err& e, std::string_view context) {
  // Without this case an empty context would leave a bare colon before the message.
  if (context.empty()) ui::Fail("{}", errorText(e.message));
  ui::Fail("{}: {}", context, errorText(e.message));
}

void requireGit() { must(gitutil::Available()); }

std::string plural(std::int64_t n, std::string_view word) {
  // Only 1 takes the bare word: 0 gives "0 changes".
  return n == 1 ? fmt::format("{} {}", n, word) : fmt::format("{} {}s", n, word);
}

// The limit counts bytes and includes the dots: at 40, a title of 41 bytes keeps its first 37.
std::string truncate(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // Under four bytes there is no room for the dots beside any of the text.
  if (limit <= 3) return std::string(s.substr(0, limit));
  return std::string(s.substr(0, limit - 3)) + "...";
}

}  // namespace qh
