// hiredis's asynchronous interface on the server's Asio event loop.
//
// Why asynchronous hiredis on our own adapter rather than the blocking
// interface on a thread of its own: the publish path waits for one XADD per
// message, so every hop between threads would sit on every publisher's
// critical path (on this 2-core machine a thread hand-over costs 20 to 50 us,
// see bench/README.md, against about 30 us for an XADD round trip over
// loopback), and a blocking reader thread would need a channel back into the
// I/O thread for every batch anyway. On the event loop a reply is parsed where
// its coroutine resumes, commands from many publishers are pipelined on one
// socket, and the cluster adds no thread of ours (only Asio's resolver thread
// when the Redis host is a name): the server stays lock-free.
//
// The adapter: hiredis asks for read and write readiness through its `ev`
// hooks; each hook arms one `async_wait` on a stream_descriptor over the
// context's socket (Asio's epoll re-arms on every wait, so readiness that
// came before the wait is still seen). The context may be freed inside
// redisAsyncHandleRead/Write (a lost connection); the cleanup hook then
// detaches the watch, which every wait handler checks before touching the
// context again.
#include "cluster/redis_connection.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <sys/socket.h>

#include <charconv>
#include <mutex>

#include "base/spawn.h"
#include "cluster/cluster_slots.h"

namespace quivane::cluster {

namespace asio = boost::asio;

// Read and write readiness of one hiredis context's socket.
struct RedisConnection::Watch : std::enable_shared_from_this<Watch> {
  explicit Watch(asio::any_io_executor executor) : descriptor(std::move(executor)) {}

  void ArmRead() {
    if (readArmed || context == nullptr) return;
    readArmed = true;
    descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](boost::system::error_code ec) {
                            self->readArmed = false;
                            if (ec || self->context == nullptr || !self->wantRead) return;
                            redisAsyncHandleRead(self->context);
                            if (self->context != nullptr && self->wantRead) self->ArmRead();
                          });
  }

  void ArmWrite() {
    if (writeArmed || context == nullptr) return;
    writeArmed = true;
    descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                          [self = shared_from_this()](boost::system::error_code ec) {
                            self->writeArmed = false;
                            if (ec || self->context == nullptr || !self->wantWrite) return;
                            redisAsyncHandleWrite(self->context);
                            if (self->context != nullptr && self->wantWrite) self->ArmWrite();
                          });
  }

  static void AddRead(void* data) {
    auto* watch = static_cast<Watch*>(data);
    watch->wantRead = true;
    watch->ArmRead();
  }
  static void DelRead(void* data) { static_cast<Watch*>(data)->wantRead = false; }
  static void AddWrite(void* data) {
    auto* watch = static_cast<Watch*>(data);
    watch->wantWrite = true;
    watch->ArmWrite();
  }
  static void DelWrite(void* data) { static_cast<Watch*>(data)->wantWrite = false; }
  // hiredis is freeing the context and will close the socket itself: give
  // the descriptor back without closing it (pending waits end aborted).
  static void Cleanup(void* data) {
    auto* watch = static_cast<Watch*>(data);
    watch->context = nullptr;
    watch->wantRead = watch->wantWrite = false;
    if (watch->descriptor.is_open()) watch->descriptor.release();
  }

  asio::posix::stream_descriptor descriptor;
  redisAsyncContext* context = nullptr;
  bool wantRead = false, wantWrite = false;
  bool readArmed = false, writeArmed = false;
};

// One command waiting for its reply; hiredis holds it as the callback's data.
struct RedisConnection::Pending {
  RedisConnection* connection;
  asio::any_completion_handler<void(RedisResult)> handler;
  std::vector<std::string> args;  // Redis Cluster only
  std::chrono::milliseconds replyLimit{};
};

