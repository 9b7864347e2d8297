#pragma once

#include <mstch/mstch.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/clock/clock.h"
#include "server/internal/store/store.h"

// Values that several pages show the same way.
namespace qhd::web {

// The addresses of a stack's and a change's pages, the identifier escaped.
std::string StackHref(std::string_view id);
std::string ChangeHref(std::string_view id);

// A verdict as the pages word it ("approved", "requested changes",
// "commented") and the style it gets ("approve", "request", "comment").
std::string VerdictWord(std::string_view verdict);
std::string VerdictStyle(std::string_view verdict);

// Whether a change may land, as {landable, reasons: [{reason}]}.
mstch::map LandingValue(const std::vector<std::string>& reasons);

// Each reviewer's latest verdict, in the order they first reviewed, as
// {reviewer, word, style, revision, outdated}: outdated when it was given on
// a revision before `newest`.
mstch::array Verdicts(const std::vector<store::Review>& reviews, std::int64_t newest);

// A time the store wrote (clock::Format) as the pages show it, for
// <time datetime="{{iso}}" title="{{exact}}">{{ago}}</time>: how long before
// `now` it was, with the exact UTC time to hover; any other text as it is.
mstch::map When(std::string_view at, clock::Time now);

}  // namespace qhd::web
