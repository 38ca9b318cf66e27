// Entry: parse, start-up, hand over. The only place that ends the process with a status.
#include <cstdlib>

#include "build_settings.h"
#include "cli.h"
#include "util/console.h"

namespace {

miner::BuildSettings settings() {
  return {miner::build::kPoolLocked, miner::build::kOfficialPoolHost, miner::build::kDevAddress,
          miner::build::kPoolSigningSeed, miner::build::kPoolSigDomain};
}

int run(int argc, char** argv, miner::Console& console) {
  miner::ParseOutcome parsed = miner::parse_command_line(argc, argv, console);
  if (!parsed.line) return parsed.exit_status;

  auto config = miner::build_run_config(*parsed.line, settings());
  if (!config) {
    console.err("Error: " + config.error().multi_line());
    return 1;
  }
  console.out(miner::banner(*config));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  miner::StdConsole console;
  return run(argc, argv, console);
}
