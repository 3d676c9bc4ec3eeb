// UTF-8 validity: whether bytes may go out in a WebSocket text frame, and
// where a well-formed sequence ends. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace quivane {

// Whether `bytes` are well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF). Empty text is valid.
bool IsValidUtf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence that starts at text[i], or 0 when
// the byte there does not begin one (a continuation byte, C0, C1, F5 and
// above, or a sequence cut short or broken).
size_t Utf8SequenceLength(std::string_view text, size_t i);

}  // namespace quivane
