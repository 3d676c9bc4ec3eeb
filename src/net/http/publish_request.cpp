/*
 * Turns a publish request's Content-Type and body into the payloads to publish. ParsePublishBody
 * splits the header into media type and charset, then either hands the body to ParseBatch or takes
 * it whole as one message, checked as UTF-8 when it counts as text. Refusals come back as text in
 * `error`, which must be looked at before `messages`: a batch refused midway still holds the
 * messages read before the bad one. IdempotencyKeyOf is independent of the body.
 */
#include "net/http/publish_request.h"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/string.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/url.h"
#include "base/utf8.h"

namespace quivane::net {

namespace base64 = boost::beast::detail::base64;

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

struct MediaType {
  std::string type;                    // "text/plain", lower case
  std::optional<std::string> charset;  // lower case, quotes taken off
};

// `Text/Plain; Charset="UTF-8"` gives type "text/plain" and charset "utf-8". Parameters other than
// charset are skipped, and of several charsets the last counts.
MediaType ParseMediaType(std::string_view contentType) {
  MediaType media;
  size_t semicolon = contentType.find(';');
  media.type = Lower(TrimBlanks(contentType.substr(0, semicolon)));
  while (semicolon != std::string_view::npos) {
    const size_t start = semicolon + 1;
    semicolon = contentType.find(';', start);
    // With no further semicolon the length wraps to a huge number, which substr cuts to the rest
    // of the text; the loop then ends.
    std::string_view parameter = TrimBlanks(contentType.substr(start, semicolon - start));
    const size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (Lower(TrimBlanks(parameter.substr(0, equals))) != "charset") continue;
    std::string_view value = TrimBlanks(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    media.charset = Lower(value);
  }
  return media;
}

// Standard alphabet with padding, nothing else (no blanks, no line breaks):
// what the envelopes of resuming subscribers carry.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding may stand only in the last two places: of 8 characters, at index 6 or 7.
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
      continue;
    }
    // Refuses a character after padding, such as "QQ=A".
    if (padding > 0) return std::nullopt;
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet) return std::nullopt;
  }
  // decoded_size is an upper bound that ignores padding: "QUI=" reserves 3 bytes and decodes to 2,
  // so the resize below drops the spare one.
  std::string bytes(base64::decoded_size(text.size()), '\0');
  const auto [written, read] = base64::decode(bytes.data(), text.data(), text.size());
  bytes.resize(written);
  return bytes;
}

PublishBody ParseBatch(const std::string& body, size_t maxBatchMessages) {
  PublishBody parsed;
  parsed.batch = true;
  // Without exceptions, malformed JSON comes back as a discarded value. Invalid UTF-8 inside a
  // string is malformed too, so "text" members need no check of their own.
  nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_array()) {
    parsed.error = "the batch is not a JSON array";
    return parsed;
  }
  if (document.empty() || document.size() > maxBatchMessages) {
    parsed.error =
        fmt::format("a batch holds 1 to {} messages, not {}", maxBatchMessages, document.size());
    return parsed;
  }
  parsed.messages.reserve(document.size());
  for (size_t i = 0; i < document.size(); ++i) {
    nlohmann::json& item = document[i];
    const bool hasText = item.is_object() && item.contains("text");
    const bool hasBase64 = item.is_object() && item.contains("base64");
    // The size test also refuses an extra member beside a good one, as in {"text":"a","id":1}.
    if (!item.is_object() || item.size() != 1 || hasText == hasBase64) {
      parsed.error = fmt::format(
          "message {} of the batch is not an object with one member, \"text\" or \"base64\"", i);
      return parsed;
    }
    nlohmann::json& value = hasText ? item["text"] : item["base64"];
    if (!value.is_string()) {
      parsed.error = fmt::format("message {} of the batch is not a string", i);
      return parsed;
    }
    // A reference into the document, so that a text payload is moved out, not copied.
    std::string& text = value.get_ref<std::string&>();
    if (hasText) {
      parsed.messages.push_back(std::move(text));
    } else if (std::optional<std::string> bytes = DecodeBase64(text)) {
      parsed.messages.push_back(std::move(*bytes));
    } else {
      parsed.error = fmt::format("message {} of the batch is not base64", i);
      return parsed;
    }
  }
  return parsed;
}

}  // namespace

PublishBody ParsePublishBody(std::string_view contentType, std::string body,
                             size_t maxBatchMessages) {
  const MediaType media = ParseMediaType(contentType);
  if (media.type == kBatchMediaType) return ParseBatch(body, maxBatchMessages);
  PublishBody parsed;
  // A charset makes any type text: "application/xml" passes as raw bytes, but with "charset=utf-8"
  // it must be valid UTF-8.
  const bool text = media.type.starts_with("text/") || media.type == "application/json" ||
                    media.charset.has_value();
  if (text) {
    if (media.charset && *media.charset != "utf-8" && *media.charset != "us-ascii") {
      parsed.error = fmt::format("a text message must be UTF-8, not charset {}", *media.charset);
      return parsed;
    }
    if (!IsValidUtf8(body)) {
      parsed.error = "the body is not UTF-8, as its Content-Type says text is";
      return parsed;
    }
  }
  // An empty body is still one message, an empty one.
  parsed.messages.push_back(std::move(body));
  return parsed;
}

std::optional<std::string> IdempotencyKeyOf(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  const std::string_view key = *header;
  // A valid key is never empty, so the empty text can stand for a bad one.
  if (key.empty() || key.size() > kMaxIdempotencyKey) return std::string();
  for (char c : key) {
    // Refuses blanks and control characters; bytes above 0x7f fail one of the two tests whether
    // char is signed or not.
    if (c < 0x21 || c > 0x7e) return std::string();
  }
  return std::string(key);
}

}  // namespace quivane::net
