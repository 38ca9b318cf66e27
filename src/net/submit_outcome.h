// What came of one submission (a share, a pool block or a node block).
#pragma once

#include <optional>
#include <string>

#include "net/http.h"
#include "util/error.h"

namespace miner {

struct SubmitOutcome {
  enum class Kind {
    Accepted,  // a success status, 200 to 299
    Refused,   // any other status, a 3xx included
    NoAnswer,  // no status line came back
  };
  Kind kind = Kind::NoAnswer;
  long status = 0;             // Accepted and Refused
  std::string body;            // Accepted and Refused
  std::optional<Error> error;  // NoAnswer: the transport's error

  bool accepted() const { return kind == Kind::Accepted; }
  bool answered() const { return kind != Kind::NoAnswer; }

  // How the miner reads a submission's response: only the status decides, the body is kept
  // as it came.
  static SubmitOutcome from(Result<HttpResponse> response);
};

}  // namespace miner
