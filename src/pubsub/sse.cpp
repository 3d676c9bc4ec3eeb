/*
 * Builds the finished text of one server-sent event from a message or a notice, in a local string
 * that MakeTextMessage takes over. Both makers write the id line first, then their fields, then
 * the blank line that makes the reader dispatch the event. Nothing is kept between calls.
 */
#include "pubsub/sse.h"

#include <boost/beast/core/detail/base64.hpp>

#include "base/utf8.h"
#include "pubsub/envelope.h"

namespace quivane::pubsub {

namespace base64 = boost::beast::detail::base64;

namespace {

void AppendId(std::string& out, std::string_view position) {
  // A bare id line would reset the reader's last event ID, so without a position none is written.
  if (position.empty()) return;
  out.append("id: ");
  out.append(position);
  out.push_back('\n');
}

void AppendBase64Text(std::string& out, std::string_view bytes) {
  // Grown first because encode writes through a raw pointer, then cut to what it wrote: 4 bytes
  // take 8 characters.
  const size_t at = out.size();
  out.resize(at + base64::encoded_size(bytes.size()));
  out.resize(at + base64::encode(out.data() + at, bytes.data(), bytes.size()));
}

// {"type":...,"text"|"base64":...}: a message of every type without a
// position.
void AppendMessageJson(std::string& out, std::string_view type, const Message& data) {
  // Each piece leaves its string open and the next one closes it: type a with text b comes out as
  // {"type":"a","text":"b"}.
  if (IsValidUtf8(type)) {
    out.append(R"({"type":")");
    AppendJsonEscaped(out, type);
  } else {
    out.append(R"({"typeBase64":")");
    AppendBase64Text(out, type);
  }
  if (data.isText()) {
    out.append(R"(","text":")");
    AppendJsonEscaped(out, *data);
  } else {
    out.append(R"(","base64":")");
    AppendBase64Text(out, *data);
  }
  out.append("\"}");
}

}  // namespace

Message MakeSseMessage(std::string_view position, std::string_view type, const Message& data,
                       bool allTypes) {
  const std::string& payload = *data;
  std::string out;
  out.reserve(32 + position.size() + payload.size() + payload.size() / 8);
  AppendId(out, position);
  if (allTypes) {
    out.append("data: ");
    if (position.empty()) {
      AppendMessageJson(out, type, data);
    } else {
      out.append(*MakeEnvelope(position, type, data));
    }
    out.append("\n\n");
    return MakeTextMessage(std::move(out));
  }
  // A CR would end a line in the reader's parser and come out as a LF: such
  // text goes as bytes, like a message that is not UTF-8.
  if (!data.isText() || payload.find('\r') != std::string::npos) {
    out.append("event: binary\ndata: ");
    AppendBase64Text(out, payload);
    out.append("\n\n");
    return MakeTextMessage(std::move(out));
  }
  // The reader joins data lines with a LF, so "a\nb" goes as two lines. A payload ending in a LF
  // gets a last empty data line, which keeps that LF; an empty payload still gets one.
  size_t start = 0;
  for (;;) {
    const size_t end = payload.find('\n', start);
    out.append("data: ");
    out.append(payload, start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back('\n');
    if (end == std::string::npos) break;
    start = end + 1;
  }
  out.push_back('\n');
  return MakeTextMessage(std::move(out));
}

Message MakeSseNotice(std::string_view position, std::string_view name, const Message& notice) {
  std::string out;
  AppendId(out, position);
  out.append("event: ");
  out.append(name);
  out.append("\ndata: ");
  // Written as a single data line, so the notice must hold no line break.
  out.append(*notice);
  out.append("\n\n");
  return MakeTextMessage(std::move(out));
}

}  // namespace quivane::pubsub
