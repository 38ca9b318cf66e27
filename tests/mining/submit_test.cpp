// Share and block submission over a scripted HTTP client: the requests, the lines, how each
// block's sending ended and whether each request was answered.
#include "mining/submit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/hex.h"
#include "core/work_document.h"
#include "support/fake_http.h"
#include "support/recording_events.h"

namespace miner::test {
namespace {

using std::chrono::milliseconds;
using Reply = FakeHttpClient::Reply;
using Kind = BlockOutcome::Kind;

// Aggregate initialisation sets the first byte and zeroes the rest. Both arrays are fixed, so each
// fixture's signer gets the same inputs.
constexpr std::array<std::uint8_t, 32> kSeed{1};
constexpr std::array<std::uint8_t, 17> kDomain{'d'};
// Parentheses matter here: braces would pick the initializer-list constructor and give two
// characters instead of 64.
const std::string kAddr(64, 'e');

// One sink with everything it talks to, wired for a pool by default or for a solo node. Members
// are initialised in declaration order, so what the sink is given has to stay declared above it.
// The sink is also built before the constructor's body fills config, so the tests hold only if it
// reads the mode and worker at the time of a call.
struct Submit {
  explicit Submit(bool pool = true) {
    config.worker = "w1";
    if (pool)
      config.mode = PoolMode{"http://pool:8090/", Address{}, kAddr};
    else
      config.mode = SoloMode{"http://node:1/base//"};
    job.height = 12;
    job.payout_address_text = kAddr;
    Batch batch;
    // A recognisable value, so a test can tell that the batch sent was built from the job's own.
    batch.timestamp = 77;
    job.batch = std::make_shared<const Batch>(batch);
    hash.fill(0x0a);
  }
  RunConfig config;
  // Pool blocks travel on block_client; shares, and blocks for a solo node, travel on
  // submit_client. A reply scripted on the wrong one is never used.
  FakeHttpClient submit_client, block_client;
  PoolSigner signer{kSeed, kDomain};
  RecordingConsole console;
  FakeClock clock;
  RecordingEvents events;
  HttpResultSink sink{config, submit_client, block_client, signer, console, clock, events};
  MiningJob job;
  Hash32 hash;

  std::vector<std::string> out() const { return console.texts(Stream::Out); }
  std::vector<std::string> err() const { return console.texts(Stream::Err); }
  // Holds for nonce 5 only; a test that submits another nonce cannot compare with this line.
  std::string found_line() const { return "BLOCK FOUND: height=12 nonce=5 hash=" + encode_hex(hash); }
};

TEST(SubmitTest, PoolBlockGoesOnlyToSubmitWithTheSolvedBatch) {
  Submit s;
  s.block_client.set_reply("/pool/submit", Reply::status(200, "thanks"));
  const BlockOutcome outcome = s.sink.submit_block(s.job, 5, s.hash);
  EXPECT_EQ(outcome.kind, Kind::Accepted);
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(s.events.calls(), std::vector<std::string>{"answered"});
  EXPECT_TRUE(s.submit_client.requests().empty());
  const auto sent = s.block_client.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "http://pool:8090/pool/submit");
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["miner_addr"], kAddr);
  EXPECT_EQ(body["worker"], "w1");
  EXPECT_EQ(body["sig"], sign_pool_address(kAddr, s.signer));
  // The batch is nested in the body as JSON, not as a quoted string, so it is dumped back to text
  // for the reader that parses work documents.
  auto batch = read_batch_text(body["batch"].dump());
  ASSERT_TRUE(batch.ok());
  // The solved nonce and hash must be in the batch's extension, while the timestamp below still
  // comes from the job: the job's batch is const, so the solution goes into what is sent, not into
  // the job.
  EXPECT_EQ(batch->extension.nonce, 5u);
  EXPECT_EQ(batch->extension.final_hash, s.hash);
  EXPECT_EQ(batch->timestamp, 77u);
  EXPECT_EQ(s.out(), (std::vector<std::string>{
                         s.found_line(), "submit: pool accepted (status 200 OK): thanks (h=12 nonce=5 attempt=1)"}));
}

