// Backslashes are left as they are: the aim is that a client cannot break or
// forge a log line, and JSON payloads, full of backslashes, stay readable.
#include "base/log_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"

namespace quivane {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHexByte(std::string& out, uint8_t byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

}  // namespace

std::string ClientText(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxClientTextBytes) + 32);
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t length = Utf8SequenceLength(text, i);
    if (i + std::max<size_t>(length, 1) > kMaxClientTextBytes) break;
    if (length == 0) {
      AppendHexByte(out, lead);
      length = 1;
    } else if (length == 1) {
      switch (lead) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (lead < 0x20 || lead == 0x7F) {
            AppendHexByte(out, lead);
          } else {
            out += static_cast<char>(lead);
          }
      }
    } else if (length == 2 && lead == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F, which terminals and some log readers obey (NEL
      // ends a line).
      out += fmt::format("\\u{:04x}", static_cast<uint8_t>(text[i + 1]));
    } else if (length == 3 && lead == 0xE2 && static_cast<uint8_t>(text[i + 1]) == 0x80 &&
               (static_cast<uint8_t>(text[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<uint8_t>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  if (i < text.size()) out += fmt::format("\u2026({} bytes)", text.size());
  return out;
}

}  // namespace quivane
