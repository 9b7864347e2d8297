#pragma once

#include <mstch/mstch.hpp>
#include <string>
#include <string_view>
#include <vector>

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
// {reviewer, word, style, revision}.
mstch::array Verdicts(const std::vector<store::Review>& reviews);

}  // namespace qhd::web
