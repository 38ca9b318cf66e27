// The devpool over real HTTP, spoken to by the miner's own protocol code: its clients, work
// fetch, long-poll pass, heartbeat and submission bodies.
#include "net/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "devpool_fixture.h"
#include "http_endpoints.h"
#include "net/pool_client.h"
#include "net/pool_threads.h"
#include "support/raw_connection.h"
#include "support/served_devpool.h"

namespace miner::test {
namespace {

using namespace devpool;

// Runs a devpool behind its HTTP routes on a loopback port and checks what clients receive against
// the pool's own chain state. The fixture starts a fresh server for each test, at one bit of block
// difficulty and zero of share difficulty. Tests send requests through the miner's functions, or
// as raw requests where a bad one is needed, and reach into the pool directly to read or move the
// tip. Server and clients share one process, which lets the two socket helpers find the server's
// accepted connections among the process's own descriptors.
std::optional<int> bound_port(int fd, bool peer) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  // Files and pipes fail the call, and sockets of other families are refused here; the empty
  // result compares unequal to every port.
  if (rc != 0 || addr.sin_family != AF_INET) return std::nullopt;
  return ntohs(addr.sin_port);
}

// The TCP_NODELAY setting of every socket of this process that the server on `port` accepted.
std::vector<int> accepted_no_delay(int port) {
  std::vector<int> settings;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    // A client's own end has the server's port as its peer, not as its local port, so the first
    // test drops it. The listener has the right local port but no peer, so the second does.
    if (bound_port(fd, false) != port || !bound_port(fd, true)) continue;  // not served, or the listener
    int on = -1;
    socklen_t length = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0) settings.push_back(on);
  }
  return settings;
}

class DevpoolServer : public ::testing::Test {
 protected:
  void SetUp() override {
    devpool::DevpoolConfig config = test_config(1, 0);
    // A long-poll is held until the tip moves, however late a loaded machine moves it.
    config.longpoll_hold = std::chrono::seconds(30);
    served_ = std::make_unique<ServedDevpool>(config, kSeed, kDomain);
    // A failed bind leaves the port at zero or below with no server thread running; this assertion
    // then keeps the test body from running.
    ASSERT_GT(served_->port(), 0);
    pool_ = &served_->pool();
    port_ = served_->port();
  }

  std::string base() const { return served_->base(); }
  std::unique_ptr<HttpClient> client(std::chrono::milliseconds limit = kSubmitTimeLimit) {
    return std::move(make_http_client({limit, kFetchBodyLimit}).value());
  }
  // Batch and mining input come from one tip snapshot, so they belong together even if the tip
  // moves meanwhile. The hash is not checked against a target; a caller that needs a block must do
  // that.
  Batch solved_on_tip(std::uint64_t nonce) {
    const auto tip = pool_->chain().tip();
    Batch b = tip->batch;
    b.extension = {nonce, pow_hash(tip->mining_input, nonce, POW_ITERS)};
    return b;
  }
  static std::string signed_body(const Batch& b) {
    return submission_body(b, kAddr, sign_pool_address(kAddr, kSigner), "rig1");
  }

  std::unique_ptr<ServedDevpool> served_;
  // Points into the pool owned by served_, so it is valid only while that lives.
  Devpool* pool_ = nullptr;
  int port_ = 0;
};

TEST_F(DevpoolServer, TheMinersWorkFetchesReadItsDocuments) {
  auto fetch = client(kFetchTimeLimit);
  // The base address ends in a slash here and has none in the later fetches; both forms must reach
  // the route.
  auto pooled = fetch_pool_work(*fetch, base() + "/", kAddr, "rig1", kSigner);
  ASSERT_TRUE(pooled.ok()) << pooled.error().one_line();
  EXPECT_EQ(pooled->height, 1u);
  EXPECT_EQ(pooled->block_target, target_for_bits(1));
  EXPECT_EQ(pooled->share_target, target_for_bits(0));
  EXPECT_EQ(pooled->batch, pool_->chain().tip()->batch);

  auto solo = fetch_node_work(*fetch, base());
  ASSERT_TRUE(solo.ok()) << solo.error().one_line();
  // The node's document carries no share target, so the miner's fetch uses the block target for
  // both.
  EXPECT_EQ(solo->share_target, solo->block_target);

  // The two extra digits spoil the address itself, so the answer is 400 for the address, not 403
  // for the signature.
  auto unsigned_fetch = fetch_pool_work(*fetch, base(), kAddr + "00", "rig1", kSigner);
  ASSERT_FALSE(unsigned_fetch.ok());
  EXPECT_EQ(unsigned_fetch.error().message(), "GET /pool/work returned 400 Bad Request: address");
}

