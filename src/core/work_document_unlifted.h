// The work document readers without the lifting of byte arrays (byte_array_lift.h): the text is
// parsed as it came, every array through the parser's index. Internal to core and its tests, the
// reference whose every outcome and message the public readers give as well.
#pragma once

#include <string_view>

#include "core/work_document.h"

namespace miner::detail {

Result<WorkResponse> read_work_response_unlifted(std::string_view body);
Result<Batch> read_batch_text_unlifted(std::string_view batch_json);

}  // namespace miner::detail
