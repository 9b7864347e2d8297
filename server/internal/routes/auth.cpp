/*
 * Answers the device sign-in calls and the calls about the signed-in user and their tokens.
 * Sign-in takes three calls: DeviceStart gives out a device code and a user code, DeviceApprove
 * settles the user code for a handle, and DeviceToken is polled with the device code until it
 * gives a token or an error. The handlers keep nothing between calls and work through the Service
 * they are passed.
 */
#include "server/internal/password/password.h"
#include "server/internal/review/accounts.h"
#include "server/internal/review/records.h"
#include "server/internal/routes/handlers.h"

// Device sign-in and the signed-in user.
namespace qhd::routes {

Reply DeviceStart(review::Service& s, const Input& in) {
  auto body = Decode<qh::wire::DeviceStartRequest>(in.body);
  if (!body) return Failed(body.error());
  // Admission comes after decoding, so a malformed body gets its BadRequest without reaching
  // AdmitAnonymous, and before Start, so a refused address starts no sign-in.
  if (auto refused = review::AdmitAnonymous(s, in.address)) return Refused(*refused);
  auto started = s.signIn.Start();
  if (!started) return Failed(started.error());
  return Ok(qh::wire::DeviceStart{started->DeviceCode, started->UserCode,
                                  in.origin + "/device?code=" + started->UserCode,
                                  started->ExpiresIn, s.pollInterval});
}

Reply DeviceToken(review::Service& s, const Input& in) {
  auto body = Decode<qh::wire::DevicePollRequest>(in.body);
  if (!body) return Failed(body.error());
  auto polled = s.signIn.Poll(body->DeviceCode, in.userAgent, in.address);
  if (!polled) return Failed(polled.error());
  // 202 is the one answer that means "ask again"; nothing else uses it.
  if (polled->Pending)
    return {202, qh::codec::Compact(
                     qh::codec::Encode(qh::wire::DeviceStatus{qh::wire::kDevicePending, ""}))};
  return Ok(qh::wire::DeviceToken{qh::wire::kDeviceApproved, polled->Token, polled->Handle});
}

Reply DeviceApprove(review::Service& s, const Input& in) {
  auto body = Decode<qh::wire::DeviceApproveRequest>(in.body);
  if (!body) return Failed(body.error());
  review::Approval approval{body->UserCode, body->Handle, body->Password.value_or(""), in.address,
                            in.proxied};
  auto refused = review::ApproveSignIn(s, approval);
  // The approval took its own copy of the password, so both strings are wiped. This comes before
  // the check of `refused`, or a refusal would return with them still in memory.
  password::Wipe(approval.password);
  if (auto& typed = body->Password; typed.has_value()) password::Wipe(*typed);
  if (refused) return Refused(*refused);
  // A proxied handle wins over the typed one: a body naming "ann" with a proxied "bob" answers
  // "bob".
  return Ok(qh::wire::DeviceStatus{qh::wire::kDeviceApproved,
                                   in.proxied.empty() ? body->Handle : in.proxied});
}

Reply WhoAmI(review::Service&, const Input& in) {
  return Ok(qh::wire::User{in.caller, in.caller, ""});
}

Reply ListTokens(review::Service& s, const Input& in) {
  auto tokens = review::LiveTokens(s, in.caller);
  if (!tokens) return Failed(tokens.error());
  qh::wire::TokenList list;
  // The ID of the token used for this request goes along with each row; it is empty when the
  // caller came through a proxy.
  for (const auto& t : *tokens) list.Tokens.push_back(review::TokenRecord(t, in.tokenID));
  return Ok(list);
}

Reply RevokeToken(review::Service& s, const Input& in) {
  if (auto ok = review::RevokeToken(s, {in.caller, in.address}, in.id); !ok)
    return Failed(ok.error());
  return Ok(qh::wire::RevokedToken{in.id, true});
}

}  // namespace qhd::routes
