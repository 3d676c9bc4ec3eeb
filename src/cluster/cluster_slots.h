// Redis Cluster's key space as this server uses it: the hash slot of a key
// (CRC16 of its hash tag), the tags under which the cluster's streams and
// stores live, and each I/O thread's map of which master serves which slot
// (read with CLUSTER SLOTS from the seed nodes or any node known since).
// The functions are pure, any thread; a ClusterSlotMap belongs to the I/O
// thread that made it (one per thread and cluster, shared by its
// connections) and owns only its copy of the map.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "cluster/redis_url.h"
#include "cluster/shared_answer.h"

namespace quivane::cluster {

struct RedisReply;

inline constexpr uint16_t kClusterSlotCount = 16384;

// The slot Redis Cluster gives `key`: CRC16 (XMODEM) of its hash tag (the
// text between the first "{" and the first "}" after it, when not empty)
// or of the whole key, modulo 16384.
uint16_t KeyHashSlot(std::string_view key);

// The hash tag of part `index` of `count`: the first text "<index>.<k>"
// (k = 0, 1, ...) whose slot lies in the index-th count-th of the slot
// space, so that the parts spread over the masters as evenly as the slots
// do. Every server computes the same tags.
std::string PartTag(size_t index, size_t count);

// A master and the slots it serves, from CLUSTER SLOTS.
struct SlotRange {
  uint16_t first = 0;
  uint16_t last = 0;
  std::string host;
  uint16_t port = 0;
};

// CLUSTER SLOTS's reply as ranges (a master's empty address is `askedHost`,
// the node that answered, as the documentation says); an error when it is
// not that reply.
Result<std::vector<SlotRange>> ParseClusterSlots(const RedisReply& reply,
                                                 std::string_view askedHost);

class ClusterSlotMap : public std::enable_shared_from_this<ClusterSlotMap> {
 public:
  // The map of `endpoint`'s cluster (its seeds and credentials) on the
  // calling thread, made at the first call.
  static std::shared_ptr<ClusterSlotMap> ForThisThread(const RedisEndpoint& endpoint);

  explicit ClusterSlotMap(RedisEndpoint seeds);

  // The master of `slot` as the map says, reading the map first when it was
  // marked stale or is older than `maxAge`; an error when no node answered
  // with a map that covers the slot.
  boost::asio::awaitable<Error> MasterOf(boost::asio::any_io_executor executor, uint16_t slot,
                                         std::chrono::milliseconds timeLimit,
                                         std::chrono::milliseconds maxAge, std::string& host,
                                         uint16_t& port);
  // Some connection met MOVED, or was lost, or could not be made: the next
  // question reads the map again.
  void MarkStale() { stale_ = true; }

 private:
  boost::asio::awaitable<Error> Read(boost::asio::any_io_executor executor,
                                     std::chrono::milliseconds timeLimit);

  const RedisEndpoint seeds_;
  std::vector<SlotRange> ranges_;
  std::chrono::steady_clock::time_point readAt_{};
  bool stale_ = true;
  // "host:port" of the nodes the last reads could not connect to.
  std::set<std::string> unreachable_;
  std::unique_ptr<SharedAnswer> reading_;
};

}  // namespace quivane::cluster
