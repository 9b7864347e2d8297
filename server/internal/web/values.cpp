/*
 * Turns store records and plain strings into the small template values that several pages share:
 * links, verdict wording, times and landing reasons. The functions keep no state. Strings bound
 * for a template are wrapped by Text as they enter a map, and flags such as `outdated` stay plain
 * booleans.
 */
#include "server/internal/web/values.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <map>

#include "common/text/text.h"
#include "common/wire/wire.h"
#include "server/internal/web/forms.h"
#include "server/internal/web/render.h"

namespace qhd::web {

std::string StackHref(std::string_view id) { return "/stack/" + qh::text::PercentEncode(id); }
std::string ChangeHref(std::string_view id) { return "/change/" + qh::text::PercentEncode(id); }

std::string VerdictWord(std::string_view verdict) {
  // Whatever is neither of the two constants, an unknown word included, reads as a comment.
  // VerdictStyle branches the same way, so word and style agree.
  if (verdict == qh::wire::kVerdictApprove) return "approved";
  if (verdict == qh::wire::kVerdictRequestChanges) return "requested changes";
  return "commented";
}

std::string VerdictStyle(std::string_view verdict) {
  if (verdict == qh::wire::kVerdictApprove) return "approve";
  if (verdict == qh::wire::kVerdictRequestChanges) return "request";
  return "comment";
}

mstch::array Verdicts(const std::vector<store::Review>& reviews, std::int64_t newest) {
  std::vector<const store::Review*> latest;
  // Where in `latest` each reviewer stands. Reviews by alice, bob and alice again leave two
  // entries, alice's second review first: a repeat overwrites the pointer but keeps the place.
  // "Latest" therefore means last in `reviews`.
  std::map<std::string_view, std::size_t> slot;
  for (const auto& r : reviews) {
    auto [it, fresh] = slot.emplace(r.Reviewer, latest.size());
    if (fresh)
      latest.push_back(&r);
    else
      latest[it->second] = &r;
  }
  mstch::array out;
  for (const auto* r : latest)
    out.push_back(mstch::map{{"reviewer", Text(r->Reviewer)},
                             {"word", Text(VerdictWord(r->Verdict))},
                             {"style", Text(VerdictStyle(r->Verdict))},
                             {"revision", Text(std::to_string(r->RevisionIndex))},
                             {"outdated", r->RevisionIndex < newest}});
  return out;
}

mstch::map When(std::string_view at, clock::Time now) {
  const auto then = clock::Parse(at);
  // Text that does not parse fills all three fields unchanged, so the page still has something to
  // show.
  if (!then)
    return {{"iso", Text(std::string(at))},
            {"exact", Text(std::string(at))},
            {"ago", Text(std::string(at))}};
  return {{"iso", Text(std::string(at))},
          {"exact", Text(fmt::format("{:%Y-%m-%d %H:%M:%S} UTC",
                                     std::chrono::floor<std::chrono::seconds>(*then)))},
          {"ago", Text(clock::Ago(*then, now))}};
}

mstch::map LandingValue(const std::vector<std::string>& reasons) {
  mstch::array items;
  for (const auto& r : reasons) items.push_back(mstch::map{{"reason", Text(r)}});
  return {{"landable", reasons.empty()}, {"reasons", items}};
}

}  // namespace qhd::web
