/*
 * Hashes a key to a shard index and builds the Redis key names and error texts that depend on a
 * shard's place in the list. Indexes count from 0 in the code and from 1 in text, so index 1 of 3
 * reads "2 of 3".
 */
#include "cluster/shard_map.h"

#include <fmt/format.h>

#include "base/url.h"

namespace quivane::cluster {

size_t ShardOf(std::string_view key, size_t shardCount) {
  // A count of 0 ends here too, before it could reach the modulo below.
  if (shardCount <= 1) return 0;
  uint64_t hash = 14695981039346656037ull;
  for (char c : key) {
    // Where char is signed, a byte above 127 would otherwise sign-extend, and servers on different
    // platforms would pick different shards.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return static_cast<size_t>(hash % shardCount);
}

Error NameShard(const Error& err, size_t index, size_t shardCount) {
  if (!err || shardCount <= 1) return err;
  return FormatError("shard {} of {}: {}", index + 1, shardCount, err.text());
}

std::string ShardPrefix(std::string_view prefix, const RedisEndpoint& endpoint) {
  if (endpoint.hashTag.empty()) return std::string(prefix);
  // With tag "3.1", "a{b}" becomes "a%7Bb%7D{3.1}".
  return PercentEncodeOnly(prefix, "{}") + "{" + endpoint.hashTag + "}";
}

std::string ShardRecordKey(std::string_view prefix) { return fmt::format("{}:shards", prefix); }

std::string ShardRecordText(size_t index, size_t shardCount) {
  return fmt::format("{} of {}", index + 1, shardCount);
}

Error CheckShardRecord(const RedisReply& reply, size_t index, size_t shardCount,
                       std::string_view key, std::string_view where) {
  if (reply.IsError()) {
    return FormatError("cluster: Redis at {} cannot keep the shard record {}: {}", where, key,
                       reply.str);
  }
  const std::string ours = ShardRecordText(index, shardCount);
  // The whole text must match: a list grown from 2 to 3 is refused even by its first shard ("1 of
  // 2" against "1 of 3").
  if (reply.IsNil() || reply.str == ours) return Error();
  return FormatError(
      "cluster: Redis at {} is shard {} in --redis, but its record {} says \"{}\": every "
      "server needs the same --redis list in the same order (to change the list, stop every "
      "server and delete {} on every shard)",
      where, ShardRecordText(index, shardCount), key, reply.str, key);
}

}  // namespace quivane::cluster
