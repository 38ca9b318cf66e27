// Entry: parse, start-up, hand over. The only place that ends the process with a status.
#include <cstdlib>

#include "build_settings.h"
#include "cli.h"
#include "supervisor.h"
#include "util/console.h"
#include "util/process.h"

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
  if (!config->gpu_index_given) {
    miner::SystemCommandRunner runner;
    if (const unsigned cards = miner::count_gpus(runner); cards >= 2) {
      auto stopped = miner::run_supervisor(*config, cards, console);
      if (!stopped) {
        console.err("Error: " + stopped.error().multi_line());
        return 1;
      }
      return 128 + *stopped;  // ended by a signal, passed on to the children
    }
  }
  console.out(miner::banner(*config));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  miner::StdConsole console;
  return run(argc, argv, console);
}
