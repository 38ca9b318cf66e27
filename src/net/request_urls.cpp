#include "net/request_urls.h"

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
