/*
 * Sorts a submission's result by status alone; a transport error leaves status 0 and an empty
 * body.
 */
#include "net/submit_outcome.h"

#include <utility>

namespace miner {

SubmitOutcome SubmitOutcome::from(Result<HttpResponse> response) {
  if (!response) return SubmitOutcome{Kind::NoAnswer, 0, {}, std::move(response).error()};
  const Kind kind = is_success(response->status) ? Kind::Accepted : Kind::Refused;
  return SubmitOutcome{kind, response->status, std::move(response->body), std::nullopt};
}

}  // namespace miner
