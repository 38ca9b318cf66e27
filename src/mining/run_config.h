// What one run mines with: the work source and the grind settings, fixed at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/types.h"

namespace miner {

struct PoolMode {
  std::string pool_base_url;
  Address payout_address;
  std::string address_text;  // 64 lowercase hex characters
};
struct SoloMode {
  std::string node_base_url;
};
using MiningMode = std::variant<PoolMode, SoloMode>;

// Read-only after start-up.
struct RunConfig {
  std::string worker;
  std::optional<std::string> node;
  std::optional<std::string> pool_url;
  std::optional<std::string> address;
  std::uint64_t poll_secs = 2;
  std::uint64_t poll_interval = 2;  // whole seconds, at least 1
  std::uint32_t wave = 16384;
  bool wave_auto = false;  // --wave auto: a mining start-up calibrates `wave` before the banner
  std::int32_t tpb = 128;
  std::uint32_t temp_max = 0;
  std::uint32_t temp_resume = 0;  // above 0 (and below temp_max): pause at temp_max, resume at this
  bool verify_results = false;    // recompute each reported result on the CPU
  std::uint32_t gpu_index = 0;
  bool gpu_index_given = false;
  bool self_test = false;        // grind the known answers and exit; `mode` is then unset
  std::uint32_t bench_secs = 0;  // above 0: bench the device that long per run and exit; `mode` is then unset
  bool responsive = false;       // the host's work on threads of its own; abortable waves
  // --kernel: the kernel number every wave runs (0 = the card's default), or kEveryKernel for
  // "all" (a self-test or bench of every variant); unset when the option was not given.
  std::optional<std::int32_t> kernel;
  static constexpr std::int32_t kEveryKernel = -1;
  std::optional<std::string> api_bind;  // the stats API's HOST:PORT; absent: no API
  std::string api_token;                // required bearer token of the API; empty: none
  std::uint64_t summary_secs = 0;       // period of the summary line; 0: none
  // Starts every line this instance prints; a supervisor adds "[gpu{i}] " to it for card i.
  std::optional<std::string> line_prefix;
  MiningMode mode;

  bool pool_mode() const { return std::holds_alternative<PoolMode>(mode); }
};

}  // namespace miner
