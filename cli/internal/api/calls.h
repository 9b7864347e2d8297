#pragma once

#include <string>
#include <string_view>

#include "cli/internal/api/client.h"
#include "common/wire/wire.h"

// The service's operations, declared on `Client`; their records are wire's.
namespace qh::api {

// The Idempotency-Key of the change created in the stack `stackID` under the
// change `parentID` (may be empty) for a commit whose content (everything but
// its id and parents) is `commit`: the SHA-256 of the three, in lowercase
// hexadecimal. A run that stopped before a commit got its trailer asks with
// the same key the next time, even once earlier commits' trailers moved it.
std::string CreationKey(std::string_view stackID, std::string_view parentID,
                        std::string_view commit);

}  // namespace qh::api
