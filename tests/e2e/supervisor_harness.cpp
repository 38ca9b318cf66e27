// The miner's supervisor role wired as the entry wires it (the process's own signals, real
// child processes, the real clock), except that the children run the given program and the
// card count is given instead of counted.
//   supervisor_harness <child-program> <cards> [miner options...]
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/supervisor.h"
#include "build_settings.h"
#include "util/console.h"

int main(int argc, char** argv) {
  miner::StdConsole console;
  if (argc < 3) {
    console.err("usage: supervisor_harness <child-program> <cards> [miner options...]");
    return 2;
  }
  const std::string program = argv[1];
  const unsigned cards = static_cast<unsigned>(std::stoul(argv[2]));
  std::vector<char*> options{argv[0]};
  options.insert(options.end(), argv + 3, argv + argc);

  miner::ParseOutcome parsed = miner::parse_command_line(static_cast<int>(options.size()), options.data(), console);
  if (!parsed.line) return parsed.exit_status;
  const miner::BuildSettings settings{miner::build::kPoolLocked, miner::build::kOfficialPoolHost,
                                      miner::build::kDevAddress, miner::build::kPoolSigningSeed,
                                      miner::build::kPoolSigDomain};
  auto config = miner::build_run_config(*parsed.line, settings);
  if (!config) {
    console.err("Error: " + config.error().multi_line());
    return 1;
  }
  auto stopped = miner::run_supervisor(*config, cards, console, [&] { return miner::Result<std::string>(program); });
  if (!stopped) {
    console.err("Error: " + stopped.error().multi_line());
    return 1;
  }
  return 128 + *stopped;
}
