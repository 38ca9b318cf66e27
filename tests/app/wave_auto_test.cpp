// `--wave auto` at start-up: a calibration wave that hangs is seen by the calibration's own
// watchdog, which ends the start-up with its status and line; the limits and the host work of the
// run's mode that the calibration is given.
#include "app/wave_auto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_command.h"
#include "support/shared_console.h"
#include "util/stop_signal.h"

namespace miner::test {
namespace {

using namespace std::chrono_literals;

// The real time, with every sleep cut to 2 ms: the watchdog checks its watch at once.
class ShortSleepClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_nanos() override { return 0; }
  void sleep(Duration d) override { std::this_thread::sleep_for(std::min<Duration>(d, 2ms)); }
  bool sleep_unless_stopped(Duration d, const StopSignal& stop) override {
    return stop.wait_for(std::min<Duration>(d, 2ms));
  }
};

// Waves that return at once, but for the one numbered `hang_at` (from 1), which returns only once
// released. Thread-safe.
class HangingDevice final : public GrindDevice {
 public:
  explicit HangingDevice(std::optional<int> hang_at) : hang_at_(hang_at) {}
  WaveResult grind(const Hash32&, const Hash32&, std::uint64_t, std::uint32_t, std::uint32_t, std::int32_t) override {
    return NothingFound{};
  }
  CountedWave grind_counted(const Hash32&, const Hash32&, std::uint64_t, std::uint32_t, std::uint32_t count,
                            std::int32_t, const WaveLimits&) override {
    if (++waves_ == hang_at_) {
      std::unique_lock lock(mutex_);
      hung_ = true;
      released_cv_.wait(lock, [this] { return released_; });
    }
    return {NothingFound{}, count, {}, 0};
  }
  void raise_abort() override {}
  void clear_abort() override {}

  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }
  bool hung() const {
    const std::lock_guard lock(mutex_);
    return hung_;
  }

 private:
  const std::optional<int> hang_at_;
  std::atomic<int> waves_{0};
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool hung_ = false;
  bool released_ = false;
};

// The watchdog's end is the test's here: it records the status and lets the hung wave return, so
// that the calibration can be joined (the miner's own end is _Exit, with the wave still hung).
TEST(WaveAutoTest, ACalibrationWaveThatHangsEndsWithTheWatchdogsStatus) {
  struct Case {
    const char* name;
    std::optional<int> hang_at;
    int status;  // the watchdog's end; 0: none
  };
  const Case cases[] = {{"first_wave", 1, kWatchdogStatus}, {"warm_up", 3, kWatchdogStatus}, {"none", std::nullopt, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HangingDevice device(c.hang_at);
    ShortSleepClock clock;
    SharedConsole console;
    FakeCommandRunner commands;
    RunConfig config;
    std::atomic<int> ended{0};
    // A hang is overdue after 20 ms; without one the miner's own limits hold on a loaded machine.
    const WatchdogLimits limits = c.hang_at ? WatchdogLimits{20ms, 5, 20ms} : WatchdogLimits{};
    const Result<WaveChoice> choice = calibrate_card_wave(config, DeviceInfo{2, 0, "Fake Card"}, device, commands,
                                                          limits, clock, console, [&](int status) {
                                                            ended = status;
                                                            device.release();
                                                          });
    EXPECT_EQ(ended.load(), c.status);
    EXPECT_EQ(device.hung(), c.hang_at.has_value());
    const std::vector<std::string> err = console.texts(Stream::Err);
    if (c.status != 0) {
      ASSERT_EQ(err.size(), 1u);
      EXPECT_TRUE(err[0].starts_with("watchdog: no wave completed for ")) << err[0];
    } else {
      EXPECT_TRUE(err.empty());
    }
    // Released, the wave returned and the calibration ended; its two lines follow.
    ASSERT_TRUE(choice.ok()) << choice.error().one_line();
    const std::vector<std::string> out = console.texts(Stream::Out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].starts_with("wave auto: 2 SMs x ")) << out[0];
    EXPECT_TRUE(out[1].starts_with("wave auto curve: k=1 ")) << out[1];
  }
}

TEST(WaveAutoTest, TheCalibrationRunsWithTheModesLimitsAndHostWork) {
  struct Case {
    const char* name;
    bool responsive;
    std::uint32_t temp_max, temp_resume;
    bool abortable;
    bool reads_temperature;  // before each wave, on the grinding thread
  };
  const Case cases[] = {
      {"default", false, 0, 0, false, false},
      {"default_with_a_limit", false, 80, 0, false, true},
      {"responsive_with_a_limit", true, 80, 0, true, false},  // its temperature thread reads it
      {"responsive_thermal_pause", true, 80, 60, true, true},
      {"default_thermal_pause", false, 80, 60, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunConfig config;
    config.responsive = c.responsive;
    config.temp_max = c.temp_max;
    config.temp_resume = c.temp_resume;
    config.gpu_index = 2;
    FakeCommandRunner commands;
    commands.respond({true, 0, "55\n", ""});
    const CalibrationHooks hooks = mode_calibration_hooks(config, commands);
    EXPECT_EQ(hooks.wave_limits.abortable, c.abortable);
    EXPECT_EQ(hooks.wave_limits.max_results, c.responsive ? kMaxWaveResults : 1u);
    EXPECT_FALSE(hooks.wave_limits.deadline.has_value());
    ASSERT_EQ(static_cast<bool>(hooks.between_waves), c.reads_temperature);
    if (!c.reads_temperature) continue;
    hooks.between_waves();
    ASSERT_EQ(commands.calls.size(), 1u);
    EXPECT_EQ(commands.calls[0].program, "nvidia-smi");
    EXPECT_EQ(commands.calls[0].args,
              (std::vector<std::string>{"--query-gpu=temperature.gpu", "--format=csv,noheader,nounits", "--id=2"}));
  }
}

}  // namespace
}  // namespace miner::test
