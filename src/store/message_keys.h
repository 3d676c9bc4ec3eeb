// Keys of the message store: message keys (save time and type) and
// subscription keys (type, separator, subscriber id), and the bound of the
// vacuum's stale range. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quivane {

// Message key: the save time in decimal nanoseconds since the epoch, a
// space, the message type ("%d%s%s" with " " in the middle).
std::string MessageKey(int64_t saveTimeNs, std::string_view messageType);

// getSubscriptionKeySeparator: a space, "&", the queue's name and ":".
std::string getSubscriptionKeySeparator(std::string_view queueName);

// The subscription key of (messageType, subscriberId):
// "subscriptions:" + messageType + separator + subscriberId.
std::string SubscriptionKey(std::string_view queueName, std::string_view messageType,
                            std::string_view subscriberId);

// The common start of every subscription key of `messageType`, i.e. its key
// with an empty subscriber id.
std::string SubscriptionKeyPrefix(std::string_view queueName, std::string_view messageType);

// The subscriber id held by a subscription record of `messageType`, given the
// key (which starts with SubscriptionKeyPrefix of that type) and its value.
// Subscribe stores the id as the value, because the key alone is ambiguous
// when a type or an id contains the separator text: the record belongs to
// this type only when its value equals the rest of the key. A record with an
// empty value (an empty id, or written without the id) counts when the rest
// of the key holds no separator, the only case in which it cannot belong to
// another type. Returns nullopt for a record of another type.
std::optional<std::string> SubscriberIdOfRecord(std::string_view queueName,
                                                std::string_view messageType, std::string_view key,
                                                std::string_view value);

// The first key past the vacuum's range, "<limitNs>!", for messages saved at
// nowNs - ttlSeconds s or earlier. The walk compares keys as bytes, which
// orders save times only among numbers of 19 digits (2001-09-09 onwards):
// when the bound falls before that, or ttlSeconds in nanoseconds leaves the
// signed 64-bit range, no message can be old enough and the result is
// nullopt (nothing to delete).
std::optional<std::string> LastStaleKey(int64_t nowNs, uint64_t ttlSeconds);

}  // namespace quivane
