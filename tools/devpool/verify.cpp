/*
 * Turns a solved batch into either a verified result or one rejection, and maps rejections to HTTP
 * statuses and words. The chain first matches the batch to a tip, then its extension goes through
 * target, claim and proof of work. The nonce claim lives in the chain, so it outlasts the call on
 * success and must be undone on failure.
 */
#include "verify.h"

#include "core/pow.h"
#include "pow_check.h"

namespace miner::devpool {

int http_status(Rejection r) {
  switch (r) {
    case Rejection::Malformed:
    case Rejection::Address:
      return 400;
    case Rejection::Signature:
      return 403;
    case Rejection::Stale:
    case Rejection::Duplicate:
      return 409;
    case Rejection::Batch:
    case Rejection::Target:
    case Rejection::Hash:
      return 422;
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // about an unhandled one.
  return 400;
}

std::string_view reason_word(Rejection r) {
  switch (r) {
    case Rejection::Malformed:
      return "malformed";
    case Rejection::Address:
      return "address";
    case Rejection::Signature:
      return "signature";
    case Rejection::Stale:
      return "stale";
    case Rejection::Batch:
      return "batch";
    case Rejection::Duplicate:
      return "duplicate";
    case Rejection::Target:
      return "target";
    case Rejection::Hash:
      return "hash";
  }
  return "malformed";
}

Verdict verify_result(Chain& chain, const Batch& solved, ResultKind kind) {
  const Chain::Lookup found = chain.find(solved);
  if (found.match == Chain::Match::Stale) return Rejection::Stale;
  if (found.match == Chain::Match::Unknown) return Rejection::Batch;

  const Extension& ext = solved.extension;
  const Hash32& target = kind == ResultKind::Block ? chain.block_target() : chain.share_target();
  if (!meets_target(ext.final_hash, target)) return Rejection::Target;

  // Claiming before hashing turns a repeated nonce away without the cost of the hash chain.
  if (!chain.claim(found.tip->height, ext.nonce)) return Rejection::Duplicate;
  if (check_pow_hash(found.tip->mining_input, ext.nonce, POW_ITERS) != ext.final_hash) {
    // Without this release, a failed result would keep its height and nonce claimed.
    chain.release(found.tip->height, ext.nonce);
    return Rejection::Hash;
  }
  return Verified{found.tip, ext};
}

}  // namespace miner::devpool
