// Persistent mode's store in Redis, shared by the servers of a cluster; each
// step that touches several keys is one Lua script, so it happens whole or not
// at all (the key layout is described atop redis_store.cpp and in docs/cluster.md).
// I/O thread only; owns its Redis link.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/message.h"
#include "cluster/redis_link.h"
#include "cluster/shared_answer.h"

namespace quivane::cluster {

// Filled from the server's options (server/part_options.h), where the
// defaults and their reasons are.
struct RedisStoreOptions {
  std::string prefix;
  uint64_t ttlSeconds = 0;
  // The wake-up stream keeps about this many entries (XADD MAXLEN ~): a
  // server that falls further behind wakes all its deliveries instead.
  uint64_t wakeMaxLength = 0;
  // How long a lease lasts without renewal: a server that dies while
  // delivering blocks its id's deliveries on other servers at most this long.
  std::chrono::milliseconds leaseTime{};
  RedisLinkOptions link;
  // This Redis's place among the cluster's shards (cluster/shard_map.h):
  // checked against the shard's record at start.
  size_t shardIndex = 0;
  size_t shardCount = 1;
};

class RedisStore {
 public:
  RedisStore(boost::asio::any_io_executor executor, RedisEndpoint endpoint,
             RedisStoreOptions options);

  // Connects and checks the shard record; the reason when Redis cannot
  // serve, or serves another place in the list of shards.
  boost::asio::awaitable<Error> Start();
  void Stop();

  // `lost` is called (on the I/O thread, before anything else is sent on
  // that connection) when a new connection finds another data set than the
  // one before: the Redis restarted without its data (or was emptied), so
  // the subscriptions, lists and leases it held are gone. Set before Start.
  void OnDataLost(std::function<void()> lost) { dataLost_ = std::move(lost); }

  // Stores each event twice, under "all" and under its type, and queues
  // each copy for the fan-out to the ids subscribed to its type (FanOut).
  // One script: all of it or nothing. While Redis is away it waits. `group`
  // numbers the group within this server start: the same group sent again
  // (after a lost reply, or a reply that said Redis could not do it now)
  // does nothing the second time. Stored, `last` is the group's last
  // message number: its copies are in the ids' lists once FanOut's head
  // passed it.
  struct TypedPayload {
    std::string type;
    Message payload;
  };
  struct StoreOutcome {
    enum Kind {
      kStored,
      kNotNow,    // Redis cannot store now (BUSY, LOADING, OOM...): send it again later
      kRefused,   // Redis refuses these messages for good
      kTooLarge,  // a message is larger than Redis takes (maxBulkLength); nothing was sent
      kStopped,
    };
    Kind kind = kStored;
    std::string reason;
    uint64_t last = 0;
  };
  boost::asio::awaitable<StoreOutcome> Store(const std::vector<TypedPayload>& events,
                                             uint64_t group);

  // One fan-out step: the oldest queued copies appended to the lists of a
  // bounded number of their type's ids, and those ids woken. `head` is the
  // number of the oldest copy still queued (0: none); an error is Redis's
  // reply (busy, loading...): ask again later.
  struct FanOutStep {
    uint64_t head = 0;
    Error err;
  };
  boost::asio::awaitable<FanOutStep> FanOut();

  // Adds the lengths of up to about `batch` ids' lists, one step of a SCAN
  // over them from `cursor` (start with "0"): the next cursor ("0" once the
  // whole keyspace was seen) and the sum. A list seen twice by the SCAN
  // counts twice; good enough for a gauge.
  struct WaitingStep {
    std::string cursor;
    uint64_t keys = 0;
    Error err;
  };
  boost::asio::awaitable<WaitingStep> CountWaiting(const std::string& cursor, size_t batch);

  // Asks Redis to wait until a replica has every write of the store's
  // connection so far, at most `limit`: how many replicas have them.
  struct ReplicaCount {
    long long count = 0;
    Error err;
  };
  boost::asio::awaitable<ReplicaCount> WaitForReplica(std::chrono::milliseconds limit);
  // Counts the store connection's connections: a change means the writes
  // of the last one may not be on this Redis (after a failover).
  uint64_t linkGeneration() const { return link_->generation(); }

  // Redis's answer to a PING. At most one is in flight: a call while one
  // waits shares its answer; while Redis is away it fails at once (and a
  // new connection is being made).
  boost::asio::awaitable<Error> Ping();

  // Records that `id` is subscribed to `type` (idempotent). An error is
  // Redis's reply as it came.
  boost::asio::awaitable<Error> Subscribe(const std::string& id, const std::string& type);

