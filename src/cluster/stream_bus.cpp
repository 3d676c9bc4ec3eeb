// The stream bus: appending with back-pressure, reading in batches, counting
// what a trim took, and surviving Redis going away.
//
// Reading alternates between two commands on the reading connection. A
// "checked read" is one script that returns the stream's counters (entries
// ever added, length, oldest id, last id) and the next batch after `lastId_`
// in one atomic step, so a trim that passed this reader is seen with the
// batch that follows it, and counted exactly. Otherwise the reader waits with
// XREAD BLOCK, which Redis answers right after the next XADD. A trim can only
// pass the reader while it is away from Redis, fanning out its last batch,
// and only if more than the cap was added meanwhile; so a checked read
// follows every full batch (the reader is behind) and every fan-out longer
// than `checkAfter`, and a plain blocking read follows the rest. The script
// costs Redis about 20 us more than a plain read (a Lua call and XINFO), which
// matters when every batch holds one message: measured in a two-server
// cluster, always checking cost Redis about 40 % more CPU per message.
#include "cluster/stream_bus.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "base/log.h"
#include "base/log_text.h"
#include "base/spawn.h"
#include "cluster/shard_map.h"
#include "pubsub/position.h"

namespace quivane::cluster {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The fields of one stream entry ([id, [field, value, ...]]) that make a
// message; type or payload null: not a message. They point into the reply,
// so that the message can take their bytes.
struct EntryFields {
  std::string* type = nullptr;
  std::string* payload = nullptr;
  std::string* origin = nullptr;
};

EntryFields FieldsOf(RedisReply& entry) {
  EntryFields found;
  auto& fields = entry.elements[1].elements;
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string& name = fields[i].str;
    if (name == "type") {
      found.type = &fields[i + 1].str;
    } else if (name == "payload") {
      found.payload = &fields[i + 1].str;
    } else if (name == "origin") {
      found.origin = &fields[i + 1].str;
    }
  }
  return found;
}

// An origin's memory of seen numbers is dropped after this long without news
// from it: copies sent again come within seconds of the first.
constexpr auto kOriginForgetAfter = std::chrono::hours(1);
// A failing XADD (an error reply: Redis out of memory, the key of another
// type) is tried again after this long; its publisher waits meanwhile.
constexpr auto kRetryAfterErrorReply = milliseconds(1000);
// A stream that went back is searched from its end for the last entry this
// reader delivered, at most this many entries a step and this many steps
// (beyond them it is read on from its end, as before the search).
constexpr size_t kWentBackPage = 512;
constexpr size_t kWentBackPages = 200;
// While Redis stays away, a line at most this often.
constexpr auto kUnreachableLogEvery = std::chrono::seconds(30);

// KEYS[1] the stream; ARGV[1] the id to read after ("" reads nothing);
// ARGV[2] the batch size. Returns {entries-added (-1 when Redis does not
// count them), length, oldest id or "", last generated id, XREAD reply,
// whether the entry ARGV[1] names is in the stream (1, or 0)}.
constexpr const char* kCheckedReadScript = R"lua(
local key = KEYS[1]
local batch = false
if redis.call('EXISTS', key) == 0 then return {0, 0, '', '0-0', batch, 0} end
local info = redis.call('XINFO', 'STREAM', key)
local added, length, first, last = -1, 0, '', '0-0'
for i = 1, #info, 2 do
  local name = info[i]
  if name == 'entries-added' then added = info[i + 1]
  elseif name == 'length' then length = info[i + 1]
  elseif name == 'last-generated-id' then last = info[i + 1]
  elseif name == 'first-entry' and info[i + 1] then first = info[i + 1][1]
  end
end
local held = 0
if ARGV[1] ~= '' then
  batch = redis.call('XREAD', 'COUNT', ARGV[2], 'STREAMS', key, ARGV[1])
  if ARGV[1] ~= '0-0' and #redis.call('XRANGE', key, ARGV[1], ARGV[1]) > 0 then held = 1 end
end
return {added, length, first, last, batch, held}
)lua";

// KEYS[1] the stream; ARGV[1] its cap; then (type, payload, origin) per
// message. One script call appends a whole batch, so Redis takes it or
// refuses it as a whole: a refusal (BUSY, LOADING, OOM, ...) never lets a
// later message of the batch in ahead of an earlier one. A script that fails
// halfway leaves its first entries in the stream; the batch goes again from
// its start and readers drop the copies (each entry's origin names its
// number).
constexpr const char* kAppendScript = R"lua(
local key, cap = KEYS[1], ARGV[1]
for i = 2, #ARGV, 3 do
  redis.call('XADD', key, 'MAXLEN', '~', cap, '*', 'type', ARGV[i], 'payload', ARGV[i + 1],
             'origin', ARGV[i + 2])
end
return (#ARGV - 1) / 3
)lua";

struct StreamId {
  uint64_t ms = 0;
  uint64_t seq = 0;
  friend auto operator<=>(const StreamId&, const StreamId&) = default;
};

StreamId ParseId(std::string_view text) {
  StreamId id;
  size_t dash = text.find('-');
  std::from_chars(text.data(), text.data() + std::min(dash, text.size()), id.ms);
  if (dash != std::string_view::npos)
    std::from_chars(text.data() + dash + 1, text.data() + text.size(), id.seq);
  return id;
}

std::string MakeOriginId() {
  std::random_device device;
  std::mt19937_64 random((static_cast<uint64_t>(device()) << 32) ^ device() ^
                         static_cast<uint64_t>(::getpid()) ^
                         static_cast<uint64_t>(Clock::now().time_since_epoch().count()));
  return fmt::format("{:016x}", random());
}

}  // namespace

