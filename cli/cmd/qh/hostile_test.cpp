// Every command that calls the service, run against a service that answers
// every call with hostile content: terminal escapes in every text, invalid
// UTF-8, NUL escapes, numbers at the 64-bit edges, deep nesting, error answers
// that try to forge lines, and checkout paths that climb out of the tree or
// into .git. Whatever comes back, each run (output to a pipe, and to a
// pseudo-terminal) ends in success or in one "error:" line, puts no raw control
// byte on either stream, and writes nothing outside the working tree.

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/testutil/fake_service.h"
#include "cli/testutil/qh.h"
#include "common/testutil/gitrepo.h"
#include "common/text/text.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using testutil::Answer;
using testutil::FakeService;
using testutil::GitRepo;
using testutil::Json;
using testutil::Output;
using testutil::Qh;

// ---- What the service sends ----

// Text to put inside JSON double quotes: escapes a terminal would act on, NUL,
// carriage return, DEL, C1 controls as characters, a line feed followed by
// forged "error:" and "warning:" lines, and direction overrides.
const std::string kEscapes =
    R"(\u001b]0;pwned\u0007\u001b[2J\u001b[31mred\u009b31m\u0000nul\rCR\u007fDEL\b)"
    R"(\u202e\nerror: forged\nwarning: forged\u2028\ud83d\ude00 \"q\" \\ ../../.git/config)";

// A text whose cut to `limit` bytes (its first limit - 3 bytes and "...")
// falls inside U+26C4, whose UTF-8 bytes are E2 9B 84: 9B alone is a C1
// control (CSI) to an 8-bit terminal.
std::string cutInside(size_t limit) { return std::string(limit - 5, 'a') + R"(\u26c4 the rest)"; }

struct Shape {
  std::string name;
  std::vector<std::string> texts;  // JSON string contents; records in lists get one each
  std::string number;              // every integer member
  std::string extra;               // members put first in every object answer
};

std::string deepArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string q(const std::string& t) { return "\"" + t + "\""; }

// `f` of every text, joined by commas.
template <class F>
std::string each(const Shape& h, F f) {
  std::string out;
  // Appended piece by piece: "," + a temporary trips GCC 12's false -Wrestrict at -O3.
  for (const auto& t : h.texts) {
    if (!out.empty()) out += ',';
    out += f(q(t));
  }
  return out;
}

std::string object(const Shape& h, const std::string& members) {
  return "{" + h.extra + members + "}";
}

std::string stack(const std::string& t) {
  return R"({"id":)" + t + R"(,"name":)" + t + R"(,"repo":)" + t + R"(,"base":)" + t +
         R"(,"owner":)" + t + R"(,"promoted":true})";
}

std::string change(const std::string& t, const std::string& n) {
  return R"({"id":)" + t + R"(,"position":)" + n + R"(,"title":)" + t + R"(,"summary":)" + t +
         R"(,"state":)" + t + R"(,"author":)" + t + R"(,"parent_id":)" + t + R"(,"revisions":)" +
         n + R"(,"head_revision":)" + t + R"(,"files":[)" + t + "," + t + "]}";
}

std::string stackChanges(const Shape& h) {
  return object(h, R"("stack":)" + stack(q(h.texts[0])) + R"(,"changes":[)" +
                       each(h, [&](const std::string& t) { return change(t, h.number); }) + "]");
}

// One file of a change's detail: counts and lines of every kind.
std::string file(const Shape& h, const std::string& path) {
  const std::string& n = h.number;
  return R"({"path":)" + q(path) + R"(,"added":)" + n + R"(,"removed":)" + n + R"(,"lines":[)" +
         each(h,
              [&](const std::string& text) {
                return R"({"kind":"added","new_line":)" + n + R"(,"text":)" + text +
                       R"(},{"kind":"removed","old_line":)" + n + R"(,"text":)" + text +
                       R"(},{"kind":)" + text + R"(,"text":)" + text + "}";
              }) +
         "]}";
}

