// A Redis connection that comes back: commands wait while Redis is away and
// are sent again on the next connection (so each must be safe to run twice);
// Lua scripts are loaded on every connection and run by their digest.
// I/O thread only; owns its current RedisConnection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/backoff.h"
#include "cluster/redis_connection.h"
#include "cluster/redis_url.h"

namespace quivane::cluster {

// Whether an error reply says that Redis cannot do it now but will later:
// busy with a script, loading its data, a replica cut from its master, out
// of memory until eviction frees some, unable to save to disk. Anything
// else refuses the command itself, so sending it again would not help.
bool IsTransientReply(std::string_view error);

class RedisLink : public std::enable_shared_from_this<RedisLink> {
 public:
  // `role` names the connection in log lines; `scripts` are Lua texts,
  // addressed by their index in Script.
  RedisLink(boost::asio::any_io_executor executor, RedisEndpoint endpoint, RedisLinkOptions options,
            std::string role, std::vector<std::string> scripts);

  // The first connection: an error with the reason ("cluster: cannot connect
  // to Redis at redis://...: Connection refused") when Redis cannot serve.
  boost::asio::awaitable<Error> Start();

  // Sends `args` until a reply comes (an error reply is a reply). Fails only
  // once the link is stopped. `extraWait` lengthens the reply limit of a
  // command that blocks on the Redis side (XREAD BLOCK).
  boost::asio::awaitable<RedisResult> Command(
      std::vector<std::string> args,
      std::chrono::milliseconds extraWait = std::chrono::milliseconds(0));

  // Runs script `index` (EVALSHA, with its text again should Redis have
  // lost it) with no declared keys and `args` as ARGV. An argument larger
  // than Redis takes is not sent (Redis would close the connection, and
  // the same command sent again would close the next): the reply is then
  // an error beginning with kTooLargeReply.
  boost::asio::awaitable<RedisResult> Script(size_t index, std::vector<std::string> args);
  static constexpr std::string_view kTooLargeReply = "TOOLARGE";

  // The largest argument the current (or last) connection's Redis takes.
  uint64_t maxBulkLength() const { return maxBulkLength_; }

  // Ends the connection; waiting and later commands fail.
  void Stop();

  // Whether a connection stands now (a command would be sent at once);
  // when none does, a new one is being made (this starts it if need be) and
  // `reason` says why the last one ended.
  bool IsConnected(std::string* reason = nullptr);

  // Counts the connections made so far: a change tells a reader that it may
  // have missed what happened while the link was down.
  uint64_t generation() const { return generation_; }

  // A step run on every new connection (the first included) before any
  // command waiting for it is sent; a connection whose step fails is
  // dropped and made anew. Set before Start; its owner outlives the link's
  // work (Stop first).
  using ConnectStep = std::function<boost::asio::awaitable<Error>(RedisConnection&)>;
  void SetConnectStep(ConnectStep step) { connectStep_ = std::move(step); }

 private:
  boost::asio::awaitable<std::shared_ptr<RedisConnection>> Connected();
  boost::asio::awaitable<Error> ConnectOnce();
  boost::asio::awaitable<void> Reconnect();
  // By value: callers pass the member connection and its own end reason,
  // both gone once the member is reset.
  void Lost(std::shared_ptr<RedisConnection> connection, std::string reason);

  // Constant after construction.
  boost::asio::any_io_executor executor_;
  const RedisEndpoint endpoint_;
  const RedisLinkOptions options_;
  const std::string role_;
  const std::vector<std::string> scripts_;
  ConnectStep connectStep_;

  // Owned by the I/O thread.
  std::shared_ptr<RedisConnection> connection_;  // null while down
  std::vector<std::string> digests_;             // of scripts_, on this Redis
  uint64_t generation_ = 0;
  std::string lostReason_;
  uint64_t maxBulkLength_ = kDefaultMaxBulkLength;
  // A connection lost soon after it was made (say, cut by Redis for what
  // it was sent) does not start the backoff afresh.
  Backoff backoff_;
  bool reconnecting_ = false;
  bool stopped_ = false;
  // Waiters for a connection wait on this timer; a new connection (or Stop)
  // cancels it.
  boost::asio::steady_timer ready_;
  boost::asio::steady_timer backoffTimer_;
};

}  // namespace quivane::cluster
