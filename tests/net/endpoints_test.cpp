// The pool and node endpoints over a recording client: the request each one sends and how
// each kind of answer is read. The body formats themselves are request_bodies_test's.
#include <gtest/gtest.h>

#include <functional>

#include "net/node_protocol.h"
#include "net/pool_client.h"
#include "net/pool_protocol.h"
#include "net/request_bodies.h"
#include "support/fake_http.h"

namespace miner::test {
namespace {

using Reply = FakeHttpClient::Reply;

const std::array<std::uint8_t, 32> kSeed{4, 5, 6};
const std::array<std::uint8_t, 17> kDomain{'d', 'o', 'm'};
const PoolSigner kSigner{kSeed, kDomain};
const std::string kAddress = "94ef9f6b76aa719aa039b22e673ce5f4f586d5b00907dd53c4fbe8db4f7f9ddd";
const std::string kWorker = "rig-1";
const std::string kBase = "http://h:1/base//";

Batch solved() {
  Batch b;
  b.timestamp = 77;
  b.extension.nonce = 5;
  b.extension.final_hash.fill(0x0a);
  return b;
}

struct Endpoint {
  const char* name;
  std::function<void(HttpClient&)> call;
  const char* method;
  std::string url;
  std::string body;
};

TEST(EndpointTest, EveryEndpointSendsItsPathAndBody) {
  const std::string sig = sign_pool_address(kAddress, kSigner);
  ASSERT_EQ(sig.size(), 128u);
  const std::string pool_body = submission_body(solved(), kAddress, sig, kWorker);
  const Endpoint endpoints[] = {
      {"node work", [](HttpClient& c) { static_cast<void>(fetch_node_work(c, kBase)); }, "GET",
       "http://h:1/base/api/work", ""},
      {"pool work", [](HttpClient& c) { static_cast<void>(fetch_pool_work(c, kBase, kAddress, kWorker, kSigner)); },
       "GET", "http://h:1/base/pool/work?address=" + kAddress + "&worker=rig-1&sig=" + sig, ""},
      {"long poll", [](HttpClient& c) { static_cast<void>(long_poll(c, kBase, 42)); }, "GET",
       "http://h:1/base/pool/longpoll?height=42", ""},
      {"heartbeat",
       [](HttpClient& c) {
         send_heartbeat(c, {kBase, kAddress, kWorker, kSigner}, 900);
       },
       "POST", "http://h:1/base/pool/heartbeat", heartbeat_body(kAddress, 900, sig, kWorker)},
      {"share", [](HttpClient& c) { static_cast<void>(submit_share(c, kBase, solved(), kAddress, kWorker, kSigner)); },
       "POST", "http://h:1/base/pool/share", pool_body},
      {"pool block",
       [](HttpClient& c) { static_cast<void>(submit_pool_block(c, kBase, solved(), kAddress, kWorker, kSigner)); },
       "POST", "http://h:1/base/pool/submit", pool_body},
      {"node block", [](HttpClient& c) { static_cast<void>(submit_node_block(c, kBase, solved())); }, "POST",
       "http://h:1/base/api/internal/submit_batch", node_submission_body(solved())},
  };
  for (const Endpoint& e : endpoints) {
    FakeHttpClient client;
    client.set_default_reply(Reply::status(200, "{}"));
    e.call(client);
    const auto sent = client.requests();
    ASSERT_EQ(sent.size(), 1u) << e.name;
    EXPECT_EQ(sent[0].method, e.method) << e.name;
    EXPECT_EQ(sent[0].url, e.url) << e.name;
    EXPECT_EQ(sent[0].body, e.body) << e.name;
  }
}

// A scripted reply: a status with its body, or no status at all.
struct Answer {
  std::optional<long> status;
  Reply reply() const {
    return status ? Reply::status(*status, "body " + std::to_string(*status)) : Reply::transport_failure("timed out");
  }
};
const Answer kAnswers[] = {{200}, {201}, {299}, {300}, {404}, {409}, {500}, {std::nullopt}};

TEST(EndpointTest, SubmissionsAreAcceptedOnlyOnASuccessStatus) {
  const std::pair<const char*, std::function<SubmitOutcome(HttpClient&)>> submissions[] = {
      {"share", [](HttpClient& c) { return submit_share(c, kBase, solved(), kAddress, kWorker, kSigner); }},
      {"pool block", [](HttpClient& c) { return submit_pool_block(c, kBase, solved(), kAddress, kWorker, kSigner); }},
      {"node block", [](HttpClient& c) { return submit_node_block(c, kBase, solved()); }},
  };
  for (const auto& [name, submit] : submissions) {
    for (const Answer& a : kAnswers) {
      FakeHttpClient client;
      client.set_default_reply(a.reply());
      const SubmitOutcome outcome = submit(client);
      const std::string where = std::string(name) + " " + (a.status ? std::to_string(*a.status) : "no answer");
      if (!a.status) {
        EXPECT_EQ(outcome.kind, SubmitOutcome::Kind::NoAnswer) << where;
        ASSERT_TRUE(outcome.error.has_value()) << where;
        EXPECT_EQ(outcome.error->one_line(), "timed out") << where;
        EXPECT_FALSE(outcome.answered()) << where;
        continue;
      }
      const bool success = *a.status <= 299;
      EXPECT_EQ(outcome.kind, success ? SubmitOutcome::Kind::Accepted : SubmitOutcome::Kind::Refused) << where;
      EXPECT_EQ(outcome.accepted(), success) << where;
      EXPECT_TRUE(outcome.answered()) << where;
      EXPECT_EQ(outcome.status, *a.status) << where;
      EXPECT_EQ(outcome.body, "body " + std::to_string(*a.status)) << where;
      EXPECT_FALSE(outcome.error.has_value()) << where;
    }
  }
}

TEST(EndpointTest, LongPollReadsTheHeightOfEveryAnswerButNotFound) {
  for (const Answer& a : kAnswers) {
    FakeHttpClient client;
    if (a.status)
      client.set_default_reply(Reply::status(*a.status, R"({"height":)" + std::to_string(*a.status + 1) + "}"));
    else
      client.set_default_reply(a.reply());
    const LongPollAnswer answer = long_poll(client, kBase, 7);
    const std::string where = a.status ? std::to_string(*a.status) : "no answer";
    if (!a.status) {
      EXPECT_EQ(answer.kind, LongPollAnswer::Kind::NoAnswer) << where;
      EXPECT_EQ(answer.height, std::nullopt) << where;
    } else if (*a.status == 404) {
      EXPECT_EQ(answer.kind, LongPollAnswer::Kind::NotFound) << where;
      EXPECT_EQ(answer.height, std::nullopt) << where;  // the body is not read
    } else {
      EXPECT_EQ(answer.kind, LongPollAnswer::Kind::Answered) << where;
      EXPECT_EQ(answer.height, static_cast<std::uint64_t>(*a.status + 1)) << where;
    }
  }
  FakeHttpClient client;
  client.set_default_reply(Reply::status(200, "not json"));
  const LongPollAnswer unreadable = long_poll(client, kBase, 7);
  EXPECT_EQ(unreadable.kind, LongPollAnswer::Kind::Answered);
  EXPECT_EQ(unreadable.height, std::nullopt);
}

}  // namespace
}  // namespace miner::test
