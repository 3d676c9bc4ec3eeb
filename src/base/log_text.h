// Text as it goes into a log line. Values a client chose (payloads, message
// types, subscriber ids, paths, queries, headers) are cut short and have
// their control characters escaped, so that one entry stays one line of
// bounded size; the log argument types below say which kind a text is, so
// that the logger can refuse text of unknown origin. Pure functions and
// plain views; any thread.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quivane {

// At most this many bytes of a client's value go into a log line.
inline constexpr size_t kMaxClientTextBytes = 256;

// `text` as it goes into a log line: at most kMaxClientTextBytes of it, cut
// on a character boundary and followed by "…(<size> bytes)" when cut; line
// feeds, carriage returns and tabs as \n, \r, \t, other control bytes and
// bytes that are not UTF-8 as \xNN, C1 controls and the Unicode line and
// paragraph separators as \uNNNN. Reads only the bytes it keeps, so a
// payload of any size costs the same.
std::string ClientText(std::string_view text);

// A log argument (or an argument of an error text that may reach the log)
// holding a value a client chose: formatted as ClientText(text). A view:
// the text must outlive the call that formats it.
struct ClientValue {
  explicit ClientValue(std::string_view value) : text(value) {}
  std::string_view text;
};

// A log argument holding text of the server's own making (a setting, a
// system's error message, an error text whose client values were escaped
// when it was made): formatted as it is. A view, like ClientValue.
struct OwnText {
  explicit OwnText(std::string_view value) : text(value) {}
  std::string_view text;
};

}  // namespace quivane

template <>
struct fmt::formatter<quivane::ClientValue> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quivane::ClientValue& value, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(quivane::ClientText(value.text), context);
  }
};

template <>
struct fmt::formatter<quivane::OwnText> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quivane::OwnText& value, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(value.text, context);
  }
};
