#include "util/process.h"

#include <gtest/gtest.h>

namespace miner::test {
namespace {

TEST(SystemCommandRunnerTest, CapturesBothStreamsAndStatus) {
  SystemCommandRunner runner;
  auto r = runner.run("sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST(SystemCommandRunnerTest, SignalIsNotANormalExit) {
  SystemCommandRunner runner;
  auto r = runner.run("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->exited);
}

TEST(SystemCommandRunnerTest, MissingProgramFailsToStart) {
  SystemCommandRunner runner;
  auto r = runner.run("no-such-program-for-the-miner-test", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "run no-such-program-for-the-miner-test");
}

TEST(SystemCommandRunnerTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  SystemCommandRunner runner;
  auto r = runner.run("sh", {"-c", "head -c 200000 /dev/zero; head -c 200000 /dev/zero >&2"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 200000u);
  EXPECT_EQ(r->err.size(), 200000u);
}

}  // namespace
}  // namespace miner::test
