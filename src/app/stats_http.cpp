/*
 * Builds each answer as one finished string; plain_answer() and unauthorized_answer() both end in
 * http_answer(), so the body length and the closing header are written in one place.
 */
#include "app/stats_http.h"

namespace miner {

std::string http_answer(int status, std::string_view reason, std::string_view content_type, std::string_view body,
                        std::string_view extra_header) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Appended as it stands: a header without its own CRLF would run into the Connection line, and
  // an empty one adds nothing.
  out += extra_header;
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string plain_answer(int status, std::string_view reason, std::string_view extra_header) {
  return http_answer(status, reason, "text/plain; charset=utf-8", std::string(reason) + "\n", extra_header);
}

std::string unauthorized_answer(std::string_view path) {
  if (path == kStatusPagePath)
    return plain_answer(401, "Unauthorized",
                        "WWW-Authenticate: Basic realm=\"corvane-gpu-miner\", charset=\"UTF-8\"\r\n");
  return plain_answer(401, "Unauthorized", "WWW-Authenticate: Bearer\r\n");
}

}  // namespace miner
