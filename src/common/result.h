// Result values that carry errors across module boundaries instead of exceptions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zg {

// An error is its text, "lower-case context: cause", built up by Wrap as it crosses layers.
struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}

  // Prefixes a context: Error("refused").Wrap("send request") reads "send request: refused".
  [[nodiscard]] Error Wrap(std::string_view context) const {
    std::string out;
    out.reserve(context.size() + 2 + text.size());
    out.append(context).append(": ").append(text);
    return Error(std::move(out));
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