// A change's detail whose files have the paths `paths` (JSON string contents).
std::string detail(const Shape& h, const std::vector<std::string>& paths) {
  const std::string t = q(h.texts[0]), n = h.number;
  std::string files;
  for (const auto& p : paths) {
    if (!files.empty()) files += ',';
    files += file(h, p);
  }
  return object(
      h, R"("change":{"id":)" + t + R"(,"stack_id":)" + t + R"(,"parent_id":)" + t +
             R"(,"title":)" + t + R"(,"summary":)" + t + R"(,"state":)" + t + R"(,"author":)" + t +
             R"(},"revisions":[)" +
             each(h,
                  [&](const std::string& text) {
                    return R"({"id":)" + text + R"(,"index":)" + n + R"(,"message":)" + text +
                           R"(,"pushed_at":)" + text + R"(,"pushed_by":)" + text + "}";
                  }) +
             R"(],"scope":{"mode":"incremental","base_revision":)" + n + R"(,"head_revision":)" +
             n + R"(},"files":[)" + files + R"(],"reviews":[)" +
             each(h,
                  [&](const std::string& text) {
                    return R"({"id":)" + text + R"(,"reviewer":)" + text + R"(,"verdict":)" + text +
                           R"(,"submitted_at":)" + text + R"(,"notes":[{"path":)" + text +
                           R"(,"line":)" + n + R"(,"side":)" + text + R"(,"body":)" + text +
                           R"(,"resolved":true},{"path":)" + text + R"(,"line":)" + n +
                           R"(,"body":)" + text + "}]}";
                  }) +
             "]");
}

// Each route's answer in one hostile shape.
std::map<std::string, std::string> answers(const Shape& h) {
  const std::string t = q(h.texts[0]), n = h.number;
  return {
      {"GET /api/v1/me",
       object(h, R"("handle":)" + t + R"(,"display_name":)" + t + R"(,"email":)" + t)},
      {"GET /api/v1/stacks", object(h, R"("stacks":[)" + each(h, stack) + "]")},
      {"POST /api/v1/stacks", object(h, R"("stack":)" + stack(t))},
      {"GET /api/v1/stacks/stk_1/changes", stackChanges(h)},
      {"POST /api/v1/changes", object(h, R"("change":{"id":)" + t + "}")},
      {"POST /api/v1/changes/chg_0123456789ab/revisions",
       object(h, R"("unchanged":true,"revision":)" + t)},
      {"GET /api/v1/changes/chg_1", detail(h, {"README.md"})},
      {"GET /api/v1/changes/chg_1?scope=incremental", detail(h, {"README.md"})},
      {"GET /api/v1/reviews/pending",
       object(h, R"("changes":[)" +
                     each(h,
                          [&](const std::string& text) {
                            return R"({"id":)" + text + R"(,"title":)" + text + R"(,"author":)" +
                                   text + R"(,"stack":)" + text + R"(,"revisions":)" + n +
                                   R"(,"reviewed_revision":)" + n + "}";
                          }) +
                     "]")},
      {"POST /api/v1/auth/device/start",
       object(h, R"("device_code":)" + t + R"(,"user_code":)" + t + R"(,"verification_uri":)" + t +
                     R"(,"expires_in":)" + n + R"(,"interval":1)")},
      {"POST /api/v1/auth/device/token",
       object(h, R"("status":)" + t + R"(,"token":)" + t + R"(,"handle":)" + t)},
  };
}

// Texts in every list; the first one fills single records.
std::vector<std::string> texts() {
  std::vector<std::string> out{kEscapes, R"(\u0000\u0000)", "", "--output=../pwned"};
  for (size_t limit : {34, 40, 42, 44, 50, 60}) out.push_back(cutInside(limit));
  return out;
}

// Shapes that decode, each answered with status 200.
std::vector<Shape> decodable() {
  return {
      {"lowest integers", texts(), "-9223372036854775808", ""},
      {"highest integers", texts(), "9223372036854775807", ""},
      {"deeply nested unknown members and numbers beyond a double", texts(), "0",
       R"("zz":)" + deepArrays(100000) + R"(,"ZZ":{"a":[{"b":)" + deepArrays(1000) +
           R"(}],"huge":-1e999},"Huge":)" + std::string(400, '9') + ","},
  };
}

// Shapes that cannot decode.
std::vector<Shape> undecodable() {
  return {
      {"integer above 64 bits", texts(), "9223372036854775808", ""},
      {"integer with a fraction", texts(), "1.0", ""},
      {"invalid UTF-8", {"\xff\xfe \xc0\x80 \xed\xa0\x80 \x9b[31m \x1b[2J"}, "1", ""},
      {"raw NUL byte", {std::string("a\0b", 3)}, "1", ""},
      {"lone surrogate", {R"(\ud800\u001b[2J)"}, "1", ""},
      {"deep nesting where a record is due", texts(), "1",
       R"("stack":)" + deepArrays(100000) + R"(,"changes":)" + deepArrays(100000) +
           R"(,"stacks":)" + deepArrays(100000) + R"(,"change":)" + deepArrays(100000) + ","},
  };
}

