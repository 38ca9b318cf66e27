/*
 * Starts children that are only objects: each FakeChild shares its FakeChildState with the started
 * list, so what a test changes there shows at the supervisor's next try_wait().
 */
#include "support/fake_spawner.h"

#include <signal.h>

#include <string>

namespace miner::test {
namespace {

class FakeChild final : public Child {
 public:
  FakeChild(std::shared_ptr<FakeChildState> state, Clock& clock) : s_(std::move(state)), clock_(clock) {}
  Result<std::optional<ChildExit>> try_wait() override {
    if (s_->check_fails) return Error("No child processes");
    return s_->exit;
  }
  void send_signal(int signal) override {
    s_->signals.emplace_back(signal, clock_.now());
    // The first exit stays, though later signals are still recorded; SIGKILL ends even a child
    // that ignores stops.
    if (!s_->exit && (signal == SIGKILL || !s_->ignores_stop)) s_->exit = ChildExit::killed(signal);
  }
  int pid() const override { return s_->pid; }

 private:
  std::shared_ptr<FakeChildState> s_;
  Clock& clock_;
};

}  // namespace

Result<std::unique_ptr<Child>> FakeSpawner::spawn(const ChildCommand& command) {
  // Failed attempts count too: with failing = {0}, the second call starts the first child, pid
  // 4100.
  if (failing.count(attempts++)) return Error("Resource temporarily unavailable");
  auto state = std::make_shared<FakeChildState>();
  state->command = command;
  state->card = static_cast<unsigned>(std::stoul(command.args.at(1)));
  state->pid = 4100 + static_cast<int>(started.size());
  state->started_after_sleeps = clock_.fake.sleeps.size();
  started.push_back(state);
  if (on_start) on_start(*state);
  return std::unique_ptr<Child>(std::make_unique<FakeChild>(state, clock_));
}

std::shared_ptr<FakeChildState> FakeSpawner::nth(unsigned card, std::size_t n) const {
  // n drops only on a matching card: after starts 0, 1, 0, nth(0, 1) is the third child.
  for (const auto& s : started)
    if (s->card == card && n-- == 0) return s;
  return nullptr;
}

std::vector<unsigned> FakeSpawner::cards_started() const {
  std::vector<unsigned> cards;
  for (const auto& s : started) cards.push_back(s->card);
  return cards;
}

}  // namespace miner::test
