// A node's or pool's work document, as /api/work and /pool/work answer it.
#include "batch_properties.h"
#include "core/hex.h"
#include "core/work_document_unlifted.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace miner;
  const std::string_view body = test::as_text(data, size);
  Result<WorkResponse> work = read_work_response(body);
  // Lifting the byte arrays out of the parser's index changes no outcome and no message.
  const Result<WorkResponse> unlifted = detail::read_work_response_unlifted(body);
  FUZZ_CHECK(work.ok() == unlifted.ok());
  FUZZ_CHECK(work.ok() ? work.value() == unlifted.value() : work.error().one_line() == unlifted.error().one_line());
  if (!work.ok()) {
    FUZZ_CHECK(!work.error().one_line().empty());
    return 0;
  }
  test::check_valid_json(body);
  static_cast<void>(parse_hex32_field(work->target, "target"));
  if (work->share_target) static_cast<void>(parse_hex32_field(*work->share_target, "share_target"));

  const Result<Batch> shared = read_batch(*work);
  const Result<Batch> taken = read_batch(std::move(work).value());
  FUZZ_CHECK(shared.ok() == taken.ok());
  if (!taken.ok()) {
    FUZZ_CHECK(shared.error().one_line() == taken.error().one_line());
    return 0;
  }
  FUZZ_CHECK(shared.value() == taken.value());
  test::check_batch_round_trip(taken.value());
  return 0;
}
