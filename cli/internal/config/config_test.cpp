/*
 * Checks loading, saving and directory lookup against real files and environment variables. The
 * fixture gives each test a temporary directory and points QUILLHOUSE_CONFIG_DIR into it, so the
 * user's own configuration stays out of play. The environment belongs to the whole process, so the
 * fixture resets the variables it depends on before each test, and the tests that change HOME or
 * the file-size limit put them back themselves.
 */
#include "cli/internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "cli/testutil/qh.h"

namespace qh::config {
namespace {

using testutil::FileMode;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    for (auto name : {"QUILLHOUSE_SERVER", "QUILLHOUSE_TOKEN", "XDG_CONFIG_HOME"}) ::unsetenv(name);
    ::setenv("QUILLHOUSE_CONFIG_DIR", dir.c_str(), 1);
  }
  std::string file() const { return dir + "/config.json"; }

  TempDir tmp;
  // Declared after tmp because its initialiser uses tmp. The fixture does not create this
  // directory, so tests can see whether the code does.
  std::string dir = tmp / "conf/quillhouse";
};

TEST_F(ConfigTest, NoFileGivesDefaultsAndCreatesNothing) {
  auto [c, err] = Load();
  EXPECT_FALSE(err);
  EXPECT_EQ(c.Server, defaultServer);
  EXPECT_EQ(c.Token, "");
  EXPECT_FALSE(c.SignedIn());
  // A mode of -1 stands for a path that does not exist: loading must not create the directory.
  EXPECT_EQ(FileMode(dir), -1);
  EXPECT_EQ(Location(), file());
}

TEST_F(ConfigTest, ReadsMembersIgnoringCaseAndUnknownKeys) {
  struct Case {
    std::string content, server, token, handle;
  };
  // After the plain case come keys in another letter case with an unknown member, an empty server,
  // null members and an absent server; the last three must end with the default server.
  const std::vector<Case> cases = {
      {R"({"server":"https://q.test","token":"t","handle":"h"})", "https://q.test", "t", "h"},
      {R"({"SERVER":"https://q.test","Token":"t","extra":[1,{}]})", "https://q.test", "t", ""},
      {R"({"server":""})", std::string(defaultServer), "", ""},
      {R"({"server":null,"token":null})", std::string(defaultServer), "", ""},
      {R"({"handle":"h"})", std::string(defaultServer), "", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(file(), c.content);
    auto [cfg, err] = Load();
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(cfg.Server, c.server);
    EXPECT_EQ(cfg.Token, c.token);
    EXPECT_EQ(cfg.Handle, c.handle);
  }
}

// The contents fail in different ways: no value at all, text cut short, a value that is not an
// object, a member of the wrong type, and text after the value. None of them sets the server, so
// the default stays.
TEST_F(ConfigTest, BadFilesAreReportedAndLeftAlone) {
  for (std::string content : {"", "{\"server\":", "[]", "{\"token\":5}", "{} trailing"}) {
    SCOPED_TRACE(content);
    WriteFile(file(), content);
    auto [cfg, err] = Load();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->message.starts_with(file() + " is not valid JSON: ")) << err->message;
    ASSERT_TRUE(err->cause);
    EXPECT_EQ(err->message, file() + " is not valid JSON: " + err->cause->message);
    EXPECT_EQ(cfg.Server, defaultServer);
    EXPECT_EQ(ReadFile(file()), content);
  }
}

TEST_F(ConfigTest, UnreadableFile) {
  std::filesystem::create_directories(file());  // a directory cannot be read as a file
  auto [cfg, err] = Load();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message.starts_with("could not read " + file() + ": ")) << err->message;
}

TEST_F(ConfigTest, SaveWritesTheExactFormatWithPrivateModes) {
  Config c{"https://q.test/", "", ""};
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(ReadFile(file()), "{\n  \"server\": \"https://q.test/\"\n}\n");
  EXPECT_EQ(FileMode(dir), 0700);
  EXPECT_EQ(FileMode(file()), 0600);

  // The markup characters are stored as escapes, and the load below must turn them back into the
  // same server.
  c = {"https://q.test/?a<b>&c", "tok", "ann"};
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(ReadFile(file()),
            "{\n  \"server\": \"https://q.test/?a\\u003cb\\u003e\\u0026c\",\n"
            "  \"token\": \"tok\",\n  \"handle\": \"ann\"\n}\n");
  auto [back, err] = Load();
  ASSERT_FALSE(err);
  EXPECT_EQ(back.Server, c.Server);
  EXPECT_EQ(back.Handle, "ann");
}

// The file starts out as 0644, so the mode passed to the write must win over the one already
// there.
TEST_F(ConfigTest, SaveTightensAnOlderFilesMode) {
  WriteFile(file(), "{}");
  std::filesystem::permissions(file(), std::filesystem::perms(0644));
  ASSERT_TRUE((Config{"s", "secret", ""}.Save()));
  EXPECT_EQ(FileMode(file()), 0600);
}

TEST_F(ConfigTest, FailedWriteLeavesTheOldFileWhole) {
  const std::string old = "{\n  \"server\": \"https://old.test\"\n}\n";
  WriteFile(file(), old);
  // A file-size limit makes the write fail part-way, as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  // At its default action SIGXFSZ would end the process when the limit is passed; ignored, it lets
  // the write return an error.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // The token alone is 100 bytes, so the write cannot finish within 8. Only the soft limit is
  // lowered, which lets the process raise it again without privileges.
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto s = Config{"https://new.test", std::string(100, 't'), ""}.Save();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit is restored before the first assertion, so an early return cannot leave it lowered
  // for later tests.
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("could not write " + file() + ": "))
      << s.error().message;
  EXPECT_EQ(ReadFile(file()), old);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left
}

