// The default (pool-locked) build mining against its official host, 127.0.0.1:8090.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/run_binary.h"
#include "tests/e2e/miner_fixture.h"

namespace miner::test {
namespace {

TEST(LockedMinerE2eTest, MinesAgainstOfficialPool) {
  TestPool pool(filled_hash(0), filled_hash(0xff), 8090);
  ASSERT_EQ(pool.server().port(), 8090) << "port 8090 is taken";
  const std::string addr(64, 'c');
  RunOptions o;
  o.args = {"--pool-url", "https://127.0.0.1/connect", "--address", addr, "--wave", "2"};
  o.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  o.timeout = std::chrono::seconds(60);
  o.stop_when = [&](const std::string&, const std::string&) {
    return pool.server().requests_to("/pool/share").size() >= 1;
  };
  const RunResult r = run_binary(MINER_EXE, o);
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "corvane-gpu-miner worker=gpu-worker POOL url=http://127.0.0.1:8090 address=" + addr +
                " wave=2 tpb=128 temp_max=0C iters=1000000");
  EXPECT_TRUE(signature_verifies(addr, pool.server().requests_to("/pool/work")[0].param("sig")));
}

}  // namespace
}  // namespace miner::test
