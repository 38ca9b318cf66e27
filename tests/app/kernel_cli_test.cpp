// --kernel on the command line: the forms it takes, the run config it gives (with "all" only for
// a self-test or a bench), and its forwarding to the per-card children.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/supervisor.h"

namespace miner::test {
namespace {

constexpr std::array<std::uint8_t, 32> kSeed{};
constexpr std::array<std::uint8_t, 17> kDomain{};
// The unlocked counterpart of a pool-locked build: it lets the tests below mine from a node of
// their own choice.
const BuildSettings kUnlocked{false, "pool.corvane.test", "", kSeed, kDomain};

ParseOutcome parse(const std::vector<std::string>& args, RecordingConsole& console) {
  std::vector<const char*> argv{"miner"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data(), console);
}

// The parser checks only the form: up to three decimal digits or the lower-case word "all". It
// keeps the text as it is, so no option (nullopt without an error) stays distinct from a refused
// one. Giving the option twice is an error rather than letting the last one win.
TEST(KernelOptionTest, TakesANumberOrAll) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> kernel;  // the text kept; nullopt with `error`: a command-line error
    bool error = false;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--kernel", "0"}, "0"},
      {{"--kernel=2"}, "2"},
      {{"--kernel", "all"}, "all"},
      {{"--kernel", "999"}, "999"},  // a number the build lacks is the device's to refuse
      {{"--kernel", "1000"}, std::nullopt, true},
      {{"--kernel=-1"}, std::nullopt, true},
      {{"--kernel", "0x1"}, std::nullopt, true},
      {{"--kernel", "ALL"}, std::nullopt, true},
      {{"--kernel", ""}, std::nullopt, true},
      {{"--kernel"}, std::nullopt, true},
      {{"--kernel", "1", "--kernel", "2"}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    RecordingConsole console;
    const ParseOutcome outcome = parse(c.args, console);
    const std::string joined = ::testing::PrintToString(c.args);
    if (c.error) {
      EXPECT_FALSE(outcome.line.has_value()) << joined;
      EXPECT_EQ(outcome.exit_status, 2) << joined;
      continue;
    }
    ASSERT_TRUE(outcome.line.has_value()) << joined;
    // Compares the optionals themselves, so the row without --kernel also checks that the field
    // stays unset.
    EXPECT_EQ(outcome.line->kernel, c.kernel) << joined;
  }
}

TEST(KernelOptionTest, RunConfigKeepsTheNumberAndAllowsAllOnlyWithoutMining) {
  CommandLine line;
  // A work source is needed first; without one the configuration would fail before the kernel
  // matters.
  line.node = "http://node.test/";
  EXPECT_EQ(build_run_config(line, kUnlocked)->kernel, std::nullopt);
  // The text becomes a number only here, and its leading zeros go: "007" gives 7.
  line.kernel = "007";
  EXPECT_EQ(build_run_config(line, kUnlocked)->kernel, 7);

  line.kernel = "all";
  const Result<RunConfig> mining = build_run_config(line, kUnlocked);
  ASSERT_FALSE(mining.ok());
  EXPECT_EQ(mining.error().message(),
            "--kernel all applies to --self-test and --bench only; give one kernel number to mine with");
  // Self-test and bench are switched on one at a time, since each must permit "all" alone and the
  // two exclude each other.
  line.self_test = true;
  EXPECT_EQ(build_run_config(line, kUnlocked)->kernel, RunConfig::kEveryKernel);
  line.self_test = false;
  line.bench_secs = 1;
  EXPECT_EQ(build_run_config(line, kUnlocked)->kernel, RunConfig::kEveryKernel);
}

TEST(KernelOptionTest, ChildrenGetTheKernelOnlyWhenItWasGiven) {
  RunConfig config;
  config.worker = "w";
  config.mode = SoloMode{"http://node.test/"};
  // The whole list is compared, so a --kernel that was not asked for would show. The worker "w"
  // gets the suffix "-g1" for card 1.
  EXPECT_EQ(gpu_child_command("miner", 1, config).args,
            (std::vector<std::string>{"--gpu-index", "1", "--worker", "w-g1", "--wave", "16384", "--tpb", "128",
                                      "--temp-max", "0", "--poll-secs", "2", "--node", "http://node.test/"}));
  config.kernel = 2;
  std::vector<std::string> args = gpu_child_command("miner", 1, config).args;
  // Taking end() - 2 is defined only when there are at least two arguments, so a shorter list must
  // stop the test here.
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"--kernel", "2"}));

  config.mode = MiningMode{};
  config.self_test = true;
  config.kernel = RunConfig::kEveryKernel;
  // The kEveryKernel value has to turn back into the word "all", the form the child's own parser
  // accepts.
  args = gpu_child_command("miner", 0, config).args;
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
            (std::vector<std::string>{"--kernel", "all", "--self-test"}));
}

}  // namespace
}  // namespace miner::test
