// What an HTTP publish request (POST /publish/{type}) carries, read from
// its body as its Content-Type says, and the Idempotency-Key it may name:
//  - a batch media type (kBatchMediaType): a JSON array of messages, each
//    {"text":"..."} or {"base64":"..."}, published in the array's order;
//  - a text type (text/*, application/json, or any with a charset): one
//    message, which must be UTF-8;
//  - anything else, or none: one message of the bytes as they came.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quivane::net {

inline constexpr std::string_view kBatchMediaType = "application/vnd.quivane.batch+json";

// The longest Idempotency-Key taken: room for a UUID, a hash or a request
// id with a prefix, while a key in memory (and in Redis) stays small.
inline constexpr size_t kMaxIdempotencyKey = 255;

struct PublishBody {
  std::vector<std::string> messages;  // the payloads, in order
  bool batch = false;
  // Not empty: the request is refused with 400 and this text.
  std::string error;
};

// Reads `body` (moved from) as `contentType` says; a batch holds at least
// one message and at most `maxBatchMessages`.
PublishBody ParsePublishBody(std::string_view contentType, std::string body,
                             size_t maxBatchMessages);

// The Idempotency-Key header's value: nullopt when absent; an empty text
// when present but not 1 to kMaxIdempotencyKey visible ASCII characters
// (refused with 400).
std::optional<std::string> IdempotencyKeyOf(std::optional<std::string_view> header);

}  // namespace quivane::net
