// The tests' pool and node: normal answers like a small pool (work at a current height,
// long-polls held briefly, shares, heartbeats, blocks that move the tip), with faults queued
// per path ahead of them.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/batch.h"
#include "support/test_server.h"

namespace miner::test {

class TestPool {
 public:
  // Serves on 127.0.0.1:`port` (0: an ephemeral one); server().port() is 0 when it is taken.
  explicit TestPool(Hash32 block_target, Hash32 share_target, int port = 0);

  TestServer& server() { return server_; }
  const TestServer& server() const { return server_; }
  std::string base_url() const { return server_.base_url(); }

  // The next requests to `path` get these, once each and in order, instead of the normal answer.
  void queue(const std::string& path, std::vector<Answer> answers);
  // Every later request to `path` gets `answer`, after the queued ones.
  void set_fault(const std::string& path, Answer answer);
  // Requests to `path` get the normal answer again (after any still queued).
  void clear_fault(const std::string& path);

  std::uint64_t height() const;
  void set_height(std::uint64_t height);
  // The batch served at `height` (by default template_batch(height)).
  void set_batch(std::uint64_t height, Batch batch);
  Batch batch_at(std::uint64_t height) const;
  Hash32 share_target() const { return share_target_; }
  // The work document served at `height`.
  std::string work_body(std::uint64_t height) const;
  // The normal answer to a work request (to which a test may add `then`).
  Answer work_reply() const;

 private:
  Answer normal_answer(const ReceivedRequest& request);

  const Hash32 block_target_, share_target_;
  mutable std::mutex mutex_;
  std::uint64_t height_ = 5;
  std::map<std::uint64_t, Batch> batches_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, Answer> standing_;
  // Last, so that it is stopped first: its threads answer from the members above.
  TestServer server_;
};

}  // namespace miner::test