TEST_F(ConfigTest, SaveReportsADirectoryThatCannotBeMade) {
  // A regular file in the parent's place makes creating the directory below it fail.
  WriteFile(tmp / "conf", "a file where a directory should be");
  auto s = Config{"s", "", ""}.Save();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("could not create " + dir + ": ")) << s.error().message;
}

TEST_F(ConfigTest, EnvironmentOverridesWinInMemoryOnly) {
  WriteFile(file(), R"({"server":"https://file.test","token":"file-token"})");
  ::setenv("QUILLHOUSE_SERVER", "", 1);
  ::setenv("QUILLHOUSE_TOKEN", "env-token", 1);
  // The empty server variable counts as unset, so the file's server stays, while the token
  // variable replaces the file's token.
  auto [c, err] = Load();
  EXPECT_EQ(c.Server, "https://file.test");
  EXPECT_EQ(c.Token, "env-token");
  EXPECT_NE(ReadFile(file()).find("file-token"), std::string::npos);

  // Clearing drops the file's token and keeps its server, since empty tokens and handles are not
  // written.
  ASSERT_TRUE(c.Clear());
  EXPECT_EQ(ReadFile(file()), "{\n  \"server\": \"https://file.test\"\n}\n");
  EXPECT_TRUE(Load().config.SignedIn());  // still signed in through the variable
}

TEST_F(ConfigTest, DirectoryFallbacks) {
  ::unsetenv("QUILLHOUSE_CONFIG_DIR");
  // Kept for the restore at the end; an unset HOME comes back as an empty one, which the
  // configuration code treats the same way.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(*Dir(), "/home/ann/.config/quillhouse");
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(*Dir(), "/xdg/quillhouse");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // The relative path is refused, and Dir then falls back to $HOME instead of failing.
  EXPECT_EQ(*Dir(), "/home/ann/.config/quillhouse");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  auto d = Dir();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message,
            "could not find a config directory: neither $XDG_CONFIG_HOME nor $HOME are defined");
  EXPECT_EQ(Location(), "the config directory");
  ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace qh::config
