// Request URLs: a trimmed base URL followed by a path that begins with "/". A base with a query
// ("http://h/?token=t") keeps it apart from its path: the path goes before it and the endpoint's
// own parameters after it ("http://h/pool/work?token=t&address=.."). Every path the miner
// requests is named here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace miner {

inline constexpr std::string_view kPoolWorkPath = "/pool/work";
inline constexpr std::string_view kPoolLongPollPath = "/pool/longpoll";
inline constexpr std::string_view kPoolSharePath = "/pool/share";
inline constexpr std::string_view kPoolSubmitPath = "/pool/submit";
inline constexpr std::string_view kPoolHeartbeatPath = "/pool/heartbeat";
inline constexpr std::string_view kNodeWorkPath = "/api/work";
inline constexpr std::string_view kNodeSubmitPath = "/api/internal/submit_batch";

// `url` without its trailing "/" characters (U+002F only); in a base with a query, those before
// its first "?". A base with a "#" is taken as one piece, query or not.
std::string trim_base_url(std::string_view url);

// Whether `url` begins with "http://" or "https://", the scheme in any case.
bool has_http_scheme(std::string_view url);

// `url` as it may be shown: a password in its authority ("user:password@") becomes "***", and
// so does every value of its query ("?token=***&id=***", the names kept), everything else is
// kept as it is. The authority runs from after the scheme's "://" (from the start when there
// is none) to the next "/", "?" or "#"; the password from the first ":" in it to its last "@";
// the query from the first "?" to a "#" or the end. Requests still carry the URL as the user
// gave it. Meant for base URLs: the parameters of a request URL would be hidden as well.
std::string redact_url(std::string_view url);

// trim_base_url(base) followed by `path`, and then the base's query, if any.
std::string request_url(std::string_view base, std::string_view path);

// One query value, percent-encoded: RFC 3986 unreserved characters (letters, digits,
// "-", ".", "_", "~") stay as they are, every other byte becomes %XX. Hex addresses,
// signatures and ordinary worker names therefore go out unchanged, and no value can add
// or cut a query parameter or the fragment.
std::string encode_query_value(std::string_view value);

// GET /pool/work?address={}&worker={}&sig={}, each value encoded, after the base's query.
std::string pool_work_url(std::string_view pool_base_url, std::string_view address_text, std::string_view worker,
                          std::string_view sig);

// GET /pool/longpoll?height={}, the height in decimal, after the base's query.
std::string long_poll_url(std::string_view pool_base_url, std::uint64_t height);

}  // namespace miner