// Answers that are not a success, the same for every route.
std::vector<std::pair<std::string, Answer>> failures() {
  const std::string forged = q(kEscapes);
  return {
      {"400 with an error and a detail",
       Json(400, R"({"error":)" + forged + R"(,"detail":)" + forged + "}")},
      {"401 with only an error", Json(401, R"({"error":)" + forged + "}")},
      {"404 with a detail of control bytes",
       Json(404, R"({"detail":"\u0000\u0001\u001b\u007f\u0085\u009b\nerror: x\r"})")},
      {"500 that is not JSON", Json(500, "<html>\x1b[2J\x9b\x07\nerror: forged\n</html>")},
      {"200 that is not JSON", Json(200, "\x1b]0;pwned\x07\nerror: forged")},
      {"202 pending", Json(202, R"({"detail":)" + forged + "}")},
  };
}

// ---- What a run may show ----

// Where `s` holds a raw control byte, or npos: C0 but tab and line feed, DEL,
// C1 as a character or as a lone byte. On a terminal the style sequences qh
// itself writes (ESC "[" digits "m") are allowed.
size_t rawControl(std::string_view s, bool terminal) {
  for (size_t i = 0; i < s.size();) {
    if (terminal && s.substr(i, 2) == "\x1b[") {
      size_t j = i + 2;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      if (j > i + 2 && j < s.size() && s[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    char32_t r = 0;
    size_t n = text::DecodeRune(s, i, r);
    auto c = static_cast<unsigned char>(s[i]);
    if (n == 0) {
      if (c >= 0x80 && c <= 0x9F) return i;
      ++i;
      continue;
    }
    if ((r < 0x20 && r != '\n' && r != '\t') || (r >= 0x7F && r <= 0x9F)) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
  }
  return out;
}

std::string shown(std::string_view s) { return text::Quote(s); }

// `s` without the style sequences qh writes (ESC "[" digits "m").
std::string plain(const std::string& s) {
  static const std::regex style("\x1b\\[[0-9]+m");
  return std::regex_replace(s, style, "");
}

// Success with nothing but warnings on standard error, or failure with one
// error line, after any warnings and continued only by indented lines.
void expectOneOutcome(const Output& r) {
  ASSERT_TRUE(r.status == 0 || r.status == 1)
      << "status " << r.status << ", stderr " << shown(r.err);
  std::string err = plain(r.err);
  ASSERT_TRUE(err.empty() || err.ends_with('\n')) << shown(r.err);
  size_t errors = 0;
  for (std::string_view line : lines(err)) {
    if (line.starts_with("error: "))
      ++errors;
    else if (errors)
      EXPECT_TRUE(line.starts_with("  ")) << "after the error: " << shown(line);
    else
      EXPECT_TRUE(line.starts_with("warning: ")) << "before the error: " << shown(line);
  }
  EXPECT_EQ(errors, r.status == 1 ? 1u : 0u) << shown(r.err);
}

// Colour is decided by standard output alone, so on a terminal run both
// streams may carry styles.
void expectNoRawControl(const Output& r, bool terminal) {
  for (const auto& [name, stream] : {std::pair{"stdout", &r.out}, std::pair{"stderr", &r.err}}) {
    size_t at = rawControl(*stream, terminal);
    EXPECT_EQ(at, std::string_view::npos)
        << name << " holds a raw control byte at " << at << ": " << shown(*stream);
  }
}

// Everything under `dir`: kind and content, for before and after.
std::map<std::string, std::string> listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      out[rel] = testutil::ReadFile(e.path().string());
    else
      out[rel] = "dir";
  }
  return out;
}

// A commit subject with escapes that, cleaned and then cut to `limit` bytes,
// would be cut inside U+26C4 (the escapes grow from 10 bytes to 12).
std::string subjectCutInside(size_t limit) {
  return "\x1b[31mred\x07 " + std::string(limit - 17, 'a') + "\xe2\x9b\x84 end";
}

// A signed-in user in a repository with a link to stk_1 on base main:
// branch "pushed" holds a commit with a Change-Id trailer, branch "fresh" one
// without; their subjects carry escapes and a cut inside a character at the
// widths that stack status and submit use. The
// repository also holds links out of the tree and into .git. Beside the
// repository stands a directory that nothing may write to.
class Hostile : public testing::Test {
 protected:
  Hostile() {
    ::umask(022);
    repo.commit("base\n", {{"README.md", "hello\n"}});
    fs::create_directory(outside);
    fs::create_directory_symlink(outside, repo / "outlink");
    fs::create_directory_symlink(".git", repo / "gitlink");
    repo.git({"add", "outlink", "gitlink"});
    repo.git({"commit", "-q", "-m", "links"});
    repo.git({"checkout", "-q", "-b", "pushed"});
    repo.commit(subjectCutInside(40) + "\n\nbody \x1b[2J\n\nChange-Id: chg_0123456789ab\n",
                {{"file.txt", "pushed\n"}});
    repo.git({"checkout", "-q", "-b", "fresh", "main"});
    repo.commit(subjectCutInside(44) + "\n", {{"file.txt", "fresh\n"}});
    qh.chdir(repo.path());
    qh.setEnv("QUILLHOUSE_SERVER", svc.url());
    qh.setEnv("QUILLHOUSE_TOKEN", "tok");
    gitConfig = testutil::ReadFile(repo / ".git/config");
    hooks = listing(repo / ".git/hooks");
  }

  // One command, on a clean checkout of `branch` with the link in place.
  struct Command {
    std::vector<std::string> args;
    std::string branch = "pushed";
    // Whether it succeeds when every answer decodes: the hostile text then
    // reaches the output. A sign-in may expire at once, and a change
    // identifier full of escapes is refused.
    bool succeeds = true;
  };

  static std::vector<Command> commands() {
    return {
        {{"auth", "status"}},
        {{"auth", "login"}, "pushed", false},
        {{"stack", "list"}},
        {{"stack", "create", "Name", "--repo", "acme/shop"}},
        {{"stack", "link", "stk_1"}},
        {{"stack", "status"}},
        {{"submit"}},
        {{"submit"}, "fresh", false},
        {{"submit", "--dry-run"}, "fresh"},
        {{"change", "list", "stk_1"}},
        {{"change", "view", "chg_1"}},
        {{"review", "list"}},
        {{"review", "show", "chg_1"}},
        {{"review", "show", "chg_1", "--full"}},
        {{"checkout", "chg_1", "--branch", "mine"}},
    };
  }

  void prepare(const Command& c) {
    if (c.branch != current) {
      repo.git({"checkout", "-q", "-f", c.branch});
      repo.git({"clean", "-q", "-f", "-d"});
      repo.tryGit({"branch", "-q", "-D", "mine"});
      current = c.branch;
    }
    // Only checkout changes the tree and the branches: undo it before the next run.
    if (c.args[0] == "checkout") current.clear();
    testutil::WriteFile(repo / ".git/quillhouse/stack.json",
                        R"({"stack_id":"stk_1","base":"main","branch":"pushed"})");
  }

  // Runs every command twice, to a pipe and to a terminal, and checks each run;
  // with `decoded`, the answers all decode.
  void runAll(const std::string& shape, bool decoded) {
    for (const auto& c : commands()) {
      for (bool terminal : {false, true}) {
        SCOPED_TRACE(shape + ": qh " + fmt::format("{}", fmt::join(c.args, " ")) + " on " +
                     c.branch + (terminal ? ", to a terminal" : ", to a pipe"));
        prepare(c);
        Output r = terminal ? qh.runTerminal(c.args) : qh.run(c.args);
        if (decoded && c.succeeds) {
          EXPECT_EQ(r.status, 0) << shown(r.err);
        }
        expectOneOutcome(r);
        expectNoRawControl(r, terminal);
        expectNothingOutside();
      }
    }
  }

  void expectNothingOutside() {
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(testutil::ReadFile(repo / ".git/config"), gitConfig);
    EXPECT_EQ(listing(repo / ".git/hooks"), hooks);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(fs::path(repo.path()).parent_path()))
      beside.push_back(e.path().filename().string());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"home", "outside", "repo"}));
  }

  // Scripts every route with one answer each.
  void serve(const std::map<std::string, Answer>& routes) {
    for (const auto& [route, answer] : routes) {
      auto space = route.find(' ');
      svc.on(route.substr(0, space), route.substr(space + 1), answer);
      scripted.insert(route);
    }
  }
  void serve(const std::map<std::string, std::string>& bodies) {
    std::map<std::string, Answer> routes;
    for (const auto& [route, body] : bodies) routes[route] = Json(200, body);
    serve(routes);
  }

  // Every request went to a scripted route, so every run met the hostile answers.
  void TearDown() override {
    for (const auto& r : svc.requests())
      EXPECT_TRUE(scripted.contains(r.method + " " + r.target)) << r.method << " " << r.target;
  }

  GitRepo repo;
  std::string outside = fs::path(repo.path()).parent_path() / "outside";
  FakeService svc;
  Qh qh;
  std::string gitConfig;
  std::map<std::string, std::string> hooks;
  std::set<std::string> scripted;
  std::string current;  // the branch prepare() last checked out
};

