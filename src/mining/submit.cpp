/*
 * Sends found shares and blocks over HTTP and turns each reply into an outcome for the caller. A
 * result is first written into a copy of the job's batch, then goes to the pool or the node,
 * whichever mode the run's config holds. The outcome of each request passes through told, so the
 * events hear of retries as well. For blocks, two sets keyed by height and nonce carry state
 * between calls: one holds back a repeated announcement, the other a repeated sending.
 */
#include "mining/submit.h"

#include <array>
#include <chrono>
#include <string>

#include "core/hex.h"
#include "net/node_protocol.h"
#include "net/pool_protocol.h"
#include "util/printable.h"

namespace miner {
namespace {

constexpr int kBlockAttempts = 3;
constexpr std::chrono::milliseconds kPoolBlockRetryPause{200};
// Pauses between tries, so one fewer than the tries: 100 ms after the first failure, 300 ms after
// the second.
constexpr std::array<std::chrono::milliseconds, kBlockAttempts - 1> kNodeRetryPauses{std::chrono::milliseconds(100),
                                                                                     std::chrono::milliseconds(300)};

std::string where(const MiningJob& job, std::uint64_t nonce) {
  return "h=" + std::to_string(job.height) + " nonce=" + std::to_string(nonce);
}

// "(status 409 Conflict): stale", for an answered outcome.
std::string status_and_body(const SubmitOutcome& outcome) {
  return "(status " + status_text(outcome.status) + "): " + printable_body(outcome.body);
}

// The end of a block's sending that got an answer.
BlockOutcome answered_block(const SubmitOutcome& outcome) {
  // Both callers check answered() first; a block without an answer is reported as NoAnswer
  // instead.
  return {outcome.accepted() ? BlockOutcome::Kind::Accepted : BlockOutcome::Kind::Refused, outcome.status};
}

}  // namespace

Batch solved_batch(const Batch& batch, std::uint64_t nonce, const Hash32& hash) {
  // Works on a copy, so the job's own batch keeps its extension unchanged for later results.
  Batch solved = batch;
  solved.extension.nonce = nonce;
  solved.extension.final_hash = hash;
  return solved;
}

SubmitOutcome HttpResultSink::submit_share(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) {
  const auto* pool = std::get_if<PoolMode>(&config_.mode);
  // Returns before told, so the events record no request in solo mode.
  if (!pool) return SubmitOutcome::from(Error("shares go to a pool only"));
  return told(miner::submit_share(submit_client_, pool->pool_base_url, solved_batch(*job.batch, nonce, hash),
                                  job.payout_address_text, config_.worker, signer_));
}

SubmitOutcome HttpResultSink::told(SubmitOutcome outcome) {
  // A rejection is answered too; only a request that got no reply counts as unanswered.
  events_.pool_request(outcome.answered());
  return outcome;
}

BlockOutcome HttpResultSink::submit_block(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) {
  // Comes before the announcement and any request. Height is part of the key because the same
  // nonce can turn up again at another height.
  if (accepted_blocks_.count({job.height, nonce})) {
    console_.out("submit: skipped (already accepted " + where(job, nonce) + ")");
    return {BlockOutcome::Kind::AlreadyAccepted, 0};
  }
  if (announced_blocks_.insert({job.height, nonce}).second)
    console_.out("BLOCK FOUND: height=" + std::to_string(job.height) + " nonce=" + std::to_string(nonce) +
                 " hash=" + encode_hex(hash));
  const Batch solved = solved_batch(*job.batch, nonce, hash);
  if (const auto* pool = std::get_if<PoolMode>(&config_.mode)) return send_pool_block(*pool, job, nonce, solved);
  // std::get throws if the mode is not SoloMode; a pool run has already returned above.
  return send_node_block(std::get<SoloMode>(config_.mode), job, nonce, solved);
}

BlockOutcome HttpResultSink::send_pool_block(const PoolMode& pool, const MiningJob& job, std::uint64_t nonce,
                                             const Batch& solved) {
  for (int attempt = 1; attempt <= kBlockAttempts; ++attempt) {
    const SubmitOutcome outcome = told(miner::submit_pool_block(block_submit_client_, pool.pool_base_url, solved,
                                                                job.payout_address_text, config_.worker, signer_));
    // Any answer ends the loop, a rejection included; only transport errors lead to another
    // attempt.
    if (outcome.answered()) {
      console_.out(std::string("submit: ") + (outcome.accepted() ? "pool accepted " : "pool rejected ") +
                   status_and_body(outcome) + " (" + where(job, nonce) + " attempt=" + std::to_string(attempt) + ")");
      // A rejected block is not recorded, so another submit_block call with it sends it again.
      if (outcome.accepted()) accepted_blocks_.insert({job.height, nonce});
      return answered_block(outcome);
    }
    console_.err("submit: transport error (attempt " + std::to_string(attempt) + "): " + outcome.error->one_line());
    clock_.sleep(kPoolBlockRetryPause);
  }
  return {BlockOutcome::Kind::NoAnswer, 0};
}

BlockOutcome HttpResultSink::send_node_block(const SoloMode& solo, const MiningJob& job, std::uint64_t nonce,
                                             const Batch& solved) {
  for (int attempt = 1; attempt <= kBlockAttempts; ++attempt) {
    const SubmitOutcome outcome = told(miner::submit_node_block(submit_client_, solo.node_base_url, solved));
    const std::string at = where(job, nonce) + " attempt=" + std::to_string(attempt);
    if (outcome.answered()) {
      if (outcome.accepted()) {
        console_.out("submit: accepted (" + at + "): accepted " + status_and_body(outcome));
        accepted_blocks_.insert({job.height, nonce});
      } else {
        console_.out("submit: rejected (" + at + "): rejected " + status_and_body(outcome));
      }
      return answered_block(outcome);
    }
    const std::string reason = outcome.error->one_line();
    if (attempt == kBlockAttempts) {
      console_.err("submit: FAILED after " + std::to_string(kBlockAttempts) + " attempts (" + where(job, nonce) +
                   "): " + reason);
      return {BlockOutcome::Kind::NoAnswer, 0};
    }
    // attempt counts from 1 and the array from 0: attempt 1 takes 100 ms, attempt 2 takes 300 ms.
    // Attempt 3 has returned above, so the index stays within the two entries.
    const auto pause = kNodeRetryPauses[static_cast<std::size_t>(attempt - 1)];
    console_.err("submit: retry (" + at + "): " + reason + " \u2014 retrying in " + std::to_string(pause.count()) +
                 "ms");
    clock_.sleep(pause);
  }
  return {BlockOutcome::Kind::NoAnswer, 0};  // not reached: the last attempt returns
}

}  // namespace miner