// Any status ends the sending, even a refusal: the pool has answered, so there is one request and
// the line goes to Out, not Err.
TEST(SubmitTest, PoolRejectionIsOneLineWithoutRetry) {
  Submit s;
  s.block_client.set_reply("/pool/submit", Reply::status(409, "stale"));
  const BlockOutcome outcome = s.sink.submit_block(s.job, 5, s.hash);
  EXPECT_EQ(outcome.kind, Kind::Refused);
  EXPECT_EQ(outcome.status, 409);
  EXPECT_EQ(s.block_client.requests().size(), 1u);
  EXPECT_EQ(s.out(),
            (std::vector<std::string>{s.found_line(),
                                      "submit: pool rejected (status 409 Conflict): stale (h=12 nonce=5 attempt=1)"}));
  EXPECT_TRUE(s.err().empty());
  EXPECT_EQ(s.events.calls(), std::vector<std::string>{"answered"});
}

TEST(SubmitTest, UnreachablePoolThreeTransportLinesAndPauses) {
  Submit s;
  s.block_client.set_reply("/pool/submit", Reply::transport_failure("Couldn't connect to server"));
  EXPECT_EQ(s.sink.submit_block(s.job, 5, s.hash).kind, Kind::NoAnswer);
  EXPECT_EQ(s.events.calls(), std::vector<std::string>(3, "unanswered"));
  EXPECT_EQ(s.block_client.requests().size(), 3u);
  EXPECT_EQ(s.err(), (std::vector<std::string>{"submit: transport error (attempt 1): Couldn't connect to server",
                                               "submit: transport error (attempt 2): Couldn't connect to server",
                                               "submit: transport error (attempt 3): Couldn't connect to server"}));
  // The pool path pauses after every failed attempt, the third included: three pauses, 600 ms in
  // all.
  EXPECT_EQ(s.clock.sleeps,
            (std::vector<FakeClock::Duration>{milliseconds(200), milliseconds(200), milliseconds(200)}));
  EXPECT_EQ(s.out(), (std::vector<std::string>{s.found_line()}));
}

TEST(SubmitTest, NodeTimingOutThreeTimes) {
  Submit s(false);
  s.submit_client.set_reply("/base/api/internal/submit_batch", Reply::transport_failure("Timeout was reached"));
  EXPECT_EQ(s.sink.submit_block(s.job, 5, s.hash).kind, Kind::NoAnswer);
  EXPECT_EQ(s.submit_client.urls(), std::vector<std::string>(3, "http://node:1/base/api/internal/submit_batch"));
  EXPECT_EQ(s.err(), (std::vector<std::string>{
                         "submit: retry (h=12 nonce=5 attempt=1): Timeout was reached \u2014 retrying in 100ms",
                         "submit: retry (h=12 nonce=5 attempt=2): Timeout was reached \u2014 retrying in 300ms",
                         "submit: FAILED after 3 attempts (h=12 nonce=5): Timeout was reached"}));
  // Unlike the pool path, the last attempt has no pause after it: 100 ms and 300 ms lie between
  // the three attempts, and the third prints the FAILED line instead of a retry.
  EXPECT_EQ(s.clock.sleeps, (std::vector<FakeClock::Duration>{milliseconds(100), milliseconds(300)}));
  EXPECT_EQ(s.events.calls(), std::vector<std::string>(3, "unanswered"));
}

TEST(SubmitTest, NodeAcceptsOnSecondAttemptWithDeclaredOrderBody) {
  Submit s(false);
  // The queued reply is used up by the first request; the standing one set next answers the
  // second.
  s.submit_client.queue_reply("/base/api/internal/submit_batch", Reply::transport_failure("Timeout was reached"));
  s.submit_client.set_reply("/base/api/internal/submit_batch", Reply::status(200, "{}"));
  EXPECT_EQ(s.sink.submit_block(s.job, 5, s.hash).kind, Kind::Accepted);
  EXPECT_EQ(s.events.calls(), (std::vector<std::string>{"unanswered", "answered"}));
  EXPECT_EQ(s.out().back(), "submit: accepted (h=12 nonce=5 attempt=2): accepted (status 200 OK): {}");
  EXPECT_EQ(s.err().size(), 1u);
  // Checked as raw text because parsing into nlohmann::json would sort the keys and lose the order
  // they were written in. A result of 0 from rfind at position 0 means the body starts with this
  // key.
  EXPECT_EQ(s.submit_client.requests()[1].body.rfind("{\"prev_corvane\":", 0), 0u);

  s.submit_client.set_reply("/base/api/internal/submit_batch", Reply::status(500, "no"));
  // A new nonce is needed, since the pair with nonce 5 was accepted above and would be skipped.
  // The 500 counts as an answer, so attempt 1 is also the last.
  const BlockOutcome refused = s.sink.submit_block(s.job, 6, s.hash);
  EXPECT_EQ(refused.kind, Kind::Refused);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(s.out().back(),
            "submit: rejected (h=12 nonce=6 attempt=1): rejected (status 500 Internal Server Error): no");
}

