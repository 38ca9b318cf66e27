// The one fake of the grind device: every wave is recorded, takes its time on a FakeClock (when
// given one) and answers from a script or a rule; counted waves grind what the test says and
// honour the abort flag as the device does.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "mining/ports.h"
#include "util/clock.h"

namespace miner::test {

struct WaveCall {
  Hash32 mining_input, target;
  std::uint64_t start_nonce;
  std::uint32_t iters, count;
  std::int32_t tpb;
  std::optional<WaveLimits> limits;  // counted waves only
};

// A wave's answer, in this order: `answer` when set, else the front of `script`, else nothing
// found; `fault` may then change it. A wave takes `wave_cost` of the call when set, else
// `wave_time`; `on_wave` runs after it with the wave's number (from 1). The wave numbered
// `fail_at` (from 0) fails at once, taking no time.
//
// A counted wave that collects (max_results above 1) keeps the front of `collected` (up to
// max_results of them, in the order given, all counted as qualifying) in place of its answer.
// A counted wave grinds grounds[n - 1] nonces (the whole wave when that is 0 or absent). An
// abortable one stops, grinding none, when the flag is up or its deadline has passed as it starts;
// it is cut at a deadline within the wave (half its nonces ground); and `during` runs halfway
// through, after which a raised flag stops it (half its nonces ground).
class FakeDevice : public GrindDevice {
 public:
  FakeDevice() = default;
  explicit FakeDevice(FakeClock& clock) : clock_(&clock) {}

  WaveResult grind(const Hash32& input, const Hash32& target, std::uint64_t start, std::uint32_t iters,
                   std::uint32_t count, std::int32_t tpb) override {
    calls.push_back({input, target, start, iters, count, tpb, std::nullopt});
    advance(cost(calls.back()));
    return finish();
  }

  CountedWave grind_counted(const Hash32& input, const Hash32& target, std::uint64_t start, std::uint32_t iters,
                            std::uint32_t count, std::int32_t tpb, const WaveLimits& limits) override {
    calls.push_back({input, target, start, iters, count, tpb, limits});
    const std::size_t n = calls.size();
    const std::uint64_t ground = n <= grounds.size() && grounds[n - 1] != 0 ? grounds[n - 1] : count;
    const Clock::Instant begin = now();
    if (limits.abortable && (flag || (limits.deadline && *limits.deadline <= begin))) return {WaveAborted{}, 0, {}, 0};
    const Clock::Duration time = cost(calls.back());
    if (limits.abortable && limits.deadline && *limits.deadline < begin + time) {
      advance(*limits.deadline - begin);
      return {WaveAborted{}, count / 2, {}, 0};
    }
    advance(time / 2);
    if (during) during(n);
    advance(time - time / 2);
    if (limits.abortable && flag) return {WaveAborted{}, count / 2, {}, 0};
    if (limits.max_results > 1 && !collected.empty()) {
      std::vector<NonceFound> found = collected.front();
      collected.pop_front();
      (void)finish();
      CountedWave wave{NothingFound{}, ground, {}, static_cast<std::uint32_t>(found.size())};
      if (found.size() > limits.max_results) found.resize(limits.max_results);
      wave.kept = found;
      if (!found.empty()) wave.result = found.front();
      return wave;
    }
    const WaveResult result = finish();
    if (const auto* failed = std::get_if<DeviceFailed>(&result)) return {*failed, 0, {}, 0};
    if (const auto* found = std::get_if<NonceFound>(&result)) return {*found, ground, {}, 0};
    return {NothingFound{}, ground, {}, 0};
  }

  void raise_abort() override { flag = true; }
  void clear_abort() override {
    flag = false;
    ++clears;
  }

  Clock::Duration wave_time = std::chrono::seconds(3);
  std::function<Clock::Duration(const WaveCall&)> wave_cost;
  std::deque<WaveResult> script;
  std::deque<std::vector<NonceFound>> collected;
  std::function<WaveResult(const WaveCall&)> answer;
  std::function<void(std::size_t wave, WaveResult&)> fault;
  std::function<void(std::size_t wave)> on_wave;  // after the wave's time has passed
  std::vector<std::uint64_t> grounds;             // per counted wave, 0 = the whole wave
  std::function<void(std::size_t wave)> during;   // halfway through counted wave n (from 1)
  std::optional<std::size_t> fail_at;
  std::vector<WaveCall> calls;
  bool flag = false;
  int clears = 0;

 private:
  bool failing() const { return fail_at && calls.size() - 1 == *fail_at; }
  Clock::Duration cost(const WaveCall& call) const {
    if (failing()) return Clock::Duration::zero();
    return wave_cost ? wave_cost(call) : wave_time;
  }
  Clock::Instant now() const { return clock_ ? clock_->now() : Clock::Instant{}; }
  void advance(Clock::Duration d) {
    if (clock_) clock_->advance(d);
  }
  WaveResult finish() {
    WaveResult result = NothingFound{};
    if (answer) {
      result = answer(calls.back());
    } else if (!script.empty()) {
      result = script.front();
      script.pop_front();
    }
    if (failing()) result = DeviceFailed{-1};
    if (fault) fault(calls.size() - 1, result);
    if (on_wave) on_wave(calls.size());
    return result;
  }

  FakeClock* clock_ = nullptr;
};

}  // namespace miner::test
