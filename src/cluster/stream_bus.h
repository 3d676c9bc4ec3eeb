// The cluster's message bus on one Redis Stream (`<prefix>:stream`): every
// server appends its publishers' messages (XADD, capped with MAXLEN ~) and
// reads the whole stream in batches from its last id, so all servers see one
// order. Runs on the server's I/O thread; owns its two Redis connections (one
// for appending, one for the blocking read, which occupies its connection).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/backoff.h"
#include "cluster/redis_connection.h"
#include "cluster/redis_url.h"
#include "cluster/shared_answer.h"
#include "pubsub/message_relay.h"
#include "base/metrics.h"

namespace quivane::cluster {

// Filled from the server's options (server/part_options.h), where the
// defaults and their reasons are.
struct StreamBusOptions {
  std::string prefix;
  // The stream's cap (XADD MAXLEN ~): Redis keeps about this many messages,
  // and a server may fall this many messages behind before it misses any.
  uint64_t maxLength = 0;
  // Messages per read.
  uint32_t readBatch = 0;
  // How long one blocking read waits for news; a read that does not come
  // back within blockTime + replyLimit means the connection is dead.
  std::chrono::milliseconds blockTime{};
  // A batch whose fan-out took less than this is followed by a plain
  // blocking read: the cap cannot have passed this reader meanwhile (that
  // would take maxLength / checkAfter messages a second). A longer fan-out,
  // or a full batch, is followed by a checked read (see stream_bus.cpp).
  std::chrono::milliseconds checkAfter{};
  // Messages sent and not yet acknowledged by Redis, and their bytes: a
  // publisher whose message takes the outbox past either waits until Redis
  // has taken enough of it. While Redis is away this is what waits here.
  size_t windowMessages = 0;
  size_t windowBytes = 0;
  // Reads of the stream for resuming subscribers (ReadAfter): entries per
  // read at most, and reads in flight at most, on their own connection (the
  // others wait their turn).
  size_t recoveryBatch = 256;
  size_t recoveryReads = 1;
  // One append script carries at most this many messages and bytes (a
  // single larger message goes alone); one batch is in flight at a time.
  size_t batchMessages = 0;
  size_t batchBytes = 0;
  // Whether an append batch counts as acknowledged only once a replica has
  // it (WAIT 1, asking for replicaWaitTime at a time); each publisher then
  // waits for its own message, so nothing a publisher was done with is lost
  // when a replica takes over.
  bool replicaWait = false;
  std::chrono::milliseconds replicaWaitTime{};
  // Connecting, replies and reconnection waits of each connection.
  RedisLinkOptions link;
  // This Redis's place among the cluster's shards (cluster/shard_map.h):
  // checked against the shard's record at start.
  size_t shardIndex = 0;
  size_t shardCount = 1;
  // Counts reconnections and holds the stream lag (set by RefreshLag only
  // when there is one shard); null: nothing counted.
  // Must outlive the bus.
  Metrics* metrics = nullptr;
};

class StreamBus final : public MessageRelay, public std::enable_shared_from_this<StreamBus> {
 public:
  StreamBus(boost::asio::any_io_executor executor, RedisEndpoint endpoint,
            StreamBusOptions options);
  ~StreamBus() override;

  // Connects both connections and notes where the stream ends now: this
  // server receives what is published from here on. Errors name the Redis
  // ("cluster: cannot connect to Redis at redis://127.0.0.1:6379: ...").
  boost::asio::awaitable<Error> Start(Deliver deliver) override;
  // Takes the message into the outbox, which goes to Redis in batches, in
  // order, one batch in flight at a time; completes at once while the
  // outbox is within its window (windowMessages, windowBytes), otherwise
  // once Redis has taken enough of it. While Redis is away the messages wait
  // here and are sent when it is back; a batch that was in flight when a
  // connection died is sent again, and readers drop the second copy (each
  // entry carries this process's origin and a number).
  boost::asio::awaitable<void> Publish(
      std::string type, Message data,
      std::shared_ptr<pubsub::StoreReceipt> readBack = nullptr) override;

  // A reader of the stream after the entry with key `key` (its number
  // `number`, when known), on the recovery connection.
  std::unique_ptr<RelayCursor> ReadAfter(size_t stream, uint64_t key,
                                         std::optional<uint64_t> number) override;

  // Shutdown, once no publisher is left: waits until Redis has taken every
  // message of the outbox, or `limit` passed; then logs how many it did not
  // take, if any.
  boost::asio::awaitable<void> Flush(std::chrono::nanoseconds limit);

  // The epoch of the stream, kept in Redis (`<prefix>:epoch`, set by the
  // first server that finds none: a stream made anew gets a new one), and
  // the key of the entry after which this server reads.
  uint64_t epoch(size_t = 0) const override { return epoch_; }
  uint64_t startKey(size_t = 0) const override { return startKey_; }
  std::optional<uint64_t> startNumber(size_t = 0) const override { return startNumber_; }

  // Ends both connections and every task of the bus (tests). Publishers that
  // wait stay waiting.
  void Stop() override;

