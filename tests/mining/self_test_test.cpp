// The self-test over scripted devices: each way a device can get a known answer wrong, or fail to
// stop a wave on its abort flag, is a MISMATCH line and a failed run, and every other check still
// runs.
#include "mining/self_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "core/hex.h"
#include "core/pow_known_answers.h"
#include "support/fake_device.h"
#include "support/hashes.h"

namespace miner::test {
namespace {

using Lines = std::vector<std::string>;

constexpr std::size_t kAnswers = kPowKnownAnswers.size();

Hash32 known_hash(std::size_t i) {
  Hash32 h;
  const ByteString bytes = *decode_hex(kPowKnownAnswers[i].hash_hex);
  std::copy(bytes.begin(), bytes.end(), h.begin());
  return h;
}

// Answers every wave as a correct device would (from the table, which the reference tests check),
// except the waves `fault` rewrites; records the calls. Its waves take their time on `clock`, so
// the abort check's wave reaches its deadline and stops there.
struct ScriptedDevice : FakeDevice {
  explicit ScriptedDevice(FakeClock& clock) : FakeDevice(clock) {
    answer = [](const WaveCall& call) -> WaveResult {
      for (std::size_t i = 0; i < kAnswers; ++i) {
        const PowKnownAnswer& a = kPowKnownAnswers[i];
        if (a.input == call.mining_input && a.nonce == call.start_nonce && a.iters == call.iters)
          return NonceFound{call.start_nonce, known_hash(i)};
      }
      return NothingFound{};
    };
  }
};

// The line of check i with the given result text, as the self-test prints it.
std::string check_line(const std::string& prefix, const std::string& kernel, std::size_t i, const std::string& got) {
  const PowKnownAnswer& a = kPowKnownAnswers[i];
  return prefix + " kernel=" + kernel + " input=" + std::string(a.input_name) + " nonce=" + std::to_string(a.nonce) +
         " iters=" + std::to_string(a.iters) + " expected=" + std::string(a.hash_hex) + " got=" + got;
}

std::string abort_line(const std::string& prefix, const std::string& kernel, const std::string& got) {
  return prefix + " kernel=" + kernel + " abort=mid-wave iters=16777216 expected=stopped got=" + got;
}

std::string ok(std::size_t i) { return std::string(kPowKnownAnswers[i].hash_hex) + " ok"; }

// The lines of one variant, check i (the abort check being number kAnswers) showing `got`.
Lines variant_lines(const std::string& prefix, const std::string& kernel, std::size_t wrong = kAnswers + 1,
                    const std::string& got = "") {
  Lines lines;
  for (std::size_t i = 0; i < kAnswers; ++i) lines.push_back(check_line(prefix, kernel, i, i == wrong ? got : ok(i)));
  lines.push_back(abort_line(prefix, kernel, wrong == kAnswers ? got : "stopped ok"));
  return lines;
}

TEST(SelfTestTest, CorrectDevicePassesWithOneLinePerCheck) {
  FakeClock clock;
  ScriptedDevice device(clock);
  const KernelVariant variants[] = {{"default", device}};
  RecordingConsole console;
  const Clock::Instant start = clock.now();
  const SelfTestResult r = run_self_test(variants, 96, "self-test", clock, console);
  EXPECT_TRUE(r.passed());
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(r.checks, 8u);

  Lines expected = variant_lines("self-test", "default");
  expected.push_back("self-test passed: 8 of 8 checks ok (7 known answers and 1 stopped wave x 1 kernel, tpb=96)");
  EXPECT_EQ(console.texts(Stream::Out), expected);
  EXPECT_TRUE(console.texts(Stream::Err).empty());
  EXPECT_EQ(console.texts(Stream::Out)[5],
            "self-test kernel=default input=00*32 nonce=0 iters=1000000 "
            "expected=a713dea125b1e8bf085776df4a201a2021745a72a324f3984a7d16083d691369 "
            "got=a713dea125b1e8bf085776df4a201a2021745a72a324f3984a7d16083d691369 ok");

  // Each known answer: a counted wave of its one nonce against an all-ff target, with the given
  // block size, as the default mode mines (one result, not abortable).
  ASSERT_EQ(device.calls.size(), 8u);
  for (std::size_t i = 0; i < kAnswers; ++i) {
    const auto& call = device.calls[i];
    EXPECT_EQ(call.mining_input, kPowKnownAnswers[i].input);
    EXPECT_EQ(call.target, filled_hash(0xff));
    EXPECT_EQ(call.start_nonce, kPowKnownAnswers[i].nonce);
    EXPECT_EQ(call.iters, kPowKnownAnswers[i].iters);
    EXPECT_EQ(call.count, 1u);
    EXPECT_EQ(call.tpb, 96);
    ASSERT_TRUE(call.limits.has_value()) << i;
    EXPECT_FALSE(call.limits->abortable);
    EXPECT_EQ(call.limits->max_results, 1u);
  }
  // The abort check: one endless chain, against a target nothing meets, on the wave --responsive
  // mines with, its deadline the abort check's delay after the wave was launched; the flag is
  // cleared before the wave and after it.
  const auto& stop = device.calls.back();
  EXPECT_EQ(stop.target, Hash32{});
  EXPECT_EQ(stop.iters, kAbortCheckIters);
  EXPECT_EQ(stop.count, 1u);
  EXPECT_EQ(stop.tpb, 96);
  ASSERT_TRUE(stop.limits.has_value());
  EXPECT_TRUE(stop.limits->abortable);
  EXPECT_EQ(stop.limits->max_results, kMaxWaveResults);
  EXPECT_EQ(stop.limits->deadline, start + device.wave_time * kAnswers + kAbortCheckAfter);
  EXPECT_EQ(device.clears, 2);
  EXPECT_FALSE(device.flag);
}

TEST(SelfTestTest, EachWrongAnswerIsAMismatchAndTheRunFails) {
  const Hash32 wrong = filled_hash(0x5a);
  struct Case {
    const char* name;
    std::size_t wave;
    WaveResult result;
    std::string got;
  };
  const Case cases[] = {
      {"wrong_hash", 2, NonceFound{1, wrong}, encode_hex(wrong) + " MISMATCH"},
      {"device_error", 5, DeviceFailed{-1}, "none MISMATCH: the wave failed (device error -1)"},
      {"nothing_found", 0, NothingFound{}, "none MISMATCH: no nonce met the all-ff target"},
      // The right hash under another nonce is still a device that grinds the wrong thread.
      {"other_nonce", 4, NonceFound{8, known_hash(4)},
       std::string(kPowKnownAnswers[4].hash_hex) + " MISMATCH: the device returned nonce 8"},
      {"abort_wave_fails", kAnswers, DeviceFailed{-1}, "none MISMATCH: the wave failed (device error -1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ScriptedDevice device(clock);
    device.fault = [&](std::size_t wave, WaveResult& result) {
      if (wave == c.wave) result = c.result;
    };
    // The abort check's wave stops at its deadline before any answer is made: its failure is
    // scripted as a wave that fails at once.
    if (c.wave == kAnswers) device.fail_at = kAnswers;
    const KernelVariant variants[] = {{"default", device}};
    RecordingConsole console;
    const SelfTestResult r = run_self_test(variants, 128, "self-test gpu=1", clock, console);
    EXPECT_FALSE(r.passed());
    EXPECT_EQ(r.exit_status(), 1);
    EXPECT_EQ(r.failed, 1u);
    Lines expected = variant_lines("self-test gpu=1", "default", c.wave, c.got);
    expected.push_back(
        "self-test gpu=1 FAILED: 1 of 8 checks did not match (7 known answers and 1 stopped wave x 1 kernel, "
        "tpb=128)");
    EXPECT_EQ(console.texts(Stream::Out), expected);
    EXPECT_EQ(device.calls.size(), 8u);  // the checks after a failed one still run
  }
}

// A counted wave must count its one chain as ground; the abort check's must stop, counting none.
TEST(SelfTestTest, WavesThatMiscountOrDoNotStopAreMismatches) {
  struct Case {
    const char* name;
    std::size_t check;
    std::function<void(ScriptedDevice&)> fault;
    std::string got;
  };
  const Case cases[] = {
      {"answer_ground_twice", 3,
       [](ScriptedDevice& d) {
         d.grounds = {0, 0, 0, 2};
       },
       std::string(kPowKnownAnswers[3].hash_hex) + " MISMATCH: the wave counted 2 chains ground, not 1"},
      // A chain that ends before the deadline is a wave the abort flag never stopped.
      {"abort_wave_ends", kAnswers,
       [](ScriptedDevice& d) {
         d.wave_cost = [](const WaveCall& call) {
           return call.iters == kAbortCheckIters ? kAbortCheckAfter / 2 : std::chrono::seconds(3);
         };
       },
       "ended MISMATCH: the wave ran to its end instead of stopping on the abort flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ScriptedDevice device(clock);
    c.fault(device);
    const KernelVariant variants[] = {{"imad7", device}};
    RecordingConsole console;
    const SelfTestResult r = run_self_test(variants, 128, "self-test", clock, console);
    EXPECT_EQ(r.exit_status(), 1);
    EXPECT_EQ(r.failed, 1u);
    const Lines out = console.texts(Stream::Out);
    ASSERT_EQ(out.size(), 9u);
    EXPECT_EQ(Lines(out.begin(), out.end() - 1), variant_lines("self-test", "imad7", c.check, c.got));
  }
}

TEST(SelfTestTest, EveryVariantIsChecked) {
  FakeClock clock;
  ScriptedDevice good(clock), bad(clock);
  bad.fault = [](std::size_t wave, WaveResult& result) {
    if (wave == 6) result = DeviceFailed{-1};
  };
  const KernelVariant variants[] = {{"a", good}, {"b", bad}};
  RecordingConsole console;
  const SelfTestResult r = run_self_test(variants, -1, "self-test", clock, console);
  EXPECT_EQ(r.exit_status(), 1);
  EXPECT_EQ(r.checks, 16u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(good.calls.size(), 8u);
  EXPECT_EQ(bad.calls.size(), 8u);
  const Lines out = console.texts(Stream::Out);
  ASSERT_EQ(out.size(), 17u);
  EXPECT_EQ(out[0], check_line("self-test", "a", 0, ok(0)));
  EXPECT_EQ(out[7], abort_line("self-test", "a", "stopped ok"));
  EXPECT_EQ(out[14], check_line("self-test", "b", 6, "none MISMATCH: the wave failed (device error -1)"));
  EXPECT_EQ(out[15], abort_line("self-test", "b", "stopped ok"));
  EXPECT_EQ(out[16],
            "self-test FAILED: 1 of 16 checks did not match (7 known answers and 1 stopped wave x 2 kernels, tpb=-1)");
}

}  // namespace
}  // namespace miner::test
