// Persistent mode in a cluster: the primitives of the store in Redis
// (RedisStore) for the persistent engine (pubsub/persistent_engine.h). A run
// is taken under the id's lease, renewed while the writer writes it; idle
// deliveries are woken through Redis when any server stores for their id.
// I/O thread only; owns the store, the wake-up reader and its connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/metrics.h"
#include "cluster/redis_link.h"
#include "cluster/redis_store.h"
#include "pubsub/persistence.h"
#include "pubsub/persistent_engine.h"

namespace quivane::cluster {

// Filled from the server's options (server/part_options.h), where the
// defaults and their reasons are.
struct RedisDeliveryOptions {
  RedisEndpoint endpoint;
  std::string prefix;
  uint64_t ttlSeconds = 0;
  // A group of stores holds at most this many events.
  size_t maxStoreGroup = 0;
  // The wake-up reader: entries per read, and how long one blocking read
  // waits for news.
  uint32_t readBatch = 0;
  std::chrono::milliseconds blockTime{};
  RedisStoreOptions store;  // its prefix and TTL are the ones above
  RedisLinkOptions link;
  // An id with no connection for this long whose list expired is
  // unsubscribed; zero: ids stay subscribed for good.
  std::chrono::nanoseconds forgetIdsAfter{};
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

  // Connects the store and the wake-up reader; a Redis that cannot be
  // reached ends the process with the reason.
  boost::asio::awaitable<void> Open() override;
  // One script per group; while Redis cannot store now (busy, loading...)
  // the group is sent again after a wait, doubling, so that the publishers
  // wait as while Redis is away. Stored, the group's copies are fanned out
  // to the ids' lists before the next group.
  boost::asio::awaitable<pubsub::GroupOutcome> StoreGroup(std::vector<pubsub::Event>& group,
                                                          bool& inStorage) override;
  boost::asio::awaitable<Joined> Join(const std::string& id, const std::string& type,
                                      pubsub::StopSignal& stop) override;
  // With the idle-id limit the id is marked seen several times per limit
  // while connected, so no server unsubscribes it meanwhile.
  std::chrono::nanoseconds stillHereEvery() const override;
  boost::asio::awaitable<void> StillHere(const std::string& id, const std::string& type) override;
  // Under the id's lease, renewed until the run's hold ends.
  boost::asio::awaitable<pubsub::TakenRun> TakeRun(const std::string& id, const std::string& token,
                                                   size_t maxMessages) override;
  // Asked again while Redis answers that it cannot now (it is safe to run
  // twice), or the id's next delivery would send the run again.
  boost::asio::awaitable<Error> AcknowledgeThrough(const std::string& id, const std::string& token,
                                                   const pubsub::TakenRun& run, uint64_t through,
                                                   size_t written) override;
  // Redis answers a PING on the store's connection.
  boost::asio::awaitable<Error> Check() override;
  // Sets the gauge of waiting keys to the total length of every id's list in
  // Redis (the whole cluster's), read in small SCAN steps on the store's
  // connection; a refresh still running when the next is asked for goes on
  // alone.
  boost::asio::awaitable<void> RefreshWaitingKeys() override;
  // The largest message Redis takes now; a publisher's larger one is
  // refused before it reaches Store.
  uint64_t MaxMessageSize() const override { return store_.maxBulkLength(); }
  void LogNotStored(size_t inFlight, size_t waiting) override;
  void Stop() override;
  // What never reached Redis is given up (LogNotStored counted it).
  void Close(const std::vector<pubsub::Event>& leftovers) override { Stop(); }

 private:
  class Lease;
  // Keeps `lease` alive while a run is handed over and written; marks it
  // lost when Redis says another holds it.
  boost::asio::awaitable<void> RenewWhile(std::shared_ptr<Lease> lease, std::string subscriberId,
                                          std::string token);
  boost::asio::awaitable<void> ReadWakeUps();
  // With the idle-id limit: unsubscribes the ids it allows, looking every
  // quarter of the limit.
  boost::asio::awaitable<void> ForgetIdleIds();
  // Runs fan-out steps until the copies numbered up to `last` are in the
  // ids' lists; an error reply is asked again after a wait, doubling.
  boost::asio::awaitable<void> FanOutThrough(uint64_t last);
  // Runs fan-out steps until none is queued (one at a time).
  boost::asio::awaitable<void> FanOutLeftovers();
  // Takes out of the group the events larger than Redis takes, each
  // logged; returns how many.
  size_t DropTooLarge(std::vector<RedisStore::TypedPayload>& group);

  // Constant after construction.
  boost::asio::any_io_executor executor_;
  const RedisDeliveryOptions options_;
  const std::string origin_;

  RedisStore store_;
  std::shared_ptr<RedisLink> wakeLink_;  // blocks in XREAD: a connection of its own
  bool closed_ = false;
  bool countingWaiting_ = false;  // RefreshWaitingKeys runs
  uint64_t nextToken_ = 0;
  bool fanningOutLeftovers_ = false;
  uint64_t storedGroups_ = 0;
  // Redis answered that it cannot store now; logged once until it can.
  bool storeNotNowLogged_ = false;
  boost::asio::steady_timer storeRetry_;
};

}  // namespace quivane::cluster
