// One escaping loop for both kinds: plain runs are copied whole, since the
// envelope of every message a resuming subscriber receives passes through
// here on the I/O thread. The kind is a template argument so that the plain
// loop carries no test for the other one.
#include "base/json_text.h"

#include <cstdint>

#include "base/utf8.h"

namespace quivane {
namespace {

void AppendEscapedAscii(std::string& out, uint8_t c) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\r':
      out.append("\\r");
      break;
    case '\t':
      out.append("\\t");
      break;
    default:
      out.append("\\u00");
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
  }
}

template <bool kHtmlSafe>
bool IsPlainAscii(uint8_t c) {
  if (c < 0x20 || c == '"' || c == '\\') return false;
  if constexpr (kHtmlSafe) return c != '<' && c != '>' && c != '&';
  return true;
}

template <bool kHtmlSafe>
void AppendEscaped(std::string& out, std::string_view text) {
  size_t plain = 0;  // start of the run not yet copied
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      if (IsPlainAscii<kHtmlSafe>(c)) {
        ++i;
        continue;
      }
      out.append(text.substr(plain, i - plain));
      AppendEscapedAscii(out, c);
      plain = ++i;
      continue;
    }
    if constexpr (!kHtmlSafe) {
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      out.append(text.substr(plain, i - plain));
      out.append("\\ufffd");
      plain = ++i;
      continue;
    }
    if (length == 3 && c == 0xE2 && static_cast<uint8_t>(text[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(text[i + 2]) == 0xA8 || static_cast<uint8_t>(text[i + 2]) == 0xA9)) {
      out.append(text.substr(plain, i - plain));
      out.append(static_cast<uint8_t>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      plain = i + length;
    }
    i += length;
  }
  out.append(text.substr(plain));
}

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view text, JsonEscaping escaping) {
  if (escaping == JsonEscaping::kHtmlSafe) {
    AppendEscaped<true>(out, text);
  } else {
    AppendEscaped<false>(out, text);
  }
}

}  // namespace quivane
