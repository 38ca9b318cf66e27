// --bench on the command line: its optional seconds, their range, and a run config that needs no
// work source, also in a locked build.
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
const BuildSettings kLocked{true, "pool.corvane.test", "", kSeed, kDomain};

ParseOutcome parse(const std::vector<std::string>& args, RecordingConsole& console) {
  std::vector<const char*> argv{"miner"};
  // The pointers lead into the strings of `args`, which the caller keeps alive during the parse.
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data(), console);
}

// A bare --bench means 3 seconds, also when another option follows, because an argument that
// begins with a dash is not taken as its value. The limits 1 and 3600 are included; hexadecimal,
// fractions and a number beyond 64 bits are errors with status 2.
TEST(BenchOptionTest, SecondsAreOptionalAndBetweenOneAndAnHour) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint32_t> seconds;  // nullopt: a command-line error
  };
  const Case cases[] = {
      {{"--bench"}, 3},
      {{"--bench", "--tpb", "1"}, 3},
      {{"--bench", "1"}, 1},
      {{"--bench=3600"}, 3600},
      {{"--bench", "0"}, std::nullopt},
      {{"--bench", "3601"}, std::nullopt},
      {{"--bench", "0x5"}, std::nullopt},
      {{"--bench", "1.5"}, std::nullopt},
      {{"--bench", "99999999999999999999"}, std::nullopt},
  };
  for (const Case& c : cases) {
    RecordingConsole console;
    const ParseOutcome outcome = parse(c.args, console);
    const std::string joined = ::testing::PrintToString(c.args);
    if (!c.seconds) {
      EXPECT_FALSE(outcome.line.has_value()) << joined;
      EXPECT_EQ(outcome.exit_status, 2) << joined;
      continue;
    }
    ASSERT_TRUE(outcome.line.has_value()) << joined;
    EXPECT_EQ(outcome.line->bench_secs, c.seconds) << joined;
  }
  RecordingConsole console;
  // Without the option the field stays unset rather than taking the default of 3.
  EXPECT_FALSE(parse({}, console).line->bench_secs.has_value());
}

// The line names neither a pool nor a node, which a locked build refuses for mining; bench_secs
// alone lifts that demand.
TEST(BenchOptionTest, ABenchNeedsNoWorkSourceButExcludesTheSelfTest) {
  CommandLine line;
  line.bench_secs = 2;
  line.wave = 4;
  const Result<RunConfig> config = build_run_config(line, kLocked);
  ASSERT_TRUE(config.ok()) << config.error().one_line();
  EXPECT_EQ(config->bench_secs, 2u);
  EXPECT_EQ(config->wave, 4u);

  // The same line was accepted above, so the added self-test is the one cause of the refusal.
  line.self_test = true;
  const Result<RunConfig> both = build_run_config(line, kLocked);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message(), "--self-test and --bench are exclusive; give one of them");
}

}  // namespace
}  // namespace miner::test
