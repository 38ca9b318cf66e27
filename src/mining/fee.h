// Developer-fee accounting: whole jobs go to the fee address while fee time is below
// DEV_FEE_SHARE of all job time, after a warm-up.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace miner {

inline constexpr double DEV_FEE_SHARE = 0.04;
inline constexpr double DEV_FEE_WARMUP = 3.0;        // seconds of job time before the first fee job
inline constexpr double kFeeSliceSeconds = 4.0;      // a fee job ends after its first wave past this
inline constexpr std::chrono::seconds kFeeSlice{4};  // the same, where waves stop at the deadline

class FeeBook {
 public:
  // Decided at the start of each cycle; `routing_on` is false in solo mode or without a fee address.
  bool next_job_is_fee(bool routing_on) const {
    return routing_on && total_job_secs_ > DEV_FEE_WARMUP && total_job_secs_ * DEV_FEE_SHARE > fee_job_secs_;
  }
  void book(double seconds, bool fee_job) {
    total_job_secs_ += seconds;
    if (fee_job) fee_job_secs_ += seconds;
  }
  // "dev-fee: this job → dev address (3.9% of 100s so far)"
  std::string fee_job_line() const;

  double total_job_secs() const { return total_job_secs_; }
  double fee_job_secs() const { return fee_job_secs_; }

 private:
  double total_job_secs_ = 0.0;
  double fee_job_secs_ = 0.0;
};

// The start-up line: "dev-fee: 4% -> <address>", or the parse-failure form.
std::string fee_setup_line(const std::string* fee_address_text);

}  // namespace miner
