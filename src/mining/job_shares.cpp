/*
 * Tracks the run of refusals that marks a job's work as forgotten.
 */
#include "mining/job_shares.h"

#include "net/http.h"

namespace miner {

void JobShares::answered(long status) {
  if (is_success(status)) {
    accepted.fetch_add(1);
    refused_in_row.store(0);
    return;
  }
  last_refusal.store(status);
  // fetch_add returns the old count: the third refusal sees 2, plus 1 reaches 3.
  if (refused_in_row.fetch_add(1) + 1 >= kRefusalsBeforeFreshWork) {
    // Succeeds only while the status is still 0, so later refusals don't replace it.
    long none = 0;
    forgotten_status.compare_exchange_strong(none, status);
  }
}

}  // namespace miner
