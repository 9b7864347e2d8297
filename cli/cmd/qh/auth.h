#pragma once

#include <string>

#include "cli/cmd/qh/main.h"
#include "cli/internal/api/client.h"
#include "cli/internal/config/config.h"

namespace qh {

// A signed-in client and the configuration it was built from.
struct Session {
  api::Client client;
  config::Config config;  // keeps the server as loaded, trailing "/" included
};

// The signed-in client every service command uses; ends the run when the
// configuration cannot be read or the user is not signed in.
Session client();

void runAuth(const Args& args);
void authLogin(const Args& args);
void authLogout(const Args& args);
void authStatus(const Args& args);

// Starts the user's browser on `url` without waiting; failures are ignored.
void openBrowser(const std::string& url);

}  // namespace qh
