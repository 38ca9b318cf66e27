#include "net/request_urls.h"

#include <algorithm>
#include <cctype>

namespace miner {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string trim_base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

bool has_http_scheme(std::string_view url) {
  const std::size_t end = url.find("://");
  if (end == std::string_view::npos) return false;
  std::string scheme(url.substr(0, end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

std::string redact_url(std::string_view url) {
  // A "://" after the first "/", "?", "#" or "@" ends no scheme.
  const std::size_t scheme_end = url.find("://");
  const bool has_scheme = scheme_end != std::string_view::npos && url.find_first_of("/?#@") > scheme_end;
  const std::size_t authority_start = has_scheme ? scheme_end + 3 : 0;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority_start), url.size());
  const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, authority_start + colon + 1));
  shown += "***";
  shown += url.substr(authority_start + at);
  return shown;
}

std::string request_url(std::string_view base, std::string_view path) {
  std::string url = trim_base_url(base);
  url += path;
  return url;
}

std::string encode_query_value(std::string_view value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    }
  }
  return out;
}

std::string pool_work_url(std::string_view pool_base_url, std::string_view address_text, std::string_view worker,
                          std::string_view sig) {
  std::string url = request_url(pool_base_url, kPoolWorkPath);
  url += "?address=";
  url += encode_query_value(address_text);
  url += "&worker=";
  url += encode_query_value(worker);
  url += "&sig=";
  url += encode_query_value(sig);
  return url;
}

std::string long_poll_url(std::string_view pool_base_url, std::uint64_t height) {
  return request_url(pool_base_url, kPoolLongPollPath) + "?height=" + std::to_string(height);
}

}  // namespace miner
