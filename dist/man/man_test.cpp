#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/testutil/qh.h"
#include "common/text/text.h"

// The manual pages as the build writes them.
namespace qh {
namespace {

using testutil::ReadFile;
using testutil::RunProgram;

std::string page(const std::string& name) { return ReadFile(std::string(QH_MAN_DIR) + "/" + name); }

// The text of each subsection (.SS) of a page, by its title.
std::map<std::string, std::string> subsections(const std::string& roff) {
  std::map<std::string, std::string> out;
  std::string* current = nullptr;
  for (auto line : text::Split(roff, '\n')) {
    if (line.starts_with(".SH ")) current = nullptr;
    if (line.starts_with(".SS ")) {
      current = &out[std::string(line.substr(4))];
      continue;
    }
    if (current) current->append(line).append("\n");
  }
  return out;
}

// A word as the pages set commands and flags: in bold.
std::string bold(const std::string& word) { return "\\fB" + word + "\\fR"; }

// Whether `roff` shows the command line "qh <words>" in bold, alone or
// followed by more words (a family before its sub-commands).
bool showsCommand(const std::string& roff, const std::string& words) {
  std::string start = "\\fBqh " + words;
  return roff.find(start + "\\fR") != std::string::npos ||
         roff.find(start + " ") != std::string::npos;
}

TEST(ManualPages, MandocFindsNoErrors) {
  for (std::string name : {"qh.1", "qhd.8"}) {
    SCOPED_TRACE(name);
    auto r = RunProgram(
        {"mandoc", "-T", "lint", "-W", "error", std::string(QH_MAN_DIR) + "/" + name}, {}, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// Every command of the help screen has a section of qh(1), which names each of
// its sub-commands and flags that the completions know.
TEST(ManualPages, QhHasASectionForEveryCommand) {
  testutil::Qh qh;
  auto help = qh.run({"help"}).out;
  auto listed = help.substr(help.find("Commands\n"));
  listed = listed.substr(0, listed.find("\n\n"));
  std::set<std::string> commands;
  static const std::regex commandLine("\n  ([a-z]+) ");
  for (std::sregex_iterator it(listed.begin(), listed.end(), commandLine), end; it != end; ++it)
    commands.insert((*it)[1]);
  ASSERT_THAT(commands, testing::Contains("auth")) << help;

  const std::string roff = page("qh.1");
  auto sections = subsections(roff);
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(sections.contains(command));
    EXPECT_TRUE(showsCommand(sections[command], command));
  }

  const std::string table = ReadFile(QH_COMMANDS_TABLE);
  for (auto line : text::Split(table, '\n')) {
    if (line.empty() || line.starts_with('#')) continue;
    auto fields = text::Split(line, '|');
    std::string words(text::TrimSpace(fields.at(0)));
    SCOPED_TRACE("table line: " + words);
    // qh's own flags belong to the synopsis, the others to their command.
    const std::string& where = words.empty() ? roff : sections[words.substr(0, words.find(' '))];
    if (!words.empty()) {
      EXPECT_TRUE(showsCommand(where, words));
    }
    for (auto flag : text::Split(text::TrimSpace(fields.at(2)), ' ')) {
      if (flag.empty()) continue;
      std::string name(flag.substr(0, flag.find('=')));
      EXPECT_NE(where.find(bold(name)), std::string::npos) << name;
    }
  }
}

TEST(ManualPages, QhdNamesEveryFlagOfItsHelp) {
  auto r = RunProgram({QHD_BINARY, "--help"}, {}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> flags;
  static const std::regex flag("--[a-z][a-z-]*");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), flag), end; it != end; ++it)
    flags.insert(it->str());
  ASSERT_THAT(flags, testing::Contains("--listen")) << r.out;
  const std::string roff = page("qhd.8");
  for (const auto& f : flags) EXPECT_NE(roff.find(bold(f)), std::string::npos) << f;
}

}  // namespace
}  // namespace qh
