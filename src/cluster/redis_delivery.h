// Persistent mode in a cluster: events stored in Redis (RedisStore), and each
// connection's delivery task moving its id's waiting messages into the writer
// in runs under the id's lease, woken through Redis when any server stores
// for it.
// I/O thread only; owns the store, the wake-up reader and its connection.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/metrics.h"
#include "cluster/redis_link.h"
#include "cluster/redis_store.h"
#include "pubsub/delivery_wakeups.h"
#include "pubsub/persistence.h"
#include "base/subscriber_locks.h"

namespace quivane::cluster {

// Filled from the server's options (server/part_options.h), where the
// defaults and their reasons are.
struct RedisDeliveryOptions {
  RedisEndpoint endpoint;
  std::string prefix;
  // The pause between two deliveries to one connection is half of this.
  std::chrono::nanoseconds interval{};
  uint64_t ttlSeconds = 0;
  // Messages taken, handed over and acknowledged together by a delivery
  // without pacing.
  size_t runMessages = 0;
  // An idle delivery is woken through Redis; it also looks this often.
  std::chrono::nanoseconds idlePoll{};
  // Events that may wait while a group is stored, and their bytes; beyond
  // them Store waits. A group holds at most maxStoreGroup events.
  size_t maxWaitingStores = 0;
  size_t maxWaitingStoreBytes = 0;
  size_t maxStoreGroup = 0;
  // Another connection of the id holds the lease: ask again after this.
  std::chrono::nanoseconds busyRetry{};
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

class RedisDelivery final : public pubsub::Persistence,
                            public std::enable_shared_from_this<RedisDelivery> {
 public:
  RedisDelivery(boost::asio::any_io_executor executor, RedisDeliveryOptions options);

  // Connects the store and the wake-up reader; a Redis that cannot be
  // reached ends the process with the reason.
  boost::asio::awaitable<void> Open() override;
  // Stores an event, in the order of the calls: events that arrive while a
  // group is being stored go to Redis together, in one script. The call
  // waits only while too many events wait (so, with Redis away, the
  // dispatcher and every publisher are held back).
  boost::asio::awaitable<void> Store(const pubsub::Event& event) override;
  // Waits until the events taken so far are in Redis, or `limit` passed.
  boost::asio::awaitable<void> Flush(std::chrono::nanoseconds limit) override;
  boost::asio::awaitable<void> Deliver(std::shared_ptr<void> keepAlive, pubsub::StopSignal& stop,
                                       std::shared_ptr<pubsub::SubscriberWriter> writer,
                                       std::string subscriberId, std::string messageType) override;
  void Stop() override { Close(); }
  void Close() override;
  // The largest message Redis takes now; a publisher's larger one is
  // refused before it reaches Store.
  uint64_t MaxMessageSize() const override { return store_.maxBulkLength(); }
  // Health: Redis answers a PING on the store's connection.
  boost::asio::awaitable<Error> CheckStore() override;
  // Sets the gauge of waiting keys to the total length of every id's list in
  // Redis (the whole cluster's), read in small SCAN steps on the store's
  // connection; a refresh still running when the next is asked for goes on
  // alone.
  boost::asio::awaitable<void> RefreshWaitingKeys() override;

  uint64_t TEST_DeliveriesBegun() const override { return wakeups_.TEST_WatchesBegun(); }

 private:
  // One run: the id's oldest waiting messages handed to `writer` under the
  // id's lease, then the keys of those written to the socket removed.
  // kFailed: Redis answered an error (busy, loading...): ask again later.
  enum class Step { kDelivered, kStale, kBusy, kIdle, kFailed, kDisconnected };
  boost::asio::awaitable<Step> DeliverRun(const std::string& subscriberId, const std::string& token,
                                          pubsub::SubscriberWriter& writer, size_t maxMessages);
  // Keeps the lease of `token` alive while a run is handed over and
  // written; sets `leaseLost` when Redis says another holds it.
  boost::asio::awaitable<void> RenewWhile(std::shared_ptr<boost::asio::steady_timer> timer,
                                          std::string subscriberId, std::string token,
                                          std::shared_ptr<bool> leaseLost);
  boost::asio::awaitable<void> ReadWakeUps();
  // Stores the waiting events, group after group.
  boost::asio::awaitable<void> StoreWaiting();
  // With the idle-id limit: unsubscribes the ids it allows, looking every
  // quarter of the limit.
  boost::asio::awaitable<void> ForgetIdleIds();
  // Runs fan-out steps until the copies numbered up to `last` are in the
  // ids' lists; an error reply is asked again after a wait, doubling.
  boost::asio::awaitable<void> FanOutThrough(uint64_t last);
  // Runs fan-out steps until none is queued (one at a time).
  boost::asio::awaitable<void> FanOutLeftovers();
  // Takes out of the group in flight the events larger than Redis takes,
  // each logged and counted as a write error.
  void DropTooLarge(std::vector<RedisStore::TypedPayload>& group, size_t& groupBytes);
  void WakeDeliveries(const std::string& subscriberId);

  // Constant after construction.
  boost::asio::any_io_executor executor_;
  const RedisDeliveryOptions options_;
  const std::string origin_;

  RedisStore store_;
  std::shared_ptr<RedisLink> wakeLink_;  // blocks in XREAD: a connection of its own
  bool closed_ = false;
  bool countingWaiting_ = false;  // RefreshWaitingKeys runs
  uint64_t nextToken_ = 0;
  size_t runsInHand_ = 0;  // DeliverRun between taking a run and its acknowledgement

  // Whether Store may take one more event without waiting: the group in
  // flight counts as much as the events behind it.
  bool HasStoreRoom() const;

  // Events not yet stored in Redis, in order: those waiting, then the group
  // in flight; the bytes of both.
  std::vector<RedisStore::TypedPayload> waitingStores_;
  size_t inFlightStores_ = 0;
  size_t waitingStoreBytes_ = 0;
  bool storing_ = false;  // StoreWaiting runs
  bool fanningOut_ = false;  // the group in flight is stored and being fanned out
  bool fanningOutLeftovers_ = false;
  uint64_t storedGroups_ = 0;
  // Redis answered that it cannot store now; logged once until it can.
  bool storeNotNowLogged_ = false;
  boost::asio::steady_timer storeRetry_;
  // The dispatcher, while too many events wait.
  std::optional<boost::asio::any_completion_handler<void()>> storeRoomWaiter_;

  // Deliveries of one id on this server take turns before they ask Redis
  // for the id's lease, so they do not compete for it over the network.
  SubscriberLocks turns_;

  // Idle delivery tasks by subscriber id, woken by a stored message.
  pubsub::DeliveryWakeups wakeups_;
};

}  // namespace quivane::cluster
