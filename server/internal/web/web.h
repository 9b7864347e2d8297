#pragma once

#include <string>

#include "server/internal/review/review.h"

namespace qhd::http {
class Server;
struct Response;
}  // namespace qhd::http

// The service's web pages, rendered on the server from the same store and
// the same operations as the API: device approval and browser sign-in, the
// user's home, every stack, one stack, one change with its diff and reviews,
// and a search of changes.
namespace qhd::web {

// Installs the pages and the stylesheet on `server`, after the API's routes
// (routes::Install): every GET of a path outside /api/ that no page serves
// gets the page that says so. `service` must outlive the server's run.
void Install(http::Server& server, review::Service& service);

// The page for a request that the edge refused before routing (for
// http::Edge::refusalPage): the message page, without a session, as nothing
// is looked up for it.
void RefusalPage(http::Response& res, int status, const std::string& message);

}  // namespace qhd::web
