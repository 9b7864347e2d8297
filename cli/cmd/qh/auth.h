#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/cmd/qh/main.h"
#include "cli/internal/api/client.h"
#include "cli/internal/config/config.h"
#include "common/errs/errs.h"

namespace qh {

// A signed-in client and the configuration it was built from.
struct SignedIn {
  api::Client client;
  config::Config config;  // keeps the server as loaded, trailing "/" included
};

// The signed-in client every service command uses; ends the run when the
// configuration cannot be read or the user is not signed in.
SignedIn client();

void runAuth(const Args& args);
void authLogin(const Args& args);
void authLogout(const Args& args);
void authStatus(const Args& args);

// Starts the user's browser on `url` without waiting; failures are ignored.
// Only an http or https address is handed over: the opener would run
// anything else (a file, another scheme's handler) just as readily.
void openBrowser(const std::string& url);

// Whether `url` begins with "http://" or "https://", the scheme in any case.
bool isWebAddress(std::string_view url);

// `seconds` after `from`, held at the clock's limit instead of overflowing;
// zero or less gives `from` itself.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point from,
                                                    std::int64_t seconds);

}  // namespace qh
