// --wave on the command line: "auto" beside the plain numbers, which parse as before, and the run
// config that carries the choice.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "app/cli.h"

namespace miner::test {
namespace {

constexpr std::array<std::uint8_t, 32> kSeed{};
constexpr std::array<std::uint8_t, 17> kDomain{};
// Used only by the run config test below, whose pool_url names this same host.
const BuildSettings kLocked{true, "pool.corvane.test", "", kSeed, kDomain};

TEST(WaveOptionTest, AutoOrAPlainNumber) {
  struct Case {
    std::vector<std::string> args;
    bool wave_auto;
    std::uint32_t wave;
    std::string error;  // empty: parsed
  };
  // 4294967295 is the largest 32-bit value and 4294967296 the first beyond it, so the two rows pin
  // the upper bound from both sides. "auto" is matched by exact case and whole word, and leaves
  // wave at its default of 16384. In rows with an error the two middle fields are not checked.
  const Case cases[] = {
      {{}, false, 16384, ""},
      {{"--wave", "auto"}, true, 16384, ""},
      {{"--wave=auto"}, true, 16384, ""},
      {{"--wave", "7680"}, false, 7680, ""},
      {{"--wave", "4294967295"}, false, 4294967295u, ""},
      {{"--wave", "Auto"}, false, 0, "--wave: expected a decimal number, got 'Auto'"},
      {{"--wave", "auto1"}, false, 0, "--wave: expected a decimal number, got 'auto1'"},
      {{"--wave", "0"}, false, 0, "--wave: a wave must hold at least 1 nonce"},
      {{"--wave", "4294967296"}, false, 0, "--wave: '4294967296' is out of range (0 to 4294967295)"},
      {{"--wave", "auto", "--wave", "16"}, false, 0, "--wave: At Most 1 required but received 2"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"miner"};
    // The pointers refer into c.args, which outlives argv within this pass of the loop.
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    RecordingConsole console;
    const ParseOutcome outcome = parse_command_line(static_cast<int>(argv.size()), argv.data(), console);
    const std::string joined = ::testing::PrintToString(c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(outcome.exit_status, 2) << joined;
      ASSERT_EQ(console.lines.size(), 1u) << joined;
      // Compares the complete text, blank line and hint included, so anything extra in the message
      // fails the row.
      EXPECT_EQ(console.lines[0].text, "error: " + c.error + "\n\nFor more information, try '-h'.") << joined;
      continue;
    }
    // Must hold before outcome.line is dereferenced below.
    ASSERT_TRUE(outcome.line.has_value()) << joined;
    EXPECT_EQ(outcome.line->wave_auto, c.wave_auto) << joined;
    EXPECT_EQ(outcome.line->wave, c.wave) << joined;
  }
}

TEST(WaveOptionTest, TheRunConfigCarriesAuto) {
  CommandLine line;
  line.pool_url = "http://pool.corvane.test";
  line.address = std::string(64, 'a');
  line.wave_auto = true;
  const Result<RunConfig> config = build_run_config(line, kLocked);
  // The streamed error() is evaluated only when the assertion fails, so it is not called on a good
  // result.
  ASSERT_TRUE(config.ok()) << config.error().one_line();
  EXPECT_TRUE(config->wave_auto);
  EXPECT_EQ(config->wave, 16384u);  // until the calibration replaces it
}

}  // namespace
}  // namespace miner::test