  // With an idle-id limit: marks `id` as seen now (and, `subscribe`,
  // records its subscription to `type` as Subscribe does, and the type
  // among the id's, in the same script). An error is Redis's reply as it
  // came.
  boost::asio::awaitable<Error> Seen(const std::string& id, const std::string& type,
                                     bool subscribe);
  // Unsubscribes, from all their types, up to `batch` ids not seen for
  // `limit` whose list has expired (or was emptied): `forgotten` counts the
  // subscriptions removed, `lookedAt` the ids.
  struct Forgetting {
    uint64_t forgotten = 0;
    uint64_t lookedAt = 0;
    Error err;
  };
  boost::asio::awaitable<Forgetting> ForgetIdle(std::chrono::milliseconds limit, size_t batch);

  // The oldest live messages waiting for `id` (at most `maxMessages`),
  // taken under the id's lease: kBusy when another holder has the lease;
  // kEmpty when nothing waits (the lease is not kept); kStale when only keys
  // of expired messages were found so far (they are gone: ask again);
  // kMessages with the lease held by `token` for the lease time. `last` is
  // the number of the run's last key, which may be of a message that expired
  // meanwhile (so not among `messages`); `dataSet` names the data set it was
  // taken from, for its acknowledgement.
  struct Pending {
    uint64_t number = 0;
    Message message;
  };
  struct Run {
    enum Kind { kBusy, kEmpty, kStale, kMessages };
    Kind kind = kEmpty;
    uint64_t last = 0;
    std::string dataSet;
    std::vector<Pending> messages;
    Error err;
  };
  boost::asio::awaitable<Run> TakeRun(const std::string& id, const std::string& token,
                                      size_t maxMessages);

  // Removes the keys up to number `through` from the head of the id's list
  // and releases the lease, if `token` holds it or nobody does. Another
  // holder (ours expired) may be delivering those keys right now: they stay
  // (its run may not reach the socket), and errLeaseLost says so;
  // errRedisNotNow when Redis answered that it cannot now. A run of another
  // data set than the one Redis holds now (`dataSet`, the run's) removes
  // nothing: since Redis lost its data, the same numbers may name messages
  // stored after the loss (by a server that came first to the new data set,
  // before any raised its numbering).
  boost::asio::awaitable<Error> AcknowledgeThrough(const std::string& id, uint64_t through,
                                                   const std::string& token,
                                                   const std::string& dataSet);
  // Extends the lease of `token` by the lease time: kLost when another
  // holds it or it expired, kUnknown when Redis did not say (an error
  // reply, a lost connection): ask again.
  enum class Renewal { kRenewed, kLost, kUnknown };
  boost::asio::awaitable<Renewal> RenewLease(const std::string& id, const std::string& token);
  boost::asio::awaitable<void> ReleaseLease(const std::string& id, const std::string& token);

  // The key names, for readers and tests.
  std::string MessageKey(const std::string& number) const { return prefix_ + ":msg:" + number; }
  std::string QueueKey(const std::string& id) const { return prefix_ + ":queue:" + id; }
  std::string SubscriptionsKey(const std::string& type) const { return prefix_ + ":subs:" + type; }
  std::string LeaseKey(const std::string& id) const { return prefix_ + ":lease:" + id; }
  std::string WakeKey() const { return prefix_ + ":wake"; }
  std::string ShardKey() const { return prefix_ + ":shards"; }

  std::chrono::milliseconds leaseTime() const { return options_.leaseTime; }
  // The largest message Redis takes now (its proto-max-bulk-len).
  uint64_t maxBulkLength() const { return link_->maxBulkLength(); }

 private:
  const RedisStoreOptions options_;
  const std::string prefix_;
  const std::string ttlMs_;
  const std::string markerMs_;
  const std::string leaseMs_;
  const std::string wakeMaxLength_;
  // Unique per process start, so the markers of two servers never collide.
  const std::string origin_;
  const std::string where_;  // the endpoint, for error texts
  std::shared_ptr<RedisLink> link_;
  SharedAnswer ping_;
  // The name of this Redis's data set as the last connection found it
  // (`P:incarnation`); empty before the first.
  std::string dataSet_;
  std::function<void()> dataLost_;
  // The highest message number this server met here (stored, or in a run).
  uint64_t highestNumber_ = 0;

  // The link's connect step: names the data set, and tells of a new one.
  boost::asio::awaitable<Error> NameDataSet(RedisConnection& connection);
};

// The acknowledgement of a delivery whose lease another delivery holds now.
extern const Error errLeaseLost;
// A reply that says Redis cannot do it now but will later (BUSY, LOADING...).
extern const Error errRedisNotNow;

// A text unique to this process start (host-independent: random bits and
// the pid), for lease tokens and store markers.
std::string MakeOriginId();

}  // namespace quivane::cluster
