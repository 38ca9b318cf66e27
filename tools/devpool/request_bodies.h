// Reading the JSON bodies that miners post: share and block submissions, heartbeats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace miner::devpool {

// POST /pool/share and /pool/submit. Members in any order; unknown members are skipped.
struct SubmissionBody {
  std::string batch_json;  // the "batch" member exactly as sent, for the batch reader
  std::string miner_addr;
  std::string sig;
  std::string worker;
};

// POST /pool/heartbeat.
struct HeartbeatBody {
  std::string address;
  std::uint64_t hashrate = 0;
  std::string sig;
  std::string worker;
};

// One JSON object and nothing after it but white space; every named member present once, the
// texts as strings and `hashrate` as an unsigned 64-bit integer. The failure names what is wrong.
Result<SubmissionBody> parse_submission_body(std::string_view body);
Result<HeartbeatBody> parse_heartbeat_body(std::string_view body);

}  // namespace miner::devpool
