#pragma once

#include <mstch/mstch.hpp>
#include <string>
#include <string_view>

#include "server/internal/review/operations.h"

// The files of a change's view as the change page shows them: each file's
// diff within the page's limits (pages.h), with the notes beside their lines.
namespace qhd::web {

// How the reader asked to see the files.
struct DiffLook {
  bool canReview = false;  // line numbers link to the review form
  std::string alone;       // one file alone, when not empty
};

struct ShownFiles {
  mstch::array files;
  bool cut = false;  // some file's diff is only behind its link
};

ShownFiles Files(const review::ChangeView& c, const DiffLook& look);

// The query that keeps a view's revisions, and its file when it shows one alone.
std::string ViewQuery(const review::ChangeView& c, std::string_view alone);

}  // namespace qhd::web
