#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/testutil/qh.h"
#include "cli/testutil/service_fixture.h"
#include "common/text/text.h"

// The completions as each shell loads and runs them, against the real qh and
// the scripted service.
namespace qh {
namespace {

using testing::ElementsAreArray;
using testing::IsEmpty;
using testutil::Json;
using Words = std::vector<std::string>;

// How to ask one shell: its driver script (beside this file) with the
// completion the build wrote for it; the command line goes last.
struct Shell {
  std::string name;
  Words argv;
};

const std::string ask = QH_ASK_DIR, built = QH_COMPLETIONS_DIR;
const std::vector<Shell> shells = {
    {"bash", {"bash", "--norc", "--noprofile", ask + "/ask.bash", built + "/bash/qh"}},
    {"zsh", {"zsh", "-f", ask + "/ask.zsh", built + "/zsh"}},
    {"fish", {"fish", "--no-config", ask + "/ask.fish", built + "/fish"}},
};

Words lines(const std::string& s) {
  Words out;
  for (auto line : text::Split(s, '\n'))
    if (!line.empty()) out.emplace_back(line);
  return out;
}

Words sorted(Words w) {
  std::sort(w.begin(), w.end());
  return w;
}

// The rows of the table the completions are written from: words to the
// operand and the flags (their names, without "=what").
struct Row {
  std::string operand;
  std::set<std::string> flags;
};

std::map<std::string, Row> commandTable() {
  std::map<std::string, Row> rows;
  const std::string table = testutil::ReadFile(QH_COMMANDS_TABLE);
  for (auto line : text::Split(table, '\n')) {
    if (line.empty() || line.starts_with('#')) continue;
    auto fields = text::Split(line, '|');
    Row row{std::string(text::TrimSpace(fields.at(1))), {}};
    for (auto flag : text::Split(text::TrimSpace(fields.at(2)), ' '))
      if (!flag.empty()) row.flags.emplace(flag.substr(0, flag.find('=')));
    rows[std::string(text::TrimSpace(fields.at(0)))] = row;
  }
  return rows;
}

// A signed-in qh (through the environment) on the search path, where the
// completions find it, in a directory of its own.
class Completion : public testutil::SignedInTest {
 protected:
  Completion() {
    std::string bin = std::filesystem::path(QH_BINARY).parent_path();
    const char* path = std::getenv("PATH");
    qh.setEnv("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
    chdir(qh.home());
  }

  void chdir(const std::string& dir) {
    dir_ = dir;
    qh.chdir(dir);
  }

  // What `shell` offers for `line`, sorted. The shell must say nothing else.
  Words complete(const Shell& shell, const std::string& line) {
    Words argv = shell.argv;
    argv.push_back(line);
    auto r = testutil::RunProgram(argv, qh.environment(), dir_);
    EXPECT_EQ(r.err, "") << line;
    EXPECT_EQ(r.status, 0) << line;
    return sorted(lines(r.out));
  }

  std::string dir_;
};

// The commands that the help screen lists.
Words helpCommands(const std::string& help) {
  static const std::regex row("\n  ([a-z]+)  ");
  auto listed = help.substr(help.find("Commands\n"));
  listed = listed.substr(0, listed.find("\n\n"));
  Words out;
  for (std::sregex_iterator it(listed.begin(), listed.end(), row), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

// What the usage line in `err`, if any, says of a command: its operand and
// flags ("usage: qh checkout <change-id> [--branch name]"), or the
// sub-commands of a family ("usage: qh auth <login|logout|status>").
struct Usage {
  Row row;
  Words subcommands;
};

Usage usageOf(const std::string& err) {
  static const std::regex usage("error: usage: qh [^\n]*"), flag(" \\[(--?[a-z-]+)"),
      operand(" <([a-z-]+)>"), family(" <([a-z]+(\\|[a-z]+)+)>");
  Usage out;
  std::smatch m;
  if (!std::regex_search(err, m, usage)) return out;
  const std::string line = m.str();
  for (std::sregex_iterator it(line.begin(), line.end(), flag), end; it != end; ++it)
    out.row.flags.insert((*it)[1]);
  if (std::regex_search(line, m, operand)) out.row.operand = m[1];
  if (std::regex_search(line, m, family)) {
    const std::string words = m[1];
    for (auto w : text::Split(words, '|')) out.subcommands.emplace_back(w);
  }
  return out;
}

// Every command of the help screen and every sub-command that a usage line
// names are in the table, with the operand and the flags that their usage
// lines name, and the table has nothing else.
TEST_F(Completion, TheTableHoldsWhatTheProgramTakes) {
  // Signed out, so that no command gets far; any request goes to the scripted service.
  qh.unsetEnv("QUILLHOUSE_TOKEN");
  std::map<std::string, Row> program;
  for (const auto& command : helpCommands(qh.run({"help"}).out)) {
    auto usage = usageOf(qh.run({command}).err);
    program[command] = usage.row;
    for (const auto& sub : usage.subcommands)
      program[fmt::format("{} {}", command, sub)] = usageOf(qh.run({command, sub}).err).row;
  }
  ASSERT_TRUE(program.contains("auth login")) << "no usage line was read";

  auto table = commandTable();
  table.erase("");  // qh itself
  // Sub-commands that came after their family's usage line was fixed are not
  // in it: the program must take them, and their own usage lines are read.
  for (const auto& [words, row] : table) {
    auto space = words.find(' ');
    if (space == std::string::npos || program.contains(words)) continue;
    auto r = qh.run({words.substr(0, space), words.substr(space + 1)});
    EXPECT_EQ(r.err.find("unknown subcommand"), std::string::npos) << words << ": " << r.err;
    program[words] = usageOf(r.err).row;
  }
  for (const auto& [words, row] : program) {
    SCOPED_TRACE(words);
    ASSERT_TRUE(table.contains(words));
    if (!row.operand.empty()) {
      EXPECT_EQ(table[words].operand, row.operand);
    }
    for (const auto& flag : row.flags) EXPECT_TRUE(table[words].flags.contains(flag)) << flag;
  }
  for (const auto& [words, row] : table) EXPECT_TRUE(program.contains(words)) << words;
}

TEST_F(Completion, CommandsSubcommandsAndFlags) {
  const Words commands = {"auth",   "change", "checkout", "help", "init",
                          "review", "stack",  "submit",   "sync", "version"};
  struct Case {
    std::string line;
    Words offered;
  };
  const std::vector<Case> cases = {
      {"qh ", commands},
      {"qh ch", {"change", "checkout"}},
      {"qh -", {"--help", "--version", "-h", "-v"}},
      {"qh auth ", {"login", "logout", "status"}},
      {"qh stack ", {"create", "land", "link", "list", "reviewers", "status"}},
      {"qh stack li", {"link", "list"}},
      {"qh change ", {"list", "view"}},
      {"qh review ", {"list", "resolve", "show", "submit"}},
      {"qh review submit chg_0123456789ab --n", {"--note"}},
      {"qh stack land chg_0123456789ab -", {"--dry-run", "-n"}},
      {"qh auth login -", {"--server"}},
      {"qh stack create Name --", {"--base", "--description", "--repo"}},
      {"qh stack create Name --repo acme/pay --d", {"--description"}},
      {"qh stack link stk_1 -", {"--base"}},
      {"qh submit -", {"--dry-run", "-n"}},
      {"qh sync -", {"--no-fetch"}},
      {"qh review show chg_0123456789ab -", {"--full"}},
      {"qh checkout chg_0123456789ab -", {"--branch"}},
      // A flag's value, and an operand that is not a change: nothing to offer.
      {"qh auth login --server ", {}},
      {"qh stack create Name --base ", {}},
      {"qh stack link ", {}},
      // The operand is the first word whatever it looks like, so no flag there.
      {"qh stack create -", {}},
      // qh's own flags stand only first; words no table row has lead nowhere.
      {"qh auth -", {}},
      {"qh auth login ", {}},
      {"qh nosuch -", {}},
      {"qh version ", {}},
  };
  for (const auto& shell : shells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shell.name + ": " + c.line);
      EXPECT_THAT(complete(shell, c.line), ElementsAreArray(c.offered));
    }
  }
  EXPECT_THAT(svc.requests(), IsEmpty());
}

const std::string changesTarget = "/api/v1/stacks/stk_1/changes";
const std::string queueTarget = "/api/v1/reviews/pending";

// A working copy linked to a stack. The stack and the review queue each hold
// two changes, one of them in both, and an identifier of another form that is
// never offered.
class ChangeIds : public Completion {
 protected:
  ChangeIds() {
    testutil::WriteFile(linked.path() + "/.git/quillhouse/stack.json",
                        R"({"stack_id":"stk_1","base":"main","branch":"work"})");
    chdir(linked.path());
  }

