/*
 * Builds each frame by appending to one string, then moves it into MakeTextMessage. AppendHead
 * opens the object and writes the position but leaves the object open. Each caller's next piece
 * therefore starts with a comma, and the caller adds the closing brace.
 */
#include "pubsub/envelope.h"

#include <boost/beast/core/detail/base64.hpp>

#include "base/utf8.h"

namespace quivane::pubsub {

namespace base64 = boost::beast::detail::base64;

namespace {

void AppendBase64(std::string& out, std::string_view bytes) {
  const size_t at = out.size();
  // Grow to the padded size, 4 characters per 3 bytes begun (4 bytes take 8), encode in place,
  // then cut to the length written.
  out.resize(at + base64::encoded_size(bytes.size()));
  out.resize(at + base64::encode(out.data() + at, bytes.data(), bytes.size()));
}

void AppendHead(std::string& out, std::string_view position) {
  // Positions are ASCII digits, letters, ':' and '-': nothing to escape.
  out.append(R"({"pos":")");
  out.append(position);
  out.push_back('"');
}

}  // namespace

Message MakeEnvelope(std::string_view position, std::string_view type, const Message& data) {
  const std::string& payload = *data;
  std::string out;
  out.reserve(48 + position.size() + type.size() + payload.size() + payload.size() / 8);
  AppendHead(out, position);
  if (IsValidUtf8(type)) {
    out.append(R"(,"type":")");
    AppendJsonEscaped(out, type);
  } else {
    out.append(R"(,"typeBase64":")");
    AppendBase64(out, type);
  }
  // The type's value is still open here, so both branches begin with its closing quote.
  if (data.isText()) {
    out.append(R"(","text":")");
    AppendJsonEscaped(out, payload);
  } else {
    out.append(R"(","base64":")");
    AppendBase64(out, payload);
  }
  out.append("\"}");
  return MakeTextMessage(std::move(out));
}

Message MakeStartNotice(std::string_view position) {
  std::string out;
  AppendHead(out, position);
  out.append(R"(,"notice":"start"})");
  return MakeTextMessage(std::move(out));
}

Message MakeGapNotice(std::string_view position, std::optional<uint64_t> missed) {
  std::string out;
  AppendHead(out, position);
  out.append(R"(,"notice":"gap","missed":)");
  // An empty count becomes null, distinct from a known 0.
  out.append(missed ? std::to_string(*missed) : "null");
  out.push_back('}');
  return MakeTextMessage(std::move(out));
}

}  // namespace quivane::pubsub