TEST(SubmitTest, ResponseBodiesAreShownOnOneLineAndCut) {
  Submit pool;
  // Printed raw, the newline would start what looks like a second found block, and the escape
  // sequence would move the terminal's cursor up a line. The expected text has each control
  // character spelled out instead.
  pool.block_client.set_reply("/pool/submit", Reply::status(200, "ok\nBLOCK FOUND: height=99\r\x1b[1A"));
  pool.sink.submit_block(pool.job, 5, pool.hash);
  EXPECT_EQ(pool.out(), (std::vector<std::string>{pool.found_line(),
                                                  "submit: pool accepted (status 200 OK): ok\\nBLOCK FOUND: "
                                                  "height=99\\r\\x1b[1A (h=12 nonce=5 attempt=1)"}));

  Submit node(false);
  // Of the 20,000,000 bytes only the first 512 are shown, followed by the full length.
  node.submit_client.set_reply("/base/api/internal/submit_batch", Reply::status(500, std::string(20'000'000, 'x')));
  node.sink.submit_block(node.job, 5, node.hash);
  EXPECT_EQ(node.out().back(),
            "submit: rejected (h=12 nonce=5 attempt=1): rejected (status 500 Internal Server "
            "Error): " +
                std::string(512, 'x') + "... (20000000 bytes)");
}

TEST(SubmitTest, AcceptedPairIsNeverSentAgain) {
  Submit s;
  s.block_client.set_reply("/pool/submit", Reply::status(200, ""));
  s.sink.submit_block(s.job, 5, s.hash);
  // Drops the first call's lines, so the check below sees that the skipped call prints its own
  // line and no second found line.
  s.console.lines.clear();
  EXPECT_EQ(s.sink.submit_block(s.job, 5, s.hash).kind, Kind::AlreadyAccepted);
  EXPECT_EQ(s.block_client.requests().size(), 1u);
  EXPECT_EQ(s.events.calls(), std::vector<std::string>{"answered"});  // nothing sent: no request told
  EXPECT_EQ(s.out(), (std::vector<std::string>{"submit: skipped (already accepted h=12 nonce=5)"}));
  // A rejected block is not remembered: the same pair goes out again.
  s.block_client.set_reply("/pool/submit", Reply::status(400, "bad"));
  s.sink.submit_block(s.job, 8, s.hash);
  s.sink.submit_block(s.job, 8, s.hash);
  // One request for nonce 5 and two for nonce 8.
  EXPECT_EQ(s.block_client.requests().size(), 3u);
}

TEST(SubmitTest, ShareAnswerIsSuccessStatusOnly) {
  struct Case {
    // Empty stands for a transport failure, where no status ever arrived.
    std::optional<long> status;
    bool counted;
  };
  for (const Case& c :
       {Case{200, true}, Case{202, true}, Case{301, false}, Case{409, false}, Case{std::nullopt, false}}) {
    Submit s;
    s.submit_client.set_reply("/pool/share", c.status ? Reply::status(*c.status, "body") : Reply::transport_failure());
    EXPECT_EQ(s.sink.submit_share(s.job, 9, s.hash).accepted(), c.counted);
    // Answered and accepted are separate: 301 and 409 are answers though the share does not count.
    // The single event also shows that an unanswered share is not retried here, unlike a block.
    EXPECT_EQ(s.events.calls(), std::vector<std::string>{c.status ? "answered" : "unanswered"});
    ASSERT_EQ(s.submit_client.urls(), std::vector<std::string>{"http://pool:8090/pool/share"});
    EXPECT_TRUE(s.console.lines.empty());  // shares print nothing
    EXPECT_TRUE(s.block_client.requests().empty());
  }
}

}  // namespace
}  // namespace miner::test
