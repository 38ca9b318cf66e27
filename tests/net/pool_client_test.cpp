#include "net/pool_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/hex.h"
#include "support/test_server.h"

namespace miner::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string zeros_array(int first) {
  std::string text = "[" + std::to_string(first);
  for (int i = 1; i < 32; ++i) text += ",0";
  return text + "]";
}

// A small but complete batch template: one commit transaction and one coinbase payout.
const std::string kBatch = R"({"prev_corvane":)" + zeros_array(1) + R"(,"transactions":[{"Commit":{"commitment":)" +
                           zeros_array(2) + R"(,"spam_nonce":7}}],"extension":{"nonce":0,"final_hash":)" +
                           zeros_array(0) + R"(},"coinbase":[{"address":)" + zeros_array(3) + R"(,"value":50,"salt":)" +
                           zeros_array(4) + R"(}],"timestamp":1700000000,"target":)" + zeros_array(5) +
                           R"(,"state_root":)" + zeros_array(6) + R"(,"prev_header_hash":)" + zeros_array(7) + "}";
const std::string kTarget = "00000000ffff" + std::string(52, '0');
const std::string kShareTarget = "0000ffff" + std::string(56, 'F');

std::string work_document(const std::string& extra = "", const std::string& target = kTarget,
                          const std::string& batch = kBatch) {
  return R"({"height":12,"target":")" + target + "\"" + extra + R"(,"batch":)" + batch + "}";
}

// kBatch with its timestamp replaced by the integer text `n`.
std::string wide_timestamp(const std::string& n) {
  std::string batch = kBatch;
  const std::string stamp = "1700000000";
  return batch.replace(batch.find(stamp), stamp.size(), n);
}

Hash32 hash32(const std::string& hex) {
  auto h = parse_hex32_field(hex, "test");
  EXPECT_TRUE(h.ok());
  return h.ok() ? *h : Hash32{};
}

const std::array<std::uint8_t, 32> kSeed{9, 8, 7};
const std::array<std::uint8_t, 17> kDomain{'C', 'O', 'R', 'V', 'A', 'N', 'E', '_', 'P',
                                           'O', 'O', 'L', '_', 'S', 'I', 'G', '1'};
const PoolSigner kSigner{kSeed, kDomain};
const std::string kAddress = "94ef9f6b76aa719aa039b22e673ce5f4f586d5b00907dd53c4fbe8db4f7f9ddd";

// A node or pool on loopback that answers every work request with one scripted reply.
class WorkServer {
 public:
  WorkServer(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    server.set_handler([=](const ReceivedRequest& req) {
      if (req.method == "GET" && (req.path == "/api/work" || req.path == "/x/api/work" || req.path == "/pool/work"))
        return Answer::reply(status, body, delay);
      return Answer::reply(404, "");
    });
  }
  std::string url(const std::string& suffix = "") const { return server.base_url() + suffix; }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& seen : server.requests()) out.push_back(seen.target);
    return out;
  }
  TestServer server;
};

std::unique_ptr<HttpClient> client_with_limit(std::chrono::milliseconds limit = kFetchTimeLimit) {
  return std::move(make_http_client({limit, kFetchBodyLimit})).value();
}

TEST(FetchNodeWorkTest, DecodesTheDocumentAndItsBatch) {
  WorkServer node(200, work_document(R"(,"share_target":"not hex at all")"));
  auto client = client_with_limit();
  auto work = fetch_node_work(*client, node.url());
  ASSERT_TRUE(work.ok()) << work.error().one_line();
  EXPECT_EQ(work->height, 12u);
  EXPECT_EQ(work->block_target, hash32(kTarget));
  EXPECT_EQ(work->share_target, work->block_target);  // solo ignores share_target, even bad hex
  EXPECT_EQ(work->batch.timestamp, 1700000000u);
  EXPECT_EQ(work->batch.prev_corvane[0], 1);
  EXPECT_EQ(node_submission_body(work->batch).substr(0, 16), R"({"prev_corvane":)");
}

TEST(FetchNodeWorkTest, TrailingSlashesAndBasePaths) {
  WorkServer node(200, work_document());
  auto client = client_with_limit();
  for (const std::string suffix : {"", "/", "///", "/x/", "/x"}) {
    auto work = fetch_node_work(*client, node.url(suffix));
    EXPECT_TRUE(work.ok()) << suffix << ": " << work.error().one_line();
  }
  EXPECT_THAT(node.targets(), ElementsAre("/api/work", "/api/work", "/api/work", "/x/api/work", "/x/api/work"));
}

