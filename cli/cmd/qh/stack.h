#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cmd/qh/main.h"
#include "cli/internal/config/config.h"
#include "common/codec/codec.h"
#include "common/errs/errs.h"

namespace qh {

// What ties this working copy to a stack: .git/quillhouse/stack.json.
struct link {
  std::string StackID;
  std::string Base;    // commits are counted from it and rebased onto it
  std::string Branch;  // the branch when the link was written; for information only
};

void Describe(codec::Fields& f, link& l);

// The link file's path; creates its directory (mode 0755) first.
Result<std::string> linkPath();
// The link, or nothing when the file does not exist.
Result<std::optional<link>> loadLink();
// Writes the link through a temporary file and a rename, mode 0644.
Status saveLink(const link& l);
// The link; ends the run when there is none or it cannot be read.
link requireLink();

// The configured server without any trailing "/".
std::string serverOf(const config::Config& c);

void runStack(const Args& args);
void stackCreate(const Args& args);
void stackLink(const Args& args);
void stackList(const Args& args);
void stackStatus(const Args& args);
// The reviewers of the stack the first word names; later words "+handle" and
// "-handle" add and remove them first.
void stackReviewers(const Args& args);

}  // namespace qh
