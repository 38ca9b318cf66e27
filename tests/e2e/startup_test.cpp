// The built executable's start-up: exit status, standard output and standard error.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/blake3_digest.h"
#include "core/hex.h"
#include "support/run_binary.h"
#include "version.h"

namespace miner::test {
namespace {

const std::string kAddr = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string checksum_upper() {
  const Hash32 digest = blake3_of(*decode_hex(kAddr));
  std::string sum = encode_hex(std::span(digest).first(4));
  for (char& c : sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return sum;
}

std::string with_wrong_checksum() {
  std::string a = kAddr + checksum_upper();
  a[71] = a[71] == '0' ? '1' : '0';
  return a;
}

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(MINER_FIXTURES_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string banner_pool(const std::string& host, const std::string& extra = "wave=16384 tpb=128") {
  return "corvane-gpu-miner worker=gpu-worker POOL url=http://" + host + ":8090 address=" + kAddr + " " + extra +
         " temp_max=0C iters=1000000\n";
}

const std::string kLocked = MINER_EXE;
const std::string kUnlocked = MINER_UNLOCKED_EXE;
const std::string kNamed = MINER_NAMEDHOST_EXE;
const std::string kPool = "http://127.0.0.1:8090";

const std::string kLockedMsg =
    "Error: pool-locked build \u2014 run with --pool-url <pool> --address <hex> (see the pool's connect page)\n";
const std::string kNotAllowed = "Error: pool not allowed by this build\n";

struct Case {
  std::string name;
  std::string exe;
  std::vector<std::string> args;
  int status;  // -2: a running miner, judged by its first line (the banner)
  std::string out;
  std::string err;
};

std::string usage_error(const std::string& text) { return "error: " + text + "\n\nFor more information, try '-h'.\n"; }

std::vector<Case> cases() {
  const std::string a = "--address";
  return {
      {"no_arguments", kLocked, {}, 1, "", kLockedMsg},
      {"node_alone", kLocked, {"--node", "http://127.0.0.1:1"}, 1, "", kLockedMsg},
      {"foreign_host", kLocked, {"--pool-url", "http://10.1.2.3:8090", a, kAddr}, 1, "", kNotAllowed},
      {"foreign_host_no_address", kLocked, {"--pool-url", "http://evil.test"}, 1, "", kNotAllowed},
      {"bare_host", kLocked, {"--pool-url", "127.0.0.1", a, kAddr}, 1, "", kNotAllowed},
      {"user_part", kLocked, {"--pool-url", "http://me@127.0.0.1:8090", a, kAddr}, 1, "", kNotAllowed},
      {"host_upper_case", kNamed, {"--pool-url", "http://POOL.CORVANE.TEST", a, kAddr}, 1, "", kNotAllowed},
      {"named_host",
       kNamed,
       {"--pool-url", "http://pool.corvane.test/", a, kAddr},
       -2,
       banner_pool("pool.corvane.test"),
       ""},
      {"https_port_path",
       kLocked,
       {"--pool-url", "https://127.0.0.1:1234/x", a, kAddr},
       -2,
       banner_pool("127.0.0.1"),
       ""},
      {"no_address", kLocked, {"--pool-url", kPool}, 1, "", "Error: --pool-url requires --address <hex>\n"},
      {"address_spaces", kLocked, {"--pool-url", kPool, a, "  " + kAddr + " \t"}, -2, banner_pool("127.0.0.1"), ""},
      {"address_checksum_upper",
       kLocked,
       {"--pool-url", kPool, a, kAddr + checksum_upper()},
       -2,
       banner_pool("127.0.0.1"),
       ""},
      {"address_wrong_checksum",
       kLocked,
       {"--pool-url", kPool, a, with_wrong_checksum()},
       1,
       "",
       "Error: --address invalid: Checksum mismatch! The address contains a typo.\n"},
      {"address_63",
       kLocked,
       {"--pool-url", kPool, a, kAddr.substr(1)},
       1,
       "",
       "Error: --address invalid: Invalid address length: expected 64 or 72 characters, got 63\n"},
      {"address_x_at_5",
       kLocked,
       {"--pool-url", kPool, a, kAddr.substr(0, 5) + "x" + kAddr.substr(6)},
       1,
       "",
       "Error: --address invalid: Invalid hex: Invalid character 'x' at position 5\n"},
      {"node_with_pool",
       kLocked,
       {"--node", "http://n", "--pool-url", kPool, a, kAddr},
       -2,
       banner_pool("127.0.0.1"),
       ""},
      {"poll_secs_0", kLocked, {"--poll-secs", "0", "--pool-url", kPool, a, kAddr}, -2, banner_pool("127.0.0.1"), ""},
      {"tpb_negative",
       kLocked,
       {"--tpb=-1", "--wave", "77", "--pool-url", kPool, a, kAddr},
       -2,
       banner_pool("127.0.0.1", "wave=77 tpb=-1"),
       ""},
      {"tpb_negative_separate",
       kLocked,
       {"--tpb", "-1", "--pool-url", kPool, a, kAddr},
       2,
       "",
       usage_error("--tpb: 1 required TPB missing")},
      {"value_missing_at_end", kLocked, {"--worker"}, 2, "", usage_error("--worker: 1 required WORKER missing")},
      {"option_as_value",
       kLocked,
       {"--worker", "--tpb", "5"},
       2,
       "",
       usage_error("--worker: 1 required WORKER missing")},
      {"repeated_option",
       kLocked,
       {"--worker", "a", "--worker", "b"},
       2,
       "",
       usage_error("--worker: At Most 1 required but received 2")},
      {"wave_out_of_range",
       kLocked,
       {"--wave", "4294967296"},
       2,
       "",
       usage_error("--wave: '4294967296' is out of range (0 to 4294967295)")},
      {"tpb_out_of_range",
       kLocked,
       {"--tpb=2147483648"},
       2,
       "",
       usage_error("--tpb: '2147483648' is out of range (-2147483648 to 2147483647)")},
      {"poll_secs_out_of_range",
       kLocked,
       {"--poll-secs", "18446744073709551616"},
       2,
       "",
       usage_error("--poll-secs: '18446744073709551616' is out of range (0 to 18446744073709551615)")},
      {"temp_max_negative",
       kLocked,
       {"--temp-max=-1"},
       2,
       "",
       usage_error("--temp-max: expected a decimal number, got '-1'")},
      {"hex_number",
       kLocked,
       {"--gpu-index", "0x1"},
       2,
       "",
       usage_error("--gpu-index: expected a decimal number, got '0x1'")},
      {"unknown_option",
       kLocked,
       {"--bogus", "1"},
       2,
       "",
       usage_error("The following arguments were not expected: 1 --bogus")},
      {"wave_0", kLocked, {"--wave", "0"}, 2, "", usage_error("--wave: a wave must hold at least 1 nonce")},
      {"short_help", kLocked, {"-h"}, 0, fixture("help-short.txt"), ""},
      {"long_help", kLocked, {"--help"}, 0, fixture("help-long.txt"), ""},
      {"version", kLocked, {"-V"}, 0, "corvane-gpu-miner " + std::string(kVersion) + "\n", ""},
      {"unlocked_solo",
       kUnlocked,
       {"--node", "http://127.0.0.1:9/base/"},
       -2,
       "corvane-gpu-miner worker=gpu-worker SOLO node=http://127.0.0.1:9/base/ wave=16384 tpb=128 temp_max=0C "
       "iters=1000000\n",
       ""},
      {"unlocked_pool",
       kUnlocked,
       {"--pool-url", "http://10.9.9.9:7000", a, kAddr, "--worker", "w1"},
       -2,
       "corvane-gpu-miner worker=w1 POOL url=http://10.9.9.9:7000 address=" + kAddr +
           " wave=16384 tpb=128 temp_max=0C iters=1000000\n",
       ""},
      {"unlocked_both",
       kUnlocked,
       {"--node", "http://a", "--pool-url", "http://b", a, kAddr},
       1,
       "",
       "Error: --node and --pool-url are mutually exclusive; give one of them\n"},
      {"unlocked_neither",
       kUnlocked,
       {},
       1,
       "",
       "Error: no work source \u2014 run with --node <url> (solo) or --pool-url <pool> --address <hex>\n"},
      {"unlocked_pool_without_scheme",
       kUnlocked,
       {"--pool-url", "127.0.0.1:8090", a, kAddr},
       1,
       "",
       "Error: --pool-url must be an http:// or https:// URL, got 127.0.0.1:8090\n"},
      {"unlocked_node_other_scheme",
       kUnlocked,
       {"--node", "ftp://me:secret@127.0.0.1/"},
       1,
       "",
       "Error: --node must be an http:// or https:// URL, got ftp://me:***@127.0.0.1/\n"},
      {"unlocked_node_scheme_upper_case",
       kUnlocked,
       {"--node", "HTTPS://127.0.0.1:9"},
       -2,
       "corvane-gpu-miner worker=gpu-worker SOLO node=HTTPS://127.0.0.1:9 wave=16384 tpb=128 temp_max=0C "
       "iters=1000000\n",
       ""},
      {"unlocked_pool_password",
       kUnlocked,
       {"--pool-url", "http://me:secret@10.9.9.9:7000", a, kAddr},
       -2,
       "corvane-gpu-miner worker=gpu-worker POOL url=http://me:***@10.9.9.9:7000 address=" + kAddr +
           " wave=16384 tpb=128 temp_max=0C iters=1000000\n",
       ""},
      {"unlocked_pool_query",
       kUnlocked,
       {"--pool-url", "http://me:secret@10.9.9.9:7000/?token=secret&id=7", a, kAddr},
       -2,
       "corvane-gpu-miner worker=gpu-worker POOL url=http://me:***@10.9.9.9:7000/?token=***&id=*** address=" + kAddr +
           " wave=16384 tpb=128 temp_max=0C iters=1000000\n",
       ""},
      {"unlocked_node_query",
       kUnlocked,
       {"--node", "http://10.9.9.9:7000?token=secret"},
       -2,
       "corvane-gpu-miner worker=gpu-worker SOLO node=http://10.9.9.9:7000?token=*** wave=16384 tpb=128 temp_max=0C "
       "iters=1000000\n",
       ""},
      {"worker_control_characters",
       kLocked,
       {"--worker", "w\n\x1b[2Jx\r", "--pool-url", kPool, a, kAddr},
       -2,
       "corvane-gpu-miner worker=w\\n\\x1b[2Jx\\r POOL url=http://127.0.0.1:8090 address=" + kAddr +
           " wave=16384 tpb=128 temp_max=0C iters=1000000\n",
       ""},
      {"unlocked_pool_no_address",
       kUnlocked,
       {"--pool-url", "http://b"},
       1,
       "",
       "Error: --pool-url requires --address <hex>\n"},
  };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StartupTest : public testing::TestWithParam<Case> {};

TEST_P(StartupTest, ExitStatusAndOutput) {
  const Case& c = GetParam();
  test::RunOptions options;
  options.args = c.args;
  options.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  options.timeout = std::chrono::seconds(20);
  if (c.status == -2)
    options.stop_when = [](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; };
  const test::RunResult r = test::run_binary(c.exe, options);
  ASSERT_FALSE(r.timed_out);
  if (c.status == -2) {
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.out);
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
    return;
  }
  EXPECT_EQ(r.exit_status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(StartupHelpTest, ShowsDefaults) {
  const std::string help = fixture("help-short.txt");
  for (const char* shown : {"WORKER=gpu-worker", "POLL_SECS=2", "WAVE=16384", "TPB=128", "TEMP_MAX=0"})
    EXPECT_NE(help.find(shown), std::string::npos) << shown;
  const std::string long_help = fixture("help-long.txt");
  EXPECT_NE(long_help.find("(-39%)   8192"), std::string::npos);
  EXPECT_NE(long_help.find("(+8%)   32768"), std::string::npos);
  EXPECT_NE(long_help.find("\"don't lose >2% throughput\" rule"), std::string::npos);
  EXPECT_EQ(help.find("CALIBRATION"), std::string::npos);
}

}  // namespace
}  // namespace miner::test
