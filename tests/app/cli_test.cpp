/*
 * Checks the way from raw arguments to a run configuration: which pool URLs a locked build
 * accepts, how the parser splits options from values, and what the configuration makes of the
 * parsed line. The parser tests go through parse_command_line() with a recording console, so exit
 * status and printed text are checked together. The configuration tests fill a CommandLine by hand
 * and need no parsing.
 */
#include "app/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace miner::test {
namespace {

constexpr std::array<std::uint8_t, 32> kSeed{};
constexpr std::array<std::uint8_t, 17> kDomain{};
const BuildSettings kLocked{true, "pool.corvane.test", "", kSeed, kDomain};
const std::string kAddr(64, 'a');

TEST(PoolHostAllowedTest, Table) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://pool.corvane.test", true},
      {"https://pool.corvane.test:1234/x?y#z", true},
      {"pool.corvane.test", false},              // no scheme separator
      {"http://user@pool.corvane.test", false},  // user part
      {"http://pool.corvane.test@evil.test", false},
      {"http://POOL.corvane.test", false},  // case counts
      {"http://pool.corvane.test.evil.test", false},
      {"http://evil.test/pool.corvane.test", false},
      {"http://pool.corvane.test?@x", true},          // the @ lies past the authority
      {"ftp://pool.corvane.test://evil.test", true},  // authority ends at the next ://
      {"http://", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pool_host_allowed(c.url, "pool.corvane.test"), c.allowed) << c.url;
}

// A separate argument that begins with '-' is an option; only an attached value may begin with '-'.
TEST(ParseCommandLineTest, SeparateValuesNeverBeginWithADash) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parsed
  };
  // An option whose value is missing is reported by name, and with two such options the first one
  // is. The attached form keeps its dash, so "--tpb=-1" parses while "--tpb", "-1" does not.
  const Case cases[] = {
      {{"--tpb=-1"}, ""},
      {{"--worker=-w", "--tpb", "7"}, ""},
      {{"--worker", "w-1"}, ""},
      {{"--tpb", "-1"}, "--tpb: 1 required TPB missing"},
      {{"--worker", "-"}, "--worker: 1 required WORKER missing"},
      {{"--worker", "-h"}, "--worker: 1 required WORKER missing"},
      {{"--worker", "--"}, "--worker: 1 required WORKER missing"},
      {{"--worker=", "--tpb=3"}, "--worker: 1 required WORKER missing"},  // an empty attached value takes the next
      {{"--wave", "1", "--poll-secs", "-5"}, "--poll-secs: 1 required POLL_SECS missing"},
      {{"--gpu-index", "-0", "--temp-max", "-1"}, "--gpu-index: 1 required GPU_INDEX missing"},  // the first one
      {{"--address", "-ab", "--node", "x"}, "--address: 1 required ADDRESS missing"},
      {{"--", "--worker", "-x"}, "The following arguments were not expected: -x --worker --"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"miner"};
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    RecordingConsole console;
    const ParseOutcome outcome = parse_command_line(static_cast<int>(argv.size()), argv.data(), console);
    const std::string joined = ::testing::PrintToString(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.line.has_value()) << joined;
      // A successful parse prints nothing on either stream.
      EXPECT_TRUE(console.lines.empty()) << joined;
      continue;
    }
    EXPECT_EQ(outcome.exit_status, 2) << joined;
    // Exactly one error text is expected, with the hint for the help option included.
    EXPECT_THAT(console.texts(Stream::Err),
                ::testing::ElementsAre("error: " + c.error + "\n\nFor more information, try '-h'."))
        << joined;
  }
}

// Numbers are decimal: a leading zero is not an octal prefix.
TEST(ParseCommandLineTest, LeadingZerosAreDecimal) {
  for (const char* tpb : {"--tpb=010", "--tpb=-010"}) {
    // Read as octal, 0100 would be 64 and 070 would be 56, and 09 would be no number at all.
    const char* argv[] = {"miner", tpb,           "--wave", "0100",        "--temp-max",
                          "070",   "--gpu-index", "007",    "--poll-secs", "09"};
    RecordingConsole console;
    const ParseOutcome outcome = parse_command_line(10, argv, console);
    ASSERT_TRUE(outcome.line.has_value()) << (console.lines.empty() ? "" : console.lines.back().text);
    // "--tpb=" takes up indexes 0 to 5, so index 6 is the first character of the value: a dash for
    // -010, a digit for 010.
    EXPECT_EQ(outcome.line->tpb, tpb[6] == '-' ? -10 : 10);
    EXPECT_EQ(outcome.line->wave, 100u);
    EXPECT_EQ(outcome.line->temp_max, 70u);
    EXPECT_EQ(outcome.line->gpu_index, 7u);
    EXPECT_EQ(outcome.line->poll_secs, 9u);
  }
}

TEST(ParseCommandLineTest, AttachedNegativeValues) {
  const char* argv[] = {"miner", "--tpb=-1", "--worker=-w", "--wave", "9"};
  RecordingConsole console;
  const ParseOutcome outcome = parse_command_line(5, argv, console);
  ASSERT_TRUE(outcome.line.has_value());
  EXPECT_EQ(outcome.line->tpb, -1);
  EXPECT_EQ(outcome.line->worker, "-w");
  EXPECT_EQ(outcome.line->wave, 9u);
}

TEST(RunConfigTest, PollIntervalAndPoolMode) {
  CommandLine line;
  line.pool_url = "https://pool.corvane.test:1234/x";
  // The blank and the line end show the two forms of the address: as given in the configuration,
  // trimmed in the pool mode.
  line.address = " " + kAddr + "\n";
  line.poll_secs = 0;
  line.gpu_index = 3;
  auto config = build_run_config(line, kLocked);
  ASSERT_TRUE(config.ok()) << config.error().one_line();
  // A period of 0 is raised to 1 for the interval, while poll_secs keeps the 0 that was given.
  EXPECT_EQ(config->poll_interval, 1u);
  EXPECT_EQ(config->poll_secs, 0u);
  EXPECT_EQ(config->gpu_index, 3u);
  EXPECT_EQ(*config->address, " " + kAddr + "\n");  // kept untrimmed for children
  const auto& pool = std::get<PoolMode>(config->mode);
  // The scheme, port and path of the given URL do not reach the pool mode: https, 1234 and /x are
  // gone from the base URL.
  EXPECT_EQ(pool.pool_base_url, "http://pool.corvane.test:8090");
  EXPECT_EQ(pool.address_text, kAddr);

  line.poll_secs = 7;
  EXPECT_EQ(build_run_config(line, kLocked)->poll_interval, 7u);
}

// With no source at all, the locked build's own message comes first. The second line has a foreign
// host and no address either, yet the error names the pool, so the host is checked before the
// address.
TEST(RunConfigTest, ChecksRunInOrder) {
  CommandLine none;
  EXPECT_NE(build_run_config(none, kLocked).error().message().find("pool-locked build"), std::string::npos);
  CommandLine foreign;
  foreign.pool_url = "http://evil.test";
  EXPECT_EQ(build_run_config(foreign, kLocked).error().message(), "pool not allowed by this build");
}

}  // namespace
}  // namespace miner::test
