// The self-test over scripted devices: each way a device can get a known answer wrong is a
// MISMATCH line and a failed run, and every other check still runs.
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

Hash32 known_hash(std::size_t i) {
  Hash32 h;
  const ByteString bytes = *decode_hex(kPowKnownAnswers[i].hash_hex);
  std::copy(bytes.begin(), bytes.end(), h.begin());
  return h;
}

// Answers every wave as a correct device would (from the table, which the reference tests check),
// except the waves `fault` rewrites; records the calls.
struct ScriptedDevice : FakeDevice {
  ScriptedDevice() {
    answer = [](const WaveCall& call) -> WaveResult {
      for (std::size_t i = 0; i < kPowKnownAnswers.size(); ++i) {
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

std::string ok(std::size_t i) { return std::string(kPowKnownAnswers[i].hash_hex) + " ok"; }

TEST(SelfTestTest, CorrectDevicePassesWithOneLinePerAnswer) {
  ScriptedDevice device;
  const KernelVariant variants[] = {{"default", device}};
  RecordingConsole console;
  const SelfTestResult r = run_self_test(variants, 96, "self-test", console);
  EXPECT_TRUE(r.passed());
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(r.checks, 7u);

  Lines expected;
  for (std::size_t i = 0; i < kPowKnownAnswers.size(); ++i)
    expected.push_back(check_line("self-test", "default", i, ok(i)));
  expected.push_back("self-test passed: 7 of 7 checks ok (7 known answers x 1 kernel, tpb=96)");
  EXPECT_EQ(console.texts(Stream::Out), expected);
  EXPECT_TRUE(console.texts(Stream::Err).empty());
  EXPECT_EQ(console.texts(Stream::Out)[5],
            "self-test kernel=default input=00*32 nonce=0 iters=1000000 "
            "expected=a713dea125b1e8bf085776df4a201a2021745a72a324f3984a7d16083d691369 "
            "got=a713dea125b1e8bf085776df4a201a2021745a72a324f3984a7d16083d691369 ok");

  // A wave of the answer's one nonce against an all-ff target, with the given block size.
  ASSERT_EQ(device.calls.size(), 7u);
  for (std::size_t i = 0; i < device.calls.size(); ++i) {
    const auto& call = device.calls[i];
    EXPECT_EQ(call.mining_input, kPowKnownAnswers[i].input);
    EXPECT_EQ(call.target, filled_hash(0xff));
    EXPECT_EQ(call.start_nonce, kPowKnownAnswers[i].nonce);
    EXPECT_EQ(call.iters, kPowKnownAnswers[i].iters);
    EXPECT_EQ(call.count, 1u);
    EXPECT_EQ(call.tpb, 96);
  }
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    device.fault = [&](std::size_t wave, WaveResult& result) {
      if (wave == c.wave) result = c.result;
    };
    const KernelVariant variants[] = {{"default", device}};
    RecordingConsole console;
    const SelfTestResult r = run_self_test(variants, 128, "self-test gpu=1", console);
    EXPECT_FALSE(r.passed());
    EXPECT_EQ(r.exit_status(), 1);
    EXPECT_EQ(r.failed, 1u);
    Lines expected;
    for (std::size_t i = 0; i < kPowKnownAnswers.size(); ++i)
      expected.push_back(check_line("self-test gpu=1", "default", i, i == c.wave ? c.got : ok(i)));
    expected.push_back("self-test gpu=1 FAILED: 1 of 7 checks did not match (7 known answers x 1 kernel, tpb=128)");
    EXPECT_EQ(console.texts(Stream::Out), expected);
    EXPECT_EQ(device.calls.size(), 7u);  // the checks after a failed one still run
  }
}

TEST(SelfTestTest, EveryVariantIsChecked) {
  ScriptedDevice good, bad;
  bad.fault = [](std::size_t wave, WaveResult& result) {
    if (wave == 6) result = DeviceFailed{-1};
  };
  const KernelVariant variants[] = {{"a", good}, {"b", bad}};
  RecordingConsole console;
  const SelfTestResult r = run_self_test(variants, -1, "self-test", console);
  EXPECT_EQ(r.exit_status(), 1);
  EXPECT_EQ(r.checks, 14u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(good.calls.size(), 7u);
  EXPECT_EQ(bad.calls.size(), 7u);
  const Lines out = console.texts(Stream::Out);
  ASSERT_EQ(out.size(), 15u);
  EXPECT_EQ(out[0], check_line("self-test", "a", 0, ok(0)));
  EXPECT_EQ(out[13], check_line("self-test", "b", 6, "none MISMATCH: the wave failed (device error -1)"));
  EXPECT_EQ(out[14], "self-test FAILED: 1 of 14 checks did not match (7 known answers x 2 kernels, tpb=-1)");
}

}  // namespace
}  // namespace miner::test
