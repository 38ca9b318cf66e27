// How much the stats API lets its clients take: the size of a request head, the time to send it
// and to read the answer, and the connections open at once. Every figure is a bound on what one
// slow or hostile client can hold, so that it cannot keep others from being answered.
#pragma once

#include <cstddef>

namespace miner {

struct StatsServerLimits {
  // The request line, the headers and the blank line together; a longer head gets 431, or 414
  // when the request line alone does not fit. No byte past it is read.
  std::size_t max_request_head = 8 * 1024;
  // Connections open at once, in every phase (head, answer, linger). At the limit the server
  // stops accepting: further connections wait in the kernel's listen backlog and are taken in
  // the order they came as places free. A place is held for at most head_timeout_ms, then
  // write_timeout_ms and linger_ms.
  unsigned max_connections = 64;
  // Connections open at once from one client address (below max_connections); one more from
  // that address gets 503 at once, so a single address cannot take every place.
  unsigned max_per_address = 16;
  // The listen backlog: connections the kernel holds while the server is at max_connections.
  int listen_backlog = 128;
  // The whole request head, counted from the accept (not per read); then 408.
  int head_timeout_ms = 2000;
  // The whole answer; a client that does not read it by then is cut.
  int write_timeout_ms = 2000;
  // After the answer the client may still be sending: up to this long and this many bytes are
  // read and dropped, so the close does not reset the connection before the answer is read.
  int linger_ms = 500;
  std::size_t linger_bytes = 4 * 1024 * 1024;
};

}  // namespace miner
