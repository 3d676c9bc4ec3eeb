/*
 * Spreads one bus interface over a StreamBus per Redis shard. A type's hash picks the shard that
 * publishes it, while Start sets every shard reading into the same deliver callback, each message
 * stamped with its shard's index. That index is also the stream number StreamOf and ReadAfter use,
 * so the order of shards_ must not change. At least one shard is needed.
 */
#include "cluster/sharded_bus.h"

#include <algorithm>

#include "cluster/shard_map.h"
#include "pubsub/position.h"

namespace quivane::cluster {

namespace asio = boost::asio;

ShardedBus::ShardedBus(asio::any_io_executor executor, std::vector<RedisEndpoint> shards,
                       StreamBusOptions options)
    : metrics_(options.metrics) {
  options.shardCount = shards.size();
  // Kept apart because options.prefix is overwritten on each turn; building on the last result
  // would pile one shard's tag onto the next.
  const std::string prefix = options.prefix;
  for (size_t i = 0; i < shards.size(); ++i) {
    options.shardIndex = i;
    options.prefix = ShardPrefix(prefix, shards[i]);
    shards_.push_back(std::make_shared<StreamBus>(executor, std::move(shards[i]), options));
  }
}

ShardedBus::~ShardedBus() { Stop(); }

asio::awaitable<Error> ShardedBus::Start(Deliver deliver) {
  if (shards_.size() == 1) {
    auto start = shards_[0]->Start(std::move(deliver));
    co_return co_await std::move(start);
  }
  for (size_t i = 0; i < shards_.size(); ++i) {
    // Each message says which shard's order it is of.
    Deliver ofShard = [deliver, i](RelayedMessage message) {
      message.stream = static_cast<uint32_t>(i);
      return deliver(std::move(message));
    };
    auto start = shards_[i]->Start(std::move(ofShard));
    // Shards started before the failing one run on until Stop. The error goes out as it is, since
    // StreamBus::Start already names the Redis address.
    if (Error err = co_await std::move(start)) co_return err;
  }
  co_return Error();
}

size_t ShardedBus::StreamOf(const std::string& type) const { return ShardOf(type, shards_.size()); }

bool ShardedBus::Away(const std::string& type) {
  return shards_[ShardOf(type, shards_.size())]->Away(type);
}

std::unique_ptr<RelayCursor> ShardedBus::ReadAfter(size_t stream, uint64_t key,
                                                   std::optional<uint64_t> number) {
  // A StreamBus has a single stream, hence the 0.
  return stream < shards_.size() ? shards_[stream]->ReadAfter(0, key, number) : nullptr;
}

asio::awaitable<void> ShardedBus::Publish(std::string type, Message data,
                                          std::shared_ptr<pubsub::StoreReceipt> readBack) {
  // The shard is picked before `type` is moved away on the next line.
  StreamBus& bus = *shards_[ShardOf(type, shards_.size())];
  return bus.Publish(std::move(type), std::move(data), std::move(readBack));
}

uint64_t ShardedBus::MaxMessageSize() const {
  // The smallest limit holds for all, so a message's size is judged alike whatever its type's
  // shard.
  uint64_t limit = shards_[0]->MaxMessageSize();
  for (const auto& shard : shards_) limit = std::min(limit, shard->MaxMessageSize());
  return limit;
}

void ShardedBus::Stop() {
  for (auto& shard : shards_) shard->Stop();
}

asio::awaitable<void> ShardedBus::Flush(std::chrono::nanoseconds limit) {
  // The shards send side by side; waiting for one after the other costs
  // no more than the slowest.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto& shard : shards_) {
    // With a limit of 5s, a first shard that takes 3s leaves the second 2s. At zero Flush is still
    // called, so the shard logs what it could not send.
    const auto left = std::max<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now(), std::chrono::nanoseconds::zero());
    auto flush = shard->Flush(left);
    co_await std::move(flush);
  }
}

asio::awaitable<Error> ShardedBus::CheckRedis() {
  for (size_t i = 0; i < shards_.size(); ++i) {
    auto check = shards_[i]->CheckRedis();
    if (Error err = co_await std::move(check)) co_return NameShard(err, i, shards_.size());
  }
  co_return Error();
}

asio::awaitable<Error> ShardedBus::RefreshLag() {
  // A lone StreamBus sets the gauge itself.
  if (shards_.size() == 1) {
    auto refresh = shards_[0]->RefreshLag();
    co_return co_await std::move(refresh);
  }
  uint64_t lag = 0;
  for (auto& shard : shards_) {
    auto refresh = shard->RefreshLag();
    // A failing shard leaves the gauge at its previous value rather than showing a partial sum.
    if (Error err = co_await std::move(refresh)) co_return err;
    lag += shard->lag();
  }
  if (metrics_) metrics_->SetStreamLag(static_cast<double>(lag));
  co_return Error();
}

}  // namespace quivane::cluster