namespace {

RedisReply Convert(const redisReply* reply) {
  RedisReply out;
  switch (reply->type) {
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::kString;
      out.str.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::kStatus;
      out.str.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::kError;
      out.str.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = reply->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::kArray;
      out.elements.reserve(reply->elements);
      for (size_t i = 0; i < reply->elements; ++i)
        out.elements.push_back(Convert(reply->element[i]));
      break;
    default:
      out.kind = RedisReply::Kind::kNil;
  }
  return out;
}

std::string ContextError(const redisAsyncContext* context, const char* fallback) {
  if (context->c.err != 0 && context->c.errstr[0] != '\0') return context->c.errstr;
  if (context->err != 0 && context->errstr != nullptr) return context->errstr;
  return fallback;
}

}  // namespace

std::shared_ptr<RedisConnection> RedisConnection::Make(asio::any_io_executor executor,
                                                       RedisEndpoint endpoint) {
  // hiredis writes with write(2): a write to a Redis that has just gone away
  // would raise SIGPIPE and end the whole server instead of failing the
  // connection. (Asio's own sockets send with MSG_NOSIGNAL already.)
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  return std::shared_ptr<RedisConnection>(
      new RedisConnection(std::move(executor), std::move(endpoint)));
}

RedisConnection::RedisConnection(asio::any_io_executor executor, RedisEndpoint endpoint)
    : executor_(executor), endpoint_(std::move(endpoint)), watchdog_(executor) {}

RedisConnection::~RedisConnection() { Close("connection closed"); }

void RedisConnection::Close(const std::string& reason) {
  if (endReason_.empty()) endReason_ = reason;
  connected_ = false;
  // The next connection reads the cluster's map again: whatever ended this
  // one (a master gone, a slot moved) may have changed it.
  if (slotMap_) slotMap_->MarkStale();
  if (askConnection_) askConnection_->Close(reason);
  watchdog_.cancel();
  if (context_ != nullptr) {
    redisAsyncContext* context = context_;
    context_ = nullptr;
    // Completes every pending command (with no reply), runs the cleanup hook.
    redisAsyncFree(context);
  }
  deadlines_.clear();
  if (connectWaiter_) {
    auto waiter = std::move(*connectWaiter_);
    connectWaiter_.reset();
    asio::post(executor_, [waiter = std::move(waiter), reason = endReason_]() mutable {
      std::move(waiter)(Error(reason));
    });
  }
}

asio::awaitable<Error> RedisConnection::Connect(std::chrono::milliseconds timeLimit) {
  auto self = shared_from_this();
  asio::steady_timer limit(executor_);
  limit.expires_after(timeLimit);
  std::weak_ptr<RedisConnection> weak = self;
  const std::string timedOut = fmt::format("timed out after {}ms", timeLimit.count());
  limit.async_wait([weak, timedOut](boost::system::error_code ec) {
    if (auto connection = weak.lock(); !ec && connection && !connection->connected_) {
      connection->Close(timedOut);
    }
  });
  // Each step closes the connection with its reason when it fails.
  TcpTarget target{endpoint_.host, endpoint_.port, {}};
  auto findTarget = FindTarget(timeLimit, target);
  if (Error err = co_await std::move(findTarget)) co_return err;
  auto open = OpenContext(target);
  if (Error err = co_await std::move(open)) co_return err;
  connected_ = true;
  auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(limit.expiry() - Clock::now());
  if (remaining.count() < 1) remaining = std::chrono::milliseconds(1);
  auto handshake = Handshake(target, remaining);
  if (Error err = co_await std::move(handshake)) co_return err;
  limit.cancel();
  co_return Error();
}