struct FailureCase {
  const char* name;
  int status;
  std::string body;
  std::string message;              // the error's own message
  std::vector<std::string> causes;  // exact causes; {"*"} for "some cause"
};

TEST(FetchNodeWorkTest, EveryFailureInItsWordsAndOrder) {
  const FailureCase cases[] = {
      {"server error", 500, "busy", "GET /api/work returned 500 Internal Server Error: busy", {}},
      {"redirect not followed, its body cut at 512 bytes",
       300,
       work_document(),
       "GET /api/work returned 300 Multiple Choices: " + work_document().substr(0, 512) + "... (" +
           std::to_string(work_document().size()) + " bytes)",
       {}},
      {"control characters escaped",
       503,
       "busy\nBLOCK FOUND: height=5\r\x1b[2K\t\x7f",
       "GET /api/work returned 503 Service Unavailable: busy\\nBLOCK FOUND: height=5\\r\\x1b[2K\\t\\x7f",
       {}},
      {"unknown status", 599, "", "GET /api/work returned 599 <unknown status code>: ", {}},
      {"no content", 204, "", "parse /api/work JSON", {"*"}},
      {"not json", 200, "<html>", "parse /api/work JSON", {"*"}},
      {"odd target", 200, work_document("", kTarget.substr(1)), "invalid target hex", {"Odd number of digits"}},
      {"target before batch",
       200,
       work_document("", "zz", "null"),
       "invalid target hex",
       {"Invalid character 'z' at position 0"}},
      {"control character in the target",
       200,
       work_document("", "\\u001b" + kTarget.substr(1)),
       "invalid target hex",
       {"Invalid character '\\x1b' at position 0"}},
      {"short target", 200, work_document("", kTarget.substr(2)), "target must be 32 bytes, got 31", {}},
      {"bad batch", 200, work_document("", kTarget, "null"), "deserialize batch", {"*"}},
      {"batch integer beyond 64 bits",
       200,
       work_document("", kTarget, wide_timestamp("18446744073709551616")),
       "deserialize batch",
       {"invalid value: integer `18446744073709551616`, expected u64"}},
      {"target before a wide batch integer",
       200,
       work_document("", "zz", wide_timestamp("-9223372036854775809")),
       "invalid target hex",
       {"Invalid character 'z' at position 0"}},
  };
  for (const FailureCase& c : cases) {
    WorkServer node(c.status, c.body);
    auto client = client_with_limit();
    auto work = fetch_node_work(*client, node.url("/"));
    ASSERT_FALSE(work.ok()) << c.name;
    EXPECT_EQ(work.error().message(), c.message) << c.name;
    if (c.causes == std::vector<std::string>{"*"})
      EXPECT_EQ(work.error().causes().size(), 1u) << c.name << ": " << work.error().one_line();
    else
      EXPECT_EQ(work.error().causes(), c.causes) << c.name;
  }
}

TEST(FetchNodeWorkTest, SuccessIsAnyStatusFrom200To299) {
  WorkServer node(299, work_document());
  auto client = client_with_limit();
  EXPECT_TRUE(fetch_node_work(*client, node.url()).ok());
}

TEST(FetchNodeWorkTest, NoResponseNamesTheUrlBuilt) {
  auto client = client_with_limit();
  auto unparsable = fetch_node_work(*client, "not a url//");
  ASSERT_FALSE(unparsable.ok());
  EXPECT_EQ(unparsable.error().message(), "GET not a url/api/work failed");
  EXPECT_EQ(unparsable.error().causes().size(), 1u);

  WorkServer slow(200, work_document(), 600ms);
  auto impatient = client_with_limit(150ms);
  auto late = fetch_node_work(*impatient, slow.url());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "GET " + slow.url() + "/api/work failed");
  EXPECT_THAT(late.error().one_line(), HasSubstr("timed out"));

  // The request carries the password as given; the message shows "***" in its place.
  const std::string port = slow.url().substr(slow.url().rfind(':') + 1);
  auto guarded = fetch_node_work(*impatient, "http://me:secret@127.0.0.1:" + port);
  ASSERT_FALSE(guarded.ok());
  EXPECT_EQ(guarded.error().message(), "GET http://me:***@127.0.0.1:" + port + "/api/work failed");
  const auto seen = slow.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[1].headers.count("Authorization"), 1u);
  EXPECT_EQ(seen[1].headers.find("Authorization")->second, "Basic bWU6c2VjcmV0");  // me:secret
}

