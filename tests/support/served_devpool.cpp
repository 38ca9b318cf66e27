/*
 * Puts a devpool behind a limited HTTP server and serves it from a background thread. Routes and
 * the task queue factory are set before listening starts, because httplib creates its queue at
 * that point. Each connection then passes through CountingTaskQueue, which keeps the count that
 * connections_served() reads.
 */
#include "support/served_devpool.h"

#include <chrono>
#include <functional>
#include <utility>

#include "difficulty.h"
#include "http_endpoints.h"
#include "limited_server.h"

namespace miner::test {
namespace {

// The server's own task queue, counting the tasks its threads are on: each is one connection.
class CountingTaskQueue final : public httplib::TaskQueue {
 public:
  // Takes ownership of inner.
  CountingTaskQueue(httplib::TaskQueue* inner, std::shared_ptr<std::atomic<int>> running)
      : inner_(inner), running_(std::move(running)) {}
  void enqueue(std::function<void()> fn) override {
    // The count rises when a worker starts the task, so connections still queued are left out.
    // Each task holds its own share of the counter.
    inner_->enqueue([fn = std::move(fn), running = running_] {
      ++*running;
      fn();
      --*running;
    });
  }
  void shutdown() override { inner_->shutdown(); }
  void on_idle() override { inner_->on_idle(); }

 private:
  std::unique_ptr<httplib::TaskQueue> inner_;
  std::shared_ptr<std::atomic<int>> running_;
};

}  // namespace

devpool::DevpoolConfig devpool_config(unsigned block_bits, unsigned share_bits) {
  devpool::DevpoolConfig c;
  c.chain.block_target = devpool::target_for_bits(block_bits);
  c.chain.share_target = devpool::target_for_bits(share_bits);
  // Must be the same number that share_target was made from.
  c.share_bits = share_bits;
  return c;
}

ServedDevpool::ServedDevpool(const devpool::DevpoolConfig& config, std::span<const std::uint8_t, 32> seed,
                             std::span<const std::uint8_t, 17> domain, const devpool::ServerLimits& limits)
    : pool_(std::make_unique<devpool::Devpool>(config, *devpool::PoolKey::from_seed(seed, domain), clock_, console_)),
      server_(std::make_unique<devpool::LimitedServer>(limits)) {
  devpool::route_endpoints(*server_, *pool_);
  // make keeps the server's previous factory, so its queue still does the work inside the wrapper.
  // httplib owns and deletes the returned pointer.
  server_->new_task_queue = [make = server_->new_task_queue, running = connections_served_] {
    return new CountingTaskQueue(make(), running);
  };
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    // A failed bind leaves port() at 0 and no thread, which is why the destructor checks
    // joinable().
    port_ = 0;
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ServedDevpool::~ServedDevpool() {
  // The pool goes first: a handler still held in a long-poll would keep its worker busy, and the
  // join below waits for the workers.
  pool_->stop();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace miner::test
