#include "net/request_bodies.h"

#include "core/json_write.h"

namespace miner {
namespace {

// Appends `"name":` ; callers write the members in ascending name order themselves.
void append_name(std::string& out, std::string_view name) {
  append_json_string(out, name);
  out += ':';
}

}  // namespace

std::string heartbeat_body(std::string_view address, std::uint64_t hashrate, std::string_view sig,
                           std::string_view worker) {
  std::string out = "{";
  append_name(out, "address");
  append_json_string(out, address);
  out += ',';
  append_name(out, "hashrate");
  append_u64(out, hashrate);
  out += ',';
  append_name(out, "sig");
  append_json_string(out, sig);
  out += ',';
  append_name(out, "worker");
  append_json_string(out, worker);
  out += '}';
  return out;
}

std::string submission_body(const Batch& solved, std::string_view miner_addr, std::string_view sig,
                            std::string_view worker) {
  std::string out = "{";
  append_name(out, "batch");
  write_batch_sorted(out, solved);
  out += ',';
  append_name(out, "miner_addr");
  append_json_string(out, miner_addr);
  out += ',';
  append_name(out, "sig");
  append_json_string(out, sig);
  out += ',';
  append_name(out, "worker");
  append_json_string(out, worker);
  out += '}';
  return out;
}

std::string node_submission_body(const Batch& solved) {
  std::string out;
  write_batch(out, solved);
  return out;
}

}  // namespace miner
