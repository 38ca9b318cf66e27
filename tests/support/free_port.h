// A loopback port for a server the test starts in another process (which takes a port number,
// not a socket).
#pragma once

#include <cstdint>

namespace miner::test {

// A TCP port on 127.0.0.1 that was free a moment ago, or 0 when none could be had. Another
// process may take it before the test's server binds it.
std::uint16_t free_port();

}  // namespace miner::test
