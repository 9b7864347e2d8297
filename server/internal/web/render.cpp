#include "server/internal/web/render.h"

#include "server/internal/web/embedded.h"

namespace qhd::web {

std::string Render(std::string_view page, const mstch::map& context) {
  return mstch::render(std::string(Embedded("layout.html")), context,
                       {{"page", std::string(Embedded(page))}});
}

}  // namespace qhd::web