bool StreamBus::SeenWindow::Record(uint64_t seq) {
  if (bits_.empty()) bits_.assign(kBits / 64, 0);
  auto bit = [&](uint64_t n) -> std::pair<uint64_t&, uint64_t> {
    return {bits_[(n % kBits) / 64], uint64_t{1} << (n % 64)};
  };
  if (seq > max_) {
    if (seq - max_ >= kBits) {
      std::fill(bits_.begin(), bits_.end(), 0);
    } else {
      for (uint64_t n = max_ + 1; n <= seq; ++n) {
        auto [word, mask] = bit(n);
        word &= ~mask;
      }
    }
    max_ = seq;
    auto [word, mask] = bit(seq);
    word |= mask;
    return true;
  }
  if (max_ - seq >= kBits) return false;  // far older than anything in flight
  auto [word, mask] = bit(seq);
  if (word & mask) return false;
  word |= mask;
  return true;
}

bool StreamBus::SeenWindow::Has(uint64_t seq) const {
  if (bits_.empty() || seq > max_) return false;
  if (max_ - seq >= kBits) return true;
  return (bits_[(seq % kBits) / 64] & (uint64_t{1} << (seq % 64))) != 0;
}

StreamBus::StreamBus(asio::any_io_executor executor, RedisEndpoint endpoint,
                     StreamBusOptions options)
    : executor_(executor),
      endpoint_(std::move(endpoint)),
      options_(std::move(options)),
      streamKey_(options_.prefix + ":stream"),
      epochKey_(options_.prefix + ":epoch"),
      shardKey_(ShardRecordKey(options_.prefix)),
      maxLengthText_(std::to_string(options_.maxLength)),
      originId_(MakeOriginId()),
      flushWait_(executor),
      publisherWake_(executor),
      publisherBackoff_(executor),
      retryTimer_(executor),
      publisherWaits_(options_.link.backoffFirst, options_.link.backoffMax),
      readerBackoff_(executor),
      readerWaits_(options_.link.backoffFirst, options_.link.backoffMax),
      ping_(executor) {}

StreamBus::~StreamBus() { Stop(); }

void StreamBus::Stop() {
  stopped_ = true;
  if (publisher_) publisher_->Close("stopped");
  if (reader_) reader_->Close("stopped");
  publisherWake_.cancel();
  publisherBackoff_.cancel();
  retryTimer_.cancel();
  readerBackoff_.cancel();
}

asio::awaitable<Error> StreamBus::Start(Deliver deliver) {
  auto self = shared_from_this();
  deliver_ = std::move(deliver);
  const std::string where = endpoint_.Describe();
  auto publisher = RedisConnection::Make(executor_, endpoint_);
  if (Error err = co_await publisher->Connect(options_.link.connectTimeLimit)) {
    co_return FormatError("cluster: cannot connect to Redis at {}: {}", where, err.text());
  }
  auto reader = RedisConnection::Make(executor_, endpoint_);
  if (Error err = co_await reader->Connect(options_.link.connectTimeLimit)) {
    co_return FormatError("cluster: cannot connect to Redis at {}: {}", where, err.text());
  }
  // A server given another list of shards would split the cluster.
  std::vector<std::string> record{
      "SET", shardKey_, ShardRecordText(options_.shardIndex, options_.shardCount), "NX", "GET"};
  auto recordOp = reader->Command(std::move(record), options_.link.replyLimit);
  auto [recordReply, recordErr] = co_await std::move(recordOp);
  if (recordErr) {
    co_return FormatError("cluster: Redis at {} cannot serve the stream {}: {}", where, streamKey_,
                          recordErr.text());
  }
  if (Error err = CheckShardRecord(recordReply, options_.shardIndex, options_.shardCount, shardKey_,
                                   where)) {
    co_return err;
  }
  // Where the stream ends now: this server serves what comes after it.
  std::vector<std::string> baseline{"EVAL", kCheckedReadScript, "1", streamKey_, "", "0"};
  auto op = reader->Command(std::move(baseline), options_.link.replyLimit);
  auto [reply, err] = co_await std::move(op);
  if (err || reply.IsError() || reply.elements.size() < 4) {
    co_return FormatError("cluster: Redis at {} cannot serve the stream {}: {}", where, streamKey_,
                          err               ? err.text()
                          : reply.IsError() ? reply.str
                                            : "unexpected reply");
  }
  if (reply.elements[0].integer < 0) {
    co_return FormatError(
        "cluster: Redis at {} is older than version 7 (its streams do not count "
        "their entries)",
        where);
  }
  addedThrough_ = static_cast<uint64_t>(reply.elements[0].integer);
  addedSeen_ = addedThrough_;
  startNumber_ = addedThrough_;
  lastId_ = reply.elements[3].str;
  maxBulkLength_ = publisher->maxBulkLength();
  startKey_ = pubsub::ParseStreamId(lastId_).value_or(0);
  auto readEpoch = ReadEpoch(*reader);
  if (Error epochErr = co_await std::move(readEpoch)) {
    co_return FormatError("cluster: Redis at {} cannot serve the stream {}: {}", where, streamKey_,
                          epochErr.text());
  }
  publisher_ = std::move(publisher);
  publisherWaits_.Connected();
  reader_ = std::move(reader);
  publisherGeneration_ = 1;
  publisherDown_ = false;
  Logf("cluster: connected to Redis at {}; stream {} (cap about {} messages), reading after {}",
       OwnText(where), OwnText(streamKey_), options_.maxLength, OwnText(lastId_));
  // Messages of publishers that came before the connection.
  SendBatch();
  SpawnLogged(executor_, RunPublisher(), "the cluster's publishing connection");
  SpawnLogged(executor_, RunReader(), "the cluster's reader");
  co_return Error();
}