asio::awaitable<Error> RedisConnection::FindTarget(std::chrono::milliseconds timeLimit,
                                                   TcpTarget& target) {
  if (!endpoint_.clusterSeeds.empty()) {
    slotMap_ = ClusterSlotMap::ForThisThread(endpoint_);
    auto ask = slotMap_->MasterOf(executor_, KeyHashSlot(endpoint_.hashTag), timeLimit,
                                  endpoint_.clusterMapAge, target.host, target.port);
    Error askErr = co_await std::move(ask);
    if (!endReason_.empty()) co_return Error(endReason_);
    if (askErr) {
      Close(askErr.text());
      co_return Error(endReason_);
    }
  }
  if (!endpoint_.sentinels.empty()) {
    SentinelAddress master;
    auto ask = AskSentinels(timeLimit, master);
    Error askErr = co_await std::move(ask);
    if (!endReason_.empty()) co_return Error(endReason_);
    if (askErr) {
      Close(askErr.text());
      co_return Error(endReason_);
    }
    target.host = std::move(master.host);
    target.port = master.port;
  }
  if (!endpoint_.socketPath.empty()) co_return Error();
  boost::system::error_code numeric;
  target.address = asio::ip::make_address(target.host, numeric).to_string();
  if (!numeric) co_return Error();
  // A name is resolved here rather than by hiredis, whose lookup would
  // block the loop (Asio's resolver runs it on a thread of its own).
  asio::ip::tcp::resolver resolver(executor_);
  const std::string service = std::to_string(target.port);
  auto [ec, results] =
      co_await resolver.async_resolve(target.host, service, asio::as_tuple(asio::use_awaitable));
  if (!endReason_.empty()) co_return Error(endReason_);
  if (ec || results.empty()) {
    Close("cannot resolve " + target.host + ": " + ec.message());
    co_return Error(endReason_);
  }
  target.address = results.begin()->endpoint().address().to_string();
  co_return Error();
}

asio::awaitable<Error> RedisConnection::OpenContext(const TcpTarget& target) {
  redisAsyncContext* context = endpoint_.socketPath.empty()
                                   ? redisAsyncConnect(target.address.c_str(), target.port)
                                   : redisAsyncConnectUnix(endpoint_.socketPath.c_str());
  if (context == nullptr) {
    Close("out of memory");
    co_return Error(endReason_);
  }
  if (context->err != 0) {
    std::string reason = ContextError(context, "cannot connect");
    redisAsyncFree(context);
    Close(reason);
    co_return Error(endReason_);
  }
  context_ = context;
  context->data = this;
  watch_ = std::make_shared<Watch>(executor_);
  watch_->context = context;
  boost::system::error_code assignError;
  watch_->descriptor.assign(context->c.fd, assignError);
  if (assignError) {
    watch_->context = nullptr;
    Close("cannot watch the socket: " + assignError.message());
    co_return Error(endReason_);
  }
  context->ev.data = watch_.get();
  context->ev.addRead = &Watch::AddRead;
  context->ev.delRead = &Watch::DelRead;
  context->ev.addWrite = &Watch::AddWrite;
  context->ev.delWrite = &Watch::DelWrite;
  context->ev.cleanup = &Watch::Cleanup;
  redisAsyncSetDisconnectCallback(context, &RedisConnection::OnDisconnect);
  // hiredis waits for the socket to become writable to learn that the
  // connection is made; setting the callback asks for that first event,
  // which comes from the loop, after the waiter below is in place.
  redisAsyncSetConnectCallback(context, &RedisConnection::OnConnect);
  Error connectError = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Error)>(
      [this](auto handler) { connectWaiter_.emplace(std::move(handler)); }, asio::use_awaitable);
  if (!connectError && context_ == nullptr) connectError = Error(endReason_);
  if (connectError) {
    Close(connectError.text());
    co_return Error(endReason_);
  }
  // hiredis does not close the socket on exec, nor keep it alive by itself.
  int on = 1;
  ::setsockopt(context->c.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  co_return Error();
}