TEST(FetchPoolWorkTest, SignedQueryAndShareTarget) {
  WorkServer pool(200, work_document(R"(,"share_target":")" + kShareTarget + "\""));
  auto client = client_with_limit();
  auto work = fetch_pool_work(*client, pool.url("/"), kAddress, "rig-1", kSigner);
  ASSERT_TRUE(work.ok()) << work.error().one_line();
  EXPECT_EQ(work->share_target, hash32(kShareTarget));  // upper case accepted
  EXPECT_EQ(work->block_target, hash32(kTarget));
  const std::string sig = sign_pool_address(kAddress, kSigner);
  ASSERT_EQ(sig.size(), 128u);
  EXPECT_THAT(pool.targets(), ElementsAre("/pool/work?address=" + kAddress + "&worker=rig-1&sig=" + sig));
}

TEST(FetchWorkTest, BaseQueryIsSentBeforeTheParametersAndShownRedacted) {
  WorkServer server(200, work_document());
  auto client = client_with_limit();
  ASSERT_TRUE(fetch_node_work(*client, server.url("/?token=secret")).ok());
  ASSERT_TRUE(fetch_pool_work(*client, server.url("/?token=secret&id=7"), kAddress, "w", kSigner).ok());
  const std::string sig = sign_pool_address(kAddress, kSigner);
  const std::string params = "address=" + kAddress + "&worker=w&sig=" + sig;
  EXPECT_THAT(server.targets(), ElementsAre("/api/work?token=secret", "/pool/work?token=secret&id=7&" + params));

  // No answer: the line shows the URL requested with the password and the base's values hidden,
  // the miner's own parameters as they went out.
  WorkServer slow(200, work_document(), 600ms);
  auto impatient = client_with_limit(150ms);
  const std::string host = slow.url().substr(std::string("http://").size());
  auto node = fetch_node_work(*impatient, "http://me:pw@" + host + "/?token=secret");
  ASSERT_FALSE(node.ok());
  EXPECT_EQ(node.error().message(), "GET http://me:***@" + host + "/api/work?token=*** failed");
  auto pool = fetch_pool_work(*impatient, "http://me:pw@" + host + "/?token=secret", kAddress, "w", kSigner);
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().message(), "GET http://me:***@" + host + "/pool/work?token=***&" + params + " failed");
  EXPECT_THAT(slow.targets(), ElementsAre("/api/work?token=secret", "/pool/work?token=secret&" + params));
}

TEST(FetchPoolWorkTest, MissingOrNullShareTargetCopiesTheTarget) {
  for (const std::string extra : {"", R"(,"share_target":null)"}) {
    WorkServer pool(200, work_document(extra));
    auto client = client_with_limit();
    auto work = fetch_pool_work(*client, pool.url(), kAddress, "w", kSigner);
    ASSERT_TRUE(work.ok()) << work.error().one_line();
    EXPECT_EQ(work->share_target, work->block_target);
  }
}

std::vector<FailureCase> pool_failures() {
  return {
      {"not found", 404, "nope", "GET /pool/work returned 404 Not Found: nope", {}},
      {"not json", 200, "", "parse /pool/work JSON", {"*"}},
      {"short share target",
       200,
       work_document(R"(,"share_target":")" + kShareTarget.substr(2) + "\""),
       "share_target must be 32 bytes, got 31",
       {}},
      {"target before share target",
       200,
       work_document(R"(,"share_target":"x")", "zz"),
       "invalid target hex",
       {"Invalid character 'z' at position 0"}},
      {"negative batch integer beyond 64 bits",
       200,
       work_document(R"(,"share_target":")" + kShareTarget + "\"", kTarget, wide_timestamp("-9223372036854775809")),
       "deserialize batch",
       {"invalid value: integer `-9223372036854775809`, expected u64"}},
      {"height beyond 64 bits",
       200,
       R"({"height":18446744073709551616,"target":")" + kTarget + R"(","batch":)" + kBatch + "}",
       "parse /pool/work JSON",
       {"invalid value: integer `18446744073709551616`, expected u64"}},
      {"share target before batch",
       200,
       work_document(R"(,"share_target":"abc")", kTarget, "[]"),
       "invalid share_target hex",
       {"Odd number of digits"}},
      {"batch of the wrong length",
       200,
       work_document("", kTarget, "[1,2,3]"),
       "deserialize batch",
       {"invalid type: integer `1`, expected an array of length 32"}},
  };
}

