/*
 * Words the two developer-fee lines, the running share and the start-up notice.
 */
#include "mining/fee.h"

#include <algorithm>

#include "core/number_text.h"

namespace miner {

std::string FeeBook::fee_job_line() const {
  // The floor of 1.0 keeps an empty book from dividing zero by zero.
  return "dev-fee: this job \u2192 dev address (" +
         fixed_text(100.0 * fee_job_secs_ / std::max(total_job_secs_, 1.0), 1) + "% of " +
         fixed_text(total_job_secs_, 0) + "s so far)";
}

std::string fee_setup_line(const std::string* fee_address_text) {
  return "dev-fee: " + fixed_text(DEV_FEE_SHARE * 100.0, 0) + "% -> " +
         (fee_address_text ? *fee_address_text : "<DEV PARSE FAILED \u2014 100% to user>");
}

}  // namespace miner
