#pragma once

#include <mstch/mstch.hpp>
#include <string>
#include <string_view>

// Pages from the embedded templates. Every value is HTML-escaped where it
// lands; templates never write a value raw.
namespace qhd::web {

// The layout around the template `page` ("change.html"), both filled from
// `context` (and the stylesheet's address).
std::string Render(std::string_view page, mstch::map context);

// The stylesheet's address, named by its content ("/style-0123abcd4567.css"),
// so that it can be cached for good.
const std::string& StylesheetAddress();

// A text value for a template. A `const char*` would render as "true".
inline mstch::node Text(std::string s) { return mstch::node(std::move(s)); }

}  // namespace qhd::web
