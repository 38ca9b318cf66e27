#include "support/test_batches.h"

#include "core/hex.h"
#include "core/json_write.h"

namespace miner::test {

Batch template_batch(std::uint64_t height) {
  Batch b;
  b.prev_corvane = filled_hash(static_cast<std::uint8_t>(height));
  b.transactions.push_back(Commit{filled_hash(0x11), 99});
  InputReveal input{Predicate{{1, 2, 3}}, 50, filled_hash(0x22), std::nullopt};
  b.transactions.push_back(Reveal{
      {input}, {Witness{{{7, 7}}}}, {StandardOutput{filled_hash(0x33), 49, filled_hash(0x34)}}, filled_hash(0x35)});
  b.transactions.push_back(Consolidate{{input}, Witness{{}}, {DataBurnOutput{{1}, 1}}, filled_hash(0x36)});
  b.coinbase.push_back(CoinbaseOutput{filled_hash(0x44), 1000, filled_hash(0x45)});
  b.timestamp = 1700000000 + height;
  b.target = filled_hash(0x0f);
  b.prev_header_hash = filled_hash(0x55);
  return b;
}

std::string work_document(std::uint64_t height, const Hash32& block_target, const Hash32& share_target,
                          const Batch& batch) {
  std::string doc = "{\"height\":" + std::to_string(height) + ",\"target\":\"" + encode_hex(block_target) +
                    "\",\"share_target\":\"" + encode_hex(share_target) + "\",\"batch\":";
  write_batch(doc, batch);
  doc += "}";
  return doc;
}

}  // namespace miner::test
