// The inflater of compressed client messages, on arbitrary compressed
// bytes and a limit taken from the input: it never gives more than one byte
// past the limit, and what it inflates compresses and inflates back to
// itself; the compressor's output of the same bytes read as a message
// inflates back to them, within a limit of their size and not one byte less.
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/ws/deflate.h"

using namespace quivane::net::ws;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the limit, small enough to be crossed often.
  const uint64_t limit = (uint64_t{data[0]} << 8 | data[1]) * 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  std::string out;
  const InflateOutcome outcome = InflateMessage(bytes, limit, out);
  FUZZ_CHECK(out.size() <= limit + 1);
  if (outcome == InflateOutcome::kTooBig) FUZZ_CHECK(out.size() == limit + 1);
  if (outcome == InflateOutcome::kInflated) {
    FUZZ_CHECK(out.size() <= limit);
    if (std::optional<std::string> again = DeflateMessage(out)) {
      std::string back;
      FUZZ_CHECK(InflateMessage(*again, out.size(), back) == InflateOutcome::kInflated);
      FUZZ_CHECK(back == out);
    }
  }

  if (std::optional<std::string> compressed = DeflateMessage(bytes)) {
    FUZZ_CHECK(compressed->size() < bytes.size());
    std::string back;
    FUZZ_CHECK(InflateMessage(*compressed, bytes.size(), back) == InflateOutcome::kInflated);
    FUZZ_CHECK(back == bytes);
    FUZZ_CHECK(InflateMessage(*compressed, bytes.size() - 1, back) == InflateOutcome::kTooBig);
  }
  return 0;
}
