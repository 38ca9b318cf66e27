// Generated templates: the shape asked for, every record kind, and documents the miner's readers
// take back unchanged.
#include <gtest/gtest.h>

#include "core/batch_hash.h"
#include "core/json_write.h"
#include "core/work_document.h"
#include "template_gen.h"

namespace miner::test {
namespace {

using namespace devpool;

// Builds batches with generate_template from a small fixed header and checks their counts,
// repeatability, empty form and round trip through text. Each test passes a TemplateShape and a
// header made from a height alone, so nothing depends on a clock or a running pool. The height
// sets both the first byte of the previous header hash and the timestamp: 7 gives 0x07 and
// 1'700'000'007. That byte wraps at 256, while the timestamp still keeps such heights apart.
TipHeader header(std::uint64_t height) {
  TipHeader h;
  h.height = height;
  h.prev_header_hash[0] = static_cast<std::uint8_t>(height);
  h.timestamp = 1'700'000'000 + height;
  h.target[1] = 0x40;
  return h;
}

TEST(Template, CarriesTheRequestedNumberOfEachKind) {
  TemplateShape shape;
  shape.commits = 3;
  shape.reveals = 2;
  shape.consolidates = 2;
  shape.inputs = 3;
  shape.witness_items = 4;
  shape.outputs = 5;
  shape.coinbase = 4;
  const Batch b = generate_template(shape, header(7));

  ASSERT_EQ(b.transactions.size(), 7u);
  std::size_t commits = 0, reveals = 0, consolidates = 0, confidential_inputs = 0;
  std::size_t standard = 0, confidential = 0, burns = 0;
  // Runs once per reveal and consolidate, so the totals cover 2 + 2 = 4 records of 5 outputs: 20
  // in all, which the sums below split into 8 standard, 8 confidential and 4 burns.
  auto count_outputs = [&](const std::vector<Output>& outputs) {
    EXPECT_EQ(outputs.size(), 5u);
    for (const Output& o : outputs) {
      standard += std::holds_alternative<StandardOutput>(o);
      confidential += std::holds_alternative<ConfidentialOutput>(o);
      if (auto* burn = std::get_if<DataBurnOutput>(&o)) {
        ++burns;
        EXPECT_LE(burn->payload.size(), MAX_DATABURN_PAYLOAD_SIZE);
      }
    }
  };
  auto count_inputs = [&](const std::vector<InputReveal>& inputs) {
    EXPECT_EQ(inputs.size(), 3u);
    for (const InputReveal& in : inputs) confidential_inputs += in.commitment.has_value();
  };
  for (const Transaction& t : b.transactions) {
    if (std::holds_alternative<Commit>(t)) ++commits;
    if (const auto* r = std::get_if<Reveal>(&t)) {
      ++reveals;
      count_inputs(r->inputs);
      count_outputs(r->outputs);
      // A reveal carries a witness for each of its 3 inputs, whereas a consolidate has one for the
      // whole record.
      ASSERT_EQ(r->witnesses.size(), 3u);
      for (const Witness& w : r->witnesses) EXPECT_EQ(w.stack.size(), 4u);
    }
    if (const auto* c = std::get_if<Consolidate>(&t)) {
      ++consolidates;
      count_inputs(c->inputs);
      count_outputs(c->outputs);
      EXPECT_EQ(c->witness.stack.size(), 4u);
    }
  }
  EXPECT_EQ(commits, 3u);
  EXPECT_EQ(reveals, 2u);
  EXPECT_EQ(consolidates, 2u);
  EXPECT_EQ(confidential_inputs, 4u);  // the second input of each of the four
  EXPECT_EQ(standard, 8u);
  EXPECT_EQ(confidential, 8u);
  EXPECT_EQ(burns, 4u);
  EXPECT_EQ(b.coinbase.size(), 4u);
  EXPECT_NE(b.state_root, Hash32{});
  EXPECT_EQ(b.extension, Extension{});
  EXPECT_EQ(b.timestamp, 1'700'000'007u);
  EXPECT_EQ(b.target, header(7).target);
}

TEST(Template, IsTheSameForTheSameHeaderAndDiffersBetweenTips) {
  const TemplateShape shape;
  EXPECT_EQ(generate_template(shape, header(3)), generate_template(shape, header(3)));
  // Compared by chaining value because the batches already differ in their timestamps; the change
  // of tip has to reach the hash too.
  EXPECT_NE(batch_chaining_value(generate_template(shape, header(3))),
            batch_chaining_value(generate_template(shape, header(4))));
}

TEST(Template, WithoutStateRootOrRecordsIsJustTheHeader) {
  // Filled by position: seven zero counts, then false, which leaves the state root out.
  TemplateShape shape{0, 0, 0, 0, 0, 0, 0, false};
  const Batch b = generate_template(shape, header(2));
  EXPECT_TRUE(b.transactions.empty());
  EXPECT_TRUE(b.coinbase.empty());
  EXPECT_EQ(b.state_root, Hash32{});
  // With no records there is nothing to fold in, so the chaining value stays the previous one.
  EXPECT_EQ(batch_chaining_value(b), b.prev_corvane);
}

TEST(Template, ReadsBackUnchangedInBothWrittenForms) {
  const Batch b = generate_template(TemplateShape{}, header(5));
  std::string declared, sorted;
  write_batch(declared, b);
  write_batch_sorted(sorted, b);
  for (const std::string& text : {declared, sorted}) {
    auto back = read_batch_text(text);
    ASSERT_TRUE(back.ok()) << back.error().one_line();
    EXPECT_EQ(*back, b);
  }
}

}  // namespace
}  // namespace miner::test
