#include "mining/submit.h"

#include <array>
#include <chrono>
#include <string>

#include "core/hex.h"
#include "net/pool_client.h"
#include "net/request_urls.h"

namespace miner {
namespace {

constexpr int kBlockAttempts = 3;
constexpr std::chrono::milliseconds kPoolBlockRetryPause{200};
constexpr std::array<std::chrono::milliseconds, 2> kNodeRetryPauses{std::chrono::milliseconds(100),
                                                                    std::chrono::milliseconds(300)};

std::string where(const MiningJob& job, std::uint64_t nonce) {
  return "h=" + std::to_string(job.height) + " nonce=" + std::to_string(nonce);
}

std::string status_and_body(const HttpResponse& response) {
  return "(status " + status_text(response.status) + "): " + response.body;
}

}  // namespace

Batch solved_batch(const Batch& batch, std::uint64_t nonce, const Hash32& hash) {
  Batch solved = batch;
  solved.extension.nonce = nonce;
  solved.extension.final_hash = hash;
  return solved;
}

std::string HttpResultSink::pool_body(const MiningJob& job, const Batch& solved) const {
  return submission_body(solved, job.payout_address_text, sign_pool_address(job.payout_address_text, signer_),
                         config_.worker);
}

bool HttpResultSink::submit_share(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) {
  const auto* pool = std::get_if<PoolMode>(&config_.mode);
  if (!pool) return false;
  const Batch solved = solved_batch(job.batch, nonce, hash);
  auto response = submit_client_.post_json(request_url(pool->pool_base_url, "/pool/share"), pool_body(job, solved));
  return response.ok() && is_success(response->status);
}

void HttpResultSink::submit_block(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) {
  if (accepted_blocks_.count({job.height, nonce})) {
    console_.out("submit: skipped (already accepted " + where(job, nonce) + ")");
    return;
  }
  console_.out("BLOCK FOUND: height=" + std::to_string(job.height) + " nonce=" + std::to_string(nonce) +
               " hash=" + encode_hex(hash));
  const Batch solved = solved_batch(job.batch, nonce, hash);
  if (const auto* pool = std::get_if<PoolMode>(&config_.mode))
    submit_pool_block(*pool, job, nonce, solved);
  else
    submit_node_block(std::get<SoloMode>(config_.mode), job, nonce, solved);
}

void HttpResultSink::submit_pool_block(const PoolMode& pool, const MiningJob& job, std::uint64_t nonce,
                                       const Batch& solved) {
  const std::string url = request_url(pool.pool_base_url, "/pool/submit");
  for (int attempt = 1; attempt <= kBlockAttempts; ++attempt) {
    auto response = block_submit_client_.post_json(url, pool_body(job, solved));
    if (response) {
      const bool accepted = is_success(response->status);
      console_.out(std::string("submit: ") + (accepted ? "pool accepted " : "pool rejected ") +
                   status_and_body(*response) + " (" + where(job, nonce) + " attempt=" + std::to_string(attempt) +
                   ")");
      if (accepted) accepted_blocks_.insert({job.height, nonce});
      return;
    }
    console_.err("submit: transport error (attempt " + std::to_string(attempt) + "): " + response.error().one_line());
    clock_.sleep(kPoolBlockRetryPause);
  }
}

void HttpResultSink::submit_node_block(const SoloMode& solo, const MiningJob& job, std::uint64_t nonce,
                                       const Batch& solved) {
  const std::string url = request_url(solo.node_base_url, "/api/internal/submit_batch");
  const std::string body = node_submission_body(solved);
  for (int attempt = 1; attempt <= kBlockAttempts; ++attempt) {
    auto response = submit_client_.post_json(url, body);
    const std::string at = where(job, nonce) + " attempt=" + std::to_string(attempt);
    if (response) {
      if (is_success(response->status)) {
        console_.out("submit: accepted (" + at + "): accepted " + status_and_body(*response));
        accepted_blocks_.insert({job.height, nonce});
      } else {
        console_.out("submit: rejected (" + at + "): rejected " + status_and_body(*response));
      }
      return;
    }
    const std::string reason = response.error().one_line();
    if (attempt == kBlockAttempts) {
      console_.err("submit: FAILED after 3 attempts (" + where(job, nonce) + "): " + reason);
      return;
    }
    const auto pause = kNodeRetryPauses[static_cast<std::size_t>(attempt - 1)];
    console_.err("submit: retry (" + at + "): " + reason + " \u2014 retrying in " + std::to_string(pause.count()) +
                 "ms");
    clock_.sleep(pause);
  }
}

}  // namespace miner
