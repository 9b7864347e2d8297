// The origin remote's address to `owner/project` (`repoNameFrom`).
//
// 1. Any bytes as an address: the same answer as a reference written from the
//    rules (one ".git" off the end; after the last colon when no slash follows
//    it; the scp-like form by its path; else the last two slash pieces).
// 2. An owner and a project taken from the input, written in every address
//    form a clone can have, must come back as `owner/project`.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cli/internal/gitutil/git.h"

namespace qh::fuzz {
namespace {

// The last two '/'-separated pieces joined by '/', or "" with fewer than two.
std::string LastTwo(std::string_view s) {
  size_t last = s.rfind('/');
  if (last == std::string_view::npos) return "";
  size_t before = last == 0 ? std::string_view::npos : s.rfind('/', last - 1);
  size_t start = before == std::string_view::npos ? 0 : before + 1;
  return std::string(s.substr(start));
}

std::string ReferenceRepoName(std::string_view address) {
  if (address.ends_with(".git")) address.remove_suffix(4);
  size_t colon = address.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view after = address.substr(colon + 1);
    if (after.find('/') == std::string_view::npos) return std::string(after);
    // [user@]host:path, with no scheme and no slash before the colon.
    std::string_view before = address.substr(0, colon);
    if (address.find("://") == std::string_view::npos && before.find('/') == std::string_view::npos)
      return LastTwo(after);
  }
  return LastTwo(address);
}

// `s` without the bytes that cannot stand inside an owner or project name of
// an address ('/' splits pieces, ':' would be taken for the host's colon).
std::string Name(std::string_view s, std::string_view fallback) {
  std::string out;
  for (char c : s)
    if (c != '/' && c != ':') out += c;
  return out.empty() ? std::string(fallback) : out;
}

}  // namespace
}  // namespace qh::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qh;
  using namespace qh::fuzz;
  std::string_view input = Input(data, size);

  std::string got = gitutil::repoNameFrom(input);
  std::string want = ReferenceRepoName(input);
  QH_CHECK(got == want, "address {}: got {}, want {}", Show(input), Show(got), Show(want));

  size_t half = input.find('/');
  std::string owner = Name(input.substr(0, half), "owner");
  std::string project =
      Name(half == std::string_view::npos ? "" : input.substr(half + 1), "project");
  std::string suffix = project.ends_with(".git") ? ".git" : "";
  std::string path = owner + "/" + project;
  // Every form of address a clone can have: the project's path in {0}, and in
  // {1} the ".git" a project named "x.git" needs to keep its own (else nothing).
  const std::vector<std::string_view> forms = {
      "https://git.example.com/{0}{1}",
      "https://git.example.com/{0}.git",
      "https://user@git.example.com:8443/prefix/{0}.git",
      "http://git.example.com/{0}{1}",
      "ssh://git@git.example.com/{0}.git",
      "ssh://git@git.example.com:2222/{0}{1}",
      "git://git.example.com/{0}.git",
      "git@git.example.com:{0}.git",
      "git.example.com:{0}{1}",
      "git@git.example.com:groups/{0}.git",
      "file:///srv/git/{0}.git",
      "/srv/git/{0}{1}",
      "../{0}.git",
  };
  for (std::string_view form : forms) {
    std::string address = fmt::format(fmt::runtime(form), path, suffix);
    std::string name = gitutil::repoNameFrom(address);
    QH_CHECK(name == path, "address {}: got {}, want {}", Show(address), Show(name), Show(path));
  }
  return 0;
}
