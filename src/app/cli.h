// Command line -> RunConfig, the pool lock and the start-up banner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "mining/run_config.h"
#include "util/console.h"
#include "util/error.h"

namespace miner {

inline constexpr std::string_view kProgramName = "corvane-gpu-miner";

// The options as given; texts unchanged and untrimmed.
struct CommandLine {
  std::optional<std::string> node;
  std::optional<std::string> pool_url;
  std::optional<std::string> address;
  std::string worker = "gpu-worker";
  std::uint64_t poll_secs = 2;
  std::uint32_t wave = 16384;
  bool wave_auto = false;  // --wave auto; `wave` then keeps its default
  std::int32_t tpb = 128;
  std::optional<std::uint32_t> gpu_index;
  std::uint32_t temp_max = 0;
  std::uint32_t temp_resume = 0;
  bool verify_results = false;
  bool self_test = false;
  std::optional<std::uint32_t> bench_secs;  // 1..3600 when --bench was given
  bool responsive = false;
  std::optional<std::string> kernel;       // --kernel as given: a decimal number or "all"
  std::optional<std::string> api_bind;     // HOST:PORT, checked against the token rule
  std::string api_token;                   // empty: none; never printed
  std::uint64_t summary_secs = 0;          // 0: no summary lines
  std::optional<std::string> line_prefix;  // printed before every line
};

// Either the parsed command line, or the exit status after help, version or a usage
// error has been printed.
struct ParseOutcome {
  std::optional<CommandLine> line;
  int exit_status = 0;
};

ParseOutcome parse_command_line(int argc, const char* const* argv, Console& console);

// True when the authority of `url` names exactly `official_host`.
bool pool_host_allowed(std::string_view url, std::string_view official_host);

// The pool lock and address checks, in their order; the first failure is returned. A self-test
// or a bench needs no work source: it skips them. Whether the build has the --kernel number is
// not checked here (the device knows); "--kernel all" outside a self-test or bench is an error.
Result<RunConfig> build_run_config(const CommandLine& line, const BuildSettings& settings);

// The --kernel argument that gives `kernel` (RunConfig::kernel): its number, or "all".
std::string kernel_argument(std::int32_t kernel);

// The start-up banner line, without its line feed.
std::string banner(const RunConfig& config);

}  // namespace miner
