// --self-test of the built miner on the host stand-in: exit status and every output line, on one
// card and, with the fake nvidia-smi listing two, on each card in its own child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/pow_known_answers.h"
#include "support/run_binary.h"

namespace miner::test {
namespace {

using Lines = std::vector<std::string>;

const std::string kMiner = MINER_EXE;
const std::string kFailedWave = "none MISMATCH: the wave failed (device error -1)";
const std::string kLaunchError = "gpu_grind CUDA error: invalid configuration argument";

// The 24 check lines of one run, the build's three kernels in turn, each its seven known answers
// and its stopped wave; `got` is the device's answer for each, or by default its hash (the answers)
// or "stopped" (the stopped wave) with "ok".
Lines check_lines(const std::string& prefix, const std::string& got = "") {
  Lines lines;
  for (const std::string kernel : {"plain", "imad", "imad7"}) {
    for (const PowKnownAnswer& a : kPowKnownAnswers)
      lines.push_back(prefix + " kernel=" + kernel + " input=" + std::string(a.input_name) +
                      " nonce=" + std::to_string(a.nonce) + " iters=" + std::to_string(a.iters) + " expected=" +
                      std::string(a.hash_hex) + " got=" + (got.empty() ? std::string(a.hash_hex) + " ok" : got));
    lines.push_back(prefix + " kernel=" + kernel +
                    " abort=mid-wave iters=16777216 expected=stopped got=" + (got.empty() ? "stopped ok" : got));
  }
  return lines;
}

Lines with(Lines lines, const std::string& last) {
  lines.push_back(last);
  return lines;
}

Lines repeated(const std::string& line, std::size_t n) { return Lines(n, line); }

Lines starting_with(const Lines& lines, const std::string& prefix) {
  Lines kept;
  for (const std::string& l : lines)
    if (l.starts_with(prefix)) kept.push_back(l);
  return kept;
}

struct TempFile {
  TempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "self-test-e2e-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) close(fd);
    path = pattern;
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::string text() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string path;
};

test::RunResult run_miner(const Lines& args, std::map<std::string, std::string> env = {}) {
  test::RunOptions options;
  options.args = args;
  options.env = std::move(env);
  options.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  options.timeout = std::chrono::seconds(30);
  return test::run_binary(kMiner, options);
}

TEST(SelfTestE2eTest, OneCard) {
  struct Case {
    const char* name;
    Lines args;
    int status;
    Lines out;
    Lines err;
  };
  const Case cases[] = {
      // A locked build needs no pool or address, and the options a self-test does not use are ignored.
      {"alone",
       {"--self-test"},
       0,
       with(check_lines("self-test"),
            "self-test passed: 24 of 24 checks ok (7 known answers and 1 stopped wave x 3 kernels, tpb=128)"),
       {}},
      {"mining_options_ignored",
       {"--pool-url", "http://10.1.2.3:8090", "--wave", "5", "--worker", "w", "--temp-max", "1", "--self-test"},
       0,
       with(check_lines("self-test"),
            "self-test passed: 24 of 24 checks ok (7 known answers and 1 stopped wave x 3 kernels, tpb=128)"),
       {}},
      {"launch_shape_of_tpb",
       {"--self-test", "--tpb", "1"},
       0,
       with(check_lines("self-test"),
            "self-test passed: 24 of 24 checks ok (7 known answers and 1 stopped wave x 3 kernels, tpb=1)"),
       {}},
      {"pinned_card",
       {"--self-test", "--gpu-index", "3"},
       0,
       with(check_lines("self-test gpu=3"),
            "self-test gpu=3 passed: 24 of 24 checks ok (7 known answers and 1 stopped wave x 3 kernels, tpb=128)"),
       {}},
      // Blocks the device cannot launch: every wave fails, and a failed wave is a mismatch.
      {"every_wave_fails",
       {"--self-test", "--tpb", "1025"},
       1,
       with(check_lines("self-test", kFailedWave),
            "self-test FAILED: 24 of 24 checks did not match (7 known answers and 1 stopped wave x 3 kernels, "
            "tpb=1025)"),
       repeated(kLaunchError, 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RunResult r = run_miner(c.args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(test::lines_of(r.out), c.out);
    EXPECT_EQ(test::lines_of(r.err), c.err);
  }
}

TEST(SelfTestE2eTest, EveryCardOfAMultiGpuHostInItsOwnChild) {
  TempFile log;
  const test::RunResult r = run_miner({"--self-test"}, {{"FAKE_SMI_GPUS", "2"}, {"FAKE_SMI_LOG", log.path}});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  const Lines out = test::lines_of(r.out);
  ASSERT_EQ(out.size(), 52u) << r.out;
  EXPECT_EQ(out.front(), "multi-GPU: 2 cards detected \u2014 self-testing each card in its own instance.");
  EXPECT_EQ(out.back(), "self-test passed on all 2 cards");
  for (const std::string card : {"0", "1"}) {
    const std::string prefix = "self-test gpu=" + card;
    EXPECT_EQ(starting_with(out, prefix + " "),
              with(check_lines(prefix),
                   prefix + " passed: 24 of 24 checks ok (7 known answers and 1 stopped wave x 3 kernels, tpb=128)"));
  }
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(log.text(), "-L\n");  // counted by the supervisor; each child was given its card
}

TEST(SelfTestE2eTest, MultiGpuFailsWhenACardFails) {
  const test::RunResult r = run_miner({"--self-test", "--tpb", "1025"}, {{"FAKE_SMI_GPUS", "2"}});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 1);
  const Lines out = test::lines_of(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "self-test FAILED on 2 of 2 cards");
  EXPECT_EQ(starting_with(out, "self-test gpu=1 "), with(check_lines("self-test gpu=1", kFailedWave),
                                                         "self-test gpu=1 FAILED: 24 of 24 checks did not match (7 "
                                                         "known answers and 1 stopped wave x 3 kernels, tpb=1025)"));
  const Lines err = test::lines_of(r.err);
  Lines failed = starting_with(err, "GPU ");
  std::sort(failed.begin(), failed.end());  // in the order the children ended
  EXPECT_EQ(failed, (Lines{"GPU 0 self-test failed (exit status: 1).", "GPU 1 self-test failed (exit status: 1)."}))
      << r.err;
  EXPECT_EQ(starting_with(err, kLaunchError).size(), 48u);
}

}  // namespace
}  // namespace miner::test