  void serveStack() {
    svc.on("GET", changesTarget, Json(200, R"({"stack":{"id":"stk_1","name":"Pay","repo":"a/p"},
      "changes":[{"position":1,"id":"chg_aaaaaaaaaaaa","state":"open","revisions":1,"title":"A"},
                 {"position":2,"id":"chg_bbbbbbbbbbbb","state":"open","revisions":2,"title":"B"},
                 {"position":3,"id":"odd id","state":"open","revisions":2,"title":"C"}]})"));
  }

  void serveQueue() {
    svc.on("GET", queueTarget, Json(200, R"({"changes":[
      {"id":"chg_bbbbbbbbbbbb","title":"B","author":"ana","revisions":2},
      {"id":"chg_cccccccccccc","title":"C","author":"bo","revisions":1},
      {"id":"chg_ddd\u001b","title":"D","author":"cy","revisions":1}]})"));
  }

  testutil::TempDir linked;
};

TEST_F(ChangeIds, FromTheLinkedStackAndTheReviewQueue) {
  serveStack();
  serveQueue();
  const Words all = {"chg_aaaaaaaaaaaa", "chg_bbbbbbbbbbbb", "chg_cccccccccccc"};
  for (const auto& shell : shells) {
    for (std::string line : {"qh change view ", "qh review show ", "qh checkout "}) {
      SCOPED_TRACE(shell.name + ": " + line);
      EXPECT_THAT(complete(shell, line), ElementsAreArray(all));
      EXPECT_THAT(complete(shell, line + "chg_c"), ElementsAreArray({"chg_cccccccccccc"}));
    }
    // Only the operand's place takes an identifier.
    EXPECT_THAT(complete(shell, "qh checkout chg_aaaaaaaaaaaa "), IsEmpty()) << shell.name;
  }
}

TEST_F(ChangeIds, OutsideALinkedWorkingCopyOnlyTheQueue) {
  testutil::TempDir unlinked;
  chdir(unlinked.path());
  serveQueue();
  for (const auto& shell : shells) {
    SCOPED_TRACE(shell.name);
    EXPECT_THAT(complete(shell, "qh checkout "),
                ElementsAreArray({"chg_bbbbbbbbbbbb", "chg_cccccccccccc"}));
  }
  EXPECT_THAT(targets(), testing::Each("GET " + queueTarget));
}

// Signed out, no service, or a service that never answers: nothing is
// offered, nothing is said, and the shell is back within the time limit.
TEST_F(ChangeIds, NothingWhenQhCannotAnswer) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"signed out", {{"QUILLHOUSE_TOKEN", ""}}},
      // Nothing listens on port 1 of this machine.
      {"offline", {{"QUILLHOUSE_SERVER", "http://127.0.0.1:1"}}},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] : c.env) qh.setEnv(name, value);
    for (const auto& shell : shells) {
      SCOPED_TRACE(shell.name + ", " + c.name);
      EXPECT_THAT(complete(shell, "qh change view "), IsEmpty());
    }
    qh.setEnv("QUILLHOUSE_TOKEN", "tok");
    qh.setEnv("QUILLHOUSE_SERVER", svc.url());
  }
  EXPECT_THAT(targets(), IsEmpty());

  testutil::Answer hang;
  hang.hang = true;
  svc.on("GET", changesTarget, hang);
  for (const auto& shell : shells) {
    SCOPED_TRACE(shell.name + ", hanging service");
    auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(complete(shell, "qh review show "), IsEmpty());
    // The time limit is two seconds; qh alone would wait a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace qh
