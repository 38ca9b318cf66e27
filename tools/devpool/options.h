// The devpool's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "template_gen.h"
#include "util/console.h"

namespace miner::devpool {

struct DevpoolOptions {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 8090;  // 0 picks a free port, printed at start-up
  unsigned block_bits = 18;
  unsigned share_bits = 12;
  std::uint64_t block_secs = 52;  // 0: the tip moves only after blocks
  std::uint64_t longpoll_secs = 30;
  std::uint64_t summary_secs = 10;  // 0: no summary lines
  std::uint64_t start_height = 1;
  std::uint64_t request_secs = 10;     // ServerLimits::request_deadline
  std::size_t conns_per_address = 32;  // ServerLimits::connections_per_address
  TemplateShape shape;
};

// Either the options, or the exit status after help, version or a usage error was printed
// (0 and 2).
struct OptionsOutcome {
  std::optional<DevpoolOptions> options;
  int exit_status = 0;
};

OptionsOutcome parse_devpool_options(int argc, const char* const* argv, Console& console);

}  // namespace miner::devpool
