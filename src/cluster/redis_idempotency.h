// The Idempotency-Keys of a cluster, shared in Redis: a key is claimed with
// SET NX before its request publishes, so that the same key sent to two
// servers publishes once, and the first answer replaces the claim for the
// window, so that every server answers a retry with it. This process's own
// table sits in front: requests with one key that come here at once wait for
// each other without a trip to Redis, and keys answered here are answered
// again from it. I/O thread only (the HTTP publisher's); owns its Redis link
// and its local table.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/errors.h"
#include "cluster/redis_link.h"
#include "cluster/redis_url.h"
#include "pubsub/idempotency.h"

namespace quivane::cluster {

// Filled from the server's options (server/part_options.h), where the
// defaults and their reasons are.
struct RedisIdempotencyOptions {
  // The start of the keys' names (the cluster's prefix, with the endpoint's
  // hash tag in a Redis Cluster).
  std::string prefix;
  size_t maxKeys = 0;  // of the local table; Redis holds each for the window
  std::chrono::nanoseconds window{};
  // A claim whose request has not answered within this time lapses (its
  // server may have died mid-publish): a request waiting for it is refused
  // with 503, and the key may be claimed again.
  std::chrono::nanoseconds claimLimit{};
  RedisLinkOptions link;
};

class RedisIdempotencyKeys final : public pubsub::IdempotencyKeys {
 public:
  RedisIdempotencyKeys(boost::asio::any_io_executor executor, RedisEndpoint endpoint,
                       RedisIdempotencyOptions options);
  ~RedisIdempotencyKeys() override;

  // The first connection (later ones are made as needed).
  boost::asio::awaitable<Error> Start();

  // While Redis cannot be reached, or answers with an error, the claim is
  // refused (`unavailable`): nothing may be published without it.
  boost::asio::awaitable<Claim> Take(const std::string& key) override;
  boost::asio::awaitable<void> Keep(const std::string& key, pubsub::KeptAnswer answer) override;
  boost::asio::awaitable<void> Release(const std::string& key) override;

  void Stop();

 private:
  // The name in Redis of a key (a digest: keys and types may be long).
  std::string RedisKey(const std::string& key) const;
  // What a claim of ours holds in Redis until its answer: this process and
  // the key, so that sending it again after a lost reply finds it ours.
  std::string ClaimValue(const std::string& key) const;

  boost::asio::any_io_executor executor_;
  const RedisIdempotencyOptions options_;
  const std::string origin_;  // this process, unique per start
  std::shared_ptr<RedisLink> link_;
  pubsub::LocalIdempotencyKeys local_;
};

}  // namespace quivane::cluster