asio::awaitable<void> StreamBus::Publish(std::string type, Message data,
                                         std::shared_ptr<pubsub::StoreReceipt> readBack) {
  auto self = shared_from_this();
  auto outgoing = std::make_shared<Outgoing>();
  outgoing->seq = ++nextSeq_;
  if (readBack) {
    if (readBacks_.size() >= kMaxReadBacks) {
      // Messages never read back (a stream made anew, or trimmed before
      // this server read them): their publishers have answered since.
      std::erase_if(readBacks_, [](const auto& entry) { return entry.second->finished(); });
    }
    readBacks_.emplace(outgoing->seq, std::move(readBack));
  }
  outgoing->type = std::move(type);
  outgoing->data = std::move(data);
  outboxBytes_ += outgoing->data->size();
  outbox_.emplace(outgoing->seq, outgoing);
  if (options_.replicaWait) {
    // Done once a replica has it: only then is the next message read.
    auto op = asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this, outgoing](auto handler) {
          outgoing->done.emplace(std::move(handler));
          SendBatch();
        },
        asio::use_awaitable);
    co_await std::move(op);
    co_return;
  }
  SendBatch();
  if (OutboxWithinWindow()) co_return;
  // The window is full: this publisher reads on once Redis has taken
  // enough of it (or, while Redis is away, once it is back).
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) { roomWaiters_.emplace_back(std::move(handler)); }, asio::use_awaitable);
  co_await std::move(op);
}

bool StreamBus::OutboxWithinWindow() const {
  return outbox_.size() <= options_.windowMessages && outboxBytes_ <= options_.windowBytes;
}

void StreamBus::SendBatch() {
  // While a refused batch waits for its retry, new messages wait with it:
  // sending them at once would answer every BUSY with the next batch.
  if (stopped_ || publisherDown_ || retryArmed_ || !inFlight_.empty() || outbox_.empty()) return;
  if (!publisher_ || !publisher_->IsConnected()) {
    // Redis closed an idle connection: noticed now, at the next message.
    PublisherLost(publisher_ ? publisher_->endReason() : "not connected");
    return;
  }
  // The oldest messages, in order, up to a batch; the first always goes,
  // however large.
  std::vector<std::shared_ptr<Outgoing>> tooLarge;
  size_t batchBytes = 0;
  for (auto& [seq, outgoing] : outbox_) {
    if (outgoing->data->size() > publisher_->maxBulkLength()) {
      tooLarge.push_back(outgoing);
      continue;
    }
    if (!inFlight_.empty() && (inFlight_.size() >= options_.batchMessages ||
                               batchBytes + outgoing->data->size() > options_.batchBytes)) {
      break;
    }
    batchBytes += outgoing->data->size();
    inFlight_.push_back(outgoing);
  }
  for (auto& outgoing : tooLarge) {
    // Redis would cut the connection, and again on every resend: the
    // message goes (its publisher is told nothing more than that it was
    // taken; a publisher's message over the limit is refused before this).
    Logf(
        "cluster: a message of type '{}' was not published: its {} bytes are more than Redis "
        "takes (proto-max-bulk-len {})",
        ClientValue(outgoing->type), outgoing->data->size(), publisher_->maxBulkLength());
    Complete(outgoing);
  }
  if (inFlight_.empty()) return;
  std::vector<std::string> origins;
  origins.reserve(inFlight_.size());
  std::vector<std::string_view> args{"EVAL", kAppendScript, "1", streamKey_, maxLengthText_};
  args.reserve(args.size() + 3 * inFlight_.size());
  for (const auto& outgoing : inFlight_) {
    origins.push_back(fmt::format("{}:{}", originId_, outgoing->seq));
  }
  for (size_t i = 0; i < inFlight_.size(); ++i) {
    args.push_back(inFlight_[i]->type);
    args.push_back(*inFlight_[i]->data);
    args.push_back(origins[i]);
  }
  publisher_->AsyncCommand(
      args, options_.link.replyLimit,
      [self = shared_from_this(), generation = publisherGeneration_](RedisResult result) {
        self->OnAdded(generation, std::move(result));
      });
}

void StreamBus::OnAdded(uint64_t generation, RedisResult result) {
  // A reply of a connection given up: its batch was sent again since.
  if (stopped_ || generation != publisherGeneration_) return;
  if (result.err) {
    // Perhaps added, perhaps not: it goes again on the next connection.
    PublisherLost(result.err.text());
    return;
  }
  if (result.value.IsError() && result.value.str.starts_with("ERR Protocol error")) {
    // Redis closes the connection after this; the next one reads its
    // limits before anything is sent again.
    PublisherLost(result.value.str);
    return;
  }
  if (result.value.IsError()) {
    if (!addErrorLogged_) {
      Logf("cluster: Redis refuses to add to {}: {}; publishers wait and it is tried again",
           OwnText(streamKey_), OwnText(result.value.str));
      addErrorLogged_ = true;
    }
    inFlight_.clear();
    ScheduleRetry();
    return;
  }
  if (addErrorLogged_) {
    Logf("cluster: Redis adds to {} again", OwnText(streamKey_));
    addErrorLogged_ = false;
  }
  addRefusals_ = 0;
  if (options_.replicaWait) {
    AskReplica();
    return;
  }
  CompleteBatch();
}

void StreamBus::CompleteBatch() {
  std::vector<std::shared_ptr<Outgoing>> added;
  added.swap(inFlight_);
  for (auto& outgoing : added) Complete(outgoing);
  SendBatch();
}

