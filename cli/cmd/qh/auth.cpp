/*
 * Signs the user in and out and reports the state of the sign-in. A sign-in loads the
 * configuration, asks the service for a device code, shows it, starts the browser and polls until
 * a token comes; the token goes into that same configuration object, which is then saved. Failures
 * that end the run go through failWith, must or ui::Fail, and the code after those calls relies on
 * their not returning.
 */
#include "cli/cmd/qh/auth.h"

#include <thread>

#include "cli/cmd/qh/args.h"
#include "cli/internal/api/calls.h"
#include "cli/internal/proc/proc.h"
#include "cli/internal/ui/ui.h"
#include "common/text/text.h"

namespace qh {
namespace {

using std::chrono::steady_clock;

// The sign-in's code and where to approve it, as the user sees them.
void showCode(const wire::DeviceStart& start) {
  ui::Say("");
  ui::Say("  Your code is {}", ui::Bold(ui::Clean(start.UserCode)));
  ui::Say("  Approve it at {}", ui::Blue(ui::Clean(start.VerificationURI)));
  ui::Say("");
  ui::Say("{}", ui::Dim("  Waiting for you to approve. Press Ctrl-C to stop."));
}

// Polls until the service stops answering "pending". The deadline is tested
// before each sleep, so a poll made after a sleep that crossed it still counts.
wire::DeviceToken awaitApproval(api::Client& c, const wire::DeviceStart& start) {
  auto wait = std::chrono::seconds(start.Interval);
  // A lifetime of zero makes the deadline the current moment, so the loop is not entered and no
  // poll is sent.
  auto deadline = deadlineAfter(steady_clock::now(), start.ExpiresIn);
  // An interval below one second becomes three seconds, not one; an interval of 1 stays as it is.
  if (wait < std::chrono::seconds(1)) wait = std::chrono::seconds(3);
  while (steady_clock::now() < deadline) {
    std::this_thread::sleep_for(wait);
    auto token = c.PollDevice(start.DeviceCode);
    if (token) return *token;
    if (!api::IsPending(token.error())) failWith(token.error());
  }
  ui::Fail("that code expired before it was approved. Run qh auth login again.");
}

}  // namespace

SignedIn client() {
  auto [cfg, err] = config::Load();
  if (err) failWith(*err);
  if (!cfg.SignedIn()) ui::Fail("you are not signed in. Run qh auth login.");
  return SignedIn{api::New(cfg.Server, cfg.Token), cfg};
}

void runAuth(const Args& args) {
  subcommand(args, {{"login", authLogin}, {"logout", authLogout}, {"status", authStatus}},
             "usage: qh auth <login|logout|status>");
}

void authLogin(const Args& args) {
  auto [cfg, err] = config::Load();
  // Only a warning, unlike in the other commands: a successful sign-in writes the configuration
  // anew.
  if (err) ui::Warn("{}", ui::Clean(err->message));
  scanFlags(args, 0, {{"--server", &cfg.Server}});
  // A fresh sign-in never sends the token that may already be stored.
  auto c = api::New(cfg.Server, "");
  auto start = must(c.StartDevice("qh"), "could not start signing in");
  showCode(start);
  // Comes after the code is shown, so the user can still open the address by hand if no browser
  // starts.
  openBrowser(start.VerificationURI);
  auto token = awaitApproval(c, start);
  // Both fields are replaced, even by an empty handle, so no earlier account's handle stays beside
  // the new token.
  cfg.Token = token.Token;
  cfg.Handle = token.Handle;
  must(cfg.Save(), "signed in, but could not save the token");
  ui::Say("");
  if (!token.Handle.empty())
    ui::Say("{} Signed in as {}.", ui::Green("ok"), ui::Bold(ui::Clean(token.Handle)));
  else
    ui::Say("{} Signed in. Finish picking a handle in your browser.", ui::Green("ok"));
  ui::Say("{}", ui::Dim("Token saved to " + config::Location()));
}

void authLogout(const Args&) {
  auto [cfg, err] = config::Load();
  if (err) failWith(*err);
  if (!cfg.SignedIn()) {
    ui::Say("You are not signed in.");
    return;
  }
  // A token from the environment counts as signed in too, so this can write a file where there was
  // none.
  must(cfg.Clear(), "could not clear the token");
  ui::Say("{} Signed out on this machine.", ui::Green("ok"));
  ui::Say("{}", ui::Dim("Revoke the token itself under Settings on the website."));
}

void authStatus(const Args&) {
  auto [cfg, err] = config::Load();
  if (err) failWith(*err);
  ui::Say("Server  {}", cfg.Server);
  if (!cfg.SignedIn()) {
    ui::Say("Status  {}", ui::Yellow("not signed in"));
    ui::Say("{}", ui::Dim("Run qh auth login."));
    return;
  }
  auto c = api::New(cfg.Server, cfg.Token);
  auto me = c.Me();
  if (!me) {
    // Only a rejected token is a state to report with a normal exit; other failures end the run,
    // after the server line is already out.
    if (!api::Unauthorized(me.error())) failWith(me.error());
    ui::Say("Status  {}", ui::Red("token rejected"));
    ui::Say("{}", ui::Dim("Run qh auth login to get a new one."));
    return;
  }
  ui::Say("Status  {}", ui::Green("signed in"));
  ui::Say("Account {} ({})", ui::Clean(me->Handle), ui::Clean(me->DisplayName));
  ui::Say("Email   {}", ui::Clean(me->Email));
}

bool isWebAddress(std::string_view url) {
  return text::HasPrefixFold(url, "http://") || text::HasPrefixFold(url, "https://");
}

void openBrowser(const std::string& url) {
  if (!isWebAddress(url)) return;
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  if (auto path = proc::LookPath(opener)) proc::Start(*path, {url});
}

steady_clock::time_point deadlineAfter(steady_clock::time_point from, std::int64_t seconds) {
  if (seconds <= 0) return from;
  // Compares before adding, since the sum itself could overflow. With a nanosecond clock the room
  // is at most about 9.2 billion seconds, so 9'000'000'000'000'000'000 gives max().
  auto room =
      std::chrono::duration_cast<std::chrono::seconds>(steady_clock::time_point::max() - from);
  if (seconds >= room.count()) return steady_clock::time_point::max();
  return from + std::chrono::seconds(seconds);
}

}  // namespace qh
