// Key formats of the message store. They must stay byte-exact: existing
// stores are read back with them, and the vacuum's byte comparison of
// decimal save times depends on them.
#include "store/message_keys.h"

#include <fmt/format.h>

#include <limits>

namespace quivane {
namespace {

constexpr std::string_view kSubscriptionsPrefix = "subscriptions:";
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
// The smallest save time with 19 decimal digits (2001-09-09 01:46:40 UTC);
// every later time up to the end of the signed 64-bit range has 19 too.
constexpr int64_t kFirstNineteenDigitNs = 1'000'000'000'000'000'000;

}  // namespace

std::string MessageKey(int64_t saveTimeNs, std::string_view messageType) {
  return fmt::format("{}{}{}", saveTimeNs, " ", messageType);
}

std::string getSubscriptionKeySeparator(std::string_view queueName) {
  return fmt::format(" &{}:", queueName);
}

std::string SubscriptionKeyPrefix(std::string_view queueName, std::string_view messageType) {
  std::string key(kSubscriptionsPrefix);
  key.append(messageType);
  key.append(getSubscriptionKeySeparator(queueName));
  return key;
}

std::string SubscriptionKey(std::string_view queueName, std::string_view messageType,
                            std::string_view subscriberId) {
  std::string key = SubscriptionKeyPrefix(queueName, messageType);
  key.append(subscriberId);
  return key;
}

std::optional<std::string> SubscriberIdOfRecord(std::string_view queueName,
                                                std::string_view messageType, std::string_view key,
                                                std::string_view value) {
  const std::string prefix = SubscriptionKeyPrefix(queueName, messageType);
  if (key.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = key.substr(prefix.size());
  if (value == rest) return std::string(rest);
  if (value.empty() &&
      rest.find(getSubscriptionKeySeparator(queueName)) == std::string_view::npos) {
    return std::string(rest);
  }
  return std::nullopt;
}

std::optional<std::string> LastStaleKey(int64_t nowNs, uint64_t ttlSeconds) {
  constexpr uint64_t kMaxTtlSeconds =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / kNanosecondsPerSecond);
  if (ttlSeconds > kMaxTtlSeconds) return std::nullopt;
  const int64_t ttlNs = static_cast<int64_t>(ttlSeconds) * kNanosecondsPerSecond;
  // Checked in two steps so that neither subtraction can overflow.
  if (nowNs < kFirstNineteenDigitNs) return std::nullopt;
  const int64_t limitNs = nowNs - ttlNs;
  if (limitNs < kFirstNineteenDigitNs) return std::nullopt;
  return fmt::format("{}{}", limitNs, "!");
}

}  // namespace quivane
