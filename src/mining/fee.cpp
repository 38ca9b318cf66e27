#include "mining/fee.h"

#include <algorithm>
#include <cstdio>

namespace miner {

std::string FeeBook::fee_job_line() const {
  char buf[160];
  std::snprintf(buf, sizeof buf, "dev-fee: this job \u2192 dev address (%.1f%% of %.0fs so far)",
                100.0 * fee_job_secs_ / std::max(total_job_secs_, 1.0), total_job_secs_);
  return buf;
}

std::string fee_setup_line(const std::string* fee_address_text) {
  char pct[16];
  std::snprintf(pct, sizeof pct, "%.0f", DEV_FEE_SHARE * 100.0);
  return std::string("dev-fee: ") + pct + "% -> " +
         (fee_address_text ? *fee_address_text : "<DEV PARSE FAILED \u2014 100% to user>");
}

}  // namespace miner
