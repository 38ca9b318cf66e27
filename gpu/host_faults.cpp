/*
 * Counts the waves started and, if an environment variable asks for it, blocks a wave for good or
 * alters a reported hash. The setting is parsed on first use and kept for the life of the process.
 */
#include "gpu/host_faults.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace miner::gpu {
namespace {

struct HostFault {
  bool hang = false;
  std::uint64_t hang_after = 0;
  bool wrong_hash = false;
};

HostFault read_fault() {
  HostFault fault;
  const char* raw = std::getenv("MINER_HOST_FAULT");
  if (raw == nullptr) return fault;
  const std::string_view text(raw);
  constexpr std::string_view kHangAfter = "hang-after=";
  if (text == "wrong-hash") {
    fault.wrong_hash = true;
  } else if (text.substr(0, kHangAfter.size()) == kHangAfter) {
    const std::string_view number = text.substr(kHangAfter.size());
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), fault.hang_after);
    // The rest must be a number and nothing else: "hang-after=3x" and a bare "hang-after=" both
    // leave hang false.
    fault.hang = ec == std::errc() && end == number.data() + number.size() && !number.empty();
  }
  return fault;
}

const HostFault& fault() {
  static const HostFault f = read_fault();
  return f;
}

std::atomic<std::uint64_t> waves_started{0};

}  // namespace

void host_fault_before_wave() {
  const std::uint64_t before = waves_started.fetch_add(1, std::memory_order_relaxed);
  // With hang_after 2, the waves that see 0 and 1 pass and the third blocks.
  if (!fault().hang || before < fault().hang_after) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void host_fault_on_found(std::uint8_t* hash) {
  if (fault().wrong_hash) hash[31] ^= 0x01;
}

}  // namespace miner::gpu
