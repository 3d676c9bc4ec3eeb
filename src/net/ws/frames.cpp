// WebSocket frame headers: the checks a server makes of a client's frames,
// and the headers of the frames it sends.
#include "net/ws/frames.h"

#include <boost/beast/websocket/error.hpp>

#include <cstring>

#include "base/utf8.h"

namespace quivane::net::ws {

namespace websocket = boost::beast::websocket;

// No state is kept between calls: after kNeedMore the caller passes the header again from its
// first byte, with more behind it. `header` may be partly filled by then, so its fields count only
// after kFrame. A bad opcode, reserved bit or missing mask is reported from the first two bytes
// alone.
ParseOutcome ParseClientHeader(const uint8_t* data, size_t size, FrameHeader& header,
                               boost::system::error_code* error, bool compressionAgreed) {
  auto fail = [error](websocket::error code) {
    *error = code;
    return ParseOutcome::kProtocolError;
  };
  if (size < 2) return ParseOutcome::kNeedMore;
  header.fin = (data[0] & 0x80) != 0;
  header.opcode = data[0] & 0x0F;
  // Compression is the only extension ever agreed: it marks the first
  // frame of a message, and leaves the other bits clear.
  header.compressed = (data[0] & 0x40) != 0;
  if ((data[0] & 0x30) != 0) return fail(websocket::error::bad_reserved_bits);
  if (header.compressed &&
      (!compressionAgreed || (header.opcode != kText && header.opcode != kBinary))) {
    return fail(websocket::error::bad_reserved_bits);
  }
  switch (header.opcode) {
    case kContinuation:
    case kText:
    case kBinary:
    case kClose:
    case kPing:
    case kPong:
      break;
    default:
      return fail(websocket::error::bad_opcode);
  }
  if ((data[1] & 0x80) == 0) return fail(websocket::error::bad_unmasked_frame);
  uint64_t length = data[1] & 0x7F;
  // `at` is where the mask key starts. Longer lengths are big-endian: 126 followed by 0x01 0x2C
  // gives 300, with the mask at byte 4.
  size_t at = 2;
  if (length == 126) {
    if (size < 4) return ParseOutcome::kNeedMore;
    length = (uint64_t{data[2]} << 8) | data[3];
    at = 4;
  } else if (length == 127) {
    if (size < 10) return ParseOutcome::kNeedMore;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | data[2 + i];
    // The protocol keeps the top bit of a 64-bit length zero, so an accepted length stays below
    // 2^63.
    if (length >> 63) return fail(websocket::error::bad_size);
    at = 10;
  }
  if (header.opcode >= kClose) {
    if (!header.fin) return fail(websocket::error::bad_control_fragment);
    if (length > kMaxControlPayload) return fail(websocket::error::bad_control_size);
  }
  if (size < at + 4) return ParseOutcome::kNeedMore;
  std::memcpy(header.mask, data + at, 4);
  header.length = length;
  header.headerLength = at + 4;
  return ParseOutcome::kFrame;
}

// Each chunk is loaded before it is stored, which lets `dst` equal `src`. With offset 5 the turned
// mask starts at mask[1]; 8 is a multiple of the mask's 4 bytes, so the same `wide` fits every
// chunk.
void Unmask(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t mask[4], uint64_t offset) {
  size_t i = 0;
  // Eight bytes at a time with the mask turned to the right phase; the rest
  // byte by byte.
  if (n >= 8) {
    uint8_t rotated[8];
    for (int k = 0; k < 8; ++k) rotated[k] = mask[(offset + k) & 3];
    uint64_t wide;
    std::memcpy(&wide, rotated, 8);
    for (; i + 8 <= n; i += 8) {
      uint64_t chunk;
      std::memcpy(&chunk, src + i, 8);
      chunk ^= wide;
      std::memcpy(dst + i, &chunk, 8);
    }
  }
  for (; i < n; ++i) dst[i] = src[i] ^ mask[(offset + i) & 3];
}

// The shortest length form is used: 125 takes 2 header bytes, 300 takes 4 (ending 126, 0x01, 0x2C)
// and 65536 takes 10.
size_t WriteServerHeader(uint8_t* out, Opcode opcode, uint64_t payloadLength) {
  out[0] = static_cast<uint8_t>(0x80 | opcode);
  if (payloadLength < 126) {
    out[1] = static_cast<uint8_t>(payloadLength);
    return 2;
  }
  if (payloadLength <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(payloadLength >> 8);
    out[3] = static_cast<uint8_t>(payloadLength);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(payloadLength >> (8 * (7 - i)));
  return 10;
}

std::string ClosePayload(std::optional<uint16_t> code) {
  if (!code) return {};
  return std::string{static_cast<char>(*code >> 8), static_cast<char>(*code & 0xFF)};
}

// The gap at 1004 to 1006, and 1015, hold codes that are reserved or only reported locally, never
// sent in a frame.
bool IsValidCloseCode(uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

// No code comes back both for an empty payload and for a broken one; only `*error` tells them
// apart. It is not cleared on success, so the caller must pass it in clear.
std::optional<uint16_t> ParseClosePayload(std::string_view payload,
                                          boost::system::error_code* error) {
  if (payload.empty()) return std::nullopt;
  if (payload.size() == 1) {
    *error = websocket::error::bad_close_size;
    return std::nullopt;
  }
  // The casts keep a signed char from extending its sign into the high byte: 0x03 0xE8 must give
  // 1000.
  const auto code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                                          static_cast<uint8_t>(payload[1]));
  if (!IsValidCloseCode(code)) {
    *error = websocket::error::bad_close_code;
    return std::nullopt;
  }
  if (!IsValidUtf8(payload.substr(2))) {
    *error = websocket::error::bad_close_payload;
    return std::nullopt;
  }
  return code;
}

}  // namespace quivane::net::ws
