// Error values of the whole program: an operation returns an Error beside its
// result, and an empty Error means success. Errors are compared by identity,
// so two errors with the same text are still different values. An Error owns
// its immutable text (shared by its copies); any thread may use it.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

namespace quivane {

class Error {
 public:
  // The empty error: success.
  Error() = default;
  // A new error with this text, different from every other error.
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  explicit operator bool() const { return text_ != nullptr; }
  bool ok() const { return text_ == nullptr; }

  // The error's text; empty for success.
  const std::string& text() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }

  // Identity: a copy of an error equals the original, nothing else does.
  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

// Error with a formatted text, as in FormatError("error subscribing: {}", err.text()).
template <typename... Args>
Error FormatError(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A value and an error; on an error the value is empty (default-constructed).
template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace quivane

// An error formats as its text (in log lines: text of the server's own, with
// any client value in it escaped when the error was made).
template <>
struct fmt::formatter<quivane::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quivane::Error& error, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(error.text(), context);
  }
};
