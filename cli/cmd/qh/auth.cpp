#include "cli/cmd/qh/auth.h"

#include "cli/internal/ui/ui.h"

namespace qh {

Session client() {
  auto [cfg, err] = config::Load();
  if (err) ui::Fail("{}", *err);
  if (!cfg.SignedIn()) ui::Fail("you are not signed in. Run qh auth login.");
  return Session{api::New(cfg.Server, cfg.Token), cfg};
}

}  // namespace qh