  // Health: an empty error while both connections stand and Redis answers
  // a PING on the publishing one; otherwise why not ("publishing
  // connection lost: ..."). A lost publishing connection found here is made
  // anew at once, without waiting for a publisher to notice.
  boost::asio::awaitable<Error> CheckRedis();

  // Sets lag(), and with one shard the metrics' stream lag: the entries the
  // stream has received (Redis's entries-added) that this server has not
  // read yet. Asks Redis on the publishing connection; an error leaves both
  // as they were.
  boost::asio::awaitable<Error> RefreshLag();
  uint64_t lag() const { return lag_; }

  // The largest message Redis takes (its proto-max-bulk-len, read at each
  // connection); a larger one is refused at its publisher.
  uint64_t MaxMessageSize() const override { return maxBulkLength_; }
  // While the publishing connection is down. One that ended by itself
  // while idle is found here and made anew (no publish goes to find it
  // while this refuses them).
  bool Away(const std::string&) override {
    if (publisher_ && !publisher_->IsConnected()) PublisherLost(publisher_->endReason());
    return publisherDown_ || stopped_;
  }

  const std::string& streamKey() const { return streamKey_; }
  // Messages this server missed because the cap trimmed them before it read
  // them, in all.
  uint64_t missed() const { return missed_; }

 private:
  struct Outgoing {
    uint64_t seq = 0;
    std::string type;
    Message data;
    // With replicaWait: its publisher, until a replica has it. Emplaced,
    // never assigned (Boost 1.81's move assignment recurses).
    std::optional<boost::asio::any_completion_handler<void()>> done;
  };

  // Which entries of one origin (a server process) this reader has seen,
  // within a window below the highest number: a message sent again after a
  // lost connection comes with the number it had.
  class SeenWindow {
   public:
    // True when `seq` is new (and records it).
    bool Record(uint64_t seq);
    // Whether `seq` was recorded (or is far older than anything in flight).
    bool Has(uint64_t seq) const;
    std::chrono::steady_clock::time_point lastSeen;

   private:
    static constexpr uint64_t kBits = 1 << 16;
    uint64_t max_ = 0;
    std::vector<uint64_t> bits_;
  };

  class RecoveryCursor;
  // One checked read after `afterId` (counters and at most `max` entries)
  // on the recovery connection, within recoveryReads in flight; nullopt
  // when Redis could not be asked or refused.
  boost::asio::awaitable<std::optional<RedisReply>> RecoveryRead(std::string afterId, size_t max);

  bool OutboxWithinWindow() const;
  // Sends the oldest messages of the outbox as one append script, unless a
  // batch is in flight or the publishing connection is down.
  void SendBatch();
  void OnAdded(uint64_t generation, RedisResult result);
  // With replicaWait: asks Redis to wait until a replica has every append
  // made on this connection so far; the batch in flight is done once one has.
  void AskReplica();
  // The batch in flight is in Redis (and, with replicaWait, in a replica):
  // out of the outbox, and the next one goes.
  void CompleteBatch();
  void OnReplicated(uint64_t generation, RedisResult result);
  // Done with `outgoing`: out of the outbox; waiting publishers read on
  // once it is within its window.
  void Complete(const std::shared_ptr<Outgoing>& outgoing);
  void PublisherLost(const std::string& reason);
  void ScheduleRetry();
  boost::asio::awaitable<void> RunPublisher();
  boost::asio::awaitable<void> RunReader();
  // Makes a new reading connection; false once stopped.
  boost::asio::awaitable<bool> ReconnectReader();
  // Judges a checked read's counters (entries added, length, first and
  // last id) against this reader's position: logs and counts what a trim
  // took, and moves the position where the stream was made anew or went
  // back. False when the read's entries are not to be delivered (read
  // again from the new position).
  boost::asio::awaitable<bool> CheckReadPosition(RedisReply& reply);
  // Connects a new connection, waiting between attempts; null once stopped.
  boost::asio::awaitable<std::shared_ptr<RedisConnection>> ConnectWithBackoff(
      const char* role, boost::asio::steady_timer& timer, Backoff& waits);
  // Hands the entries of an XREAD reply to the dispatcher; how many there were.
  boost::asio::awaitable<size_t> DeliverEntries(RedisReply& streams);
  bool IsNew(const std::string& origin);
  // The receipt of this server's message of `origin`, taken out of
  // readBacks_; null for another server's, or one nobody waits for.
  std::shared_ptr<pubsub::StoreReceipt> ReadBackOf(const std::string& origin);
  static constexpr size_t kMaxReadBacks = 4096;
  // Whether this reader delivered the entry of `origin` (IsNew's record,
  // left as it is); false for an entry that is not one of ours.
  bool WasDelivered(const std::string& origin) const;
  // A stream that went back (a failover to a replica that had not all of
  // it): the newest entry it holds that this reader delivered, and how many
  // entries come after it, walking back from its end; nullopt when none is
  // found within a bound (or an error: asked again at the next read). The
  // walk starts at `through` (the stream's last id when its count of
  // entries added was read), so that `after` counts against that figure.
  struct LastDelivered {
    std::string id;
    uint64_t after = 0;
  };
  boost::asio::awaitable<std::optional<LastDelivered>> FindLastDelivered(std::string through,
                                                                         bool& failed);
  // The same within `seen`, one origin's window per server process.
  static bool IsNewIn(std::unordered_map<std::string, SeenWindow>& seen, const std::string& origin);
  // Reads the stream's epoch from Redis, setting a new one if there is none.
  boost::asio::awaitable<Error> ReadEpoch(RedisConnection& connection);

