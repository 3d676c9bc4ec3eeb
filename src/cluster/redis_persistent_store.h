// Persistent mode in a cluster: the primitives of the store in Redis
// (RedisStore) for the persistent engine (persistent/persistent_engine.h). A run
// is taken under the id's lease, renewed while the writer writes it; idle
// deliveries are woken through Redis when any server stores for their id.
// With several Redis shards an id's subscriptions, queue, lease and wake-ups
// live on the shard of its id (cluster/shard_map.h), and each group of
// messages goes to every shard, which keeps what its own ids need: each
// shard on its own, from a backlog of its own, so a shard that stops
// answering holds back its own ids only.
// I/O thread only; owns per shard the store, the wake-up reader and its
// connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/metrics.h"
#include "cluster/redis_link.h"
#include "cluster/redis_store.h"
#include "cluster/shard_map.h"
#include "pubsub/persistence.h"
#include "persistent/persistent_engine.h"

namespace quivane::cluster {

// Filled from the server's options (server/part_options.h), where the
// defaults and their reasons are.
struct RedisDeliveryOptions {
  // The shards, in the cluster's order (one: a single Redis).
  std::vector<RedisEndpoint> endpoints;
  std::string prefix;
  uint64_t ttlSeconds = 0;
  // A group of stores holds at most this many events.
  size_t maxStoreGroup = 0;
  // With several shards: how long a group waits for a shard that has not
  // taken its oldest waiting group before the others go on without it,
  // and how much may wait in one shard's backlog (kBacklogBytesPerMessage
  // counted for each message beside its bytes) before every group waits
  // for it again.
  std::chrono::milliseconds shardWait{};
  size_t maxBacklogBytes = 0;
  // The wake-up reader: entries per read, and how long one blocking read
  // waits for news.
  uint32_t readBatch = 0;
  std::chrono::milliseconds blockTime{};
  RedisStoreOptions store;  // its prefix and TTL are the ones above
  RedisLinkOptions link;
  // An id with no connection for this long whose list expired is
  // unsubscribed; zero: ids stay subscribed for good.
  std::chrono::nanoseconds forgetIdsAfter{};
  // Whether a stored group counts as stored only once a replica has it
  // (WAIT 1, asking for replicaWaitTime at a time); each publisher then
  // waits for its own message.
  bool replicaWait = false;
  std::chrono::milliseconds replicaWaitTime{};
  // Null: nothing is counted.
  Metrics* metrics = nullptr;
};

// Persistent mode over Redis: the engine over a RedisPersistentStore.
std::shared_ptr<pubsub::Persistence> MakeRedisPersistence(boost::asio::any_io_executor executor,
                                                          pubsub::EngineOptions engine,
                                                          RedisDeliveryOptions options);

class RedisPersistentStore final : public pubsub::PersistentStore,
                                   public std::enable_shared_from_this<RedisPersistentStore> {
 public:
  RedisPersistentStore(boost::asio::any_io_executor executor, RedisDeliveryOptions options);

  // Connects every shard's store and wake-up reader; a Redis that cannot be
  // reached, or holds another place in the list of shards, ends the process
  // with the reason.
  boost::asio::awaitable<void> Open() override;
  // The group goes into every shard's backlog, which each shard stores in
  // order, one script at a time (consecutive groups together, up to
  // maxStoreGroup events); while a Redis cannot store now (busy,
  // loading...) its script is sent again after a wait, doubling. Stored,
  // a script's copies are fanned out to the ids' lists before the next.
  // Returns once every shard has stored the group, or (with several
  // shards) has let shardWait pass on its oldest group with room left in
  // its backlog: so publishers wait as while Redis is away only for a
  // single Redis, or once a shard's backlog is full. Receipts that wait
  // for their message to be stored are completed once every shard has it.
  boost::asio::awaitable<pubsub::GroupOutcome> StoreGroup(std::vector<pubsub::Event>& group,
                                                          bool& inStorage) override;
  boost::asio::awaitable<Joined> Join(const std::string& id, const std::string& type,
                                      pubsub::StopSignal& stop) override;
  void Left(const std::string& id, const std::string& type, const std::string& token) override;
  // With the idle-id limit the id is marked seen several times per limit
  // while connected, so no server unsubscribes it meanwhile.
  std::chrono::nanoseconds stillHereEvery() const override;
  boost::asio::awaitable<void> StillHere(const std::string& id, const std::string& type) override;
  // Under the id's lease, renewed until the run's hold ends.
  boost::asio::awaitable<pubsub::TakenRun> TakeRun(const std::string& id, const std::string& token,
                                                   size_t maxMessages) override;
  // Asked again while Redis answers that it cannot now (it is safe to run
  // twice), or the id's next delivery would send the run again. With the
  // replica wait it returns once a replica has the removal too.
  boost::asio::awaitable<Error> AcknowledgeThrough(const std::string& id, const std::string& token,
                                                   const pubsub::TakenRun& run, uint64_t through,
                                                   size_t written) override;
  // Every shard answers a PING on its store's connection.
  boost::asio::awaitable<Error> Check() override;
  // Sets the gauge of waiting keys to the total length of every id's list in
  // Redis (the whole cluster's, every shard), read in small SCAN steps on
  // the stores' connections; a refresh still running when the next is asked
  // for goes on alone.
  boost::asio::awaitable<void> RefreshWaitingKeys() override;
  // The largest message every shard takes now; a publisher's larger one is
  // refused before it reaches Store.
  uint64_t MaxMessageSize() const override;
  // While a shard's Redis answers that it cannot store now (refusing
  // writes, out of memory, loading...): an HTTP publisher is then told to
  // come back, as for a full disk, instead of waiting for an answer that
  // could only say "taken".
  bool RefusesWrites() const override;
  // Waits until the shards' backlogs are stored, or `deadline`.
  boost::asio::awaitable<void> Drain(std::chrono::steady_clock::time_point deadline) override;
  void LogNotStored(size_t inFlight, size_t waiting) override;
  void Stop() override;
  // What never reached Redis is given up (LogNotStored counted it).
  void Close(const std::vector<pubsub::Event>& leftovers) override { Stop(); }

 private:
  class Lease;
  // A group of events on its way to every shard.
  struct GroupOnItsWay {
    size_t events = 0;
    size_t shardsLeft = 0;  // whose backlog still holds it
    std::vector<bool> onShard;
    size_t failed = 0;
    std::chrono::steady_clock::time_point started;
    // Publishers waiting until it is stored (an HTTP publisher, the
    // replica wait).
    std::vector<std::shared_ptr<pubsub::StoreReceipt>> receipts;
  };
  // A shard's share of a group: the events it is to store.
  struct Share {
    std::shared_ptr<GroupOnItsWay> group;
    std::vector<RedisStore::TypedPayload> payloads;
    size_t bytes = 0;                             // as counted against maxBacklogBytes
    std::chrono::steady_clock::time_point since;  // when it joined the backlog
  };
  // One Redis of the cluster and what this server runs on it.
  struct Shard {
    Shard(boost::asio::any_io_executor executor, const RedisEndpoint& endpoint,
          RedisStoreOptions storeOptions, const RedisLinkOptions& linkOptions);
    const std::string where;  // the endpoint, for log lines
    RedisStore store;
    std::shared_ptr<RedisLink> wakeLink;  // blocks in XREAD: a connection of its own
    uint64_t storedGroups = 0;
    bool fanningOutLeftovers = false;
    // Redis answered that it cannot store now; logged once until it can.
    bool storeNotNowLogged = false;
    bool replicaWaitLogged = false;
    boost::asio::steady_timer storeRetry;
    size_t index = 0;
    // What waits to be stored here, oldest first (the front is under way
    // while the pump runs).
    std::deque<Share> backlog;
    size_t backlogBytes = 0;
    bool pumping = false;
  };
  Shard& ShardOfId(const std::string& id) { return *shards_[ShardOf(id, shards_.size())]; }
  // Stores the shard's backlog, one script at a time, until it is empty.
  boost::asio::awaitable<void> Pump(Shard& shard);
  // One script's events on one shard, numbered `groupNumber`, until they
  // are stored (or refused for good, or the store closed).
  boost::asio::awaitable<pubsub::GroupOutcome> StoreOnShard(
      Shard& shard, std::vector<RedisStore::TypedPayload> group, uint64_t groupNumber,
      bool& inStorage);
  // Every shard has the group (or refused it): counted, and its waiting
  // publishers read on.
  void Complete(GroupOnItsWay& group);
  // What a message costs in a shard's backlog beyond its bytes and type:
  // its entry in the share and the message's own allocation, about. Keeps
  // the backlog bounded in count as well as in bytes.
  static constexpr size_t kBacklogBytesPerMessage = 128;
  // Whether StoreGroup may go on without `shard` now: it has let shardWait
  // pass on its oldest group, and its backlog has room.
  bool MayGoOnWithout(const Shard& shard, std::chrono::steady_clock::time_point now) const;
  // With the replica wait: true once a replica of the shard has what the
  // connection numbered `storedOn` wrote; false when that connection was
  // replaced first (or the store closed).
  boost::asio::awaitable<bool> WaitForReplica(Shard& shard, uint64_t storedOn);
  // Keeps `lease` alive while a run is handed over and written; marks it
  // lost when Redis says another holds it.
  boost::asio::awaitable<void> RenewWhile(std::shared_ptr<Lease> lease, std::string subscriberId,
                                          std::string token);
  boost::asio::awaitable<void> ReadWakeUps(Shard& shard);
  // With the idle-id limit: unsubscribes the ids it allows, looking every
  // quarter of the limit.
  boost::asio::awaitable<void> ForgetIdleIds(Shard& shard);
  // Runs fan-out steps until the copies numbered up to `last` are in the
  // ids' lists; an error reply is asked again after a wait, doubling.
  boost::asio::awaitable<void> FanOutThrough(Shard& shard, uint64_t last);
  // Runs fan-out steps until none is queued (one at a time).
  boost::asio::awaitable<void> FanOutLeftovers(Shard& shard);
  // The shard came back without its data: the ids connected here whose
  // subscriptions it held are subscribed again, and every delivery looks
  // at its list again; the deliveries of those that cannot be are named in
  // the log and closed (kGone), so that their clients come back.
  boost::asio::awaitable<void> SubscribeAgain(Shard& shard);
  // Subscribes `id` to `type` on its shard (marking it seen, with the
  // idle-id limit), asking again while Redis answers that it cannot now.
  boost::asio::awaitable<Error> SubscribeOnShard(const std::string& id, const std::string& type,
                                                 pubsub::StopSignal* stop);
  // Takes out of the group the events larger than the shard takes, each
  // logged; returns how many.
  size_t DropTooLarge(Shard& shard, std::vector<RedisStore::TypedPayload>& group);

  // Constant after construction.
  boost::asio::any_io_executor executor_;
  const RedisDeliveryOptions options_;
  const std::string origin_;
  std::vector<std::unique_ptr<Shard>> shards_;

  bool closed_ = false;
  bool countingWaiting_ = false;  // RefreshWaitingKeys runs
  // The deliveries' tokens here (Join to Left), by id and type.
  std::map<std::pair<std::string, std::string>, std::set<std::string>> connected_;
  // Deliveries whose subscription a shard lost and SubscribeAgain could
  // not make again: their next TakeRun answers kGone.
  std::set<std::string> gone_;
  // With the replica wait: by delivery, the last run written whose
  // removal no replica confirmed before the master changed.
  struct WrittenMessage {
    uint64_t number = 0;
    Message message;
  };
  std::map<std::string, std::vector<WrittenMessage>> unconfirmed_;
  // Events handed on by StoreGroup and not yet stored on every shard.
  size_t eventsOnTheirWay_ = 0;
  // StoreGroup's and Drain's waits, each cancelled when a shard stores.
  boost::asio::steady_timer groupWait_;
  boost::asio::steady_timer drainWait_;
  uint64_t nextToken_ = 0;
};

}  // namespace quivane::cluster
