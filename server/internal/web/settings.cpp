/*
 * Shows a signed-in user their tokens and browsers, administrators the accounts too, and the audit
 * trail on a page of its own. Both handlers send a visitor away first, then gather data through
 * review:: calls, where an error ends the page as Trouble, and last turn the records into template
 * values. The forms' addresses are built here with action, so they have to agree with the routes
 * that receive them.
 */
#include <fmt/format.h>

#include "common/text/text.h"
#include "server/internal/clock/clock.h"
#include "server/internal/review/accounts.h"
#include "server/internal/web/pages.h"
#include "server/internal/web/render.h"
#include "server/internal/web/values.h"

// The settings page (the user's tokens and browsers; for an administrator,
// the accounts) and the audit trail. Their forms are in actions.cpp.
namespace qhd::web {
namespace {

// The most events the audit trail shows on a page.
constexpr std::size_t kEventsPerPage = 100;

// A visitor signs in on the device page first.
Page signInFirst() { return Page{303, "", "/device", ""}; }

std::string at(std::int64_t seconds) { return clock::Format(clock::FromSeconds(seconds)); }

std::string yesNo(bool b) { return b ? "yes" : "no"; }

// The address of a settings form that acts on `id`.
std::string action(std::string_view what, std::string_view id, std::string_view verb) {
  // The id is encoded because it fills one path segment: a slash in it would otherwise split the
  // address. For a token "ab" and the verb "revoke" this gives "/settings/tokens/ab/revoke".
  return fmt::format("/settings/{}/{}/{}", what, qh::text::PercentEncode(id), verb);
}

}  // namespace

Page SettingsPage(review::Service& s, const Visit& v) {
  const std::string me = SignedIn(v);
  if (me.empty()) return signInFirst();
  auto tokens = review::LiveTokens(s, me);
  if (!tokens) return Trouble(v, tokens.error());
  auto sessions = review::SessionsOf(s, me);
  if (!sessions) return Trouble(v, sessions.error());
  auto admin = review::IsAdmin(s, me);
  if (!admin) return Trouble(v, admin.error());

  // Read once, so that all ages on the page are measured from the same moment.
  const clock::Time now = s.clock();
  mstch::array tokenItems, sessionItems, userItems;
  // A LastUsed of 0 marks a token that has not been used, and would otherwise show as a date in
  // 1970.
  for (const auto& t : *tokens)
    tokenItems.push_back(mstch::map{{"description", Text(t.Description)},
                                    {"created", When(t.CreatedAt, now)},
                                    {"expires", Text(at(t.ExpiresAt))},
                                    {"last_used", Text(t.LastUsed == 0 ? "never" : at(t.LastUsed))},
                                    {"action", Text(action("tokens", t.ID, "revoke"))}});
  // The browser's own session is marked by comparing IDs, so the template can set it apart from
  // the others.
  for (const auto& b : *sessions)
    sessionItems.push_back(mstch::map{{"description", Text(b.Description)},
                                      {"created", When(b.CreatedAt, now)},
                                      {"expires", Text(at(b.ExpiresAt))},
                                      {"current", v.session.has_value() && v.session->ID == b.ID},
                                      {"action", Text(action("sessions", b.ID, "end"))}});
  // Accounts are fetched only for an administrator; for anyone else the users list stays empty and
  // admin is false.
  if (*admin) {
    auto users = review::AllUsers(s, {me, v.address});
    if (!users) return Trouble(v, users.error());
    // The verb on the button and the one in the address both follow Disabled and must change
    // together. An account without a sign-in gets false, which a template section skips; both arms
    // are wrapped as nodes because ?: needs a common type.
    for (const auto& u : *users)
      userItems.push_back(mstch::map{
          {"handle", Text(u.Handle)},
          {"admin", Text(yesNo(u.Admin))},
          {"disabled", Text(yesNo(u.Disabled))},
          {"created", When(u.CreatedAt, now)},
          {"last_sign_in",
           u.LastSignIn ? mstch::node(When(*u.LastSignIn, now)) : mstch::node(false)},
          {"self", u.Handle == me},
          {"verb", Text(u.Disabled ? "Enable" : "Disable")},
          {"action", Text(action("users", u.Handle, u.Disabled ? "enable" : "disable"))}});
  }
  return Show(v, 200, "Settings", "settings.html",
              {{"tokens", tokenItems},
               {"any_tokens", !tokenItems.empty()},
               {"sessions", sessionItems},
               {"admin", *admin},
               {"users", userItems}});
}

Page AuditPage(review::Service& s, const Visit& v) {
  const std::string me = SignedIn(v);
  if (me.empty()) return signInFirst();
  auto before = BeforeParam(v);
  if (!before) return Trouble(v, before.error());
  // This handler does not ask IsAdmin itself: a refusal can only arrive as an error from
  // AuditTrail, which is given the handle and address of whoever asks.
  auto page = review::AuditTrail(s, {me, v.address}, *before, kEventsPerPage);
  if (!page) return Trouble(v, page.error());
  mstch::array events;
  const clock::Time now = s.clock();
  for (const auto& e : page->Items)
    events.push_back(mstch::map{{"at", When(e.At, now)},
                                {"handle", Text(e.Handle)},
                                {"address", Text(e.Address)},
                                {"event", Text(e.Event)},
                                {"detail", Text(e.Detail)}});
  // Empty on the last page, which also turns any_older off below.
  const std::string older = OlderHref("/settings/audit", "", page->Older);
  return Show(v, 200, "Audit trail", "audit.html",
              {{"events", events},
               {"any_events", !events.empty()},
               {"older", Text(older)},
               {"any_older", !older.empty()}});
}

}  // namespace qhd::web