void StreamBus::AskReplica() {
  const std::string waitText = std::to_string(options_.replicaWaitTime.count());
  const std::string_view args[] = {"WAIT", "1", waitText};
  publisher_->AsyncCommand(
      args, options_.link.replyLimit + options_.replicaWaitTime,
      [self = shared_from_this(), generation = publisherGeneration_](RedisResult result) {
        self->OnReplicated(generation, std::move(result));
      });
}

void StreamBus::OnReplicated(uint64_t generation, RedisResult result) {
  if (stopped_ || generation != publisherGeneration_) return;
  if (result.err || result.value.IsError()) {
    // A Redis that cannot WAIT (a replica itself, after a failover) is no
    // master to append to: connect anew. The batch goes again; readers drop
    // the copies.
    PublisherLost(result.err ? result.err.text() : "WAIT: " + result.value.str);
    return;
  }
  if (result.value.integer < 1) {
    // WAIT itself waited replicaWaitTime: asking again at once is no
    // busy loop.
    if (!replicaWaitLogged_) {
      Logf(
          "cluster: no replica of Redis at {} has the last messages after {}ms; publishers wait "
          "(--replicawait)",
          OwnText(endpoint_.Describe()), options_.replicaWaitTime.count());
      replicaWaitLogged_ = true;
    }
    AskReplica();
    return;
  }
  if (replicaWaitLogged_) {
    Logf("cluster: a replica of Redis at {} has the messages again", OwnText(endpoint_.Describe()));
    replicaWaitLogged_ = false;
  }
  CompleteBatch();
}

void StreamBus::Complete(const std::shared_ptr<Outgoing>& outgoing) {
  if (outbox_.erase(outgoing->seq) == 0) return;
  outboxBytes_ -= outgoing->data->size();
  if (outgoing->done) {
    auto done = std::move(*outgoing->done);
    outgoing->done.reset();
    asio::post(executor_, std::move(done));
  }
  if (flushing_ && outbox_.empty()) flushWait_.cancel();
  if (roomWaiters_.empty() || !OutboxWithinWindow()) return;
  // Each waiting publisher's message is in the outbox already: all of them
  // read on.
  std::deque<boost::asio::any_completion_handler<void()>> waiters;
  waiters.swap(roomWaiters_);
  for (auto& waiter : waiters) asio::post(executor_, std::move(waiter));
}

asio::awaitable<void> StreamBus::Flush(std::chrono::nanoseconds limit) {
  auto self = shared_from_this();
  if (!outbox_.empty() && !stopped_) {
    flushing_ = true;
    flushWait_.expires_after(limit);
    co_await flushWait_.async_wait(kUseTuple);
    flushing_ = false;
  }
  if (!outbox_.empty()) {
    Logf(
        "cluster: {} message(s) taken from publishers were not published: Redis did not take "
        "them within the drain limit",
        outbox_.size());
  }
}

void StreamBus::ScheduleRetry() {
  if (retryArmed_) return;
  retryArmed_ = true;
  // Soon after a short refusal (a script that kept Redis busy), seldom
  // while Redis keeps refusing.
  const milliseconds wait =
      std::min(kRetryAfterErrorReply, milliseconds(int64_t{50} << std::min(addRefusals_, 10)));
  ++addRefusals_;
  retryTimer_.expires_after(wait);
  retryTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    // Cancelled: by a new connection (which cleared the flag itself and may
    // have armed a newer retry since) or by Stop.
    if (ec || self->stopped_) return;
    self->retryArmed_ = false;
    self->SendBatch();
  });
}

void StreamBus::PublisherLost(const std::string& reason) {
  if (publisherDown_ || stopped_) return;
  publisherDown_ = true;
  publisherLostReason_ = reason;
  // Perhaps added, perhaps not: sent again, from the oldest, on the next
  // connection.
  inFlight_.clear();
  if (publisher_) publisher_->Close(reason);
  publisherWake_.cancel();
}

asio::awaitable<void> StreamBus::RunPublisher() {
  auto self = shared_from_this();
  for (;;) {
    while (!publisherDown_ && !stopped_) {
      publisherWake_.expires_at(Clock::time_point::max());
      co_await publisherWake_.async_wait(kUseTuple);
      // A connection that ended by itself (Redis closed it) says so only
      // through its commands; an idle one is noticed at the next publish.
      if (publisher_ && !publisher_->IsConnected() && !publisherDown_) {
        PublisherLost(publisher_->endReason());
      }
    }
    if (stopped_) co_return;
    Logf(
        "cluster: lost the publishing connection to Redis at {}: {}; publishers wait while it "
        "reconnects",
        OwnText(endpoint_.Describe()), OwnText(publisherLostReason_));
    // A connection lost soon after it was made waits, doubling, before the
    // next is tried: Redis may cut every connection for what it is sent.
    if (publisherWaits_.Lost()) {
      publisherBackoff_.expires_after(publisherWaits_.Next());
      co_await publisherBackoff_.async_wait(kUseTuple);
      if (stopped_) co_return;
    }
    auto op = ConnectWithBackoff("publishing", publisherBackoff_, publisherWaits_);
    std::shared_ptr<RedisConnection> connection = co_await std::move(op);
    if (!connection) co_return;
    maxBulkLength_ = connection->maxBulkLength();
    publisher_ = std::move(connection);
    publisherWaits_.Connected();
    ++publisherGeneration_;
    publisherDown_ = false;
    Logf(
        "cluster: the publishing connection to Redis at {} is back; sending the {} waiting "
        "message(s)",
        OwnText(endpoint_.Describe()), outbox_.size());
    if (options_.metrics) options_.metrics->CountRedisReconnect();
    // A new connection sends at once, whatever the last one was refused.
    retryTimer_.cancel();
    retryArmed_ = false;
    SendBatch();
  }
}

