// The prefix state record: any bytes either decode or give an error of the
// documented form; a decoded state re-encodes to a record that decodes to
// the same state, and an encoded record is a fixed point (decoding and
// encoding it again gives the same bytes); records that are already in the
// encoder's form are reproduced byte for byte.
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "prefixqueue/queue_state.h"

using namespace quivane::prefixqueue;

namespace {

void CheckEncoded(const queue& state) {
  std::string record = EncodeQueueState(state);
  auto [decoded, err] = DecodeQueueState(record);
  FUZZ_CHECK(err.ok());
  FUZZ_CHECK(decoded.Head == state.Head && decoded.Tail == state.Tail);
  FUZZ_CHECK(EncodeQueueState(decoded) == record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view record(reinterpret_cast<const char*>(data), size);
  auto [state, err] = DecodeQueueState(record);
  if (err) {
    FUZZ_CHECK(err.text().rfind("queue state record: ", 0) == 0);
    FUZZ_CHECK(state.Head == 0 && state.Tail == 0);
  } else {
    CheckEncoded(state);
    std::string canonical = EncodeQueueState(state);
    // A record with the encoder's exact bytes for the type and nothing
    // after the value is the encoder's record, when its integers are
    // minimal: re-encoding must give it back.
    if (record.size() == canonical.size() &&
        record.substr(0, 38) == std::string_view(canonical).substr(0, 38)) {
      bool minimal = true;
      // Integers of the value: a multi-byte integer with a leading zero byte,
      // or one below 0x80 written long, is not minimal.
      for (size_t i = 39; i + 1 < record.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(record[i]);
        if (b >= 0x80) {
          unsigned char next = static_cast<unsigned char>(record[i + 1]);
          if (next == 0 || (b == 0xff && next < 0x80)) minimal = false;
          i += static_cast<size_t>(-static_cast<int8_t>(b));
        }
      }
      if (minimal && record[38] == canonical[38]) FUZZ_CHECK(canonical == record);
    }
  }
  // A state made of the input's first bytes survives the round trip.
  queue made;
  if (size >= 16) {
    std::memcpy(&made.Head, data, 8);
    std::memcpy(&made.Tail, data + 8, 8);
  }
  CheckEncoded(made);
  return 0;
}