TEST_F(DevpoolServer, TheMinersLongPollLearnsTheTip) {
  auto poller = client(kLongPollTimeLimit);
  std::atomic<std::uint64_t> tip_cell{0};
  TipSignal tip(tip_cell);
  // The cell still holds 0, which is not the tip's height, so the pool answers at once.
  EXPECT_EQ(long_poll_once(*poller, base(), tip), Clock::Duration::zero());
  EXPECT_EQ(tip_cell.load(), 1u);

  // The tip has to move from another thread because the poll blocks this one. If it moves before
  // the poll arrives, height 1 is already out of date and the answer is immediate, so the result
  // is the same.
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pool_->chain().advance(0);
  });
  long_poll_once(*poller, base(), tip);  // held at height 1 until the tip moves
  mover.join();
  EXPECT_EQ(tip_cell.load(), 2u);
}

TEST_F(DevpoolServer, SharesAndBlocksInTheMinersBodies) {
  auto submit = client();
  auto share = submit->post_json(base() + "/pool/share", signed_body(solved_on_tip(4)));
  ASSERT_TRUE(share.ok()) << share.error().one_line();
  EXPECT_EQ(share->status, 200);
  EXPECT_EQ(share->body, "accepted");

  // The same nonce on the same tip: an accepted share does not move the tip, so the repeat is a
  // duplicate and not stale.
  auto dup = submit->post_json(base() + "/pool/share", signed_body(solved_on_tip(4)));
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(status_text(dup->status) + ": " + dup->body, "409 Conflict: duplicate");

  std::uint64_t nonce = 5;  // past the share's nonce, which would be a duplicate
  Batch block = solved_on_tip(nonce);
  while (!meets_target(block.extension.final_hash, pool_->chain().block_target())) block = solved_on_tip(++nonce);
  auto accepted = submit->post_json(base() + "/pool/submit", signed_body(block));
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(pool_->chain().tip()->height, 2u);

  // The accepted block moved the tip to height 2, so the same body now names old work and is
  // answered as stale.
  auto stale = submit->post_json(base() + "/pool/submit", signed_body(block));
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(status_text(stale->status) + ": " + stale->body, "409 Conflict: stale");

  auto hb = submit->post_json(base() + "/pool/heartbeat",
                              heartbeat_body(kAddr, 3, sign_pool_address(kAddr, kSigner), "rig1"));
  ASSERT_TRUE(hb.ok());
  EXPECT_EQ(hb->status, 200);
}

// Without no-delay, each answer after a kept-alive connection's first waits for the client's
// delayed acknowledgement of its head before its body goes out.
TEST_F(DevpoolServer, AcceptedConnectionsSendWithoutDelay) {
  RawConnection conn(port_);
  ASSERT_TRUE(conn.connected());
  // Once the answer is in, the server's thread holds the connection for its next request.
  const RawConnection::Received r = conn.exchange(get_request("/api/work"), std::chrono::seconds(20));
  ASSERT_NE(r.bytes.find("200 OK"), std::string::npos) << r.bytes;
  // Exactly one entry is expected: an empty list would mean that the server had already closed the
  // connection.
  EXPECT_EQ(accepted_no_delay(port_), std::vector<int>{1});
}

TEST_F(DevpoolServer, MalformedRequestsGet400AndTheServerCarriesOn) {
  httplib::Client raw("127.0.0.1", port_);
  for (const char* path : {"/pool/share", "/pool/submit", "/pool/heartbeat", "/api/internal/submit_batch"}) {
    // In order: no body, cut-off JSON, bytes that are not UTF-8, and well-formed JSON with missing
    // or wrongly typed fields.
    for (const char* body : {"", "{\"batch\":", "\xff\xfe", "{\"batch\":{},\"miner_addr\":1}"}) {
      auto res = raw.Post(path, body, "application/json");
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 400) << path << " " << body;
      EXPECT_EQ(res->body, "malformed");
    }
  }
  auto no_height = raw.Get("/pool/longpoll");
  ASSERT_TRUE(no_height);
  EXPECT_EQ(no_height->status, 400);
  // One byte over the limit. The spaces are not JSON either, so 413 shows that size is judged
  // before content.
  auto too_big = raw.Post("/pool/share", std::string(kMaxBodyBytes + 1, ' '), "application/json");
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
  auto work = raw.Get("/api/work");
  ASSERT_TRUE(work);
  EXPECT_EQ(work->status, 200);
}

}  // namespace
}  // namespace miner::test
