// Client-supplied values (payloads, message types, subscriber ids, failure
// texts quoting them) made fit for a log line: cut short and with control
// characters escaped, so that one entry stays one line of bounded size.
// Pure function; any thread.
#pragma once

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

}  // namespace quivane
