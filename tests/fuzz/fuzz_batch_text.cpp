// A batch document on its own, as submissions carry it and the readers take it back.
#include "batch_properties.h"
#include "core/work_document_unlifted.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace miner;
  const std::string_view text = test::as_text(data, size);
  const Result<Batch> batch = read_batch_text(text);
  // Lifting the byte arrays out of the parser's index changes no outcome and no message.
  const Result<Batch> unlifted = detail::read_batch_text_unlifted(text);
  FUZZ_CHECK(batch.ok() == unlifted.ok());
  FUZZ_CHECK(batch.ok() ? batch.value() == unlifted.value() : batch.error().one_line() == unlifted.error().one_line());
  if (!batch.ok()) {
    FUZZ_CHECK(!batch.error().one_line().empty());
    return 0;
  }
  test::check_valid_json(text);
  test::check_batch_round_trip(batch.value());
  return 0;
}
