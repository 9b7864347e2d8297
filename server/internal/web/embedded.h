#pragma once

#include <string_view>
#include <vector>

// The page templates and the stylesheet, built into the program from the
// files under server/internal/web/templates, so that qhd runs from anywhere.
namespace qhd::web {

// The content of the file `name` ("layout.html"); empty when there is none.
std::string_view Embedded(std::string_view name);

// The names of every embedded file.
std::vector<std::string_view> EmbeddedNames();

}  // namespace qhd::web
