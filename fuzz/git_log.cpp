// The commit log as `Commits` reads it: `parseLog` of the output of
// `git log -z --format=%H%x00%s%x00%b` and `extractChangeID` of a body.
//
// 1. The input as a body: extractChangeID against a reference written from the
//    trailer rules.
// 2. The input as git's output: parseLog against a reference parse, which
//    refuses anything but whole records.
// 3. The input as commits: pieces between NUL bytes, each a subject line and a
//    body, are given ids and, where the body names none, a Change-Id trailer
//    the way the rewrite writes it; the log git would print for them must
//    parse back into the same commits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cli/internal/gitutil/git.h"
#include "cli/internal/gitutil/rewrite.h"

namespace qh::fuzz {
namespace {

using gitutil::Commit;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Lines between line feeds, as many as there are line feeds plus one.
std::vector<std::string_view> Lines(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Every line that begins with "Change-Id:" once trimmed is taken out and its
// trimmed value becomes the id, the last one winning; the other lines stay
// untouched, and the body is what they make, trimmed.
gitutil::Extracted ReferenceExtract(std::string_view body) {
  gitutil::Extracted out;
  std::string kept;
  bool any = false;
  for (std::string_view line : Lines(body, '\n')) {
    std::string_view t = Trim(line);
    if (t.size() >= 10 && t.substr(0, 10) == "Change-Id:") {
      out.changeID = std::string(Trim(t.substr(10)));
      continue;
    }
    if (any) kept += '\n';
    kept.append(line);
    any = true;
  }
  out.body = std::string(Trim(kept));
  return out;
}

bool IsCommitID(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Fields each end at NUL and come in threes, id, subject and body; nothing
// when the output is anything else.
std::optional<std::vector<Commit>> ReferenceParse(std::string_view out) {
  std::vector<Commit> commits;
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\0') {
      fields.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start != out.size() || fields.size() % 3 != 0) return std::nullopt;
  for (size_t i = 0; i < fields.size(); i += 3) {
    if (!IsCommitID(fields[i])) return std::nullopt;
    auto [id, body] = ReferenceExtract(fields[i + 2]);
    commits.push_back({std::string(fields[i]), std::string(fields[i + 1]), body, id});
  }
  return commits;
}

std::string Describe(const std::optional<std::vector<Commit>>& commits) {
  if (!commits) return "refused";
  std::string out;
  for (const auto& c : *commits)
    out +=
        fmt::format("[{} {} {} {}] ", Show(c.SHA), Show(c.Subject), Show(c.Body), Show(c.ChangeID));
  return out;
}

bool Same(const std::optional<std::vector<Commit>>& a,
          const std::optional<std::vector<Commit>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    const Commit &x = (*a)[i], &y = (*b)[i];
    if (x.SHA != y.SHA || x.Subject != y.Subject || x.Body != y.Body || x.ChangeID != y.ChangeID)
      return false;
  }
  return true;
}

// What parseLog gave, as the reference gives it.
std::optional<std::vector<Commit>> Parsed(std::string_view out) {
  auto got = gitutil::parseLog(out);
  if (!got) return std::nullopt;
  return *got;
}

// A commit id that differs per position: 40 lowercase hexadecimal digits.
std::string CommitID(size_t n) { return fmt::format("{:040x}", 0x9e3779b97f4a7c15ull * (n + 1)); }

void RoundTrip(std::string_view input) {
  std::vector<Commit> want;
  std::string log;
  size_t n = 0;
  for (std::string_view piece : Lines(input, '\0')) {
    if (n == 64) break;
    // git prints the subject on one line; no message holds a NUL byte.
    size_t eol = piece.find('\n');
    std::string subject(piece.substr(0, eol)), body;
    if (eol != std::string_view::npos) body = piece.substr(eol + 1);

    Commit c{CommitID(n), subject, "", ""};
    std::string message = fmt::format("{}\n\n{}", subject, body);
    if (message.find("Change-Id:") == std::string::npos) {
      // A commit the rewrite gave a trailer: it must come back as the id, and
      // the body as it was.
      std::string id = fmt::format("chg_{:012x}", n);
      message = gitutil::withTrailer(message, id);
      c.ChangeID = id;
      c.Body = std::string(Trim(body));
    } else {
      auto e = ReferenceExtract(body);
      c.ChangeID = e.changeID;
      c.Body = e.body;
    }
    // %b is the message after the subject's paragraph.
    std::string b = message.substr(subject.size() + 2);
    for (const std::string* field : {&c.SHA, &c.Subject, &b}) {
      log += *field;
      log += '\0';
    }
    want.push_back(c);
    ++n;
  }
  auto got = Parsed(log);
  QH_CHECK(Same(got, want), "log round trip\nlog:  {}\ngot:  {}\nwant: {}", Show(log),
           Describe(got), Describe(want));
}

}  // namespace
}  // namespace qh::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qh;
  using namespace qh::fuzz;
  std::string_view input = Input(data, size);

  auto got = gitutil::extractChangeID(input);
  auto want = ReferenceExtract(input);
  QH_CHECK(got.changeID == want.changeID && got.body == want.body,
           "extractChangeID of {}\ngot:  id {} body {}\nwant: id {} body {}", Show(input),
           Show(got.changeID), Show(got.body), Show(want.changeID), Show(want.body));

  auto parsed = Parsed(input);
  auto expected = ReferenceParse(input);
  QH_CHECK(Same(parsed, expected), "parseLog of {}\ngot:  {}\nwant: {}", Show(input),
           Describe(parsed), Describe(expected));

  RoundTrip(input);
  return 0;
}
