// Result<T>: a value or an Error. Operations that can fail return one;
// nothing throws across our own modules.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tessaro {

// What the code tests. Layers above add the kinds they need here, so one
// Error type crosses every layer.
enum class ErrorKind {
  Io,     // a file or system call failed
  Parse,  // a JSON text or record was refused
  NotFound,
  Invalid,  // an argument or input outside what is accepted
  Timeout,
  Cancelled,     // the program is stopping
  Offline,       // portal: no connection
  Unauthorized,  // portal: the pairing is gone
  Blocked,       // portal: this computer is blocked
  Rejected,      // portal: the request was refused
  Unavailable,   // portal: a temporary failure
};

struct Error {
  ErrorKind kind = ErrorKind::Io;
  std::string sentence;  // German, for a person; empty when nobody sees it
  std::string detail;    // English, for the log (errno text, curl code, path)

  static Error io(std::string detail) { return {ErrorKind::Io, {}, std::move(detail)}; }
  static Error parse(std::string detail) { return {ErrorKind::Parse, {}, std::move(detail)}; }
};

// `E` is Error everywhere but in the portal client, whose failures carry
// what a caller of the portal acts on (ApiResult).
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  [[nodiscard]] T& value() & { return std::get<0>(v_); }
  [[nodiscard]] const T& value() const& { return std::get<0>(v_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  [[nodiscard]] const E& error() const { return std::get<1>(v_); }
  [[nodiscard]] E&& take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result<void>: success carries nothing.
struct Ok {};

template <>
class [[nodiscard]] Result<void, Error> {
 public:
  Result() = default;
  Result(Ok) {}                                                     // NOLINT
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  [[nodiscard]] bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const Error& error() const { return error_; }
  [[nodiscard]] Error&& take_error() { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace tessaro
