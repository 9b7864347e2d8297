#include "server/internal/gitlib/gitlib.h"

#include <git2.h>

#include <mutex>

namespace qhd::gitlib {

int Init() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    rc = git_libgit2_init();
    // The repositories are the ones the service was pointed at, and only
    // blobs are read: whoever owns them, they are read.
    if (rc >= 0) git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
  });
  return rc;
}

}  // namespace qhd::gitlib
