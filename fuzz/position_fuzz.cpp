// A resuming subscriber's `after` position, and the envelopes it receives.
// Any text parses or is refused without harm, and what parses is written
// back to a text that parses to the same position; an envelope of any type
// and payload bytes is one JSON object that gives back exactly those bytes.
#include <boost/beast/core/detail/base64.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "pubsub/envelope.h"
#include "pubsub/position.h"

namespace pubsub = quivane::pubsub;

namespace {

std::string FromBase64(const std::string& text) {
  namespace base64 = boost::beast::detail::base64;
  std::string out(base64::decoded_size(text.size()), '\0');
  out.resize(base64::decode(out.data(), text.data(), text.size()).first);
  return out;
}

void CheckPosition(std::string_view text) {
  std::optional<pubsub::Position> position = pubsub::ParsePosition(text);
  if (!position) return;
  const std::string written = pubsub::FormatPosition(*position);
  std::optional<pubsub::Position> again = pubsub::ParsePosition(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->epoch == position->epoch && again->offset == position->offset &&
             again->ordinal == position->ordinal && again->streamForm == position->streamForm &&
             again->marks == position->marks);
  FUZZ_CHECK(pubsub::FormatPosition(*again) == written);
  // Only ASCII digits, hexadecimal letters, ':', '-' and '/': nothing to
  // escape in an envelope or a URL's query.
  for (char c : written) {
    FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '-' ||
               c == '/');
  }
}

void CheckEnvelope(std::string_view input) {
  // The type, a NUL, the payload.
  const size_t split = input.find('\0');
  const std::string type(input.substr(0, split));
  const std::string payload(split == std::string_view::npos ? "" : input.substr(split + 1));
  const quivane::Message data = quivane::MakeMessage(payload);
  const quivane::Message envelope = pubsub::MakeEnvelope("0123456789abcdef:1:1", type, data);
  FUZZ_CHECK(envelope.isText() && quivane::IsValidUtf8(*envelope));
  nlohmann::json parsed = nlohmann::json::parse(*envelope, nullptr, false);
  FUZZ_CHECK(parsed.is_object());
  FUZZ_CHECK(parsed["pos"] == "0123456789abcdef:1:1");
  if (quivane::IsValidUtf8(type)) {
    FUZZ_CHECK(parsed["type"].get<std::string>() == type);
  } else {
    FUZZ_CHECK(FromBase64(parsed["typeBase64"].get<std::string>()) == type);
  }
  if (data.isText()) {
    FUZZ_CHECK(parsed["text"].get<std::string>() == payload);
  } else {
    FUZZ_CHECK(FromBase64(parsed["base64"].get<std::string>()) == payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckPosition(input);
  CheckEnvelope(input);
  return 0;
}
