// What the loops tell the rest of the run, with the outcomes they already hold: the waves, the
// results and how their sending ended, the temperature readings and thermal pauses, the fee time
// and whether each request to the pool (or node) was answered. The loops call it; the run's figures, the
// watchdog's wave watch and the result checker are fed from it, and nothing learns these facts
// any other way.
#pragma once

#include <cstdint>
#include <optional>

#include "core/types.h"
#include "mining/job.h"
#include "mining/ports.h"
#include "net/submit_outcome.h"
#include "util/clock.h"

namespace miner {

enum class ResultKind { Share, Block };

// Called from the grinding thread and, in --responsive mode, from the temperature, poll and
// submission threads: an implementation is thread-safe.
class RunEvents {
 public:
  virtual ~RunEvents() = default;

  // A wave goes to the device at `at`.
  virtual void wave_launched(Clock::Instant at) = 0;
  // The wave launched at `launched` came back at `ended`, ground against `share_target`.
  virtual void wave_ended(const CountedWave& wave, const Hash32& share_target, Clock::Instant launched,
                          Clock::Instant ended) = 0;
  // A share or block of `job` that the device reported, once it has been handed on for sending.
  virtual void result_found(const MiningJob& job, std::uint64_t nonce, const Hash32& hash, ResultKind kind) = 0;
  // How the sending of one share and of one block ended; `share_target` is the result's job's.
  virtual void share_sent(const SubmitOutcome& outcome, const Hash32& share_target) = 0;
  virtual void block_sent(const BlockOutcome& outcome, const Hash32& share_target) = 0;
  // A result that got no answer and will not be sent again (its job's height was passed, it waited
  // too long, or the queue had no room for it).
  virtual void result_given_up(ResultKind kind) = 0;
  // How many results wait to be sent (queued or being sent), whenever that changes.
  virtual void results_waiting(std::uint64_t shares, std::uint64_t blocks) = 0;
  // A reading of the card's temperature: its value, or nothing when the tool gave none.
  virtual void temperature_read(std::optional<std::uint32_t> celsius) = 0;
  // A --temp-resume pause began (true) or ended (false).
  virtual void thermal_paused(bool paused) = 0;
  // A fee job ended after `seconds` of booked job time.
  virtual void fee_time(double seconds) = 0;
  // One request to the pool or node came back with a status line (`answered`) or without.
  virtual void pool_request(bool answered) = 0;
};

}  // namespace miner