asio::awaitable<Error> RedisConnection::Handshake(const TcpTarget& target,
                                                  std::chrono::milliseconds remaining) {
  if (!endpoint_.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!endpoint_.username.empty()) auth.push_back(endpoint_.username);
    auth.push_back(endpoint_.password);
    auto op = Command(std::move(auth), remaining);
    auto [reply, err] = co_await std::move(op);
    if (err || reply.IsError()) {
      Close("AUTH failed: " + (err ? err.text() : reply.str));
      co_return Error(endReason_);
    }
  }
  {
    // A PING also tells a server that wants a password, when none was given,
    // at once rather than at the first real command.
    std::vector<std::string> check{"PING"};
    if (endpoint_.db != 0) check = {"SELECT", std::to_string(endpoint_.db)};
    auto op = Command(std::move(check), remaining);
    auto [reply, err] = co_await std::move(op);
    if (err || reply.IsError()) {
      std::string step = endpoint_.db != 0 ? "SELECT " + std::to_string(endpoint_.db) : "PING";
      Close(step + " failed: " + (err ? err.text() : reply.str));
      co_return Error(endReason_);
    }
  }
  {
    // A user without the right to read the configuration (or a Redis that
    // renamed CONFIG) keeps the default: the refusal is not a fault.
    auto op = Command({"CONFIG", "GET", "proto-max-bulk-len"}, remaining);
    auto [reply, err] = co_await std::move(op);
    if (err) {
      Close("CONFIG GET failed: " + err.text());
      co_return Error(endReason_);
    }
    if (reply.kind == RedisReply::Kind::kArray && reply.elements.size() == 2) {
      const std::string& value = reply.elements[1].str;
      uint64_t parsed = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), parsed).ec == std::errc() &&
          parsed > 0) {
        maxBulkLength_ = parsed;
      }
    }
  }
  if (!endpoint_.sentinels.empty()) {
    // Between a failover and the sentinels' next answer, the address they
    // gave may already be a replica: taking it for the master would send
    // writes it refuses (READONLY).
    auto op = Command({"ROLE"}, remaining);
    auto [reply, err] = co_await std::move(op);
    if (err) {
      Close("ROLE failed: " + err.text());
      co_return Error(endReason_);
    }
    if (reply.kind != RedisReply::Kind::kArray || reply.elements.empty() ||
        reply.elements[0].str != "master") {
      Close(fmt::format("{}:{} is not the master '{}' (a failover under way)", target.host,
                        target.port, endpoint_.masterName));
      co_return Error(endReason_);
    }
  }
  co_return Error();
}

asio::awaitable<Error> RedisConnection::AskSentinels(std::chrono::milliseconds timeLimit,
                                                     SentinelAddress& master) {
  auto self = shared_from_this();
  std::string reasons;
  for (const SentinelAddress& sentinel : endpoint_.sentinels) {
    RedisEndpoint watcher;
    watcher.host = sentinel.host;
    watcher.port = sentinel.port;
    const std::string where = fmt::format("{}:{}", sentinel.host, sentinel.port);
    auto connection = Make(executor_, watcher);
    auto connect = connection->Connect(timeLimit);
    Error err = co_await std::move(connect);
    if (!endReason_.empty()) co_return Error(endReason_);
    if (!err) {
      auto op = connection->Command({"SENTINEL", "get-master-addr-by-name", endpoint_.masterName},
                                    timeLimit);
      auto [reply, replyErr] = co_await std::move(op);
      connection->Close("asked");
      if (!endReason_.empty()) co_return Error(endReason_);
      uint16_t port = 0;
      if (!replyErr && reply.kind == RedisReply::Kind::kArray && reply.elements.size() == 2) {
        const std::string& portText = reply.elements[1].str;
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
      }
      if (port != 0) {
        master.host = reply.elements[0].str;
        master.port = port;
        co_return Error();
      }
      err = replyErr          ? replyErr
            : reply.IsNil()   ? Error("does not know it")
            : reply.IsError() ? Error(reply.str)
                              : Error("unexpected reply");
    }
    reasons += (reasons.empty() ? "" : "; ") + where + ": " + err.text();
  }
  co_return FormatError("no sentinel told where the master '{}' is ({})", endpoint_.masterName,
                        reasons);
}

asio::awaitable<RedisResult> RedisConnection::Command(std::vector<std::string> args,
                                                      std::chrono::milliseconds replyLimit) {
  std::vector<std::string_view> views(args.begin(), args.end());
  co_return co_await AsyncCommand(std::span<const std::string_view>(views), replyLimit,
                                  asio::use_awaitable);
}

