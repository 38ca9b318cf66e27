// --responsive on the command line, in the run configuration and in each per-GPU child's arguments.
#include <gtest/gtest.h>

#include "app/cli.h"
#include "app/supervisor.h"

namespace miner::test {
namespace {

constexpr std::array<std::uint8_t, 32> kSeed{};
constexpr std::array<std::uint8_t, 17> kDomain{};
const BuildSettings kUnlocked{false, "pool.corvane.test", "", kSeed, kDomain};
const std::string kAddr(64, 'a');

// Runs arguments through the parser and build_run_config(), as a real start would. A failure is
// recorded and a default configuration returned, so the test goes on without reading an empty
// result.
RunConfig config_of(std::vector<std::string> args) {
  args.insert(args.begin(), "miner");
  // Built after the program name has been inserted, because the insertion may move the strings and
  // leave earlier pointers dangling.
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  RecordingConsole console;
  const ParseOutcome parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), console);
  EXPECT_TRUE(parsed.line.has_value()) << (console.lines.empty() ? "" : console.lines.back().text);
  auto config = build_run_config(parsed.line.value_or(CommandLine{}), kUnlocked);
  EXPECT_TRUE(config.ok());
  return config.ok() ? *config : RunConfig{};
}

// Both configurations come from the same pool arguments, so the child's two argument lists may
// differ in the one flag at the end.
TEST(ResponsiveOptionTest, OffUnlessGivenAndPassedOnToEachChild) {
  const std::vector<std::string> pool = {"--pool-url", "http://127.0.0.1:1", "--address", kAddr};
  const RunConfig plain = config_of(pool);
  EXPECT_FALSE(plain.responsive);
  std::vector<std::string> with = pool;
  with.push_back("--responsive");
  const RunConfig responsive = config_of(with);
  EXPECT_TRUE(responsive.responsive);

  const std::vector<std::string> plain_args = gpu_child_command("miner", 1, plain).args;
  std::vector<std::string> expected = plain_args;
  expected.push_back("--responsive");
  EXPECT_EQ(gpu_child_command("miner", 1, responsive).args, expected);
  // Without this check a flag passed on in both cases would go unnoticed in the comparison above.
  EXPECT_EQ(std::count(plain_args.begin(), plain_args.end(), "--responsive"), 0);
}

}  // namespace
}  // namespace miner::test
