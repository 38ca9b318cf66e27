// The built corvane-devpool: its command line, the build's signing key, the timers, and a clean
// stop on SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <regex>

#include "build_settings.h"
#include "net/request_bodies.h"
#include "net/signature.h"
#include "support/run_binary.h"

namespace miner::test {
namespace {

using test::run_binary;
using test::RunOptions;

// The summary line asserted in the last test shows only the first 12 of these 64 hex digits,
// 001122334455.
const std::string kAddr = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(DevpoolBinary, CommandLine) {
  RunOptions help;
  help.args = {"--help"};
  const auto shown = run_binary(DEVPOOL_EXE, help);
  EXPECT_EQ(shown.exit_status, 0);
  // These fragments pin the help text itself: an option's default follows the equals sign, and a
  // range-checked option also shows its bounds, so changing either in the binary means changing it
  // here.
  EXPECT_NE(shown.out.find("its first N bits are zero"), std::string::npos);
  EXPECT_NE(shown.out.find("--block-secs SECS=52"), std::string::npos);
  EXPECT_NE(shown.out.find("--request-secs SECS:UINT in [1 - 3600]=10"), std::string::npos);
  EXPECT_NE(shown.out.find("--conns-per-address N:UINT in [1 - 256]=32"), std::string::npos);

  // Each inner list is one command line that must be rejected with status 2, distinct from the 1
  // of a start-up failure below. The values sit just outside what is allowed: 9 share bits against
  // 8 block bits, 0 and 257 for a range of 1 to 256.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--share-bits", "9", "--block-bits", "8"},
                                             {"--port", "0x10"},
                                             {"--port", "70000"},
                                             {"--bogus"},
                                             {"--request-secs", "0"},
                                             {"--conns-per-address", "0"},
                                             {"--conns-per-address", "257"}}) {
    RunOptions bad;
    bad.args = args;
    const auto r = run_binary(DEVPOOL_EXE, bad);
    EXPECT_EQ(r.exit_status, 2) << args[0];
    EXPECT_NE(r.err.find("error: "), std::string::npos) << args[0];
  }
}

TEST(DevpoolBinary, APortInUseIsAStartUpFailure) {
  // The holder stays in scope until the test ends, so the port is still taken while the binary
  // tries to listen on it.
  httplib::Server holder;
  const int port = holder.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  RunOptions o;
  o.args = {"--port", std::to_string(port)};
  const auto r = run_binary(DEVPOOL_EXE, o);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("Error: cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos);
}

TEST(DevpoolBinary, ServesWithTheBuildsKeyMovesTheTipAndStopsOnSigterm) {
  const PoolSigner signer{build::kPoolSigningSeed, build::kPoolSigDomain};
  // Empty means not asked yet, which lets the callback below send its requests only once however
  // often it runs.
  std::optional<int> work_status, foreign_status;
  RunOptions o;
  o.args = {"--port", "0", "--block-secs", "1", "--summary-secs", "1"};
  o.stop_when = [&](const std::string& out, const std::string&) {
    std::smatch m;
    // Port 0 leaves the choice to the system, so the real port is read from the output. The
    // newline in the pattern keeps a half-written line from matching with some digits missing.
    if (!work_status && std::regex_search(out, m, std::regex("listening on http://127\\.0\\.0\\.1:(\\d+)\n"))) {
      httplib::Client c("127.0.0.1", std::stoi(m[1]));
      auto work = c.Get(("/pool/work?address=" + kAddr + "&worker=w1&sig=" + sign_pool_address(kAddr, signer)).c_str());
      // A failed request stores -1, so it is not retried and the check for 200 fails.
      work_status = work ? work->status : -1;
      // A signature from another seed is refused.
      const std::array<std::uint8_t, 32> other_seed{};
      // Address, worker and domain match the request above, so only the seed can account for the
      // different status.
      auto foreign = c.Get(("/pool/work?address=" + kAddr +
                            "&worker=w1&sig=" + sign_pool_address(kAddr, PoolSigner{other_seed, build::kPoolSigDomain}))
                               .c_str());
      foreign_status = foreign ? foreign->status : -1;
      c.Post("/pool/heartbeat", heartbeat_body(kAddr, 42, sign_pool_address(kAddr, signer), "w1"), "application/json");
    }
    // Stopping waits for both timers: the tip moving to height 2 and a summary carrying the
    // heartbeat's 42.
    return out.find("new tip height=2 (timer)") != std::string::npos &&
           out.find("reported=42 H/s") != std::string::npos;
  };
  const auto r = run_binary(DEVPOOL_EXE, o);
  EXPECT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // An empty optional never equals a number, so this also fails if the listening line was never
  // seen.
  EXPECT_EQ(work_status, 200);
  EXPECT_EQ(foreign_status, 403);
  EXPECT_NE(r.out.find("devpool: summary worker=w1 addr=001122334455 shares=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("devpool: stopped (SIGTERM)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace miner::test