void RedisConnection::StartCommand(std::span<const std::string_view> args,
                                   std::chrono::milliseconds replyLimit,
                                   asio::any_completion_handler<void(RedisResult)> handler) {
  // (An end reason with a context still there: ending soon, see EndSoon.)
  if (context_ == nullptr || !endReason_.empty()) {
    Complete(std::move(handler),
             RedisResult{{}, Error(endReason_.empty() ? "not connected" : endReason_)});
    return;
  }
  if (askWrote_ && !args.empty() && args[0] == "WAIT") {
    // (--replicawait during a slot migration: the batch it waits for went
    // to the importing node.)
    askWrote_ = false;
    Redirect(Redirected{askHost_, askPort_, std::vector<std::string>(args.begin(), args.end()),
                        replyLimit, std::move(handler), false});
    return;
  }
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (std::string_view arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  auto* pending = new Pending{this, std::move(handler), {}, replyLimit};
  // On a Redis Cluster an ASK reply sends the command again elsewhere.
  if (slotMap_) pending->args.assign(args.begin(), args.end());
  if (redisAsyncCommandArgv(context_, &RedisConnection::OnReply, pending,
                            static_cast<int>(argv.size()), argv.data(),
                            lengths.data()) != REDIS_OK) {
    auto failed = std::move(pending->handler);
    delete pending;
    // Only a context on its way out refuses commands: end it for good, so
    // the caller's next step is a new connection rather than a retry here.
    Close("cannot send the command: the connection is ending");
    Complete(std::move(failed), RedisResult{{}, Error(endReason_)});
    return;
  }
  deadlines_.push_back(Clock::now() + replyLimit);
  ArmWatchdog();
}

void RedisConnection::Complete(asio::any_completion_handler<void(RedisResult)> handler,
                               RedisResult result) {
  // Never inside hiredis's own call stack: the handler may send the next
  // command or close this connection.
  asio::post(executor_, [handler = std::move(handler), result = std::move(result)]() mutable {
    std::move(handler)(std::move(result));
  });
}

void RedisConnection::ArmWatchdog() {
  if (watchdogArmed_ || deadlines_.empty()) return;
  watchdogArmed_ = true;
  watchdog_.expires_at(deadlines_.front());
  std::weak_ptr<RedisConnection> weak = weak_from_this();
  watchdog_.async_wait([weak](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->watchdogArmed_ = false;
    if (ec || self->context_ == nullptr) return;
    if (!self->deadlines_.empty() && self->deadlines_.front() <= Clock::now()) {
      self->Close("Redis did not answer in time");
      return;
    }
    self->ArmWatchdog();
  });
}

void RedisConnection::OnConnect(const redisAsyncContext* context, int status) {
  auto* self = static_cast<RedisConnection*>(context->data);
  if (self == nullptr || !self->connectWaiter_) return;
  Error err = status == REDIS_OK ? Error() : Error(ContextError(context, "cannot connect"));
  if (status != REDIS_OK) {
    // hiredis frees the context right after this callback.
    self->context_ = nullptr;
    if (self->endReason_.empty()) self->endReason_ = err.text();
  }
  auto waiter = std::move(*self->connectWaiter_);
  self->connectWaiter_.reset();
  asio::post(self->executor_,
             [waiter = std::move(waiter), err]() mutable { std::move(waiter)(err); });
}

void RedisConnection::EndSoon(const std::string& reason) {
  if (endReason_.empty()) endReason_ = reason;
  connected_ = false;
  if (slotMap_) slotMap_->MarkStale();
  asio::post(executor_, [weak = weak_from_this(), reason] {
    if (auto connection = weak.lock()) connection->Close(reason);
  });
}

void RedisConnection::Redirect(Redirected redirected) {
  redirects_.push_back(std::move(redirected));
  if (redirecting_) return;
  redirecting_ = true;
  SpawnLogged(executor_, RunRedirects(), "an ASK redirection");
}

asio::awaitable<void> RedisConnection::RunRedirects() {
  auto self = shared_from_this();
  // One at a time, in the order the replies came: commands redirected to
  // one node reach it in the order they were sent here.
  while (!redirects_.empty()) {
    Redirected redirected = std::move(redirects_.front());
    redirects_.pop_front();
    if (!endReason_.empty()) {
      Complete(std::move(redirected.handler), RedisResult{{}, Error(endReason_)});
      continue;
    }
    const std::string target = fmt::format("{}:{}", redirected.host, redirected.port);
    if (!askConnection_ || !askConnection_->IsConnected() || askTarget_ != target) {
      if (askConnection_) askConnection_->Close("redirected elsewhere");
      RedisEndpoint plain;
      plain.host = redirected.host;
      plain.port = redirected.port;
      plain.username = endpoint_.username;
      plain.password = endpoint_.password;
      askConnection_ = Make(executor_, std::move(plain));
      askTarget_ = target;
      askHost_ = redirected.host;
      askPort_ = redirected.port;
      auto connect = askConnection_->Connect(redirected.replyLimit);
      if (Error err = co_await std::move(connect)) {
        Complete(std::move(redirected.handler),
                 RedisResult{{}, FormatError("ASK to {}: {}", target, err.text())});
        continue;
      }
    }
    if (redirected.asking) {
      const std::string_view asking[] = {"ASKING"};
      askConnection_->AsyncCommand(asking, redirected.replyLimit, [](RedisResult) {});
    }
    auto op = askConnection_->Command(std::move(redirected.args), redirected.replyLimit);
    RedisResult result = co_await std::move(op);
    if (redirected.asking && !result.err) askWrote_ = true;
    Complete(std::move(redirected.handler), std::move(result));
  }
  redirecting_ = false;
}

void RedisConnection::OnDisconnect(const redisAsyncContext* context, int status) {
  auto* self = static_cast<RedisConnection*>(context->data);
  if (self == nullptr) return;
  if (self->slotMap_) self->slotMap_->MarkStale();
  if (self->endReason_.empty()) {
    self->endReason_ =
        status == REDIS_OK ? "connection closed" : ContextError(context, "connection lost");
  }
  self->context_ = nullptr;
  self->connected_ = false;
  self->deadlines_.clear();
  self->watchdog_.cancel();
}

void RedisConnection::OnReply(redisAsyncContext* context, void* reply, void* privdata) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(privdata));
  RedisConnection* self = pending->connection;
  if (!self->deadlines_.empty()) self->deadlines_.pop_front();
  RedisResult result;
  if (reply == nullptr) {
    // The connection ended before the reply: hiredis empties its queue.
    std::string reason = self->endReason_;
    if (reason.empty()) reason = ContextError(context, "connection lost");
    result.err = Error(reason);
  } else {
    result.value = Convert(static_cast<redisReply*>(reply));
  }
  if (self->slotMap_ && !result.err && result.value.IsError()) {
    const std::string& text = result.value.str;
    if (text.starts_with("MOVED ")) {
      // The slot is another master's now: this command did not run, and
      // neither will the next ones sent here. The user connects anew, and
      // the new connection finds the master in a fresh map.
      const std::string reason = "the slot moved (" + text + ")";
      self->EndSoon(reason);
      self->Complete(std::move(pending->handler), RedisResult{{}, Error(reason)});
      return;
    }
    if (text.starts_with("ASK ")) {
      // The slot is being migrated and this key is on the importing node
      // already (or is new): that node takes this one command after ASKING.
      const size_t space = text.rfind(' ');
      const size_t colon = text.rfind(':');
      uint16_t port = 0;
      if (colon != std::string::npos && colon > space &&
          std::from_chars(text.data() + colon + 1, text.data() + text.size(), port).ec ==
              std::errc()) {
        self->Redirect(Redirected{text.substr(space + 1, colon - space - 1), port,
                                  std::move(pending->args), pending->replyLimit,
                                  std::move(pending->handler)});
        return;
      }
    }
  }
  const bool demoted = !self->endpoint_.sentinels.empty() && result.value.IsError() &&
                       result.value.str.starts_with("READONLY");
  self->Complete(std::move(pending->handler), std::move(result));
  // The master this connection reached is a replica now (a failover while
  // it was cut off, or it came back demoted): every user of the connection
  // makes a new one, which asks the sentinels again. Closed after the reply
  // is handed on, and outside hiredis's call stack.
  if (demoted) {
    asio::post(self->executor_, [weak = self->weak_from_this()] {
      if (auto connection = weak.lock())
        connection->Close("the master became a replica (READONLY)");
    });
  }
}

}  // namespace quivane::cluster
