// Error values and results.
//
// Failures travel as values: an Error carries the exact text the caller will
// see, and optionally a kind so that callers can recognise a failure by
// identity instead of by its text (the way "unknown tool" is recognised).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

// Identity of a family of errors. Define one as a static constant and compare
// by address.
struct ErrorKind {
  const char* name;
};

class Error {
 public:
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  bool Is(const ErrorKind& k) const { return kind_ == &k; }

  // Prefix + ": " + this message, keeping the kind (the way causes are wrapped).
  Error Wrap(std::string_view prefix) const {
    std::string m(prefix);
    m += ": ";
    m += message_;
    return Error(std::move(m), kind_);
  }

 private:
  std::string message_;
  const ErrorKind* kind_;
};

// Success, or an Error.
class Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e)) {}  // NOLINT: implicit by design
  static Status OK() { return Status(); }

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }
  const std::string& message() const { return err_->message(); }

 private:
  std::optional<Error> err_;
};

// A value of T, or an Error.
template <typename T>
class Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}      // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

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
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