TEST_F(Hostile, AnswersThatDecode) {
  for (const auto& h : decodable()) {
    serve(answers(h));
    runAll(h.name, true);
  }
}

TEST_F(Hostile, AnswersThatDoNotDecode) {
  for (const auto& h : undecodable()) {
    serve(answers(h));
    runAll(h.name, false);
  }
}

TEST_F(Hostile, AnswersThatAreNotSuccess) {
  for (const auto& [name, answer] : failures()) {
    std::map<std::string, Answer> routes;
    for (const auto& [route, body] : answers(decodable()[0])) routes[route] = answer;
    serve(routes);
    runAll(name, false);
  }
}

TEST_F(Hostile, CheckoutPathsThatLeaveTheTree) {
  const std::vector<std::string> paths = {
      "../escape.txt",
      "sub/../../escape.txt",
      ".git/hooks/post-checkout",
      ".GIT/config",
      "sub/.git/config",
      ".git\\u0000/config",
      "..\\u0000/escape.txt",
      "sub/..\\u0000/..\\u0000/escape.txt",
      "gitlink/config",
      "outlink/escape.txt",
      (fs::path(outside) / "escape.txt").string(),
      "name \\u001b[2J.txt",
  };
  for (const auto& path : paths) {
    // A path that is fine comes first: nothing is written before every path is checked.
    Command c{{"checkout", "chg_1", "--branch", "mine"}};
    serve({{"GET /api/v1/changes/chg_1", detail(decodable()[0], {"first.txt", path})}});
    for (bool terminal : {false, true}) {
      SCOPED_TRACE(path + (terminal ? ", to a terminal" : ", to a pipe"));
      prepare(c);
      Output r = terminal ? qh.runTerminal(c.args) : qh.run(c.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(plain(r.err).starts_with("error: refusing to write ")) << shown(r.err);
      expectOneOutcome(r);
      expectNoRawControl(r, terminal);
      expectNothingOutside();
      EXPECT_FALSE(fs::exists(repo / "first.txt"));
      EXPECT_EQ(repo.branch(), "pushed");
    }
  }
}

// A service's error text that holds line feeds stays under the one error line.
TEST_F(Hostile, AnErrorCannotStartALineOfItsOwn) {
  serve(std::map<std::string, Answer>{
      {"GET /api/v1/stacks/stk_1/changes",
       Json(400, R"({"detail":"no such stack\nerror: forged \u001b[2J\r\nwarning: x"})")}});
  auto r = qh.run({"change", "list", "stk_1"});
  EXPECT_EQ(r.err, "error: no such stack\n  error: forged ^[[2J^M\n  warning: x\n");
  EXPECT_EQ(r.status, 1);
}

// Text is cut before it is cleaned: a cut inside a character leaves no byte
// of it raw.
TEST_F(Hostile, ACutInsideACharacterLeavesNoRawByte) {
  serve({{"GET /api/v1/stacks", R"({"stacks":[{"id":"s1","name":")" + cutInside(34) + R"("}]})"}});
  auto r = qh.run({"stack", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::string(29, 'a') + "\xe2\\x9b...  "), std::string::npos) << shown(r.out);

  prepare({{"stack", "status"}});
  serve({{"GET /api/v1/stacks/stk_1/changes", R"({"stack":{"id":"stk_1"},"changes":[]})"}});
  r = qh.run({"stack", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  ^[[31mred^G " + std::string(23, 'a') + "\xe2\x9b\x84 end\n"),
            std::string::npos)
      << shown(r.out);
}

}  // namespace
}  // namespace qh
