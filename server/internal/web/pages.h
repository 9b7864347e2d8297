#pragma once

#include <cstddef>
#include <cstdint>
#include <mstch/mstch.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/errs/errs.h"
#include "server/internal/review/answers.h"
#include "server/internal/review/operations.h"
#include "server/internal/review/review.h"
#include "server/internal/store/store.h"
#include "server/internal/web/forms.h"

// What the page table hands its handlers, and what they give back. Internal
// to the web module: handlers never see the server library.
namespace qhd::web {

// One request as a page sees it.
struct Visit {
  std::string id;    // the identifier in the path, when the page has one
  std::string sub;   // a second identifier in the path (a note's)
  FormFields query;  // the query string
  FormFields form;   // a POST's form fields, its token checked already
  std::optional<store::BrowserSession> session;  // the browser's live session, when it has one
  bool tls = false;                              // served over TLS
  std::string address;                           // the client's address
  std::string userAgent;                         // the User-Agent header
  std::string layout;  // "split" when the browser remembers the side-by-side diff layout
};

// A page, a redirect, or both a page and a new cookie.
struct Page {
  int status = 200;
  std::string html;
  std::string location;         // for a 303 redirect
  std::string cookie;           // a Set-Cookie value, when the session changed
  std::int64_t retryAfter = 0;  // when not 0, the seconds a Retry-After header gives
};

// The handle the browser is signed in as; empty for none.
inline std::string SignedIn(const Visit& v) { return v.session ? v.session->Handle : ""; }

// The template `name` in the layout, with the layout's values (who is
// signed in, the sign-out form's token, the title) added to `context`.
Page Show(const Visit& v, int status, const std::string& title, const std::string& name,
          mstch::map context);

// A page that says what went wrong: its status comes from the error's kind.
Page Trouble(const Visit& v, const qh::Err& e);

// The 429 page for a browser whose address asked too often, with when to ask again.
Page Refused(const Visit& v, const review::Refusal& refusal);

// How much of a diff the change page shows, so that its work and size stay
// bounded whatever the files. Each line shows at most kDiffLineBytes of its
// text. A file's diff shows on the page when it has at most kDiffFileLines
// lines and kDiffFileBytes of text and the page's kDiffPageLines and
// kDiffPageBytes still have room for it; any other shows collapsed, with a link to the page of that
// file alone (?file=<path>), which shows at most kDiffAloneLines lines and
// kDiffAloneBytes of text and says where it stopped.
inline constexpr std::size_t kDiffLineBytes = 2000;
inline constexpr std::size_t kDiffFileLines = 2000;
inline constexpr std::size_t kDiffFileBytes = std::size_t(256) << 10;
inline constexpr std::size_t kDiffPageLines = 10'000;
inline constexpr std::size_t kDiffPageBytes = std::size_t(1) << 20;
inline constexpr std::size_t kDiffAloneLines = 20'000;
inline constexpr std::size_t kDiffAloneBytes = std::size_t(4) << 20;

using PageHandler = Page (*)(review::Service&, const Visit&);

// Where a list's page starts, from its "before" parameter: 0 for the newest;
// BadRequest when it is not a positive number.
qh::Result<std::int64_t> BeforeParam(const Visit& v);
// The address of a list's older page (with the query `q` when not empty);
// empty when there is none.
std::string OlderHref(std::string_view path, std::string_view q, std::int64_t older);

// Pages kept for repeated reads (review/answers.h), one for each viewer and
// query. A kept page holds a marker where the viewer's form token goes, and
// gets the token back as it is given out.
//
// The key of the page `page` as `v` asks for it.
std::string KeptPageKey(std::string_view page, const Visit& v);
// `v` as a page to keep is rendered for it: the marker for its form token.
Visit ForKeeping(const Visit& v);
// Keeps `p`, rendered for ForKeeping(v), when it is a plain page that answers 200.
void KeepPage(const review::Service& s, const review::Slot& slot, const Page& p,
              bool readRepository);
// `p`, rendered for ForKeeping(v), with `v`'s form token in place of the marker.
Page Unmarked(const Visit& v, Page p);

// Read-only pages (pages.cpp, change.cpp).
Page Home(review::Service& s, const Visit& v);
Page Explore(review::Service& s, const Visit& v);
Page StackPage(review::Service& s, const Visit& v);
Page ChangePage(review::Service& s, const Visit& v);
// The change page again with the review form as `v` sent it, and one more
// note row ("Add a note" in the form).
Page ReviewFormAgain(review::Service& s, const Visit& v);
Page Search(review::Service& s, const Visit& v);
Page DeviceForm(review::Service& s, const Visit& v);
// The device page with what was typed (never the password) and an error.
Page DeviceFormWith(review::Service& s, const Visit& v, int status, const std::string& code,
                    const std::string& handle, const std::string& error);
Page NotFound(review::Service& s, const Visit& v);
// The signed-in user's settings and an administrator's audit trail (settings.cpp).
Page SettingsPage(review::Service& s, const Visit& v);
Page AuditPage(review::Service& s, const Visit& v);
// Forms that change something (actions.cpp).
Page Approve(review::Service& s, const Visit& v);
Page SendReview(review::Service& s, const Visit& v);
Page Close(review::Service& s, const Visit& v);
// A note resolved or opened again, from the change page.
Page ResolveNoteForm(review::Service& s, const Visit& v);
// A reply to a note (/change/{id}/notes/{note}/replies), by anyone signed in.
Page ReplyForm(review::Service& s, const Visit& v);
// A stack's reviewers added or removed, from the stack page.
Page ReviewersForm(review::Service& s, const Visit& v);
Page SignOut(review::Service& s, const Visit& v);
// The settings page's forms: a token revoked, a session ended, signing out
// everywhere, an account disabled or enabled.
Page RevokeTokenForm(review::Service& s, const Visit& v);
Page EndSessionForm(review::Service& s, const Visit& v);
Page SignOutEverywhere(review::Service& s, const Visit& v);
Page DisableUser(review::Service& s, const Visit& v);
Page EnableUser(review::Service& s, const Visit& v);

}  // namespace qhd::web
