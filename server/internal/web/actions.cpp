#include <charconv>
#include <functional>

#include "common/text/text.h"
#include "server/internal/device/device.h"
#include "server/internal/fault/fault.h"
#include "server/internal/password/password.h"
#include "server/internal/review/accounts.h"
#include "server/internal/review/landing.h"
#include "server/internal/review/operations.h"
#include "server/internal/web/pages.h"
#include "server/internal/web/render.h"
#include "server/internal/web/session.h"
#include "server/internal/web/values.h"

// The forms that change something: approving a sign-in, a review, marking a
// change merged or abandoned, signing out, and the settings page's. Each
// runs the operation of review/ that the API runs too; the form's token was
// checked before any of them runs.
namespace qhd::web {

using fault::Kind;

namespace {

Page redirect(std::string location) { return Page{303, "", std::move(location), ""}; }

qh::Err notSignedIn() {
  return fault::Make(Kind::Unauthorized, "Sign in first: approve a code from qh auth login.");
}

// A number as typed; 0, which no note's line and no revision may be, when it is not one.
std::int64_t number(std::string_view typed) {
  typed = qh::text::TrimSpace(typed);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(typed.data(), typed.data() + typed.size(), n);
  return ec == std::errc() && end == typed.data() + typed.size() ? n : 0;
}

// The review the form describes, of the revision it was shown with (the
// newest when it names none). Note rows are parallel lists; a row whose text
// is blank is left out.
qh::wire::ReviewRequest reviewOf(const FormFields& form) {
  qh::wire::ReviewRequest body{Field(form, "verdict"), Field(form, "body"), {}, std::nullopt};
  if (const std::string revision = Field(form, "revision"); !revision.empty())
    body.Revision = number(revision);
  auto paths = FieldValues(form, "note_path"), sides = FieldValues(form, "note_side"),
       lines = FieldValues(form, "note_line"), texts = FieldValues(form, "note_body");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (qh::text::TrimSpace(texts[i]).empty()) continue;
    body.Notes.push_back({i < paths.size() ? paths[i] : "", i < lines.size() ? number(lines[i]) : 0,
                          i < sides.size() ? sides[i] : "", texts[i]});
  }
  return body;
}

}  // namespace

Page Approve(review::Service& s, const Visit& v) {
  // A signed-in browser only confirms: its session vouches for the handle.
  const std::string code = Field(v.form, "code"), me = SignedIn(v),
                    handle = me.empty() ? Field(v.form, "handle") : me;
  review::Approval approval{code, handle, Field(v.form, "password"), v.address, me};
  auto refused = review::ApproveSignIn(s, approval);
  password::Wipe(approval.password);
  if (refused) {
    Page p =
        DeviceFormWith(s, v, fault::StatusOf(refused->error), code, handle, refused->error.message);
    p.retryAfter = refused->retryAfter;
    return p;
  }
  // The browser is signed in too, under a new session: the old secret is spent.
  auto started = StartSession(s.store, s.clock(), handle, device::Describe(v.userAgent, v.address),
                              v.session ? v.session->Digest : "");
  if (!started) return Trouble(v, started.error());
  Visit signedIn = v;
  signedIn.session = started->session;
  Page p = Show(signedIn, 200, "Signed in", "approved.html", {{"handle", Text(handle)}});
  p.cookie = SessionCookie(started->secret, kSignedInSeconds, v.tls);
  return p;
}

Page SendReview(review::Service& s, const Visit& v) {
  const std::string me = SignedIn(v);
  if (me.empty()) return Trouble(v, notSignedIn());
  if (!Field(v.form, "more").empty()) return ReviewFormAgain(s, v);
  auto review = review::SubmitReview(s, v.id, me, reviewOf(v.form));
  if (!review) return Trouble(v, review.error());
  return redirect(ChangeHref(v.id) + "#reviews");
}

