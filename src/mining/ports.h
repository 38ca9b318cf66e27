// What the mining loops talk to, as small interfaces: the device, the work source and the
// result sink. The binary wires in the real ones; tests drive the loops with fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/types.h"
#include "mining/job.h"
#include "net/pool_client.h"
#include "net/submit_outcome.h"
#include "util/clock.h"
#include "util/error.h"

namespace miner {

// What one wave gave: a nonce that met the target with its hash, none, or a device failure
// with the device's return code.
struct NonceFound {
  std::uint64_t nonce = 0;
  Hash32 hash{};
};
struct NothingFound {};
struct DeviceFailed {
  int rc = -1;
};
using WaveResult = std::variant<NothingFound, NonceFound, DeviceFailed>;

// A counted wave that stopped on the abort flag before finding anything.
struct WaveAborted {};
using CountedResult = std::variant<NothingFound, NonceFound, DeviceFailed, WaveAborted>;

// The most qualifying nonces a counted wave keeps when it collects them (WaveLimits::max_results).
inline constexpr std::uint32_t kMaxWaveResults = 16;

// What one counted wave gave, with the nonces whose chain was ground to the end (0 on a failure).
// A wave that collects results (max_results above 1) also gives every result it kept, in nonce
// order (`result` is then the first of them), and how many nonces met the target, kept or not;
// otherwise `kept` is empty and `qualifying` 0.
struct CountedWave {
  CountedResult result;
  std::uint64_t ground = 0;
  std::vector<NonceFound> kept;
  std::uint32_t qualifying = 0;
};

// How a counted wave may end early, and what it keeps. Without `abortable` it runs to its end;
// with it, it stops when the device's abort flag is raised, and the device raises the flag itself
// at `deadline`. With `max_results` 1 it keeps the first qualifying nonce found and the other
// threads skip theirs; above 1 (at most kMaxWaveResults) every thread grinds its nonce to the end
// and the wave keeps up to that many.
struct WaveLimits {
  bool abortable = false;
  std::optional<Clock::Instant> deadline;
  std::uint32_t max_results = 1;
};

// The card a process grinds on: its streaming multiprocessors, the threads it keeps resident at
// once and its name.
struct DeviceInfo {
  unsigned sm_count = 0;
  unsigned max_resident_threads = 0;
  std::string name;
};

// One wave on the device. A wrapper implements every method: none has a default whose meaning
// could change a wave silently.
class GrindDevice {
 public:
  virtual ~GrindDevice() = default;
  virtual WaveResult grind(const Hash32& mining_input, const Hash32& target, std::uint64_t start_nonce,
                           std::uint32_t iters, std::uint32_t count, std::int32_t threads_per_block) = 0;

  // The same wave, counting the nonces actually ground, within `limits`.
  virtual CountedWave grind_counted(const Hash32& mining_input, const Hash32& target, std::uint64_t start_nonce,
                                    std::uint32_t iters, std::uint32_t count, std::int32_t threads_per_block,
                                    const WaveLimits& limits) = 0;

  // The abort flag of abortable waves: cleared by the grind loop, raised from any thread.
  virtual void raise_abort() = 0;
  virtual void clear_abort() = 0;
};

// The counted form of a wave of `count` nonces that a device ran whole, for a device that can
// neither count nor stop its waves.
CountedWave whole_wave(const WaveResult& wave, std::uint32_t count);

// Fetches work: from the pool for `address_text`, or from the node (which ignores it).
class WorkSource {
 public:
  virtual ~WorkSource() = default;
  virtual Result<FetchedWork> fetch(std::string_view address_text) = 0;
  // A poll for a job at `height`: as fetch, with the same errors, but work at that height gives
  // nothing, and a source that can tell the height before the batch keeps no decoded copy of it.
  virtual Result<std::optional<FetchedWork>> poll(std::string_view address_text, std::uint64_t height) {
    auto work = fetch(address_text);
    if (!work) return std::move(work).error();
    if (work->height == height) return std::optional<FetchedWork>();
    return std::optional<FetchedWork>(std::move(work).value());
  }
};

// How the sending of a block ended.
struct BlockOutcome {
  enum class Kind {
    Accepted,         // a success status
    Refused,          // another status
    NoAnswer,         // no attempt got a status line
    AlreadyAccepted,  // accepted before in this run: not sent again
  };
  Kind kind = Kind::NoAnswer;
  long status = 0;  // Accepted and Refused
};

// Takes the results of a wave.
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  // The pool's answer to the share.
  virtual SubmitOutcome submit_share(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) = 0;
  // Reports, sends and retries a block; the job ends after it whatever the outcome.
  virtual BlockOutcome submit_block(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) = 0;
};

}  // namespace miner
