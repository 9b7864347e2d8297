#pragma once

#include <cstddef>
#include <cstdint>
#include <mstch/mstch.hpp>
#include <string>
#include <string_view>

#include "server/internal/clock/clock.h"
#include "server/internal/review/operations.h"

// The files of a change's view as the change page shows them: a list of
// every file, then each file's diff within the page's limits (pages.h) as
// hunks with three lines of context and the unchanged runs between them
// folded, with the notes beside their lines.
namespace qhd::web {

// A change of more files than this shows their diffs in pages (?page=N).
inline constexpr std::size_t kFilesPerPage = 100;
// Lines of context around each change; longer unchanged runs fold.
inline constexpr std::size_t kContextLines = 3;

// The cookie that remembers the reader's layout, "split" or "unified".
inline constexpr std::string_view kLayoutCookie = "qhd_layout";

// How the reader asked to see the files.
struct DiffLook {
  bool canReview = false;         // line numbers link to the review form
  std::string alone;              // one file alone, when not empty
  bool split = false;             // side by side rather than unified
  bool ignoreWhitespace = false;  // the view was diffed hiding whitespace changes (?ws=ignore)
  std::int64_t page = 1;          // which kFilesPerPage files show their diffs
  std::string viewer;             // who reads: the writer of a note or the author resolves it
  clock::Time now{};              // for the ages of replies
};

struct ShownFiles {
  // What files.html renders: the file list ("list"), this page's diffs
  // ("diffs"), the pages ("pages") and the layout and whitespace links.
  mstch::map files;
  bool cut = false;  // some file's diff is only behind its link
};

ShownFiles Files(const review::ChangeView& c, const DiffLook& look);

// The query that keeps a view's revisions, and its file when it shows one alone.
std::string ViewQuery(const review::ChangeView& c, std::string_view alone);

// The layout a page shows: `asked` ("split" or "unified", from the query)
// when it is one, else the remembered `cookie`'s, else unified.
bool SplitLayout(std::string_view asked, std::string_view cookie);

// The Set-Cookie value that remembers the layout for a year.
std::string LayoutCookie(bool split, bool tls);

}  // namespace qhd::web
