// Our own UTF-8 validator rather than Beast's utf8_checker: that one is a
// detail of Beast's stream (not an interface it promises to keep), is built
// for data that arrives in pieces, reads words through a type-punned pointer,
// and once it meets one byte above 0x7F checks the rest of the buffer byte by
// byte. Published payloads are whole and mostly ASCII with the odd accented
// letter, and every one of them is checked on the I/O thread, so this one
// goes back to sixteen bytes a step after each multi-byte sequence.
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace quivane {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

}  // namespace

size_t Utf8SequenceLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  auto inRange = [&](size_t k, uint8_t low, uint8_t high) {
    return k < text.size() && byte(k) >= low && byte(k) <= high;
  };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return inRange(i + 1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // E0 excludes overlong forms, ED excludes the surrogates.
    const uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
    const uint8_t high = lead == 0xED ? 0x9F : 0xBF;
    return inRange(i + 1, low, high) && inRange(i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // F0 excludes overlong forms, F4 everything above U+10FFFF.
    const uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
    const uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
    return inRange(i + 1, low, high) && inRange(i + 2, 0x80, 0xBF) && inRange(i + 3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

bool IsValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* const end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      // An ASCII run: sixteen bytes a step, then byte by byte to its end.
      ++p;
      while (end - p >= 16) {
        uint64_t a;
        uint64_t b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        if (((a | b) & kHighBits) != 0) break;
        p += 16;
      }
      while (p < end && *p < 0x80) ++p;
      continue;
    }
    // A multi-byte sequence (Unicode's table 3-7): the lead byte sets the
    // length and the range of the second byte; later bytes are 80..BF.
    const uint8_t lead = *p;
    const ptrdiff_t left = end - p;
    if (lead >= 0xC2 && lead <= 0xDF) {
      if (left < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (left < 3) return false;
      const uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
      const uint8_t high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
      if (p[1] < low || p[1] > high || (p[2] & 0xC0) != 0x80) return false;
      p += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (left < 4) return false;
      const uint8_t low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
      const uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
      if (p[1] < low || p[1] > high || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) {
        return false;
      }
      p += 4;
    } else {
      return false;  // a continuation byte, C0, C1, or F5 and above
    }
  }
  return true;
}

}  // namespace quivane