asio::awaitable<std::shared_ptr<RedisConnection>> StreamBus::ConnectWithBackoff(
    const char* role, asio::steady_timer& timer, Backoff& waits) {
  Clock::time_point lastLog{};
  for (;;) {
    if (stopped_) co_return nullptr;
    auto connection = RedisConnection::Make(executor_, endpoint_);
    Error err = co_await connection->Connect(options_.link.connectTimeLimit);
    if (stopped_) co_return nullptr;
    if (!err) co_return connection;
    if (Clock::now() - lastLog >= kUnreachableLogEvery) {
      Logf("cluster: cannot reach Redis at {} ({} connection): {}; trying again",
           OwnText(endpoint_.Describe()), OwnText(role), err);
      lastLog = Clock::now();
    }
    timer.expires_after(waits.Next());
    co_await timer.async_wait(kUseTuple);
  }
}

asio::awaitable<void> StreamBus::RunReader() {
  auto self = shared_from_this();
  const std::string batchText = std::to_string(options_.readBatch);
  const std::string blockText = std::to_string(options_.blockTime.count());
  bool checked = true;
  bool refusedLogged = false;
  for (;;) {
    if (stopped_) co_return;
    if (!reader_ || !reader_->IsConnected()) {
      auto reconnect = ReconnectReader();
      if (!co_await std::move(reconnect)) co_return;
      checked = true;
    }
    std::vector<std::string> command;
    milliseconds limit = options_.link.replyLimit;
    if (checked) {
      command = {"EVAL", kCheckedReadScript, "1", streamKey_, lastId_, batchText};
    } else {
      command = {"XREAD", "COUNT", batchText, "BLOCK", blockText, "STREAMS", streamKey_, lastId_};
      limit += options_.blockTime;
    }
    auto op = reader_->Command(std::move(command), limit);
    auto [reply, err] = co_await std::move(op);
    const Clock::time_point readAt = Clock::now();
    if (stopped_) co_return;
    if (err) continue;  // the connection is gone; reconnect above
    if (reply.IsError()) {
      if (!refusedLogged) {
        Logf("cluster: Redis refuses to read {}: {}; trying again", OwnText(streamKey_),
             OwnText(reply.str));
      }
      refusedLogged = true;
      readerBackoff_.expires_after(kRetryAfterErrorReply);
      co_await readerBackoff_.async_wait(kUseTuple);
      checked = true;
      continue;
    }
    refusedLogged = false;
    RedisReply* streams = &reply;
    if (checked) {
      if (reply.elements.size() < 5) continue;
      auto check = CheckReadPosition(reply);
      if (!co_await std::move(check)) continue;
      streams = &reply.elements[4];
    }
    auto deliverOp = DeliverEntries(*streams);
    size_t delivered = co_await std::move(deliverOp);
    checked = delivered >= options_.readBatch ||
              (delivered > 0 && Clock::now() - readAt >= options_.checkAfter);
  }
}

asio::awaitable<bool> StreamBus::ReconnectReader() {
  Logf(
      "cluster: lost the reading connection to Redis at {}: {}; reconnecting, then reading on "
      "after {}",
      OwnText(endpoint_.Describe()), OwnText(reader_ ? reader_->endReason() : ""),
      OwnText(lastId_));
  readerWaits_.Lost();
  auto op = ConnectWithBackoff("reading", readerBackoff_, readerWaits_);
  std::shared_ptr<RedisConnection> connection = co_await std::move(op);
  if (!connection) co_return false;
  reader_ = std::move(connection);
  readerWaits_.Connected();
  Logf("cluster: the reading connection to Redis at {} is back", OwnText(endpoint_.Describe()));
  if (options_.metrics) options_.metrics->CountRedisReconnect();
  co_return true;
}

