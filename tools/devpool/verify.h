// Checking a solved batch: that it is the current template with only its extension filled in,
// that its hash is below the target it claims to meet, that it was not taken before, and that the
// hash is the proof of work of its nonce.
#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include "chain.h"
#include "core/batch.h"

namespace miner::devpool {

// Why a request was turned down. Each has its HTTP status and a one-word body.
enum class Rejection {
  Malformed,  // 400: not the JSON the endpoint takes
  Address,    // 400: the named address is not 64 hex characters
  Signature,  // 403: `sig` is not the build key's signature of that address
  Stale,      // 409: the template of an earlier tip
  Batch,      // 422: not a template of this pool, or a template changed beyond its extension
  Duplicate,  // 409: this height and nonce were already accepted
  Target,     // 422: final_hash is not below the share or block target
  Hash,       // 422: final_hash is not the proof of work of the nonce
};

int http_status(Rejection r);
std::string_view reason_word(Rejection r);

enum class ResultKind { Share, Block };

struct Verified {
  std::shared_ptr<const Tip> tip;  // the current tip the result was found on
  Extension extension;             // the nonce and its hash
};

using Verdict = std::variant<Verified, Rejection>;

// Runs the checks in that order, the proof of work last since it costs a whole hash chain. A
// result that passes holds its (height, nonce) claim in `chain`; a failed one holds none.
Verdict verify_result(Chain& chain, const Batch& solved, ResultKind kind);

}  // namespace miner::devpool