  // Constant after construction.
  boost::asio::any_io_executor executor_;
  const RedisEndpoint endpoint_;
  const StreamBusOptions options_;
  const std::string streamKey_;
  const std::string epochKey_;
  const std::string shardKey_;
  const std::string maxLengthText_;
  const std::string originId_;  // this process, unique per start

  // Owned by the I/O thread.
  Deliver deliver_;
  bool stopped_ = false;

  // Publishing side. `outbox_` holds every message not yet acknowledged,
  // by number, and `inFlight_` the batch sent and not yet answered (its
  // oldest); a new publishing connection sends them all again, in order.
  std::shared_ptr<RedisConnection> publisher_;
  uint64_t publisherGeneration_ = 0;
  bool publisherDown_ = true;  // until Start connects it
  std::string publisherLostReason_;
  uint64_t nextSeq_ = 0;
  std::map<uint64_t, std::shared_ptr<Outgoing>> outbox_;
  size_t outboxBytes_ = 0;
  std::vector<std::shared_ptr<Outgoing>> inFlight_;
  // Publishers held at the window.
  std::deque<boost::asio::any_completion_handler<void()>> roomWaiters_;
  // Flush's wait: ends at its limit, or is cancelled once the outbox is empty.
  boost::asio::steady_timer flushWait_;
  bool flushing_ = false;
  boost::asio::steady_timer publisherWake_;
  boost::asio::steady_timer publisherBackoff_;
  boost::asio::steady_timer retryTimer_;
  bool retryArmed_ = false;
  bool addErrorLogged_ = false;
  bool replicaWaitLogged_ = false;
  // Refused XADDs in a row (transient replies), for the retry's backoff.
  int addRefusals_ = 0;
  uint64_t maxBulkLength_ = kDefaultMaxBulkLength;
  // A publishing connection lost soon after it was made waits longer
  // before the next one (Redis may be cutting it for what it is sent).
  Backoff publisherWaits_;

  // Reading side. `addedThrough_`: how many entries the stream had ever
  // received up to and including `lastId_` (Redis's entries-added), which
  // turns the stream's counters into an exact count of what a trim took
  // from under this reader.
  std::shared_ptr<RedisConnection> reader_;
  std::string lastId_ = "0-0";
  uint64_t addedThrough_ = 0;
  // The most entries the stream counted as added at this reader's checked
  // reads (made when it is behind, among others): beyond addedThrough_,
  // entries it knows the stream held and has not read yet.
  uint64_t addedSeen_ = 0;
  uint64_t missed_ = 0;
  uint64_t lag_ = 0;
  std::unordered_map<std::string, SeenWindow> seen_;
  // The receipts of this server's messages until the reader reads them
  // back (by their number in this process); those whose publisher stopped
  // waiting are let go as more come.
  std::unordered_map<uint64_t, std::shared_ptr<pubsub::StoreReceipt>> readBacks_;
  // The stream keys of the entries this reader dropped as second copies
  // (the newest kMaxDroppedCopies, in the order dropped): a catch-up that reads
  // the stream drops them too, so that it delivers what this reader did.
  // Its own memory of origins starts where it starts, and cannot tell a
  // copy whose first was delivered before (as after a Redis that came back
  // without its data, holding only the copy a resend left).
  static constexpr size_t kMaxDroppedCopies = 65536;
  std::deque<uint64_t> droppedOrder_;
  std::unordered_set<uint64_t> droppedCopies_;
  bool DroppedCopy(uint64_t key) const { return droppedCopies_.contains(key); }
  uint64_t epoch_ = 0;
  uint64_t startKey_ = 0;
  uint64_t startNumber_ = 0;
  // Entries lost since the last one delivered (a trim, or a stream made
  // anew: uncounted), told with the next one.
  std::optional<std::optional<uint64_t>> lostBefore_;
  std::chrono::steady_clock::time_point lastPrune_;
  boost::asio::steady_timer readerBackoff_;
  Backoff readerWaits_;

  SharedAnswer ping_;  // of CheckRedis

  // Reads for resuming subscribers: their connection (made at the first),
  // how many are in flight, and those waiting their turn.
  std::shared_ptr<RedisConnection> recovery_;
  size_t recoveryInFlight_ = 0;
  std::deque<boost::asio::any_completion_handler<void()>> recoveryWaiters_;
};

}  // namespace quivane::cluster
