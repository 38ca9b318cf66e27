// The HTTP/1.1 answers the stats API writes; each says it closes its connection.
#pragma once

#include <string>
#include <string_view>

namespace miner {

// Status line, Content-Type, Content-Length, `extra_header` (whole lines, each ending in CRLF),
// "Connection: close", the blank line and `body`.
std::string http_answer(int status, std::string_view reason, std::string_view content_type, std::string_view body,
                        std::string_view extra_header = {});

// An answer whose body is `reason` and a line feed, as plain text.
std::string plain_answer(int status, std::string_view reason, std::string_view extra_header = {});

// The path a browser opens: its 401 asks for HTTP Basic, so that the browser prompts.
inline constexpr std::string_view kStatusPagePath = "/";

// 401 for a request of `path`: "WWW-Authenticate: Bearer", or for the status page, Basic with
// the miner's realm.
std::string unauthorized_answer(std::string_view path);

}  // namespace miner
