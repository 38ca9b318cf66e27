/*
 * Runs a thread that sleeps until a summary is due or it is woken, then checks in turn for the end
 * of the run, a stop signal and the due line. After a signal it asks the run to stop and waits out
 * the grace; if the run has not finished by then, the thread ends the process itself. finish()
 * joins the thread before printing, so the closing line is not printed from both sides.
 */
#include "app/signal_watch.h"

#include <signal.h>

#include <csignal>
#include <cstdlib>

namespace miner {

SignalWatch::SignalWatch(const MinerStats& stats, std::uint64_t period, bool count_unsent,
                         std::function<void()> request_stop, Console& console)
    : stats_(stats),
      period_(period),
      count_unsent_(count_unsent),
      request_stop_(std::move(request_stop)),
      console_(console) {
  // Read before install() replaces them, or an inherited SIG_IGN could no longer be recognised.
  struct sigaction int_before {
  }, term_before{};
  sigaction(SIGINT, nullptr, &int_before);
  sigaction(SIGTERM, nullptr, &term_before);
  auto signals = TerminationSignals::install();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (int_before.sa_handler == SIG_IGN) sigaction(SIGINT, &ignore, nullptr);
  if (term_before.sa_handler == SIG_IGN) sigaction(SIGTERM, &ignore, nullptr);
  if (!signals) return;
  signals_ = std::move(signals).value();
  thread_.start([this] { watch(); },
                [this] {
                  {
                    const std::lock_guard lock(mutex_);
                    finishing_ = true;
                  }
                  // The thread may be in either of two sleeps, the grace or the wait for a signal,
                  // so both are woken.
                  stopped_.notify_all();
                  signals_->wake();
                },
                console_);
}

int SignalWatch::signal() const { return signals_ ? signals_->signal() : 0; }

int SignalWatch::finish() {
  thread_.stop_and_join();
  const int sig = signal();
  if (sig != 0) console_.out(closing_line());
  return sig;
}

void SignalWatch::watch() {
  using namespace std::chrono;
  const auto wait = period_ > 0 ? saturating_seconds(period_) : Clock::Duration(hours(24));
  auto next = steady_clock::now() + wait;
  for (;;) {
    const auto left = next - steady_clock::now();
    if (left > steady_clock::duration::zero()) signals_->wait_for(left);
    {
      // Looked at before the signal, so a run that is already finishing is not asked to stop.
      const std::lock_guard lock(mutex_);
      if (finishing_) return;
    }
    if (const int sig = signals_->signal()) {
      request_stop_();
      std::unique_lock lock(mutex_);
      if (stopped_.wait_for(lock, kStopGrace, [&] { return finishing_; })) return;  // the run ends the process
      lock.unlock();
      end_by(sig);  // the run did not stop in time
    }
    // Woken early with nothing to do: sleep for the rest of the period.
    if (steady_clock::now() < next) continue;
    if (period_ > 0) console_.out(summary_line(stats_.snapshot()));
    // Counted from the due time, not from now, so delays in printing do not add up.
    next += wait;
  }
}

std::string SignalWatch::closing_line() const {
  const MinerFigures figures = stats_.snapshot();
  std::string line = "final " + summary_line(figures);
  if (count_unsent_) line += " unsent=" + std::to_string(figures.shares_waiting + figures.blocks_waiting);
  return line;
}

void SignalWatch::end_by(int sig) {
  console_.out(closing_line());
  std::signal(sig, SIG_DFL);  // its default action is back (the catcher stays: other threads may use it)
  std::raise(sig);
  std::_Exit(128 + sig);  // not reached: the signal ends the process
}

}  // namespace miner
