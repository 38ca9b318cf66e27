// Reading and writing the records inside a batch, through batch documents.
#include "core/transaction.h"

#include <gtest/gtest.h>

#include "batch_text.h"
#include "core/json_write.h"
#include "core/work_document.h"

namespace miner::test {
namespace {

// Returns the reader's message, or "(read)" on success. No expected message has that text, so a
// document accepted by mistake fails the comparison and shows why.
std::string read_failure(const std::string& text) {
  auto batch = read_batch_text(text);
  return batch.ok() ? "(read)" : batch.error().one_line();
}

std::string commit_with_nonce(const std::string& nonce) {
  // The nonce is pasted in as raw JSON, so a case can pass a token the field must refuse, such as
  // -0, 1e3 or a quoted string. $H is expanded to a 32-byte array before the text is read.
  return batch_text(R"([{"Commit":{"commitment":$H,"spam_nonce":)" + nonce + "}}]");
}

// One input in its array form: predicate, value 1 and salt, with the optional commitment left out.
// Only the bytecode text varies, and callers add the brackets of the input list around it.
std::string script_input(const std::string& bytecode) {
  return R"([{"Script":{"bytecode":)" + bytecode + R"(}},1,$H])";
}

// Pins the exact wording of the reader's errors. Variant names are compared by exact case, so
// `commit` is unknown although `Commit` exists.
TEST(TransactionReadTest, Failures) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A valid output. One case below cuts off its last brace and adds a second member, which makes
  // an object that names two variants.
  const std::string standard = R"({"Standard":{"address":$H,"value":1,"salt":$H}})";
  // The message depends on how a number is written, not just on its value. An integer out of range
  // is an invalid value (256 for u8, -1 for u64), and so is -0. A fraction or exponent makes the
  // token a floating point and an invalid type, even for 1.0 and 1e3. Tokens are quoted as they
  // stand in the document, so 1e3 doesn't turn into 1000. An input array may have three or four
  // elements, yet its length error names four.
  const Case cases[] = {
      // Enumerations: exactly one member, named after a variant, with the right content type.
      {batch_text(R"([{"commit":{"commitment":$H,"spam_nonce":1}}])"),
       "unknown variant `commit`, expected one of `Commit`, `Reveal`, `Consolidate`"},
      {batch_text(R"(["Commit"])"), "invalid type: string \"Commit\", expected enum Transaction"},
      {batch_text(R"([{}])"), "invalid length 0, expected enum Transaction as an object with exactly one member"},
      {batch_text(R"([{"Commit":[$H,1]}])"), "invalid type: sequence, expected struct variant"},
      {reveal_batch("[]", "[]",
                    "[" + standard.substr(0, standard.size() - 1) + R"(,"DataBurn":{"payload":[],"value_burned":1}}])"),
       "invalid length 2, expected enum Output as an object with exactly one member"},
      {reveal_batch("[]", "[]", R"(["Standard"])"), "invalid type: string \"Standard\", expected enum Output"},
      {reveal_batch("[]", "[]", R"([{"Burn":{}}])"),
       "unknown variant `Burn`, expected one of `Standard`, `Confidential`, `DataBurn`"},
      {reveal_batch(R"([[{"script":{"bytecode":[]}},1,$H]])", "[]", "[]"),
       "unknown variant `script`, expected `Script`"},
      {reveal_batch("[]", R"([{"Inputs":[]}])", "[]"), "unknown variant `Inputs`, expected `ScriptInputs`"},
      {reveal_batch("[]", R"([{"ScriptInputs":{}}])", "[]"), "invalid type: map, expected a sequence"},
      // Text from the document is quoted with its control characters escaped.
      {batch_text(R"([{"Co\nmmit\u001b[2J":{}}])"),
       "unknown variant `Co\\nmmit\\x1b[2J`, expected one of `Commit`, `Reveal`, `Consolidate`"},
      {commit_with_nonce(R"("1\r\n\t\u007f")"), "invalid type: string \"1\\r\\n\\t\\x7f\", expected u64"},
      // Members: duplicates and missing required ones are named.
      {batch_text(R"([{"Commit":{"commitment":$H,"spam_nonce":1,"spam_nonce":2}}])"), "duplicate field `spam_nonce`"},
      {batch_text(R"([{"Commit":{"commitment":$H}}])"), "missing field `spam_nonce`"},
      {batch_text(R"([{"Reveal":{"inputs":[],"witnesses":[],"salt":$H}}])"), "missing field `outputs`"},
      {reveal_batch(R"([{"predicate":{"Script":{"bytecode":[]}},"value":1,"value":1,"salt":$H}])", "[]", "[]"),
       "duplicate field `value`"},
      {reveal_batch(R"([{"predicate":{"Script":{"bytecode":[]}},"salt":$H}])", "[]", "[]"), "missing field `value`"},
      {reveal_batch(R"([{"predicate":{"Script":{}},"value":1,"salt":$H}])", "[]", "[]"), "missing field `bytecode`"},
      // The array form of plain records.
      {reveal_batch(R"([[{"Script":{"bytecode":[]}},1]])", "[]", "[]"),
       "invalid length 2, expected struct InputReveal with 4 elements"},
      {reveal_batch(R"([[{"Script":{"bytecode":[]}},1,$H,null,5]])", "[]", "[]"),
       "invalid length 5, expected struct InputReveal with 4 elements"},
      {reveal_batch(R"(["input"])", "[]", "[]"), "invalid type: string \"input\", expected struct InputReveal"},
      {batch_text("[]", R"(,"coinbase":[[$H,1]])"), "invalid length 2, expected struct CoinbaseOutput with 3 elements"},
      {batch_text("[]", R"(,"coinbase":[7])"), "invalid type: integer `7`, expected struct CoinbaseOutput"},
      // Numbers: plain unsigned 64-bit integers only.
      {commit_with_nonce("18446744073709551616"), "invalid value: integer `18446744073709551616`, expected u64"},
      {commit_with_nonce("-1"), "invalid value: integer `-1`, expected u64"},
      {commit_with_nonce("-0"), "invalid value: integer `-0`, expected u64"},
      {commit_with_nonce("1.5"), "invalid type: floating point `1.5`, expected u64"},
      {commit_with_nonce("1e3"), "invalid type: floating point `1e3`, expected u64"},
      {commit_with_nonce("\"1\""), "invalid type: string \"1\", expected u64"},
      {commit_with_nonce("true"), "invalid type: boolean `true`, expected u64"},
      {commit_with_nonce("null"), "invalid type: null, expected u64"},
      // Bytes and 32-byte values.
      {reveal_batch("[" + script_input("[1,256]") + "]", "[]", "[]"), "invalid value: integer `256`, expected u8"},
      {reveal_batch("[" + script_input("[1,-1]") + "]", "[]", "[]"), "invalid value: integer `-1`, expected u8"},
      {reveal_batch("[" + script_input("[1.0]") + "]", "[]", "[]"), "invalid type: floating point `1.0`, expected u8"},
      {reveal_batch("[" + script_input("[[1]]") + "]", "[]", "[]"), "invalid type: sequence, expected u8"},
      {reveal_batch("[" + script_input("\"AQI=\"") + "]", "[]", "[]"),
       "invalid type: string \"AQI=\", expected a sequence"},
      {batch_text(R"([{"Commit":{"commitment":[1,2],"spam_nonce":1}}])"),
       "invalid length 2, expected an array of length 32"},
      {batch_text(R"([{"Commit":{"commitment":)" + byte_array(33) + R"(,"spam_nonce":1}}])"),
       "invalid length 33, expected an array of length 32"},
      {batch_text(R"([{"Commit":{"commitment":null,"spam_nonce":1}}])"),
       "invalid type: null, expected an array of length 32"},
  };
  // The expanded 32-byte arrays make these texts long, so only their first 300 characters are
  // printed.
  for (const Case& c : cases) EXPECT_EQ(read_failure(c.text), c.message) << c.text.substr(0, 300);
}

// Tries both sides of each limit. The accepted lengths come from the constants, while the refused
// ones and the messages are written as numbers, so changing a constant fails here until the
// numbers follow.
TEST(TransactionReadTest, SizeLimits) {
  // Puts a JSON array of items into the only witness of a Reveal that has no inputs or outputs.
  auto witness = [](const std::string& items) {
    return reveal_batch("[]", R"([{"ScriptInputs":)" + items + "}]", "[]");
  };
  auto burn = [](std::size_t n) {
    return reveal_batch("[]", "[]", R"([{"DataBurn":{"payload":)" + byte_array(n) + R"(,"value_burned":1}}])");
  };
  // An item of exactly the maximum size is still accepted.
  EXPECT_TRUE(read_batch_text(witness("[" + byte_array(MAX_WITNESS_ITEM_SIZE) + "]")).ok());
  EXPECT_EQ(read_failure(witness("[" + byte_array(131073) + "]")), "Witness stack item 0 is 131073 bytes (max 131072)");
  // The empty item in front moves the reported index to 1: it counts from zero over all items of
  // the witness, not just over those that are too long.
  EXPECT_EQ(read_failure(witness("[[]," + byte_array(131073) + "]")),
            "Witness stack item 1 is 131073 bytes (max 131072)");
  // The first item that is too long is reported, not the longest.
  EXPECT_EQ(read_failure(witness("[" + byte_array(131073) + ",[1]," + byte_array(131074) + "]")),
            "Witness stack item 0 is 131073 bytes (max 131072)");
  // The whole witness is read before its items are measured.
  EXPECT_EQ(read_failure(witness("[" + byte_array(131073) + ",[256]]")), "invalid value: integer `256`, expected u8");
  // A Consolidate's single witness has the same limit.
  EXPECT_EQ(read_failure(batch_text(R"([{"Consolidate":{"inputs":[],"witness":{"ScriptInputs":[)" + byte_array(131073) +
                                    R"(]},"outputs":[],"salt":$H}}])")),
            "Witness stack item 0 is 131073 bytes (max 131072)");

  EXPECT_TRUE(read_batch_text(burn(MAX_DATABURN_PAYLOAD_SIZE)).ok());
  // There is no lower bound, so an empty payload is a valid DataBurn.
  EXPECT_TRUE(read_batch_text(burn(0)).ok());
  // One byte over. Unlike the witness message, this one gives neither the actual size nor an
  // index.
  EXPECT_EQ(read_failure(burn(81)), "DataBurn payload exceeds max size of 80");
}

TEST(TransactionReadTest, CommitmentMissingOrNullIsAbsentAndWrittenAsNull) {
  // The object without the member and with null, then the array with three elements and with a
  // fourth that is null. All four have to give the same input.
  const std::string forms[] = {
      R"([{"predicate":{"Script":{"bytecode":[1]}},"value":2,"salt":$h}])",
      R"([{"predicate":{"Script":{"bytecode":[1]}},"value":2,"salt":$h,"commitment":null}])",
      R"([[{"Script":{"bytecode":[1]}},2,$h]])",
      R"([[{"Script":{"bytecode":[1]}},2,$h,null]])",
  };
  // The writer uses the object form with its members in this order, whichever form was read, so
  // the two array inputs come back as objects.
  const std::string expected =
      expand(R"({"predicate":{"Script":{"bytecode":[1]}},"value":2,"salt":$h,"commitment":null})");
  for (const std::string& inputs : forms) {
    auto batch = read_batch_text(reveal_batch(inputs, "[]", "[]"));
    ASSERT_TRUE(batch.ok()) << inputs << ": " << batch.error().one_line();
    // std::get throws when the variant holds another alternative and at() throws when the element
    // is missing, so a wrong shape fails the test and is not read as something else.
    const auto& input = std::get<Reveal>(batch->transactions.at(0)).inputs.at(0);
    EXPECT_FALSE(input.commitment.has_value());
    std::string text;
    write_batch(text, *batch);
    // The input is only a part of the batch text, hence a search and not an equality.
    EXPECT_NE(text.find(expected), std::string::npos) << text;
  }
  // A fourth element that isn't null sets the commitment. $h holds the bytes 0 to 31 and differs
  // from the zeros of $H, so mixing up commitment and salt would be noticed.
  auto with = read_batch_text(reveal_batch(R"([[{"Script":{"bytecode":[]}},2,$H,$h]])", "[]", "[]"));
  ASSERT_TRUE(with.ok()) << with.error().one_line();
  Hash32 counting;
  // Builds the bytes of $h without the expansion helper, which makes the expected value
  // independent of it.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(std::get<Reveal>(with->transactions.at(0)).inputs.at(0).commitment, counting);
}

// An unknown member may hold any JSON value and may stand before or after the known ones.
// Spam_nonce differs from spam_nonce by case alone, so it is dropped and doesn't count as a
// duplicate.
TEST(TransactionReadTest, ValuesReadExactlyAndUnknownMembersAreDropped) {
  auto batch = read_batch_text(batch_text(
      R"([{"Commit":{"note":{"a":[1,2.5,"x",null,true]},"commitment":$h,"spam_nonce":18446744073709551615,"Spam_nonce":1}}])"));
  ASSERT_TRUE(batch.ok()) << batch.error().one_line();
  const auto& commit = std::get<Commit>(batch->transactions.at(0));
  // A detour through a double would round this value up to 2^64, so the digits must be read as an
  // integer.
  EXPECT_EQ(commit.spam_nonce, 18446744073709551615u);
  // The last byte of $h is 31, which shows that the array was read to its end.
  EXPECT_EQ(commit.commitment[31], 31);
  std::string text;
  write_batch(text, *batch);
  // The closing braces follow directly after the nonce, so nothing of the dropped members may be
  // written there.
  EXPECT_NE(text.find(expand(R"([{"Commit":{"commitment":$h,"spam_nonce":18446744073709551615}}])")), std::string::npos)
      << text;
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_EQ(text.find("Spam_nonce"), std::string::npos);
}

TEST(TransactionReadTest, ByteArraysInAnyLayout) {
  // The compact, spaced and element-wise paths agree.
  const std::pair<std::string, ByteString> cases[] = {
      {"[]", {}},
      {"[ ]", {}},
      {"[0,9,10,99,100,199,200,255]", {0, 9, 10, 99, 100, 199, 200, 255}},
      {"[ 0 ,\n9,\t10 , 255 ]", {0, 9, 10, 255}},
      {"[1]", {1}},
      {byte_array(100, 255), ByteString(100, 255)},
  };
  for (const auto& [text, bytes] : cases) {
    auto batch = read_batch_text(reveal_batch("[" + script_input(text) + "]", "[]", "[]"));
    ASSERT_TRUE(batch.ok()) << text << ": " << batch.error().one_line();
    EXPECT_EQ(std::get<Reveal>(batch->transactions.at(0)).inputs.at(0).predicate.bytecode, bytes) << text;
  }
  // Stray or missing commas, a missing bracket, a leading zero that JSON forbids, and integers a
  // u8 doesn't take. Only the failure is checked, since the message depends on which of these
  // rules is broken.
  for (const std::string text : {"[1,]", "[,1]", "[1,,2]", "[01]", "[1 2]", "[1", "[-0]", "[1000]"}) {
    EXPECT_FALSE(read_batch_text(reveal_batch("[" + script_input(text) + "]", "[]", "[]")).ok()) << text;
  }
}

}  // namespace
}  // namespace miner::test
