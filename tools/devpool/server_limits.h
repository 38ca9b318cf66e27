// How much of the devpool's HTTP server one connection, and one client address, may take.
#pragma once

#include <chrono>
#include <cstddef>

namespace miner::devpool {

// Worker threads: each connection occupies one while it is read, served or kept alive. Held
// long-polls take at most DevpoolConfig::longpoll_limit of them (64 by default); the rest serve
// everything else, slow senders included.
inline constexpr std::size_t kServerThreads = 256;

struct ServerLimits {
  std::size_t threads = kServerThreads;
  // Longest a connection may take to deliver one whole request, head and body, counted from when
  // a worker takes the connection and, on a kept-alive one, from the end of the previous answer.
  // Past it the request is dropped and the connection closed, however steadily its bytes come.
  // Only reading counts: the wait of a held long-poll and the writing of an answer do not.
  std::chrono::milliseconds request_deadline{10'000};
  // Connections from one client address on workers at once; one more is answered 503 and closed
  // unread, so that one address cannot take every worker.
  std::size_t connections_per_address = 32;
};

}  // namespace miner::devpool
