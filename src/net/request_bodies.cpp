/*
 * Builds each body in a local string that the JSON writers fill in place, and returns it once the
 * object has been closed.
 */
#include "net/request_bodies.h"

#include "core/json_object.h"
#include "core/json_write.h"

namespace miner {

// Each body writes its members in ascending byte order of their names, as the header promises.

std::string heartbeat_body(std::string_view address, std::uint64_t hashrate, std::string_view sig,
                           std::string_view worker) {
  std::string out;
  JsonObject body(out);
  body.text("address", address);
  body.u64("hashrate", hashrate);
  body.text("sig", sig);
  body.text("worker", worker);
  body.close();
  return out;
}

std::string submission_body(const Batch& solved, std::string_view miner_addr, std::string_view sig,
                            std::string_view worker) {
  std::string out;
  JsonObject body(out);
  // Written first because "batch" sorts before "miner_addr". The ordering rule reaches into nested
  // objects, hence the sorted writer here and not the write_batch of node_submission_body.
  write_batch_sorted(body.key("batch"), solved);
  body.text("miner_addr", miner_addr);
  body.text("sig", sig);
  body.text("worker", worker);
  body.close();
  return out;
}

std::string node_submission_body(const Batch& solved) {
  std::string out;
  write_batch(out, solved);
  return out;
}

}  // namespace miner