asio::awaitable<bool> StreamBus::CheckReadPosition(RedisReply& reply) {
  const uint64_t added = static_cast<uint64_t>(std::max<long long>(0, reply.elements[0].integer));
  const uint64_t length = static_cast<uint64_t>(std::max<long long>(0, reply.elements[1].integer));
  const std::string& first = reply.elements[2].str;
  const std::string& last = reply.elements[3].str;
  // The entry this reader read last is not there, though the stream was
  // not trimmed past it: the stream went back, even if entries added since
  // (by servers that found the new master first) make up the count.
  const bool lastGone = lastId_ != "0-0" && reply.elements.size() >= 6 &&
                        reply.elements[5].integer == 0 &&
                        (first.empty() || ParseId(first) <= ParseId(lastId_));
  if (added < addedThrough_ || ParseId(last) < ParseId(lastId_) || lastGone) {
    // Fewer entries than this reader has seen, or an end before its
    // position. Either the stream was deleted or made anew (a Redis that
    // restarted without its data): whatever the old one held that was
    // not read yet is gone and cannot be counted; the new one is read
    // from its start (copies of what was delivered are dropped by origin),
    // and has a new epoch: positions in the old one are another
    // stream's now.
    const uint64_t epochBefore = epoch_;
    auto readEpoch = ReadEpoch(*reader_);
    if (Error epochErr = co_await std::move(readEpoch)) co_return false;  // seen again next time
    if (epoch_ == epochBefore && added > 0) {
      // Or Redis holds the same stream as it was earlier: a replica
      // promoted before it had all of it (a failover), an older snapshot,
      // an append-only file that lost its last second. What the old master
      // took and did not pass on is gone; what was added since (by servers
      // that found the new master first) follows the last entry this reader
      // delivered that the stream still holds, and is read from there:
      // every entry it has not delivered, in order, once (copies of what
      // it delivered are dropped by origin).
      bool failed = false;
      auto find = FindLastDelivered(last, failed);
      std::optional<LastDelivered> found = co_await std::move(find);
      if (failed) co_return false;  // seen again at the next read
      if (found) {
        const uint64_t addedThere = added - std::min(added, found->after);
        const uint64_t gone = addedThrough_ > addedThere ? addedThrough_ - addedThere : 0;
        Logf(
            "cluster: the stream {} went back to an earlier state (a failover to a replica "
            "that had not all of it, or Redis restored from an older snapshot?): it counts {} "
            "entries added where this server had read {}; {} entr(ies) this server had read "
            "are not in it any more (the old master took them and did not pass them on, or "
            "they came after the snapshot: servers that had not read them never will), and "
            "what was taken then that no server read is lost uncounted; reading on after {}, "
            "the last entry delivered here that it holds, so the {} entr(ies) added after it "
            "are delivered",
            OwnText(streamKey_), added, addedThrough_, gone, OwnText(found->id), found->after);
        if (addedSeen_ > addedThrough_) {
          // Entries past the last one read here were gone with the old
          // master too (the new one lacks an earlier one): as many as the
          // stream counted when this reader last looked, at least.
          Logf(
              "cluster: the stream {} also lost at least {} entr(ies) this server had not read "
              "yet (the old master counted them at this server's last look; servers that had "
              "read them count them in their own logs)",
              OwnText(streamKey_), addedSeen_ - addedThrough_);
        }
        lastId_ = found->id;
        addedThrough_ = addedThere;
        addedSeen_ = added;
        lostBefore_.emplace(std::nullopt);
        co_return false;
      }
      Logf(
          "cluster: the stream {} went back to an earlier state (Redis restored from an older "
          "snapshot?): it counts {} entries added where this server had read {}, and none of "
          "its last {} entries was delivered here; an unknown number of messages may have "
          "been lost; reading on from its end, {}",
          OwnText(streamKey_), added, addedThrough_, kWentBackPage * kWentBackPages, OwnText(last));
      lastId_ = last;
      addedThrough_ = added;
      addedSeen_ = added;
      lostBefore_.emplace(std::nullopt);
      co_return false;
    }
    Logf(
        "cluster: the stream {} was emptied or re-created (Redis restarted without its "
        "data?); messages it held that this server had not read yet are lost and cannot be "
        "counted; reading the new stream from its start",
        OwnText(streamKey_));
    lastId_ = "0-0";
    addedThrough_ = 0;
    addedSeen_ = 0;
    lostBefore_.emplace(std::nullopt);
    co_return false;
  }
  if (!first.empty() && ParseId(first) > ParseId(lastId_)) {
    // Everything up to the oldest entry is gone: entries-added - length
    // entries were trimmed in all, addedThrough_ of them before this
    // reader's position.
    const uint64_t trimmed = added - std::min(added, length);
    if (trimmed > addedThrough_) {
      const uint64_t missed = trimmed - addedThrough_;
      missed_ += missed;
      Logf(
          "cluster: this server fell behind the stream {} by more than its cap (about {} "
          "messages): {} message(s) were trimmed before it read them (counted from the "
          "stream's entry counters, exact unless entries were deleted by other means); going "
          "on from the oldest entry, {}",
          OwnText(streamKey_), options_.maxLength, missed, OwnText(first));
      addedThrough_ = trimmed;
      if (!lostBefore_) {
        lostBefore_.emplace(missed);
      } else if (*lostBefore_) {
        **lostBefore_ += missed;
      }
    }
  }
  addedSeen_ = std::max(addedSeen_, added);
  co_return true;
}

asio::awaitable<Error> StreamBus::CheckRedis() {
  auto self = shared_from_this();
  if (stopped_) co_return Error("stopped");
  if (!publisher_) co_return Error("not connected yet");
  if (!publisher_->IsConnected()) PublisherLost(publisher_->endReason());
  if (publisherDown_) {
    co_return FormatError("publishing connection lost: {}", publisherLostReason_);
  }
  if (!reader_ || !reader_->IsConnected()) {
    co_return FormatError("reading connection lost: {}", reader_ ? reader_->endReason() : "");
  }
  // One PING in flight at most: checks while Redis is slow or paused share
  // its answer rather than queueing more on the publishing connection.
  auto ping = [connection = publisher_,
               limit = options_.link.replyLimit]() -> asio::awaitable<Error> {
    auto op = connection->Command({"PING"}, limit);
    auto [reply, err] = co_await std::move(op);
    if (err) co_return err;
    if (reply.IsError()) co_return Error(reply.str);
    co_return Error();
  };
  co_return co_await ping_.Ask(std::move(ping));
}

asio::awaitable<Error> StreamBus::RefreshLag() {
  auto self = shared_from_this();
  if (!options_.metrics) co_return Error();
  if (stopped_ || publisherDown_ || !publisher_ || !publisher_->IsConnected()) {
    co_return Error("not connected");
  }
  // The checked read's counters without a batch (an empty id reads none).
  std::vector<std::string> command{"EVAL", kCheckedReadScript, "1", streamKey_, "", "0"};
  auto op = publisher_->Command(std::move(command), options_.link.replyLimit);
  auto [reply, err] = co_await std::move(op);
  if (err) co_return err;
  if (reply.IsError() || reply.elements.empty()) co_return Error("unexpected reply");
  const uint64_t added = static_cast<uint64_t>(std::max<long long>(0, reply.elements[0].integer));
  // Entries a trim took from under this reader count as read (and missed).
  lag_ = added > addedThrough_ ? added - addedThrough_ : 0;
  if (options_.shardCount == 1) options_.metrics->SetStreamLag(static_cast<double>(lag_));
  co_return Error();
}

