// The devpool's HTTP face: the seven routes on a cpp-httplib server, each handed to Devpool.
#pragma once

#include <httplib.h>

#include "devpool.h"

namespace miner::devpool {

// Largest request body taken, counted after any Content-Encoding and chunked framing are undone;
// a solved batch is the size of its template.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
// Longest wait for the next bytes of a request (a whole request has ServerLimits::request_deadline),
// and for a client to take a response.
inline constexpr time_t kReadTimeoutSeconds = 5;
inline constexpr time_t kWriteTimeoutSeconds = 5;

// Routes GET /pool/work, /pool/longpoll, /api/work and POST /pool/heartbeat, /pool/share,
// /pool/submit, /api/internal/submit_batch to `pool`, which must outlive `server`.
// A body past kMaxBodyBytes is answered 413 and one that cannot be read or decoded 400; a
// request of a method that carries a body (POST, PUT, PATCH, DELETE, PRI) to any other route is
// answered 404 unread. Each of these answers ends the connection, so the rest of the body is
// neither read nor inflated. The workers and the limits on connections are the server's own
// (LimitedServer).
void route_endpoints(httplib::Server& server, Devpool& pool);

}  // namespace miner::devpool
