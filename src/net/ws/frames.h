// WebSocket framing for the server's own reads and writes after the upgrade:
// parsing the headers of client frames (always masked) and building the
// headers of server frames (never masked, never fragmented). Pure functions;
// any thread.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quivane::net::ws {

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Control frames carry at most this many payload bytes.
inline constexpr size_t kMaxControlPayload = 125;
// The longest header of a server frame: two bytes and a 64-bit length.
inline constexpr size_t kMaxServerHeader = 10;
// The longest header of a client frame: a server header and the mask.
inline constexpr size_t kMaxClientHeader = 14;

struct FrameHeader {
  bool fin = false;
  bool compressed = false;  // the first frame of a compressed message
  uint8_t opcode = 0;
  uint64_t length = 0;      // payload bytes
  size_t headerLength = 0;  // bytes before the payload
  uint8_t mask[4] = {0, 0, 0, 0};
};

enum class ParseOutcome { kFrame, kNeedMore, kProtocolError };

// Parses the header of a client frame from the `size` bytes at `data`.
// kNeedMore: the header is not complete yet. kProtocolError: the frame breaks
// the protocol for a client (unmasked, reserved bits set without an agreed
// extension, unknown opcode, a fragmented or oversized control frame);
// `*error` then tells which. With `compressionAgreed` the first reserved bit
// may mark a text or binary frame as compressed.
ParseOutcome ParseClientHeader(const uint8_t* data, size_t size, FrameHeader& header,
                               boost::system::error_code* error, bool compressionAgreed = false);

// Copies `n` payload bytes from `src` to `dst` (which may be the same),
// unmasking them; `offset` is the position of src[0] within the frame's
// payload, so a payload can be unmasked in pieces.
void Unmask(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t mask[4], uint64_t offset);

// Writes the header of a final, unmasked server frame into `out` (at least
// kMaxServerHeader bytes) and returns its length.
size_t WriteServerHeader(uint8_t* out, Opcode opcode, uint64_t payloadLength);

// The payload of a close frame answering a peer's close: its code, or
// nothing when the peer's close had none.
std::string ClosePayload(std::optional<uint16_t> code);

// Whether a peer may send this close code.
bool IsValidCloseCode(uint16_t code);

// Checks the (unmasked) payload of a peer's close frame: empty, or a code a
// peer may send followed by a reason in UTF-8. Gives the code (none for an
// empty payload); a payload that breaks the protocol sets `*error`.
std::optional<uint16_t> ParseClosePayload(std::string_view payload,
                                          boost::system::error_code* error);

}  // namespace quivane::net::ws