asio::awaitable<Error> StreamBus::ReadEpoch(RedisConnection& connection) {
  auto self = shared_from_this();
  // SET ... NX GET: the epoch there, or ours when there was none.
  const std::string proposed = fmt::format("{:016x}", pubsub::NewEpoch());
  std::vector<std::string> command{"SET", epochKey_, proposed, "NX", "GET"};
  auto op = connection.Command(std::move(command), options_.link.replyLimit);
  auto [reply, err] = co_await std::move(op);
  if (err) co_return err;
  if (reply.IsError()) co_return Error(reply.str);
  const std::string text = reply.kind == RedisReply::Kind::kNil ? proposed : reply.str;
  std::optional<pubsub::Position> position = pubsub::ParsePosition(text + ":0");
  if (!position) co_return FormatError("{} holds no epoch (16 hexadecimal digits)", epochKey_);
  epoch_ = position->epoch;
  co_return Error();
}

bool StreamBus::WasDelivered(const std::string& origin) const {
  size_t colon = origin.rfind(':');
  uint64_t seq = 0;
  if (colon == std::string::npos ||
      std::from_chars(origin.data() + colon + 1, origin.data() + origin.size(), seq).ec !=
          std::errc()) {
    return false;
  }
  auto window = seen_.find(origin.substr(0, colon));
  return window != seen_.end() && window->second.Has(seq);
}

asio::awaitable<std::optional<StreamBus::LastDelivered>> StreamBus::FindLastDelivered(
    std::string through, bool& failed) {
  LastDelivered found;
  // From the end the count of entries added was taken at: servers that
  // found the new master first keep appending meanwhile, and entries they
  // add during the walk would count as this reader's loss made good.
  std::string before = through;
  for (size_t page = 0; page < kWentBackPages && !stopped_; ++page) {
    auto op = reader_->Command(
        {"XREVRANGE", streamKey_, before, "-", "COUNT", std::to_string(kWentBackPage)},
        options_.link.replyLimit);
    auto [reply, err] = co_await std::move(op);
    if (err || reply.IsError()) {
      failed = true;
      co_return std::nullopt;
    }
    if (reply.kind != RedisReply::Kind::kArray || reply.elements.empty()) co_return std::nullopt;
    for (RedisReply& entry : reply.elements) {
      if (entry.elements.size() < 2) continue;
      const std::string& id = entry.elements[0].str;
      const auto& fields = entry.elements[1].elements;
      for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (fields[i].str == "origin" && WasDelivered(fields[i + 1].str)) {
          found.id = id;
          co_return found;
        }
      }
      ++found.after;
      before = "(" + id;
    }
    if (reply.elements.size() < kWentBackPage) co_return std::nullopt;  // its start
  }
  co_return std::nullopt;
}

std::shared_ptr<pubsub::StoreReceipt> StreamBus::ReadBackOf(const std::string& origin) {
  // "<this process's origin id>:<its number>"
  if (origin.size() <= originId_.size() + 1 || !origin.starts_with(originId_) ||
      origin[originId_.size()] != ':') {
    return nullptr;
  }
  uint64_t seq = 0;
  const char* digits = origin.data() + originId_.size() + 1;
  if (std::from_chars(digits, origin.data() + origin.size(), seq).ec != std::errc()) return nullptr;
  auto found = readBacks_.find(seq);
  if (found == readBacks_.end()) return nullptr;
  std::shared_ptr<pubsub::StoreReceipt> receipt = std::move(found->second);
  readBacks_.erase(found);
  return receipt;
}

bool StreamBus::IsNewIn(std::unordered_map<std::string, SeenWindow>& seen,
                        const std::string& origin) {
  size_t colon = origin.rfind(':');
  uint64_t seq = 0;
  if (colon == std::string::npos ||
      std::from_chars(origin.data() + colon + 1, origin.data() + origin.size(), seq).ec !=
          std::errc()) {
    return true;  // not one of ours: delivered as it is
  }
  SeenWindow& window = seen[origin.substr(0, colon)];
  window.lastSeen = Clock::now();
  return window.Record(seq);
}

bool StreamBus::IsNew(const std::string& origin) {
  const Clock::time_point now = Clock::now();
  if (now - lastPrune_ > std::chrono::minutes(1)) {
    lastPrune_ = now;
    std::erase_if(
        seen_, [&](const auto& entry) { return now - entry.second.lastSeen > kOriginForgetAfter; });
  }
  return IsNewIn(seen_, origin);
}

asio::awaitable<size_t> StreamBus::DeliverEntries(RedisReply& streams) {
  // [[key, [[id, [field, value, ...]], ...]]], or nil when nothing came.
  if (streams.kind != RedisReply::Kind::kArray || streams.elements.empty()) co_return 0;
  RedisReply& stream = streams.elements[0];
  if (stream.elements.size() < 2) co_return 0;
  size_t count = 0;
  for (RedisReply& entry : stream.elements[1].elements) {
    if (stopped_) co_return count;
    if (entry.elements.size() < 2) continue;
    lastId_ = entry.elements[0].str;
    ++addedThrough_;
    ++count;
    const EntryFields fields = FieldsOf(entry);
    std::string* const type = fields.type;
    std::string* const payload = fields.payload;
    std::string* const origin = fields.origin;
    if (type == nullptr || payload == nullptr) continue;  // not a message
    if (origin != nullptr && !IsNew(*origin)) {
      // A second copy: dropped here, and by catch-ups that read past it.
      const uint64_t key = pubsub::ParseStreamId(lastId_).value_or(0);
      if (droppedCopies_.insert(key).second) droppedOrder_.push_back(key);
      if (droppedOrder_.size() > kMaxDroppedCopies) {
        droppedCopies_.erase(droppedOrder_.front());
        droppedOrder_.pop_front();
      }
      continue;
    }
    RelayedMessage message{std::move(*type), MakeMessage(std::move(*payload)),
                           epoch_,           pubsub::ParseStreamId(lastId_).value_or(0),
                           lostBefore_,      addedThrough_};
    lostBefore_.reset();
    if (origin != nullptr && !readBacks_.empty()) message.receipt = ReadBackOf(*origin);
    auto op = deliver_(std::move(message));
    co_await std::move(op);
  }
  co_return count;
}

