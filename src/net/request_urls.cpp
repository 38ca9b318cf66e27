/*
 * Builds and redacts URLs by cutting the text at its delimiters, without a general URL parser.
 * split_base decides where a base's query starts, for trimming as well as for building;
 * request_url, pool_work_url and long_poll_url all end in endpoint_url. Redaction masks the
 * password first, then the query of that result.
 */
#include "net/request_urls.h"

#include <algorithm>
#include <cctype>

namespace miner {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A base URL cut at its first "?": what comes before (the part endpoint paths go after) and
// the query after it. A base with a "#" anywhere, or without a "?", is all `front`.
struct BaseParts {
  // Both views point into the caller's base text, so they must not outlive it.
  std::string_view front;
  std::string_view query;
  bool has_query = false;
};

BaseParts split_base(std::string_view base) {
  const std::size_t mark = base.find('?');
  if (mark == std::string_view::npos || base.find('#') != std::string_view::npos) return {base, {}, false};
  return {base.substr(0, mark), base.substr(mark + 1), true};
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The base's front, trimmed, then `path`, then the base's query and `params` joined by "&".
std::string endpoint_url(std::string_view base, std::string_view path, std::string_view params) {
  const BaseParts parts = split_base(base);
  std::string url(without_trailing_slashes(parts.front));
  url += path;
  if (!parts.query.empty()) {
    url += '?';
    url += parts.query;
  }
  if (!params.empty()) {
    url += parts.query.empty() ? '?' : '&';
    url += params;
  }
  return url;
}

// `query` with every value ("=" to the next "&") shown as "***".
std::string redact_query(std::string_view query) {
  std::string shown;
  while (true) {
    // min turns "not found" into the query's size, which marks the last item and ends the loop. So
    // "a=1&b&c=2" becomes "a=***&b&c=***", and an empty query returns after one pass.
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view item = query.substr(0, end);
    const std::size_t equals = item.find('=');
    shown += item.substr(0, equals);
    if (equals != std::string_view::npos) shown += "=***";
    if (end == query.size()) return shown;
    shown += '&';
    query.remove_prefix(end + 1);
  }
}

// `url` with the password of its authority shown as "***" (see redact_url).
std::string redact_password(std::string_view url) {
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

}  // namespace

std::string trim_base_url(std::string_view url) {
  const BaseParts parts = split_base(url);
  std::string trimmed(without_trailing_slashes(parts.front));
  if (parts.has_query) {
    trimmed += '?';
    trimmed += parts.query;
  }
  return trimmed;
}

bool has_http_scheme(std::string_view url) {
  const std::size_t end = url.find("://");
  if (end == std::string_view::npos) return false;
  std::string scheme(url.substr(0, end));
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

std::string redact_url(std::string_view url) {
  std::string shown = redact_password(url);
  const std::size_t fragment = std::min(shown.find('#'), shown.size());
  const std::size_t mark = shown.find('?');
  // A "?" after the "#" belongs to the fragment and is left alone. With no "?" at all, mark is
  // npos, which also lands here.
  if (mark >= fragment) return shown;
  return shown.substr(0, mark + 1) + redact_query(std::string_view(shown).substr(mark + 1, fragment - mark - 1)) +
         shown.substr(fragment);
}

std::string request_url(std::string_view base, std::string_view path) { return endpoint_url(base, path, {}); }

std::string encode_query_value(std::string_view value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // A plain char may be negative, and its shift would then index outside kDigits. As unsigned,
    // byte 0xE9 splits into 14 and 9 and gives "%E9".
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
  std::string params = "address=";
  params += encode_query_value(address_text);
  params += "&worker=";
  params += encode_query_value(worker);
  params += "&sig=";
  params += encode_query_value(sig);
  return endpoint_url(pool_base_url, kPoolWorkPath, params);
}

std::string long_poll_url(std::string_view pool_base_url, std::uint64_t height) {
  return endpoint_url(pool_base_url, kPoolLongPollPath, "height=" + std::to_string(height));
}

}  // namespace miner
