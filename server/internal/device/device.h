#pragma once

#include <cstdint>
#include <functional>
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

// How a token or session names its client on the settings page: the
// User-Agent (printable ASCII, cut short) and the address it signed in from.
std::string Describe(std::string_view userAgent, std::string_view address);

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

// Who a request with a token comes from.
struct Caller {
  std::string Handle;
  std::string TokenID;
};

// How long a token lives unless told otherwise.
inline constexpr std::int64_t kTokenDays = 90;
// A token's last use is written at most this often, so reads stay reads.
inline constexpr std::int64_t kLastUseSeconds = 60;

struct Options {
  // With `autoApprove` set, every code is approved for that handle as it is made.
  std::string autoApprove = "";
  std::int64_t tokenSeconds = kTokenDays * 24 * 3600;
};

class SignIn {
 public:
  SignIn(store::Store& store, clock::Clock clock, Options options = {});

  // Makes a code pair that lives kLifetimeSeconds.
  qh::Result<Started> Start();
  // Pending, or approved (the code is then spent, and the token issued,
  // described by the client's `userAgent` and `address`, with an audit row).
  // An unknown or spent code is BadRequest; one past its lifetime is Expired.
  qh::Result<Polled> Poll(std::string_view deviceCode, std::string_view userAgent = "",
                          std::string_view address = "");
  // Approves the sign-in waiting on `userCode` for `handle`: BadRequest for
  // a handle or code of the wrong form, NotFound for no such sign-in,
  // Expired, or Conflict when it was approved already.
  // The sign-in is noted on the account (made when missing), with an audit
  // row from `address`; `also` runs in the same transaction.
  qh::Status Approve(std::string_view userCode, std::string_view handle,
                     std::string_view address = "",
                     const std::function<qh::Status(store::Tx&)>& also = nullptr);
  // Who holds the token: Unauthorized when it is empty, unknown, revoked or
  // expired, or its user is disabled (each but the unknown one leaving an
  // audit row). Notes the token's use, at most once a minute.
  qh::Result<Caller> Authenticate(std::string_view token, std::string_view address = "");

 private:
  std::int64_t now() const { return clock::Seconds(clock_()); }

  store::Store& store_;
  clock::Clock clock_;
  Options options_;
};

}  // namespace qhd::device
