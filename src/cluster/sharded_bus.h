// The cluster's message bus over one or several Redis shards: each type's
// messages go to one shard's stream (chosen by cluster/shard_map.h), so a
// type keeps one total order, and this server reads every shard's stream.
// With one shard it is that shard's bus, positions included. I/O thread
// only; owns one StreamBus per shard.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pubsub/message_relay.h"
#include "cluster/redis_url.h"
#include "cluster/stream_bus.h"

namespace quivane::cluster {

class ShardedBus final : public MessageRelay {
 public:
  // One bus per endpoint, in the order given: every server of the cluster
  // must be given the same list in the same order (each shard's record is
  // checked at Start). `options` apply to every shard.
  ShardedBus(boost::asio::any_io_executor executor, std::vector<RedisEndpoint> shards,
             StreamBusOptions options);
  ~ShardedBus() override;

  // Starts the shards one after another; the first error ends the start.
  boost::asio::awaitable<Error> Start(Deliver deliver) override;
  // Each shard's stream is an order of its own (messages of two types on
  // two shards have no order between them), with its own epoch and keys:
  // the dispatcher keeps a history per shard, and a position of every type
  // carries a place in each.
  size_t StreamCount() const override { return shards_.size(); }
  size_t StreamOf(const std::string& type) const override;
  uint64_t epoch(size_t stream) const override { return shards_[stream]->epoch(); }
  uint64_t startKey(size_t stream) const override { return shards_[stream]->startKey(); }
  std::optional<uint64_t> startNumber(size_t stream) const override {
    return shards_[stream]->startNumber();
  }
  std::unique_ptr<RelayCursor> ReadAfter(size_t stream, uint64_t key,
                                         std::optional<uint64_t> number) override;
  // Hands the message to its type's shard (no frame of its own: the
  // shard's publish is the one awaited).
  boost::asio::awaitable<void> Publish(
      std::string type, Message data,
      std::shared_ptr<pubsub::StoreReceipt> readBack = nullptr) override;
  uint64_t MaxMessageSize() const override;
  // Whether the type's shard is away.
  bool Away(const std::string& type) override;
  void Stop() override;

  // Shutdown: every shard's outbox within `limit` in all.
  boost::asio::awaitable<void> Flush(std::chrono::nanoseconds limit);
  // Health: each shard in turn; the first that fails says why, naming the
  // shard when there are several.
  boost::asio::awaitable<Error> CheckRedis();
  // The stream lag of every shard, added up into the metrics' gauge.
  boost::asio::awaitable<Error> RefreshLag();

  size_t shardCount() const { return shards_.size(); }
  StreamBus& shard(size_t index) { return *shards_[index]; }

 private:
  std::vector<std::shared_ptr<StreamBus>> shards_;
  Metrics* const metrics_;
};

}  // namespace quivane::cluster
