// The management library's loader over the in-tree stand-ins: the figures it reads, and what a
// failing call, a missing entry point or a missing library leave.
#include "mining/nvml_telemetry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace miner::test {
namespace {

// Writes the stand-in's answers to a file of its own, named in FAKE_NVML_FILE while this lives.
class FakeAnswers {
 public:
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's answers. The temporary stream closes at the end of its statement, so the file is
  // complete before the variable names it.
  explicit FakeAnswers(const std::string& text) : path_("/tmp/fake_nvml_" + std::to_string(getpid()) + ".txt") {
    std::ofstream(path_) << text;
    setenv("FAKE_NVML_FILE", path_.c_str(), 1);
  }
  // The path and the variable are shared by the whole process, so only one instance may live at a
  // time: a second would overwrite the first's file, and whichever ended first would remove it for
  // both.
  ~FakeAnswers() {
    unsetenv("FAKE_NVML_FILE");
    std::remove(path_.c_str());
  }

 private:
  std::string path_;
};

// One "key value" pair per line, power in milliwatts. The closing newline matters, because tests
// append "fail <entry point> <status>" lines directly to this text.
const std::string kCard =
    "power_mw 150500\nlimit_mw 200000\nsm_mhz 1860\nmem_mhz 9501\nfan 42\ngpu_util 99\nthrottle 0x24\n"
    "name NVIDIA GeForce RTX 3080\nuuid GPU-0c1d2e3f-1111-2222-3333-444455556666\n";

TEST(NvmlTelemetryTest, ReadsEveryFigureOfTheCard) {
  FakeAnswers answers(kCard);
  auto library = NvmlLibrary::open(FAKE_NVML_FULL);
  ASSERT_TRUE(library.ok()) << library.error().message();
  const NvmlLibrary::Reading r = library.value()->read(0);
  // The streamed dereference is evaluated only when the expectation fails, which is just when the
  // optional holds a value.
  EXPECT_FALSE(r.failure.has_value()) << *r.failure;
  const CardTelemetry& t = r.telemetry;
  // 150500 mW becomes 150.5 W, which a double holds exactly, so plain equality works here.
  EXPECT_EQ(t.power_watts, 150.5);
  EXPECT_EQ(t.power_limit_watts, 200.0);
  EXPECT_EQ(t.sm_clock_mhz, 1860u);
  EXPECT_EQ(t.memory_clock_mhz, 9501u);
  EXPECT_EQ(t.fan_percent, 42u);
  EXPECT_EQ(t.utilization_percent, 99u);
  EXPECT_EQ(t.throttle_reasons, 0x24u);
  EXPECT_EQ(t.name, "NVIDIA GeForce RTX 3080");
  EXPECT_EQ(t.uuid, "GPU-0c1d2e3f-1111-2222-3333-444455556666");
}

TEST(NvmlTelemetryTest, AFailingCallLeavesItsFigureAbsentAndIsTheFailure) {
  FakeAnswers answers(kCard + "fail nvmlDeviceGetFanSpeed 3\nfail nvmlDeviceGetUUID 999\n");
  auto library = NvmlLibrary::open(FAKE_NVML_FULL);
  ASSERT_TRUE(library.ok()) << library.error().message();
  const NvmlLibrary::Reading r = library.value()->read(0);
  EXPECT_EQ(r.failure, "nvmlDeviceGetFanSpeed: Fake Error 3 (error 3)");  // the first of the two
  EXPECT_FALSE(r.telemetry.fan_percent.has_value());
  EXPECT_TRUE(r.telemetry.uuid.empty());
  // Reading goes on past a failed call: the figures that did not fail are still filled in.
  EXPECT_EQ(r.telemetry.power_watts, 150.5);
  EXPECT_EQ(r.telemetry.utilization_percent, 99u);
  EXPECT_EQ(r.telemetry.name, "NVIDIA GeForce RTX 3080");
}

TEST(NvmlTelemetryTest, ACardTheLibraryDoesNotKnowHasNoFigures) {
  FakeAnswers answers(kCard);
  auto library = NvmlLibrary::open(FAKE_NVML_FULL);
  ASSERT_TRUE(library.ok()) << library.error().message();
  // The answers describe a complete card, so the absent figures below come from the failed handle
  // lookup for index 3 alone.
  const NvmlLibrary::Reading r = library.value()->read(3);
  EXPECT_EQ(r.failure, "nvmlDeviceGetHandleByIndex_v2: Fake Error 2 (error 2)");
  EXPECT_FALSE(r.telemetry.power_watts.has_value());
  EXPECT_FALSE(r.telemetry.sm_clock_mhz.has_value());
  EXPECT_TRUE(r.telemetry.name.empty());
}

TEST(NvmlTelemetryTest, EntryPointsTheLibraryLacksAreAbsentFigures) {
  FakeAnswers answers(kCard);
  auto library = NvmlLibrary::open(FAKE_NVML_PARTIAL);
  ASSERT_TRUE(library.ok()) << library.error().message();
  const NvmlLibrary::Reading r = library.value()->read(0);
  // Opening still succeeds without this entry point; the gap shows up only in the reading, worded
  // as "no <name>" rather than with a status number.
  EXPECT_EQ(r.failure, "no nvmlDeviceGetEnforcedPowerLimit");
  EXPECT_EQ(r.telemetry.power_watts, 150.5);
  EXPECT_FALSE(r.telemetry.power_limit_watts.has_value());
  EXPECT_FALSE(r.telemetry.fan_percent.has_value());
  EXPECT_FALSE(r.telemetry.throttle_reasons.has_value());
}

TEST(NvmlTelemetryTest, ALibraryThatCannotBeUsedIsAnErrorSayingWhy) {
  struct Case {
    std::string file;
    std::string answers;
    std::string says;
  };
  const Case cases[] = {
      {"/nonexistent/libnvidia-ml.so.1", "", "/nonexistent/libnvidia-ml.so.1"},  // the loader's message
      {"libm.so.6", "", "libm.so.6 has no nvmlInit_v2"},
      {FAKE_NVML_FULL, "fail nvmlInit_v2 9\n", "nvmlInit_v2: Fake Error 9 (error 9)"},  // no driver loaded
      {FAKE_NVML_PARTIAL, "fail nvmlInit_v2 9\n", "nvmlInit_v2: error 9"},              // no text for the status
  };
  for (const Case& c : cases) {
    // Must come before the open, which already runs nvmlInit_v2 and so needs the failure line in
    // place. Each pass rewrites the file for its own case.
    FakeAnswers answers(c.answers);
    auto library = NvmlLibrary::open(c.file);
    ASSERT_FALSE(library.ok()) << c.file;
    // A substring is enough, since the loader's wording around the file name varies between
    // systems.
    EXPECT_NE(library.error().message().find(c.says), std::string::npos) << library.error().message();
  }
}

TEST(NvmlTelemetryTest, ThrottleReasonsByName) {
  EXPECT_TRUE(throttle_reason_names(0).empty());
  // The mask is 0x4c; names come out from the lowest bit up.
  EXPECT_EQ(throttle_reason_names(0x4 | 0x8 | 0x40),
            (std::vector<std::string>{"sw_power_cap", "hw_slowdown", "hw_thermal_slowdown"}));
  // Bit 12 (0x1000) has no name of its own, so it is reported by its position instead of being
  // dropped.
  EXPECT_EQ(throttle_reason_names(0x1 | 0x100 | (1ull << 12)),
            (std::vector<std::string>{"gpu_idle", "display_clock_setting", "bit_12"}));
}

}  // namespace
}  // namespace miner::test
