/*
 * Builds test inputs: a batch generated from a fixed shape and a tip that depends on the height
 * alone, a batch parsed from a fixture, and a JSON work document around a given batch.
 */
#include "support/test_batches.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/json_write.h"
#include "core/work_document.h"
#include "support/fixtures.h"
#include "template_gen.h"

namespace miner::test {

Batch template_batch(std::uint64_t height) {
  devpool::TemplateShape shape;
  shape.commits = shape.reveals = shape.consolidates = 1;
  shape.inputs = shape.witness_items = 1;
  shape.outputs = 3;
  shape.coinbase = 1;
  shape.state_root = false;
  // The cast keeps the height's low byte, so heights 5 and 261 share this hash; the height itself
  // still tells their tips apart.
  const devpool::TipHeader tip{height, filled_hash(static_cast<std::uint8_t>(height)), filled_hash(0x55),
                               1700000000 + height, filled_hash(0x0f)};
  return devpool::generate_template(shape, tip);
}

Batch every_variant_batch() {
  auto batch = read_batch_text(read_fixture("work/every-variant.batch.json"));
  // EXPECT does not stop the test, so the caller still gets an empty batch when the fixture fails
  // to parse.
  EXPECT_TRUE(batch.ok()) << batch.error().one_line();
  return batch.ok() ? *batch : Batch{};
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
