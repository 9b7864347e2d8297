#include <fmt/format.h>

#include "server/internal/secret/secret.h"
#include "server/internal/web/pages.h"

// Pages kept for repeated reads, with the viewer's form token put back in.
namespace qhd::web {
namespace {

// What stands for the form token in a kept page: random for each process,
// so no text on a page can be made to match it. Empty when the generator
// failed, and then nothing is kept.
const std::string& marker() {
  static const std::string m = secret::NewSecret().value_or("");
  return m;
}

// Every `from` in `text` as `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  if (from.empty() || from == to) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::string KeptPageKey(std::string_view page, const Visit& v) {
  // The remembered layout changes the page as much as the query does.
  std::string key = fmt::format("page {}\n{}\n{}\n{}\n{}\n", page, v.id, SignedIn(v),
                                v.session ? "session" : "", v.layout);
  for (const auto& [name, value] : v.query) key += fmt::format("{}={}&", name, value);
  return key;
}

Visit ForKeeping(const Visit& v) {
  Visit out = v;
  if (out.session && !marker().empty()) out.session->CSRF = marker();
  return out;
}

void KeepPage(const review::Service& s, const review::Slot& slot, const Page& p,
              bool readRepository) {
  if (p.status != 200 || !p.location.empty() || !p.cookie.empty() || p.retryAfter != 0 ||
      marker().empty())
    return;
  // Kept pages word ages ("3 hours ago").
  review::Keep(s, slot, p.html, readRepository, true);
}

Page Unmarked(const Visit& v, Page p) {
  if (v.session) p.html = replaced(std::move(p.html), marker(), v.session->CSRF);
  return p;
}

}  // namespace qhd::web
