#include "app/cli.h"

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

TEST(RunConfigTest, PollIntervalAndPoolMode) {
  CommandLine line;
  line.pool_url = "https://pool.corvane.test:1234/x";
  line.address = " " + kAddr + "\n";
  line.poll_secs = 0;
  line.gpu_index = 3;
  auto config = build_run_config(line, kLocked);
  ASSERT_TRUE(config.ok()) << config.error().one_line();
  EXPECT_EQ(config->poll_interval, 1u);
  EXPECT_EQ(config->poll_secs, 0u);
  EXPECT_EQ(config->gpu_index, 3u);
  EXPECT_EQ(*config->address, " " + kAddr + "\n");  // kept untrimmed for children
  const auto& pool = std::get<PoolMode>(config->mode);
  EXPECT_EQ(pool.pool_base_url, "http://pool.corvane.test:8090");
  EXPECT_EQ(pool.address_text, kAddr);

  line.poll_secs = 7;
  EXPECT_EQ(build_run_config(line, kLocked)->poll_interval, 7u);
}

TEST(RunConfigTest, ChecksRunInOrder) {
  CommandLine none;
  EXPECT_NE(build_run_config(none, kLocked).error().message().find("pool-locked build"), std::string::npos);
  CommandLine foreign;
  foreign.pool_url = "http://evil.test";
  EXPECT_EQ(build_run_config(foreign, kLocked).error().message(), "pool not allowed by this build");
}

}  // namespace
}  // namespace miner::test
