// Client frame headers against a plain reading of the framing rules, and
// unmasking in pieces against the byte-by-byte XOR.
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "net/ws/frames.h"

using namespace quivane::net::ws;

namespace {

// The header length the bytes announce, or 0 when too few bytes say.
size_t AnnouncedHeaderLength(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t form = data[1] & 0x7F;
  return form == 126 ? 8 : form == 127 ? 14 : 6;
}

void CheckHeader(const uint8_t* data, size_t size) {
  FrameHeader header;
  boost::system::error_code error;
  ParseOutcome outcome = ParseClientHeader(data, size, header, &error);
  if (outcome == ParseOutcome::kProtocolError) {
    FUZZ_CHECK(error);
    FUZZ_CHECK(size >= 2);
    // More bytes never turn a refusal into a frame: the refusal is
    // decided by the bytes read so far.
    return;
  }
  if (outcome == ParseOutcome::kNeedMore) {
    FUZZ_CHECK(size < AnnouncedHeaderLength(data, size) || size < 2);
    return;
  }
  size_t headerLength = AnnouncedHeaderLength(data, size);
  FUZZ_CHECK(header.headerLength == headerLength);
  FUZZ_CHECK(size >= headerLength);
  FUZZ_CHECK(header.fin == ((data[0] & 0x80) != 0));
  FUZZ_CHECK(header.opcode == (data[0] & 0x0F));
  FUZZ_CHECK((data[0] & 0x70) == 0);
  FUZZ_CHECK((data[1] & 0x80) != 0);
  uint64_t length = data[1] & 0x7F;
  if (headerLength > 6) {
    length = 0;
    for (size_t i = 2; i < headerLength - 4; ++i) length = (length << 8) | data[i];
  }
  FUZZ_CHECK(header.length == length);
  FUZZ_CHECK(length < (uint64_t{1} << 63));
  FUZZ_CHECK(std::memcmp(header.mask, data + headerLength - 4, 4) == 0);
  bool control = header.opcode >= kClose;
  FUZZ_CHECK(header.opcode <= kBinary || (header.opcode >= kClose && header.opcode <= kPong));
  if (control) FUZZ_CHECK(header.fin && header.length <= kMaxControlPayload);
  // Every shorter prefix needs more; none is refused.
  for (size_t n = 0; n < headerLength; ++n) {
    FrameHeader partial;
    boost::system::error_code partialError;
    FUZZ_CHECK(ParseClientHeader(data, n, partial, &partialError) != ParseOutcome::kFrame);
  }
}

void CheckUnmask(const uint8_t* data, size_t size) {
  if (size < 6) return;
  uint8_t mask[4];
  std::memcpy(mask, data, 4);
  size_t split = data[4] % (size - 5 + 1);
  const uint8_t* payload = data + 5;
  size_t n = size - 5;
  std::vector<uint8_t> expected(n);
  for (size_t i = 0; i < n; ++i) expected[i] = payload[i] ^ mask[i % 4];
  // In two pieces, out of place.
  std::vector<uint8_t> pieces(n);
  Unmask(pieces.data(), payload, split, mask, 0);
  Unmask(pieces.data() + split, payload + split, n - split, mask, split);
  FUZZ_CHECK(pieces == expected);
  // In place, and back again.
  std::vector<uint8_t> inPlace(payload, payload + n);
  Unmask(inPlace.data(), inPlace.data(), n, mask, 0);
  FUZZ_CHECK(inPlace == expected);
  Unmask(inPlace.data(), inPlace.data(), n, mask, 0);
  FUZZ_CHECK(std::memcmp(inPlace.data(), payload, n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckHeader(data, size);
  CheckUnmask(data, size);
  return 0;
}
