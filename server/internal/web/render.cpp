/*
 * Renders a page by filling the embedded layout, which takes the page's own template as the
 * partial "page"; all partials share one context.
 */
#include "server/internal/web/render.h"

#include "server/internal/secret/secret.h"
#include "server/internal/web/embedded.h"

namespace qhd::web {

const std::string& StylesheetAddress() {
  // Worked out once, on the first call. A changed stylesheet gets a new digest and so a new
  // address.
  static const std::string address =
      "/style-" + secret::Digest(Embedded("style.css")).substr(0, 12) + ".css";
  return address;
}

std::string Render(std::string_view page, mstch::map context) {
  context.emplace("stylesheet", Text(StylesheetAddress()));
  // Moved, not copied: a change page's context holds its whole diff.
  return mstch::render(std::string(Embedded("layout.html")), mstch::node(std::move(context)),
                       {{"page", std::string(Embedded(page))},
                        {"files", std::string(Embedded("files.html"))},
                        {"thread", std::string(Embedded("thread.html"))}});
}

}  // namespace qhd::web