TEST(FetchPoolWorkTest, FailuresNameThePoolPath) {
  for (const FailureCase& c : pool_failures()) {
    WorkServer pool(c.status, c.body);
    auto client = client_with_limit();
    auto work = fetch_pool_work(*client, pool.url(), kAddress, "w", kSigner);
    ASSERT_FALSE(work.ok()) << c.name;
    EXPECT_EQ(work.error().message(), c.message) << c.name;
    if (c.causes == std::vector<std::string>{"*"})
      EXPECT_EQ(work.error().causes().size(), 1u) << c.name;
    else
      EXPECT_EQ(work.error().causes(), c.causes) << c.name;
  }
}

// A poll at the job's height (12, the documents' own) checks what a fetch checks, in the same
// words, and keeps nothing of valid work at that height; at another height it is the fetch.
TEST(PollPoolWorkTest, AtTheJobsHeightEveryFailureAsTheFetchAndNoWork) {
  for (const FailureCase& c : pool_failures()) {
    WorkServer pool(c.status, c.body);
    auto client = client_with_limit();
    auto polled = poll_pool_work(*client, pool.url(), kAddress, "w", kSigner, 12);
    ASSERT_FALSE(polled.ok()) << c.name;
    EXPECT_EQ(polled.error().one_line(),
              fetch_pool_work(*client, pool.url(), kAddress, "w", kSigner).error().one_line())
        << c.name;
  }
  const std::string height_last = R"({"target":")" + kTarget + R"(","batch":)" + kBatch + R"(,"height":12})";
  for (const std::string& body : {work_document(), height_last}) {
    WorkServer pool(200, body);
    auto client = client_with_limit();
    auto same = poll_pool_work(*client, pool.url(), kAddress, "w", kSigner, 12);
    ASSERT_TRUE(same.ok()) << same.error().one_line();
    EXPECT_FALSE(same->has_value()) << body;
    auto other = poll_pool_work(*client, pool.url(), kAddress, "w", kSigner, 11);
    ASSERT_TRUE(other.ok() && other->has_value()) << body;
    auto fetched = fetch_pool_work(*client, pool.url(), kAddress, "w", kSigner);
    ASSERT_TRUE(fetched.ok());
    EXPECT_EQ((*other)->height, 12u);
    EXPECT_EQ((*other)->batch, fetched->batch);
    EXPECT_EQ((*other)->share_target, fetched->share_target);
  }
}

TEST(FetchPoolWorkTest, UnusableAddressStillSendsWithAnEmptySig) {
  WorkServer pool(200, work_document());
  auto client = client_with_limit();
  const std::string checksummed = kAddress + "a3a0b7a1";
  ASSERT_TRUE(fetch_pool_work(*client, pool.url(), checksummed, "w", kSigner).ok());
  EXPECT_THAT(pool.targets(), ElementsAre("/pool/work?address=" + checksummed + "&worker=w&sig="));
}

// Query values are percent-encoded, so a worker name cannot add parameters or cut the URL.
TEST(FetchPoolWorkTest, WorkerNameCannotChangeTheQuery) {
  const std::string worker = "x&address=evil #1=2";
  TestServer pool;
  pool.set_handler([](const ReceivedRequest& req) {
    return req.path == "/pool/work" ? Answer::reply(200, work_document()) : Answer::reply(404, "");
  });
  auto client = client_with_limit();
  ASSERT_TRUE(fetch_pool_work(*client, pool.base_url(), kAddress, worker, kSigner).ok());
  EXPECT_EQ(pool.requests().at(0).target,
            "/pool/work?address=" + kAddress +
                "&worker=x%26address%3Devil%20%231%3D2&sig=" + sign_pool_address(kAddress, kSigner));
  const auto params = pool.requests().at(0).params;
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params.find("worker")->second, worker);
  EXPECT_EQ(params.find("address")->second, kAddress);
}

}  // namespace
}  // namespace miner::test
