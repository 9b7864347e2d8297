#pragma once

#include "server/internal/review/review.h"

namespace qhd::http {
class Server;
}

// The service's HTTP API: every call of /api/v1 as a handler over the review
// domain, answering in JSON.
namespace qhd::routes {

// Installs the API's routes on `server`, whose edge http::Install sets up.
// `service` must outlive the server's run.
void Install(http::Server& server, review::Service& service);

}  // namespace qhd::routes
