// Errors as values: a message and the chain of causes beneath it.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace miner {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Wraps this error: `outer` becomes the message, the old message the first cause.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // "message: cause: cause", the form the mining loops print.
  std::string one_line() const;
  // The message, then "Caused by:" and one indented cause per line; the start-up form.
  std::string multi_line() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// Either a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error, for operations without a value.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace miner