Page Close(review::Service& s, const Visit& v) {
  const std::string me = SignedIn(v);
  if (me.empty()) return Trouble(v, notSignedIn());
  const std::string state = Field(v.form, "state");
  // Abandoning asks why; the reason stays in the audit trail.
  const std::string reason(qh::text::TrimSpace(Field(v.form, "reason")));
  if (state == qh::wire::kStateAbandoned && reason.empty())
    return Trouble(v, fault::Make(Kind::BadRequest, "Say why the change is abandoned."));
  if (auto ok = review::CloseChange(s, v.id, me, state, v.address, reason); !ok)
    return Trouble(v, ok.error());
  return redirect(ChangeHref(v.id));
}

Page ResolveNoteForm(review::Service& s, const Visit& v) {
  const std::string me = SignedIn(v);
  if (me.empty()) return Trouble(v, notSignedIn());
  const bool resolved = Field(v.form, "resolved") == "true";
  if (auto note = review::ResolveNote(s, me, v.id, v.sub, resolved); !note)
    return Trouble(v, note.error());
  return redirect(ChangeHref(v.id) + "#reviews");
}

Page ReplyForm(review::Service& s, const Visit& v) {
  const std::string me = SignedIn(v);
  if (me.empty()) return Trouble(v, notSignedIn());
  if (auto reply = review::AddReply(s, me, v.id, v.sub, Field(v.form, "body")); !reply)
    return Trouble(v, reply.error());
  return redirect(ChangeHref(v.id));
}

Page ReviewersForm(review::Service& s, const Visit& v) {
  const std::string me = SignedIn(v);
  if (me.empty()) return Trouble(v, notSignedIn());
  // Handles as typed, without the spaces around them; a blank field adds nothing.
  auto handles = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const auto& typed : FieldValues(v.form, name))
      if (auto h = qh::text::TrimSpace(typed); !h.empty()) out.emplace_back(h);
    return out;
  };
  if (auto set = review::SetStackReviewers(s, me, v.id, handles("add"), handles("remove")); !set)
    return Trouble(v, set.error());
  return redirect(StackHref(v.id));
}

Page SignOut(review::Service& s, const Visit& v) {
  if (!v.session) return redirect("/");
  if (auto ok = EndSession(s.store, *v.session); !ok) return Trouble(v, ok.error());
  Page p = redirect("/");
  p.cookie = SessionCookie("", 0, v.tls);
  return p;
}

namespace {

// The browser's own session is gone: it forgets the cookie and goes home.
Page signedOut(const Visit& v) {
  Page p = redirect("/");
  p.cookie = SessionCookie("", 0, v.tls);
  return p;
}

// Runs a settings form's operation as the signed-in user, then shows the
// settings page again.
Page onSettings(const Visit& v, const std::function<qh::Status(const review::Actor&)>& act) {
  const std::string me = SignedIn(v);
  if (me.empty()) return Trouble(v, notSignedIn());
  if (auto ok = act({me, v.address}); !ok) return Trouble(v, ok.error());
  return redirect("/settings");
}

}  // namespace

Page RevokeTokenForm(review::Service& s, const Visit& v) {
  return onSettings(v, [&](const review::Actor& me) { return review::RevokeToken(s, me, v.id); });
}

Page EndSessionForm(review::Service& s, const Visit& v) {
  Page p =
      onSettings(v, [&](const review::Actor& me) { return review::EndSessionOf(s, me, v.id); });
  if (p.status == 303 && v.session.has_value() && v.session->ID == v.id) return signedOut(v);
  return p;
}

Page SignOutEverywhere(review::Service& s, const Visit& v) {
  Page p = onSettings(v, [&](const review::Actor& me) { return review::SignOutEverywhere(s, me); });
  return p.status == 303 ? signedOut(v) : p;
}

Page DisableUser(review::Service& s, const Visit& v) {
  return onSettings(
      v, [&](const review::Actor& me) { return review::SetUserDisabled(s, me, v.id, true); });
}

Page EnableUser(review::Service& s, const Visit& v) {
  return onSettings(
      v, [&](const review::Actor& me) { return review::SetUserDisabled(s, me, v.id, false); });
}

}  // namespace qhd::web
