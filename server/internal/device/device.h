#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errs/errs.h"
#include "server/internal/clock/clock.h"
#include "server/internal/store/store.h"

// Device sign-in: a program asks for a code pair, a person approves the short
// user code for a handle, and the program's next poll turns the approval into
// a bearer token. Codes and tokens are stored only as digests. Errors carry
// fault kinds (fault.h).
namespace qhd::device {

// How long a code pair can be approved and redeemed.
inline constexpr std::int64_t kLifetimeSeconds = 600;

// The letters of user codes: no vowels, so no words, and nothing that reads
// as a digit (no I, O).
inline constexpr std::string_view kUserCodeAlphabet = "BCDFGHJKLMNPQRSTVWXZ";

// A random device code: 32 bytes in URL-safe base64.
qh::Result<std::string> NewDeviceCode();
// A random user code: 8 letters of the alphabet, written "ABCD-EFGH".
qh::Result<std::string> NewUserCode();
// A random bearer token: 32 bytes in URL-safe base64.
qh::Result<std::string> NewToken();

// The user code as a person may type it (any letter case, with or without
// the hyphen or spaces) in its written form; nothing when it cannot be one.
std::optional<std::string> CanonicalUserCode(std::string_view typed);

// Whether `handle` is 1 to 39 letters, digits and single hyphens, neither
// starting nor ending with one.
bool ValidHandle(std::string_view handle);

struct Started {
  std::string DeviceCode;  // the secret the program polls with
  std::string UserCode;
  std::int64_t ExpiresIn = kLifetimeSeconds;
};

// One poll: pending until approved; then the token, given this once.
struct Polled {
  bool Pending = true;
  std::string Token;
  std::string Handle;
};

class SignIn {
 public:
  // With `autoApprove` set, every code is approved for that handle as it is made.
  SignIn(store::Store& store, clock::Clock clock, std::string autoApprove = "");

  // Makes a code pair that lives kLifetimeSeconds.
  qh::Result<Started> Start();
  // Pending, or approved (the code is then spent). An unknown or spent code
  // is BadRequest; one past its lifetime is Expired.
  qh::Result<Polled> Poll(std::string_view deviceCode);
  // Approves the sign-in waiting on `userCode` for `handle`: BadRequest for
  // a handle or code of the wrong form, NotFound for no such sign-in,
  // Expired, or Conflict when it was approved already.
  qh::Status Approve(std::string_view userCode, std::string_view handle);
  // The handle of a token; Unauthorized when it is empty or unknown.
  qh::Result<std::string> Authenticate(std::string_view token);

 private:
  std::int64_t now() const { return clock::Seconds(clock_()); }

  store::Store& store_;
  clock::Clock clock_;
  std::string autoApprove_;
};

}  // namespace qhd::device
