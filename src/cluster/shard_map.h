// Several Redis shards behind one cluster: which shard a type or an id lives
// on, and the record by which each shard knows its place in the list, so that
// a server given another list refuses to start instead of splitting the
// cluster. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "cluster/redis_connection.h"

namespace quivane::cluster {

// The shard of `key` (a type in live mode, a subscriber id in persistent
// mode) among `shardCount`: FNV-1a (64 bits) of its bytes, modulo the
// count. Stable across builds and machines, as every server must agree.
size_t ShardOf(std::string_view key, size_t shardCount);

// The key prefix of one shard: the cluster's prefix as it is, or with a
// Redis Cluster part (an endpoint with a hash tag) that prefix with the tag
// after it ("quivane{3.1}"), so that every key of the part is on one slot
// and moves with it. There a "{" or "}" of the prefix itself is written
// "%7B" or "%7D" (the prefix has its "%" written "%25" already), so the
// part's tag is the one Redis hashes.
std::string ShardPrefix(std::string_view prefix, const RedisEndpoint& endpoint);

// Where a shard keeps its place: "<prefix>:shards", holding "<n> of <count>"
// (n from 1). Written by the first server that finds none (SET NX GET).
std::string ShardRecordKey(std::string_view prefix);
std::string ShardRecordText(size_t index, size_t shardCount);

// A shard's error, naming the shard when there are several ("shard 2 of 3:
// ..."); as it is with one.
Error NameShard(const Error& err, size_t index, size_t shardCount);

// The reply of `SET <key> <ShardRecordText> NX GET` on shard `index`, judged:
// an empty error when the shard had no record (it has ours now) or the same
// one; otherwise why this server must not start, naming the shard (`where`).
Error CheckShardRecord(const RedisReply& reply, size_t index, size_t shardCount,
                       std::string_view key, std::string_view where);

}  // namespace quivane::cluster
