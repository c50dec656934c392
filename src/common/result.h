// Result values that carry errors across module boundaries instead of exceptions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/failure.h"

namespace zg {

// An error is its text, "lower-case context: cause", built up by Wrap as it crosses layers, with
// its kind (what it means: common/failure.h), the peer's status and Retry-After carried along
// unchanged.
struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kOther;
  int status = 0;                 // the peer's HTTP status, when it answered with an error
  double retryAfterSeconds = -1;  // the peer's Retry-After in seconds; negative when it sent none

  Error() = default;
  explicit Error(std::string t, ErrorKind k = ErrorKind::kOther) : text(std::move(t)), kind(k) {}

  // Prefixes a context: Error("refused").Wrap("send request") reads "send request: refused".
  [[nodiscard]] Error Wrap(std::string_view context) const {
    std::string out;
    out.reserve(context.size() + 2 + text.size());
    out.append(context).append(": ").append(text);
    Error wrapped(std::move(out), kind);
    wrapped.status = status;
    wrapped.retryAfterSeconds = retryAfterSeconds;
    return wrapped;
  }
  // The same error of kind `k` unless it has a kind of its own already (kOther): a layer that
  // knows only where an error happened keeps what the layer below knew of it.
  [[nodiscard]] Error OrKind(ErrorKind k) const& {
    Error e = *this;
    if (e.kind == ErrorKind::kOther) e.kind = k;
    return e;
  }
  // The same error as another kind; the text is unchanged.
  [[nodiscard]] Error As(ErrorKind k) const& {
    Error e = *this;
    e.kind = k;
    return e;
  }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

}  // namespace zg
