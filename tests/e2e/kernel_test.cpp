// --kernel with the built miner on the host stand-in: the self-test and the bench run the variants
// it names, a number the build lacks stops the start-up, and a multi-GPU supervisor hands it to
// every child.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/pow_known_answers.h"
#include "support/run_binary.h"

namespace miner::test {
namespace {

using Lines = std::vector<std::string>;

const std::string kUnknownKernel =
    "Error: --kernel 4: this build has no such kernel; its kernels are 0 (default), 1 (plain), 2 (imad), 3 (imad7)";

// The eight passing check lines of one kernel: its seven known answers and its stopped wave.
Lines check_lines(const std::string& prefix, const std::string& kernel) {
  Lines lines;
  for (const PowKnownAnswer& a : kPowKnownAnswers)
    lines.push_back(prefix + " kernel=" + kernel + " input=" + std::string(a.input_name) +
                    " nonce=" + std::to_string(a.nonce) + " iters=" + std::to_string(a.iters) +
                    " expected=" + std::string(a.hash_hex) + " got=" + std::string(a.hash_hex) + " ok");
  lines.push_back(prefix + " kernel=" + kernel + " abort=mid-wave iters=16777216 expected=stopped got=stopped ok");
  return lines;
}

Lines joined(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

test::RunResult run_miner(const Lines& args, std::map<std::string, std::string> env = {}) {
  test::RunOptions options;
  options.args = args;
  options.env = std::move(env);
  options.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  options.timeout = std::chrono::seconds(60);
  return test::run_binary(MINER_EXE, options);
}

TEST(KernelE2eTest, SelfTestRunsTheNamedVariants) {
  struct Case {
    const char* name;
    Lines args;
    Lines out;
  };
  const Case cases[] = {
      {"every_variant",
       {"--self-test", "--kernel", "all"},
       joined({check_lines("self-test", "plain"),
               check_lines("self-test", "imad"),
               check_lines("self-test", "imad7"),
               {"self-test passed: 24 of 24 checks ok (7 known answers and 1 stopped wave x 3 kernels, tpb=128)"}})},
      {"one_variant",
       {"--kernel=3", "--self-test", "--tpb", "3"},
       joined({check_lines("self-test", "imad7"),
               {"self-test passed: 8 of 8 checks ok (7 known answers and 1 stopped wave x 1 kernel, tpb=3)"}})},
      {"the_default_by_number",
       {"--self-test", "--kernel", "0"},
       joined({check_lines("self-test", "default"),
               {"self-test passed: 8 of 8 checks ok (7 known answers and 1 stopped wave x 1 kernel, tpb=128)"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RunResult r = run_miner(c.args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(test::lines_of(r.out), c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(KernelE2eTest, ANumberTheBuildLacksStopsTheStartUp) {
  // Mining (with a pool and address the locked build accepts), a self-test, and a two-card host
  // where the supervisor would otherwise start a child per card: one error line, status 1, and
  // nothing else done.
  const std::string address(64, 'a');
  const std::vector<Lines> runs = {
      {"--kernel", "4", "--pool-url", "http://127.0.0.1:8090", "--address", address},
      {"--self-test", "--kernel", "4"},
      {"--kernel", "4", "--pool-url", "http://127.0.0.1:8090", "--address", address},
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    const test::RunResult r = run_miner(runs[i], {{"FAKE_SMI_GPUS", i == 2 ? "2" : "1"}});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(test::lines_of(r.err), Lines{kUnknownKernel});
  }
}

TEST(KernelE2eTest, EveryChildOfAMultiGpuHostRunsTheGivenKernels) {
  const test::RunResult r = run_miner({"--self-test", "--kernel", "all"}, {{"FAKE_SMI_GPUS", "2"}});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const Lines out = test::lines_of(r.out);
  for (const std::string card : {"0", "1"}) {
    const std::string prefix = "self-test gpu=" + card;
    Lines mine;
    std::copy_if(out.begin(), out.end(), std::back_inserter(mine),
                 [&](const std::string& l) { return l.starts_with(prefix + " "); });
    EXPECT_EQ(mine, joined({check_lines(prefix, "plain"),
                            check_lines(prefix, "imad"),
                            check_lines(prefix, "imad7"),
                            {prefix + " passed: 24 of 24 checks ok (7 known answers and 1 stopped wave x 3 kernels, "
                                      "tpb=128)"}}));
  }
  EXPECT_EQ(out.back(), "self-test passed on all 2 cards");
}

// The named variant only; the card's default is named as the kernel it runs (on the stand-in,
// plain), and the closing line passes that kernel's number.
TEST(KernelE2eTest, BenchRunsTheNamedVariant) {
  for (const std::string kernel : {"1", "0"}) {
    SCOPED_TRACE("--kernel " + kernel);
    // One-thread blocks and a one-second run: each wave is a chain per worker thread.
    const test::RunResult r = run_miner({"--bench", "1", "--tpb", "1", "--wave", "2", "--kernel", kernel});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const Lines lines = test::lines_of(r.out);
    const unsigned sms = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t waves = sms == 1 || sms == 2 ? 8 : 9;  // sms x 1..8 and 2, without repeats
    const std::regex run_line(R"(bench: wave=\d+ kernel=plain chains/s=\d+\.\d min=.*)");
    std::size_t runs = 0;
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("kernel=default"), std::string::npos) << line;
      EXPECT_EQ(line.find("kernel=imad"), std::string::npos) << line;
      runs += std::regex_match(line, run_line) ? 1 : 0;
    }
    EXPECT_EQ(runs, waves) << r.out;
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(
        std::regex_match(lines.back(), std::regex(R"(bench: best wave=(\d+) kernel=plain chains/s=\d+\.\d, )"
                                                  R"(.*; pass --kernel 1 --wave \1 \(the card's default kernel\))")))
        << lines.back();
  }
}

}  // namespace
}  // namespace miner::test