// Reads the stream from a place on, for one catch-up: the counters of each
// checked read tell whether the front of the stream passed the place (what
// was let go is then counted from the entries' numbers), and its own memory
// of origins drops the copies a resent batch left, as the reader does.
class StreamBus::RecoveryCursor final : public RelayCursor {
 public:
  RecoveryCursor(std::shared_ptr<StreamBus> bus, uint64_t key, std::optional<uint64_t> number)
      : bus_(std::move(bus)), lastId_(pubsub::StreamIdText(key)), number_(number) {}

  asio::awaitable<Batch> Next(size_t max) override {
    Batch batch;
    auto read = bus_->RecoveryRead(lastId_, max);
    std::optional<RedisReply> reply = co_await std::move(read);
    if (!reply || reply->elements.size() < 5) {
      batch.failed = true;
      co_return batch;
    }
    const uint64_t added =
        static_cast<uint64_t>(std::max<long long>(0, reply->elements[0].integer));
    const uint64_t length =
        static_cast<uint64_t>(std::max<long long>(0, reply->elements[1].integer));
    const std::string& first = reply->elements[2].str;
    if (!first.empty() && ParseId(first) > ParseId(lastId_)) {
      // The front of the stream is past this place: the entries between
      // went, as many as the numbers tell.
      const uint64_t firstNumber = added - std::min(added, length) + 1;
      if (!number_) {
        batch.lostBefore.emplace(std::nullopt);
      } else if (firstNumber > *number_ + 1) {
        batch.lostBefore.emplace(firstNumber - 1 - *number_);
      }
      number_ = firstNumber - 1;
    }
    RedisReply& streams = reply->elements[4];
    if (streams.kind != RedisReply::Kind::kArray || streams.elements.empty() ||
        streams.elements[0].elements.size() < 2) {
      co_return batch;
    }
    for (RedisReply& entry : streams.elements[0].elements[1].elements) {
      if (entry.elements.size() < 2) continue;
      lastId_ = entry.elements[0].str;
      if (number_) ++*number_;
      const EntryFields fields = FieldsOf(entry);
      std::string* const type = fields.type;
      std::string* const payload = fields.payload;
      std::string* const origin = fields.origin;
      if (type == nullptr || payload == nullptr) continue;  // not a message
      // A second copy, of one this catch-up read or of one the reader
      // delivered before it (which the subscriber has).
      if (origin != nullptr && (!IsNewIn(seen_, *origin) ||
                                bus_->DroppedCopy(pubsub::ParseStreamId(lastId_).value_or(0)))) {
        continue;
      }
      batch.messages.push_back(RelayedMessage{std::move(*type),
                                              MakeMessage(std::move(*payload)),
                                              bus_->epoch_,
                                              pubsub::ParseStreamId(lastId_).value_or(0),
                                              {},
                                              number_.value_or(0)});
    }
    co_return batch;
  }

 private:
  const std::shared_ptr<StreamBus> bus_;
  std::string lastId_;
  std::optional<uint64_t> number_;  // of the entry at lastId_
  std::unordered_map<std::string, SeenWindow> seen_;
};

std::unique_ptr<RelayCursor> StreamBus::ReadAfter(size_t, uint64_t key,
                                                  std::optional<uint64_t> number) {
  return std::make_unique<RecoveryCursor>(shared_from_this(), key, number);
}

asio::awaitable<std::optional<RedisReply>> StreamBus::RecoveryRead(std::string afterId,
                                                                   size_t max) {
  auto self = shared_from_this();
  // A turn among the reads in flight (the connection is made in the first).
  while (recoveryInFlight_ >= std::max<size_t>(1, options_.recoveryReads) ||
         (recoveryInFlight_ > 0 && !recovery_)) {
    auto wait = asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) { recoveryWaiters_.emplace_back(std::move(handler)); },
        asio::use_awaitable);
    co_await std::move(wait);
    if (stopped_) co_return std::nullopt;
  }
  ++recoveryInFlight_;
  struct Turn {
    StreamBus& bus;
    ~Turn() {
      --bus.recoveryInFlight_;
      std::deque<asio::any_completion_handler<void()>> waiters;
      waiters.swap(bus.recoveryWaiters_);
      for (auto& waiter : waiters) asio::post(bus.executor_, std::move(waiter));
    }
  } turn{*this};
  if (stopped_) co_return std::nullopt;
  if (!recovery_ || !recovery_->IsConnected()) {
    auto connection = RedisConnection::Make(executor_, endpoint_);
    Error err = co_await connection->Connect(options_.link.connectTimeLimit);
    if (err || stopped_) {
      recovery_.reset();
      co_return std::nullopt;
    }
    recovery_ = std::move(connection);
  }
  const size_t count = std::clamp<size_t>(max, 1, std::max<size_t>(1, options_.recoveryBatch));
  std::vector<std::string> command{"EVAL",     kCheckedReadScript, "1",
                                   streamKey_, std::move(afterId), std::to_string(count)};
  auto op = recovery_->Command(std::move(command), options_.link.replyLimit);
  auto [reply, err] = co_await std::move(op);
  if (err || reply.IsError()) co_return std::nullopt;
  co_return std::move(reply);
}

}  // namespace quivane::cluster
