// The devpool's HTTP server: cpp-httplib's, with the connections it takes on held to
// ServerLimits. A worker that takes a connection first counts it against its client's address
// (one past the limit is answered 503 and closed unread), then serves its requests through a
// RequestStream, each request bounded by the whole-request deadline, with TCP no-delay on.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "server_limits.h"

namespace miner::devpool {

class LimitedServer final : public httplib::Server {
 public:
  // Workers start with listen_after_bind() and are joined before it returns.
  explicit LimitedServer(const ServerLimits& limits = {});

 private:
  // Runs on a worker for each accepted connection, and closes it.
  bool process_and_close_socket(socket_t sock) override;
  // The library's keep-alive loop, with the request deadline armed before each request.
  bool serve(socket_t sock);
  // Counts a connection from `address`; false when the address has its limit already.
  bool take_slot(const std::string& address);
  void release_slot(const std::string& address);

  ServerLimits limits_;
  std::mutex slots_mutex_;
  std::map<std::string, std::size_t> slots_;  // connections on workers, by client address
};

}  // namespace miner::devpool
