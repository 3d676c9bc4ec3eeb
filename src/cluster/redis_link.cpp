// Reconnection and script loading over one RedisConnection at a time.
#include "cluster/redis_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/spawn.h"

namespace quivane::cluster {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Matches only the first word of the error, so a code appearing later in the text does not count.
bool IsTransientReply(std::string_view error) {
  for (std::string_view code : {"BUSY", "LOADING", "MASTERDOWN", "TRYAGAIN", "OOM", "MISCONF",
                                "READONLY", "NOREPLICAS", "CLUSTERDOWN"}) {
    // The code must be a whole word: "BUSY Redis is busy" matches and so does a bare "BUSY", but
    // "BUSYGROUP ..." does not, as the character after the code is 'G'.
    if (error.starts_with(code) && (error.size() == code.size() || error[code.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

RedisLink::RedisLink(asio::any_io_executor executor, RedisEndpoint endpoint,
                     RedisLinkOptions options, std::string role, std::vector<std::string> scripts)
    : executor_(executor),
      endpoint_(std::move(endpoint)),
      options_(options),
      role_(std::move(role)),
      scripts_(std::move(scripts)),
      backoff_(options_.backoffFirst, options_.backoffMax),
      ready_(executor),
      backoffTimer_(executor) {
  // Never expires by itself, so a waiter in Connected() wakes only when the timer is cancelled.
  ready_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<Error> RedisLink::Start() {
  auto self = shared_from_this();
  Error err = co_await ConnectOnce();
  if (err) {
    co_return FormatError("cluster: cannot connect to Redis at {}: {}", endpoint_.Describe(),
                          err.text());
  }
  co_return Error();
}

// One attempt, shared by Start and Reconnect. It works on a local connection and sets the members
// only once every step has succeeded, so a failed attempt leaves the link's state as it was.
asio::awaitable<Error> RedisLink::ConnectOnce() {
  auto connection = RedisConnection::Make(executor_, endpoint_);
  Error err = co_await connection->Connect(options_.connectTimeLimit);
  if (err) co_return err;
  std::vector<std::string> digests;
  for (const std::string& script : scripts_) {
    auto load = connection->Command({"SCRIPT", "LOAD", script}, options_.replyLimit);
    auto [reply, loadErr] = co_await std::move(load);
    if (loadErr) co_return loadErr;
    if (reply.IsError()) {
      connection->Close("SCRIPT LOAD failed");
      co_return FormatError("SCRIPT LOAD failed: {}", reply.str);
    }
    // Same order as scripts_, so one index finds both a script's text and its digest.
    digests.push_back(reply.str);
  }
  // Stop may have run during the awaits above. It closes only connection_, which this connection
  // is not yet, so it has to be closed here.
  if (stopped_) {
    connection->Close("stopped");
    co_return Error("stopped");
  }
  if (connectStep_) {
    // The step gets the connection itself, because the link's own commands cannot use it until
    // connection_ is set below.
    auto step = connectStep_(*connection);
    if (Error stepErr = co_await std::move(step)) {
      connection->Close(stepErr.text());
      co_return stepErr;
    }
    if (stopped_) {
      connection->Close("stopped");
      co_return Error("stopped");
    }
  }
  // No co_await from here to the end: a woken waiter finds the connection, its digests and its
  // generation changed together.
  maxBulkLength_ = connection->maxBulkLength();
  connection_ = std::move(connection);
  backoff_.Connected();
  digests_ = std::move(digests);
  ++generation_;
  ready_.cancel();
  ready_.expires_at(asio::steady_timer::time_point::max());
  co_return Error();
}

void RedisLink::Lost(std::shared_ptr<RedisConnection> connection, std::string reason) {
  // Several commands may fail on one connection: the first report drops it, and later ones, even
  // after a new connection stands, change nothing.
  if (connection_ != connection || stopped_) return;
  connection_.reset();
  lostReason_ = reason;
  Logf("cluster: lost the {} connection to Redis at {}: {}; reconnecting", OwnText(role_),
       OwnText(endpoint_.Describe()), OwnText(reason));
}

asio::awaitable<void> RedisLink::Reconnect() {
  auto self = shared_from_this();
  backoff_.Lost();
  while (!stopped_) {
    // The wait comes before every attempt, the first one included.
    backoffTimer_.expires_after(backoff_.Next());
    co_await backoffTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped_) break;
    // An empty Error means success, so this branch is the connected one.
    if (!co_await ConnectOnce()) {
      Logf("cluster: the {} connection to Redis at {} is back", OwnText(role_),
           OwnText(endpoint_.Describe()));
      break;
    }
  }
  reconnecting_ = false;
}

bool RedisLink::IsConnected(std::string* reason) {
  if (connection_ && connection_->IsConnected()) return true;
  if (stopped_) {
    if (reason) *reason = "stopped";
    return false;
  }
  if (connection_) Lost(connection_, connection_->endReason());
  if (!reconnecting_) {
    // Set before the spawn, so that further callers do not start a second loop; Reconnect clears
    // it when it ends.
    reconnecting_ = true;
    SpawnLogged(executor_, Reconnect(), "Redis reconnection");
  }
  if (reason) *reason = lostReason_;
  return false;
}

// Gives null only once the link is stopped; until then the caller waits, however long Redis is
// away.
asio::awaitable<std::shared_ptr<RedisConnection>> RedisLink::Connected() {
  for (;;) {
    if (stopped_) co_return nullptr;
    if (connection_ && connection_->IsConnected()) co_return connection_;
    if (connection_) Lost(connection_, connection_->endReason());
    if (!reconnecting_) {
      reconnecting_ = true;
      SpawnLogged(executor_, Reconnect(), "Redis reconnection");
    }
    // Waking up proves nothing by itself: Stop cancels this timer too, and a new connection may
    // already have ended, so the loop checks again.
    co_await ready_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<RedisResult> RedisLink::Command(std::vector<std::string> args,
                                                milliseconds extraWait) {
  auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<RedisConnection> connection = co_await Connected();
    if (!connection) co_return RedisResult{{}, Error("stopped")};
    // `args` is copied, not moved, as the next round may need it again. With a reply limit of 5s
    // and a block of 10s, the reply may take 15s.
    auto op = connection->Command(args, options_.replyLimit + extraWait);
    RedisResult result = co_await std::move(op);
    if (!result.err) co_return result;
    Lost(connection, result.err.text());
  }
}

asio::awaitable<RedisResult> RedisLink::Script(size_t index, std::vector<std::string> args) {
  auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<RedisConnection> connection = co_await Connected();
    if (!connection) co_return RedisResult{{}, Error("stopped")};
    // Checked in each round, as the next connection may report another limit. An argument of
    // exactly the limit is sent.
    for (const std::string& arg : args) {
      if (arg.size() > connection->maxBulkLength()) {
        RedisReply tooLarge;
        tooLarge.kind = RedisReply::Kind::kError;
        tooLarge.str = fmt::format(
            "{} an argument of {} bytes is larger than Redis takes "
            "(proto-max-bulk-len {})",
            kTooLargeReply, arg.size(), connection->maxBulkLength());
        // `err` stays empty here: callers must look at IsError() as well to notice the refusal.
        co_return RedisResult{std::move(tooLarge), Error()};
      }
    }
    // "0" declares no keys, so arguments {"a", "b"} become ARGV[1] and ARGV[2]. The digest is read
    // after Connected(), so it belongs to the connection in use.
    std::vector<std::string> command{"EVALSHA", digests_[index], "0"};
    command.insert(command.end(), args.begin(), args.end());
    auto op = connection->Command(std::move(command), options_.replyLimit);
    RedisResult result = co_await std::move(op);
    if (result.err) {
      Lost(connection, result.err.text());
      continue;
    }
    if (result.value.IsError() && result.value.str.starts_with("ERR Protocol error")) {
      // Redis closes the connection after this; the next one reads its
      // limits again before anything is sent.
      connection->Close(result.value.str);
      Lost(connection, result.value.str);
      continue;
    }
    // NOSCRIPT means that nothing ran, so sending the text now cannot run the script twice.
    if (result.value.IsError() && result.value.str.starts_with("NOSCRIPT")) {
      // Someone flushed the script cache: EVAL sends the text and caches it
      // again under the same digest.
      std::vector<std::string> eval{"EVAL", scripts_[index], "0"};
      eval.insert(eval.end(), args.begin(), args.end());
      auto evalOp = connection->Command(std::move(eval), options_.replyLimit);
      result = co_await std::move(evalOp);
      if (result.err) {
        Lost(connection, result.err.text());
        continue;
      }
    }
    // Other error replies, BUSY among them, go back to the caller, who decides whether to try
    // again.
    co_return result;
  }
}

void RedisLink::Stop() {
  // Set before the cancels: whoever they wake looks at this flag to tell a stop from a new
  // connection or the end of a backoff wait.
  stopped_ = true;
  if (connection_) connection_->Close("stopped");
  connection_.reset();
  ready_.cancel();
  backoffTimer_.cancel();
}

}  // namespace quivane::cluster
