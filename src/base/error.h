// Errors as values. An Error is either empty (success) or a shared, immutable record with the
// full message text and an optional wrapped cause. Sentinel errors are created once and compared
// by identity, so callers test for a particular failure through any amount of wrapping.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ostrel::base {

class Error;
Error wrapText(const Error& inner, std::string text);

// Base of every error record. Derive from it to carry typed details (status codes, ...) that
// callers can reach with Error::as<T>().
class ErrorData {
 public:
  explicit ErrorData(std::string text) : text_(std::move(text)) {}
  virtual ~ErrorData() = default;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  friend class Error;
  friend Error wrapText(const Error& inner, std::string text);
  std::shared_ptr<const ErrorData> cause_;
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::shared_ptr<const ErrorData> data) : data_(std::move(data)) {}

  // A new error with the given message and no cause.
  static Error New(std::string text);
  // A record of a derived type, optionally wrapping a cause.
  template <class T, class... Args>
  static Error Make(Error cause, Args&&... args) {
    auto d = std::make_shared<T>(std::forward<Args>(args)...);
    d->cause_ = cause.data_;
    return Error(std::move(d));
  }

  explicit operator bool() const { return data_ != nullptr; }
  bool ok() const { return data_ == nullptr; }

  // The full message, wrapping prefixes included; empty for no error.
  const std::string& message() const;
  // The wrapped error, or an empty Error.
  Error cause() const;
  // True when this error or any error it wraps is the same record as target.
  bool is(const Error& target) const;
  // The first record in the chain of type T, or nullptr.
  template <class T>
  const T* as() const {
    for (auto p = data_.get(); p != nullptr; p = p->cause_.get())
      if (auto t = dynamic_cast<const T*>(p)) return t;
    return nullptr;
  }

  // Identity comparison: two errors are equal when they are the same record.
  friend bool operator==(const Error& a, const Error& b) { return a.data_ == b.data_; }

 private:
  std::shared_ptr<const ErrorData> data_;
  friend Error wrapText(const Error& inner, std::string text);
};

// An error whose message is the given text and whose cause is inner. Use when the wrapping text
// is not the usual "prefix: inner" shape.
Error wrapText(const Error& inner, std::string text);

// "prefix: inner" with the inner error kept reachable. Returns no error when inner is empty.
inline Error wrap(const Error& inner, std::string_view prefix) {
  if (!inner) return inner;
  return wrapText(inner, fmt::format("{}: {}", prefix, inner.message()));
}
template <class... Args>
Error wrap(const Error& inner, fmt::format_string<Args...> f, Args&&... args) {
  if (!inner) return inner;
  return wrap(inner, std::string_view(fmt::format(f, std::forward<Args>(args)...)));
}

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

inline bool is(const Error& err, const Error& target) { return err.is(target); }

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error, or an empty Error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace ostrel::base

template <>
struct fmt::formatter<ostrel::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ostrel::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message())
                                                      : std::string_view("<nil>"),
                                                    ctx);
  }
};
