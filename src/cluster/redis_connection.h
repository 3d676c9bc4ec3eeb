// One connection to Redis on hiredis's asynchronous interface, driven by the
// server's own I/O thread: an adapter of ours waits for the socket's read and
// write readiness with Asio, so no thread is added and no reply hops threads.
// Every method must be called on that thread (the executor given to Make).
// Owns its hiredis context; commands are pipelined, replies come in order.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/redis_url.h"
#include "base/errors.h"

struct redisAsyncContext;

namespace quivane::cluster {

class ClusterSlotMap;

// A reply, owned (hiredis frees its own as soon as the callback returns).
struct RedisReply {
  enum class Kind { kNil, kString, kStatus, kError, kInteger, kArray };
  Kind kind = Kind::kNil;
  std::string str;  // kString, kStatus, kError
  long long integer = 0;
  std::vector<RedisReply> elements;

  bool IsError() const { return kind == Kind::kError; }
  bool IsNil() const { return kind == Kind::kNil; }
};

using RedisResult = Result<RedisReply>;

// Redis's own default proto-max-bulk-len (512 MiB).
inline constexpr uint64_t kDefaultMaxBulkLength = uint64_t{512} << 20;

class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<RedisConnection> Make(boost::asio::any_io_executor executor,
                                               RedisEndpoint endpoint);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Connects (to the master the endpoint's sentinels name, if it has them,
  // checking with ROLE that it is one; with cluster seeds, to the master of
  // its hash tag's slot in the thread's slot map), then AUTH and SELECT as
  // the endpoint asks. On a Redis Cluster a reply MOVED ends the
  // connection (the command completes with an error, as if the connection
  // had been lost before it ran) so that its user connects anew through a
  // fresh map, and a reply ASK sends the command once more, after ASKING,
  // to the node it names (on a connection of its own, in order). Once: a connection
  // that is lost stays lost (make a new one). The error says which step
  // failed and why ("Connection refused", "AUTH: WRONGPASS ...", "timed out
  // after 5s").
  boost::asio::awaitable<Error> Connect(std::chrono::milliseconds timeLimit);

  // Sends one command, binary safe (the arguments are copied before this
  // returns). Completes with the reply (an error reply is a reply: IsError)
  // or with an Error when the connection ends first, in which case the
  // command may or may not have run. A reply that takes longer than
  // `replyLimit` ends the connection: a Redis that stopped answering is
  // treated as lost.
  template <typename Token>
  auto AsyncCommand(std::span<const std::string_view> args, std::chrono::milliseconds replyLimit,
                    Token&& token) {
    return boost::asio::async_initiate<Token, void(RedisResult)>(
        [this, args, replyLimit](auto handler) {
          StartCommand(args, replyLimit,
                       boost::asio::any_completion_handler<void(RedisResult)>(std::move(handler)));
        },
        token);
  }

  // The same for coroutines.
  boost::asio::awaitable<RedisResult> Command(std::vector<std::string> args,
                                              std::chrono::milliseconds replyLimit);

  bool IsConnected() const { return connected_; }
  // The largest argument this Redis takes (its proto-max-bulk-len, read
  // when connecting; Redis's default when it may not be read). Redis closes
  // a connection that sends a larger one.
  uint64_t maxBulkLength() const { return maxBulkLength_; }
  // Why the connection ended (empty while it lives).
  const std::string& endReason() const { return endReason_; }

  // Ends the connection: every command still waiting completes with an
  // error carrying `reason`. Closing twice is harmless.
  void Close(const std::string& reason);

 private:
  struct Watch;
  struct Pending;

  RedisConnection(boost::asio::any_io_executor executor, RedisEndpoint endpoint);

  // Where the sentinels (the first that answers) say the master is now,
  // into `master`. (A Result<> returned from this coroutine trips GCC 12's
  // -Wmaybe-uninitialized at -O3.)
  boost::asio::awaitable<Error> AskSentinels(std::chrono::milliseconds timeLimit,
                                             SentinelAddress& master);
  // The steps of Connect; each closes the connection with its reason when
  // it fails. Where to connect: the endpoint's host and port, or the master
  // its sentinels name, with the name resolved to an address.
  struct TcpTarget {
    std::string host;
    uint16_t port = 0;
    std::string address;  // numeric; empty for a Unix socket
  };
  boost::asio::awaitable<Error> FindTarget(std::chrono::milliseconds timeLimit, TcpTarget& target);
  // hiredis's context on the loop, once its socket is connected.
  boost::asio::awaitable<Error> OpenContext(const TcpTarget& target);
  // AUTH, SELECT (or PING), the largest bulk length, and with sentinels a
  // check that the target is still the master.
  boost::asio::awaitable<Error> Handshake(const TcpTarget& target,
                                          std::chrono::milliseconds remaining);
  void StartCommand(std::span<const std::string_view> args, std::chrono::milliseconds replyLimit,
                    boost::asio::any_completion_handler<void(RedisResult)> handler);
  void Complete(boost::asio::any_completion_handler<void(RedisResult)> handler, RedisResult result);
  void ArmWatchdog();
  // Redis Cluster: stops taking commands and closes soon, outside hiredis's
  // call stack (the slot moved).
  void EndSoon(const std::string& reason);
  // A command to send again elsewhere after an ASK reply.
  struct Redirected {
    std::string host;
    uint16_t port = 0;
    std::vector<std::string> args;
    std::chrono::milliseconds replyLimit{};
    boost::asio::any_completion_handler<void(RedisResult)> handler;
    bool asking = true;  // false: a WAIT that follows writes sent there
  };
  void Redirect(Redirected redirected);
  boost::asio::awaitable<void> RunRedirects();

  // hiredis callbacks (C linkage not needed: plain function pointers).
  static void OnConnect(const redisAsyncContext* context, int status);
  static void OnDisconnect(const redisAsyncContext* context, int status);
  static void OnReply(redisAsyncContext* context, void* reply, void* privdata);

  // Constant after construction.
  boost::asio::any_io_executor executor_;
  const RedisEndpoint endpoint_;

  // Owned by the I/O thread.
  redisAsyncContext* context_ = nullptr;  // null once freed by hiredis or by us
  std::shared_ptr<Watch> watch_;
  bool connected_ = false;
  uint64_t maxBulkLength_ = kDefaultMaxBulkLength;
  std::string endReason_;
  std::optional<boost::asio::any_completion_handler<void(Error)>> connectWaiter_;
  // When each command waiting for its reply must have it, in sending order
  // (replies come in that order).
  std::deque<Clock::time_point> deadlines_;
  boost::asio::steady_timer watchdog_;
  bool watchdogArmed_ = false;
  // Redis Cluster only: the thread's slot map, the connection for ASK
  // redirections (to `askTarget_`) and the commands waiting for it.
  std::shared_ptr<ClusterSlotMap> slotMap_;
  std::shared_ptr<RedisConnection> askConnection_;
  std::string askTarget_;
  std::string askHost_;
  uint16_t askPort_ = 0;
  // A redirected command ran there since the last WAIT: the next WAIT goes
  // there too, as WAIT counts the replicas that have its own client's
  // writes.
  bool askWrote_ = false;
  std::deque<Redirected> redirects_;
  bool redirecting_ = false;
};

// Filled from the server's options (server/part_options.h), where the
// defaults and their reasons are.
struct RedisLinkOptions {
  // Connecting (with AUTH and SELECT) may take this long.
  std::chrono::milliseconds connectTimeLimit{};
  // Any reply may take this long before the connection counts as lost.
  std::chrono::milliseconds replyLimit{};
  // Reconnection waits, doubling from the first to the last, jittered
  // (base/backoff.h).
  std::chrono::milliseconds backoffFirst{};
  std::chrono::milliseconds backoffMax{};
};

}  // namespace quivane::cluster
