// --responsive from the command line to the run's settings and on to every per-GPU child.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/cli.h"
#include "app/supervisor.h"

namespace miner::test {
namespace {

const std::string kAddr(64, 'c');

std::optional<CommandLine> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "corvane-gpu-miner");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  RecordingConsole console;
  return parse_command_line(static_cast<int>(argv.size()), argv.data(), console).line;
}

TEST(ResponsiveOptionTest, OffUnlessGivenAndPassedOnToChildren) {
  static constexpr std::array<std::uint8_t, 32> kSeed{};
  static constexpr std::array<std::uint8_t, 17> kDomain{};
  for (bool given : {false, true}) {
    std::vector<std::string> args = {"--pool-url", "http://127.0.0.1:8090", "--address", kAddr};
    if (given) args.push_back("--responsive");
    const auto line = parse(args);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->responsive, given);
    const auto config = build_run_config(*line, {true, "127.0.0.1", "", kSeed, kDomain});
    ASSERT_TRUE(config.ok()) << config.error().one_line();
    EXPECT_EQ(config->responsive, given);
    const std::vector<std::string> child = gpu_child_command("/bin/miner", 1, *config).args;
    EXPECT_EQ(std::count(child.begin(), child.end(), "--responsive"), given ? 1 : 0);
    if (given) {
      EXPECT_EQ(child.back(), "--responsive");
    }
  }
}

}  // namespace
}  // namespace miner::test
