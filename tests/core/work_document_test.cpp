/*
 * Checks the reading of a work response in two stages: read_work_response takes the document's
 * text, and read_batch then gives its batch or the error held for it. Most tables go through
 * outcome, which runs both stages and names the one that failed. Broken JSON fails the first stage
 * wherever it stands, while well-formed JSON that isn't a valid batch is left to the second. Other
 * tests cover writing back, defaults, array forms and read_work_response_at, which can check a
 * batch without keeping it.
 */
#include "core/work_document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "batch_text.h"
#include "core/json_write.h"
#include "support/fixtures.h"

namespace miner::test {
namespace {

// Appends raw members to a valid height and target, so the argument has to bring its own leading
// comma. Without a batch in it the document is incomplete, and a repeated height is a duplicate.
std::string work_text(const std::string& members) { return "{\"height\":7,\"target\":\"ab\"" + members + "}"; }

// An absent batch gives "text: missing field `batch`", whereas an empty object as batch gives
// "batch: missing field `prev_corvane`". Plain "ok" means that both stages succeeded.
std::string outcome(const Result<WorkResponse>& work) {
  if (!work.ok()) return "text: " + work.error().one_line();
  auto batch = read_batch(*work);
  return batch.ok() ? "ok" : "batch: " + batch.error().one_line();
}

TEST(WorkDocumentTest, EveryVariantFixtureRoundTripsInBothForms) {
  auto work = read_work_response(read_fixture("work/every-variant.json"));
  ASSERT_TRUE(work.ok()) << work.error().one_line();
  EXPECT_EQ(work->height, 421u);
  // The digits keep the letter case of the document, upper here and lower in the share target,
  // because both fields stay text.
  EXPECT_EQ(work->target, "00000000FFFF0000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(work->share_target, "0fff" + std::string(60, 'f'));
  auto batch = read_batch(*work);
  ASSERT_TRUE(batch.ok()) << batch.error().one_line();

  // The expected batch has a fixture of its own, and parsing and dumping it removes the file's
  // layout. Ordered parsing keeps the file's member order for the declared form; the plain type
  // further down sorts the keys for the sorted form.
  const std::string expected = read_fixture("work/every-variant.batch.json");
  std::string declared;
  write_batch(declared, *batch);
  EXPECT_EQ(declared, nlohmann::ordered_json::parse(expected).dump());
  std::string sorted;
  write_batch_sorted(sorted, *batch);
  EXPECT_EQ(sorted, nlohmann::json::parse(expected).dump());

  // Both written forms read back to the same batch.
  for (const std::string* text : {&declared, &sorted}) {
    auto again = read_batch_text(*text);
    ASSERT_TRUE(again.ok()) << again.error().one_line();
    // The sorted text has its members in another order than the declared one, so an equal batch
    // shows that the reader doesn't depend on their order.
    EXPECT_EQ(*again, *batch);
  }
}

TEST(WorkDocumentTest, ShareTargetAbsentOrNullIsTheSame) {
  const std::string batch = ",\"batch\":" + batch_text("[]");
  auto absent = read_work_response(work_text(batch));
  auto null = read_work_response(work_text(",\"share_target\":null" + batch));
  // Both results are tested together because each is dereferenced below.
  ASSERT_TRUE(absent.ok() && null.ok());
  EXPECT_FALSE(absent->share_target.has_value());
  // Compares the whole responses, so a null may leave no trace that tells it from an absent
  // member.
  EXPECT_EQ(*absent, *null);
  // The text reader does not look inside the strings.
  auto odd = read_work_response(work_text(",\"share_target\":\"not hex at all\"" + batch));
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->share_target, "not hex at all");
  EXPECT_EQ(odd->target, "ab");
  EXPECT_EQ(odd->height, 7u);
}

TEST(WorkDocumentTest, TextAndBatchReaderOutcomes) {
  const std::string batch = ",\"batch\":" + batch_text("[]");
  struct Case {
    std::string body;
    std::string outcome;
  };
  // The array form has exactly four elements, so an absent share target must be written as null.
  // Without it, in [7,"ab",{...}], the batch stands in third place and fails as "expected a
  // string" before the length is judged. A batch of null or {} is still JSON, so the text reader
  // accepts it and the batch reader reports it.
  const Case cases[] = {
      {work_text(batch), "ok"},
      {work_text(batch) + " \n\t", "ok"},
      {"[7,\"ab\",null," + batch_text("[]") + "]", "ok"},
      {work_text(",\"share_target\":5" + batch), "text: invalid type: integer `5`, expected a string"},
      {work_text(",\"batch\":null"), "batch: invalid type: null, expected struct Batch"},
      {work_text(",\"batch\":{}"), "batch: missing field `prev_corvane`"},
      {work_text(""), "text: missing field `batch`"},
      {"{\"target\":\"ab\"" + batch + "}", "text: missing field `height`"},
      {work_text(batch + batch), "text: duplicate field `batch`"},
      {"{\"height\":-7,\"target\":\"ab\"" + batch + "}", "text: invalid value: integer `-7`, expected u64"},
      {"{\"height\":7,\"target\":32" + batch + "}", "text: invalid type: integer `32`, expected a string"},
      {"[7,\"ab\",null]", "text: invalid length 3, expected struct WorkResponse with 4 elements"},
      {"[7,\"ab\"," + batch_text("[]") + "]", "text: invalid type: map, expected a string"},
      {"7", "text: invalid type: number, expected struct WorkResponse"},
      {"", "text: invalid JSON: Empty: no JSON found"},
      // A member after a bad batch still counts for the text reader.
      {work_text(",\"batch\":{\"prev_corvane\":5},\"height\":8"), "text: duplicate field `height`"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_work_response(c.body)), c.outcome) << c.body.substr(0, 200);
}

// The document keeps "batch" as any JSON value: an integer beyond 64 bits inside it is JSON the
// batch reader refuses. Everywhere else, and beyond a double's range, it is text the reader rejects.
TEST(WorkDocumentTest, IntegersBeyond64Bits) {
  // 2^64, one more than the largest unsigned 64-bit value.
  const std::string big = "18446744073709551616";
  // -2^63 - 1, one less than the smallest signed 64-bit value.
  const std::string low = "-9223372036854775809";
  // With 400 digits the value is far above the largest double, about 1.8e308, so the text reader
  // refuses it even inside the batch.
  const std::string beyond_double(400, '9');
  // Some cases add a position. Column 31 is where the number starts: {"height":7,"target":"ab"
  // takes 25 characters and ,"x": another five.
  const std::string not_a_number = "text: invalid JSON: Problem while parsing a number";
  // A batch with one Commit whose nonce is the given token, pasted in unquoted.
  auto nonce = [](const std::string& n) {
    return batch_text("[{\"Commit\":{\"commitment\":$H,\"spam_nonce\":" + n + "}}]");
  };
  struct Case {
    std::string body;
    std::string outcome;
  };
  // The first problem met decides the message. A second timestamp is reported as a duplicate
  // before its value matters, and once prev_corvane has failed, a wide integer further on doesn't
  // replace that error. Under the unknown member x no field sets a type, so the message asks for a
  // 64-bit integer in general. A fault in the text outside the batch, such as a second height or a
  // trailing x, outranks an error inside it.
  const Case cases[] = {
      {work_text(",\"batch\":" + nonce(big)), "batch: invalid value: integer `" + big + "`, expected u64"},
      {work_text(",\"batch\":" + nonce(low)), "batch: invalid value: integer `" + low + "`, expected u64"},
      {"[7,\"ab\",null," + nonce(big) + "]", "batch: invalid value: integer `" + big + "`, expected u64"},
      {work_text(",\"batch\":" + batch_text("[]", ",\"timestamp\":" + low)), "batch: duplicate field `timestamp`"},
      {work_text(",\"batch\":" + batch_text("[]", ",\"x\":{\"y\":[1," + big + "]}")),
       "batch: invalid value: integer `" + big + "`, expected a 64-bit integer"},
      {work_text(",\"batch\":" + big), "batch: invalid type: integer `" + big + "`, expected struct Batch"},
      {work_text(",\"batch\":[" + big + "," + low + "]"),
       "batch: invalid type: integer `" + big + "`, expected an array of length 32"},
      // Past the point where the batch reader gave up, and with text after the batch.
      {work_text(",\"batch\":{\"prev_corvane\":5,\"x\":[\"" + big + "\"," + low + "]},\"share_target\":\"s\""),
       "batch: invalid type: integer `5`, expected an array of length 32"},
      {work_text(",\"batch\":{\"prev_corvane\":5,\"x\":" + big + "},\"height\":8"), "text: duplicate field `height`"},
      {work_text(",\"batch\":{\"prev_corvane\":5,\"x\":" + big + "}") + "x",
       "text: invalid JSON: The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc."},
      // Outside the batch, or beyond what a double holds, the text is rejected as before.
      {"{\"height\":" + big + ",\"target\":\"ab\",\"batch\":null}",
       "text: invalid value: integer `" + big + "`, expected u64"},
      {work_text(",\"x\":" + big + ",\"batch\":" + batch_text("[]")), not_a_number + " at line 1 column 31"},
      {work_text(",\"batch\":{\"prev_corvane\":5},\"x\":" + big), not_a_number},
      {work_text(",\"batch\":" + nonce(beyond_double)), not_a_number},
      {work_text(",\"batch\":" + batch_text("[]", ",\"x\":" + beyond_double)), not_a_number + " at line 1 column 438"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_work_response(c.body)), c.outcome) << c.body.substr(0, 200);

  // A batch document on its own reads the same way.
  auto alone = read_batch_text(nonce(big));
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().one_line(), "invalid value: integer `" + big + "`, expected u64");
  // As a whole document the number is only called "number", while the same integer as the batch of
  // a response is quoted with its digits.
  auto scalar = read_batch_text(big);
  ASSERT_FALSE(scalar.ok());
  EXPECT_EQ(scalar.error().one_line(), "invalid type: number, expected struct Batch");
}

TEST(WorkDocumentTest, MalformedTextAnywhereFailsTheTextReader) {
  // Even where the batch reader has already given up, the text must be JSON.
  const std::string bodies[] = {
      work_text(",\"batch\":{\"prev_corvane\":5,\"x\":[1 2]}"),
      work_text(",\"batch\":{\"prev_corvane\":5,\"x\":[1,2}}"),
      work_text(",\"batch\":null,\"x\":tru"),
      work_text(",\"batch\":" + batch_text("[]") + "}"),
      work_text(",\"batch\":" + batch_text("[]")) + "x",
      work_text(",\"batch\":" + batch_text("[]")) + "{}",
      work_text(",\"batch\":" + batch_text("[{\"Commit\":5}]", ",\"x\":\"\\q\"")),
  };
  // In the bodies with prev_corvane 5, a null batch or a Commit of 5, the batch is already wrong
  // by type, and the syntax error after it still has to win. Extra text behind the closing brace
  // counts as a syntax error too.
  for (const std::string& body : bodies) {
    auto work = read_work_response(body);
    ASSERT_FALSE(work.ok()) << body;
    // Only the prefix is compared, because the rest of the message depends on the kind of syntax
    // error.
    EXPECT_EQ(work.error().one_line().rfind("invalid JSON: ", 0), 0u) << work.error().one_line();
  }
}

TEST(WorkDocumentTest, BatchDefaultsAndNulls) {
  // batch_text leaves out coinbase and state_root unless they are passed as extra members, so both
  // take their defaults here.
  auto batch = read_batch_text(batch_text("[]"));
  ASSERT_TRUE(batch.ok()) << batch.error().one_line();
  EXPECT_TRUE(batch->coinbase.empty());
  EXPECT_EQ(batch->state_root, Hash32{});
  std::string text;
  write_batch(text, *batch);
  // Defaults are written out in full, so a batch read without these members is written with them.
  EXPECT_NE(text.find(",\"coinbase\":[],"), std::string::npos) << text;
  EXPECT_NE(text.find(expand(",\"state_root\":$H,")), std::string::npos) << text;

  // Only a missing member takes the default.
  auto failure = [](const std::string& text) {
    // Gives the message, or "(read)" when the text is accepted, so that an unexpected success
    // shows up in the comparison.
    auto b = read_batch_text(text);
    return b.ok() ? std::string("(read)") : b.error().one_line();
  };
  // Unlike commitment and share_target, coinbase and state_root don't allow null: it counts as a
  // value of the wrong type.
  EXPECT_EQ(failure(batch_text("[]", ",\"coinbase\":null")), "invalid type: null, expected a sequence");
  EXPECT_EQ(failure(batch_text("[]", ",\"state_root\":null")), "invalid type: null, expected an array of length 32");
  // The nested record is held to its own required members, and the message names the member
  // without saying which record lacks it.
  EXPECT_EQ(
      failure(expand(
          R"({"prev_corvane":$H,"transactions":[],"extension":{"nonce":0},"timestamp":1,"target":$H,"prev_header_hash":$H})")),
      "missing field `final_hash`");
  EXPECT_EQ(
      failure(expand(
          R"({"prev_corvane":$H,"transactions":[],"extension":{"nonce":0,"final_hash":$H},"target":$H,"prev_header_hash":$H})")),
      "missing field `timestamp`");
  // The repeated name is refused before its value is read; otherwise the empty object would be
  // reported for its missing nonce.
  EXPECT_EQ(failure(batch_text("[]", ",\"extension\":{}")), "duplicate field `extension`");
  // An empty array counts as the array form with no elements, hence a length error and not a type
  // error.
  EXPECT_EQ(failure("[]"), "invalid length 0, expected struct Batch with 8 elements");
  EXPECT_EQ(failure("\"batch\""), "invalid type: string, expected struct Batch");
}

TEST(WorkDocumentTest, ArrayForms) {
  // Batch and extension as arrays of their field values in declaration order.
  auto object = read_batch_text(expand(
      R"({"prev_corvane":$h,"transactions":[],"extension":{"nonce":3,"final_hash":$h},"coinbase":[[$h,5,$H]],"timestamp":9,"target":$h,"state_root":$h,"prev_header_hash":$h})"));
  // The two forms may be mixed. This array holds its coinbase entry as an object, while the object
  // above holds the same entry as an array.
  auto array = read_batch_text(expand(R"([$h,[],[3,$h],[{"address":$h,"value":5,"salt":$H}],9,$h,$h,$h])"));
  ASSERT_TRUE(object.ok()) << object.error().one_line();
  ASSERT_TRUE(array.ok()) << array.error().one_line();
  // Equality covers all fields, and the two checks after it make sure the shared values are the
  // ones written, not defaults on both sides.
  EXPECT_EQ(*object, *array);
  EXPECT_EQ(array->extension.nonce, 3u);
  EXPECT_EQ(array->coinbase.at(0).value, 5u);

  // Expands $h here, so the cases can be given in short form.
  auto failure = [](const std::string& text) {
    auto b = read_batch_text(expand(text));
    return b.ok() ? std::string("(read)") : b.error().one_line();
  };
  // In the array form every element is present, defaults or not; null only where an object allows it.
  EXPECT_EQ(failure(R"([$h,[],[3,$h],[],9,$h,$h])"), "invalid length 7, expected struct Batch with 8 elements");
  EXPECT_EQ(failure(R"([$h,[],[3,$h],[],9,$h,$h,$h,0])"), "invalid length 9, expected struct Batch with 8 elements");
  // A null in the fourth place doesn't stand for an empty coinbase, although the object form may
  // leave that member out.
  EXPECT_EQ(failure(R"([$h,[],[3,$h],null,9,$h,$h,$h])"), "invalid type: null, expected a sequence");
  // The batch has its eight elements, so the error comes from the extension, which has one of its
  // two.
  EXPECT_EQ(failure(R"([$h,[],[3],[],9,$h,$h,$h])"), "invalid length 1, expected struct Extension with 2 elements");
}

TEST(WorkDocumentTest, ReadBatchMovesOrCopies) {
  auto work = read_work_response(work_text(",\"batch\":" + batch_text("[]")));
  ASSERT_TRUE(work.ok());
  // Has to be taken before the move below, which may leave *work without its batch.
  const WorkResponse copy = *work;
  auto copied = read_batch(copy);
  // *work isn't used after this line, since its batch may have been moved out.
  auto moved = read_batch(std::move(*work));
  ASSERT_TRUE(copied.ok() && moved.ok());
  EXPECT_EQ(*copied, *moved);
  EXPECT_TRUE(read_batch(copy).ok());  // the copy still holds its batch
}

// At the height given, a batch is checked as it would be read and a valid one not kept; every
// other outcome, and everything at another height, is read_work_response's.
TEST(WorkDocumentTest, ReadAtAHeightChecksTheBatchWithoutKeepingIt) {
  // One byte over the witness limit: the JSON is fine and only the batch is refused.
  const std::string witness_too_big =
      reveal_batch("[]", R"([{"ScriptInputs":[)" + byte_array(MAX_WITNESS_ITEM_SIZE + 1) + "]}]", "[]");
  // The first two are valid batches. The others fail on a size limit, a missing member, a
  // transaction that isn't an object after a good one, and null.
  const std::string batches[] = {
      batch_text("[]"),
      reveal_batch(R"([[{"Script":{"bytecode":[1,2]}},5,$H,null]])", R"([{"ScriptInputs":[[1],[2,3]]}])", "[]"),
      witness_too_big,
      batch_text(R"([{"Commit":{"commitment":$H}}])"),
      batch_text(R"([{"Commit":{"commitment":$H,"spam_nonce":1}}, 7])"),
      "null",
  };
  for (const std::string& batch : batches) {
    const std::string doc = work_text(",\"batch\":" + batch);
    const Result<WorkResponse> read = read_work_response(doc);
    // Holds for the invalid batches too, because their error is stored in the response and doesn't
    // fail the text reader.
    ASSERT_TRUE(read.ok()) << doc;
    // The document says 7, so the first round matches its height and the second doesn't.
    for (const std::uint64_t height : {7, 8}) {
      // Each call gets its own copy, since doc is needed for the next height and for the messages.
      const Result<WorkResponse> at = read_work_response_at(std::string(doc), height);
      ASSERT_TRUE(at.ok()) << doc;
      // Only a matching height together with a batch that decodes lets the reader drop the batch.
      // A failing batch keeps its error, so its outcome is the same at both heights.
      if (height == 7 && read->batch.decoded().ok()) {
        EXPECT_TRUE(at->batch.is_checked_only()) << doc;
        // Asking for a dropped batch is an error, so a caller can't take it for an empty one.
        EXPECT_EQ(outcome(at), "batch: the batch was checked and not kept");
        EXPECT_EQ(at->target, read->target);
      } else {
        EXPECT_TRUE(*at == *read) << doc;
        EXPECT_EQ(outcome(at), outcome(read));
      }
    }
  }
  // Spells out the message for the oversized item, since the loop only compares the two readers
  // with each other.
  EXPECT_EQ(outcome(read_work_response_at(work_text(",\"batch\":" + witness_too_big), 7)),
            "batch: Witness stack item 0 is 131073 bytes (max 131072)");
  // A height after the batch comes too late: the batch is kept.
  const std::string late = expand("{\"target\":\"ab\",\"batch\":" + batch_text("[]") + ",\"height\":7}");
  const Result<WorkResponse> at = read_work_response_at(std::string(late), 7);
  ASSERT_TRUE(at.ok());
  // Equal heights alone don't tell whether a batch was kept, as the order of the members matters
  // too; is_checked_only answers it.
  EXPECT_FALSE(at->batch.is_checked_only());
  EXPECT_EQ(outcome(at), "ok");
}

}  // namespace
}  // namespace miner::test
