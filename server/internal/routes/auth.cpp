#include "server/internal/routes/handlers.h"
#include "server/internal/routes/records.h"

// Device sign-in and the signed-in user.
namespace qhd::routes {

Reply DeviceStart(Service& s, const Input& in) {
  auto body = Decode<StartBody>(in.body);
  if (!body) return Failed(body.error());
  auto started = s.signIn.Start();
  if (!started) return Failed(started.error());
  return Ok(qh::api::DeviceStart{started->DeviceCode, started->UserCode,
                                 in.origin + "/device?code=" + started->UserCode,
                                 started->ExpiresIn, s.pollInterval});
}

Reply DeviceToken(Service& s, const Input& in) {
  auto body = Decode<PollBody>(in.body);
  if (!body) return Failed(body.error());
  auto polled = s.signIn.Poll(body->device_code);
  if (!polled) return Failed(polled.error());
  // 202 is the one answer that means "ask again"; nothing else uses it.
  if (polled->Pending)
    return {202, qh::codec::Compact(qh::codec::Encode(StatusAnswer{"pending", ""}))};
  return Ok(qh::api::DeviceToken{"approved", polled->Token, polled->Handle});
}

Reply DeviceApprove(Service& s, const Input& in) {
  auto body = Decode<ApproveBody>(in.body);
  if (!body) return Failed(body.error());
  if (auto ok = s.signIn.Approve(body->user_code, body->handle); !ok) return Failed(ok.error());
  return Ok(StatusAnswer{"approved", body->handle});
}

Reply Me(Service&, const Input& in) { return Ok(qh::api::Me{in.caller, in.caller, ""}); }

}  // namespace qhd::routes
