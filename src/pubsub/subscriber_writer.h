// The writer of one subscriber connection: the only code that writes to its
// connection once it is upgraded. Hand-overs go into a small bounded outbox,
// written as one gathered write of frames (under TLS, as one record); the pong and close frames its
// reader asks for go through it too. Made at registration, before the
// upgrade; owned by the subscriber session (shared with the handlers of its
// pending operations and with the dispatcher's registry). I/O thread only.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/message.h"
#include "base/metrics.h"
#include "net/tls/stream.h"
#include "net/ws/frames.h"
#include "pubsub/write_round.h"

namespace quivane::pubsub {

// Filled from the server's options (server/part_options.h), where the
// defaults and their reasons are.
struct WriterLimits {
  // At most this many messages are taken but not yet written, and at most
  // this many payload bytes (a single larger message is still taken when
  // the outbox is empty): what one write carries.
  size_t maxOutboxMessages = 0;
  size_t maxOutboxBytes = 0;
  // Live messages beyond the outbox wait in a backlog of at most this many
  // bytes (payloads plus kBacklogEntryCost each; one message always fits
  // an empty backlog); one more cuts the subscriber (close 1008).
  uint64_t maxBacklogBytes = 0;
  // A subscriber that stops reading must not hold the dispatcher, and with
  // it every publisher and subscriber, for ever: while messages wait, the
  // peer must acknowledge some bytes within each span of this length...
  std::chrono::nanoseconds writeTimeLimit{};
  // ...and on average at least this many bytes per second over it, so that
  // a reader taking a few bytes now and then is cut too, while a large
  // message on a slower link still gets through.
  uint64_t minWriteRate = 0;
  // With compression agreed, messages of at least this many bytes go out
  // compressed (when that makes them smaller).
  size_t minCompressedMessage = 0;
};

// The outcome of an attempt to hand a message over without waiting.
enum class HandOverResult {
  kTaken,   // in the outbox; it will be written in order
  kFull,    // no room now (or earlier hand-overs wait for room): try HandOver
  kClosed,  // the writer has stopped: the message will never be written
};

class SubscriberWriter : public std::enable_shared_from_this<SubscriberWriter> {
 public:
  // `messageType` names the subscriber in the log lines. `metrics`, when
  // given, counts what is written and slow subscribers cut off; it must
  // outlive the writer.
  // `round`, when given, is the thread's write round, which this writer's
  // writes take their turn in (none: each burst's write is posted on its
  // own).
  SubscriberWriter(boost::asio::any_io_executor executor, WriterLimits limits,
                   std::string messageType, Metrics* metrics = nullptr,
                   std::shared_ptr<WriteRound> round = nullptr);
  ~SubscriberWriter();

  SubscriberWriter(const SubscriberWriter&) = delete;
  SubscriberWriter& operator=(const SubscriberWriter&) = delete;

  // Takes `message` (moving from it) when the outbox has room and nobody
  // waits for room before it; otherwise leaves it untouched. Costs no
  // coroutine frame and no post. Before Start nothing has room.
  HandOverResult TryHandOver(Message& message);

  // The live fan-out's hand-over, which never waits: `message` goes into
  // the outbox when it has room, else behind it into the backlog, written
  // in order as the socket takes it. A subscriber whose backlog would pass
  // maxBacklogBytes cannot keep up with its types: it is cut (logged,
  // counted, close 1008 after the frame being written) and the message is
  // dropped. Before Start everything goes to the backlog. False once the
  // writer takes nothing more.
  bool Queue(Message& message);

  // What a message costs the backlog besides its payload.
  static constexpr uint64_t kBacklogEntryCost = 64;

  // Whether TryHandOver would complete now (taken, or closed).
  bool CompletesNow(const Message& message) const;

  // Waits for room and hands `message` over: true once it is in the
  // outbox, false when the writer stops first (the message is dropped).
  // Waiting hand-overs are served in arrival order.
  boost::asio::awaitable<bool> HandOver(Message message);

  // Takes over the upgraded connection and begins writing, starting with
  // the hand-overs that already wait. With `compress` (the client agreed to
  // compression), messages from limits.minCompressedMessage bytes on go out
  // in their compressed form, made once per message for every subscriber.
  void Start(net::UpgradedStream stream, bool compress = false);

  // The same for a stream of Server-Sent Events, whose answer's head is
  // written already: what is handed over goes out as it is (no frame
  // header, no compression), or as `frame` makes it from the message when
  // given; a ping is a comment line, and a close frame ends the stream once
  // what was taken is written.
  void StartEventStream(net::UpgradedStream stream,
                        std::function<Message(const Message&)> frame = nullptr);

  // For the connection's reader: the stream it reads (nobody else may).
  // Only after Start.
  net::UpgradedStream& stream() { return *stream_; }

  // Returns once the writer has stopped: Stop() was called, a write failed
  // or the socket took too little for too long (logged as "error sending
  // websocket message %s: %s", the reason naming the type), or
  // the close frame asked for by SendCloseFrame went out. Only one caller
  // may wait.
  boost::asio::awaitable<void> Wait();

  // The same with a callback (run through the executor, never inside this
  // call), for owners that hold no coroutine while the connection lasts.
  template <typename Callback>
  void WhenStopped(Callback callback) {
    if (stopped_) {
      boost::asio::post(executor_, std::move(callback));
    } else {
      stopWaiter_.emplace(std::move(callback));
    }
  }

  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Sends a pong with `payload` after the frame being written, if any. A
  // pong not yet begun is replaced by a newer one.
  void QueuePong(std::string payload);

  // Sends an empty ping after the frame being written, if any (no second
  // one while one waits).
  void QueuePing();

  // Takes nothing more, writes what was taken, then a close frame with
  // `code` (none: an empty payload), and stops. With `awaitAnswer` (the
  // server closes first), the socket is only shut for sending once the
  // frame is out, and the writer stops when the peer's close comes (the
  // reader calls SendCloseFrame again) or its reading fails.
  void SendCloseFrame(std::optional<uint16_t> code, bool awaitAnswer = false);

  // Ends the connection at once: takes nothing more, fails every waiting
  // and later hand-over, drops what was not written, closes the socket.
  // Stopping twice is harmless.
  void Stop();

  bool stopped() const { return stopped_; }

  // Data messages taken into the outbox, and written whole to the socket,
  // since the writer was made. Messages are written in the order taken.
  uint64_t DataTaken() const { return dataTaken_; }
  uint64_t DataWritten() const { return dataWritten_; }

  // Completes with DataWritten() once it reaches `count`, or once the
  // writer stops (then it may be less: what was not written never will
  // be). Only one caller may wait.
  boost::asio::awaitable<uint64_t> WaitWritten(uint64_t count);

  // A store's run: hands over the `message` of each of `run` in order
  // (waiting for room), then waits until the socket has taken them, and
  // returns how many, from the first, were written. Fewer when the
  // connection ends: the rest must stay stored for the id's next one.
  // `mayGoOn`, when given, is asked before each hand-over: false stops the
  // run there (a delivery that lost its right to deliver hands over no
  // more; what was handed over is still written).
  // The one entry any thread may call: from a thread other than the
  // writer's (a store's delivery on the store's thread), the run is handed
  // over on the writer's thread while the caller waits, and `mayGoOn`,
  // which is the caller's, is asked once, before.
  template <typename Stored>
  boost::asio::awaitable<size_t> WriteRun(std::vector<Stored>& run,
                                          std::function<bool()> mayGoOn = nullptr);

 private:
  struct Entry {
    Message payload;  // a data message, or a control frame's payload
    // The payload's compressed form (owned by the message), or null.
    const std::string* compressed = nullptr;
    uint8_t header[net::ws::kMaxServerHeader];
    uint8_t headerLength = 0;
    bool isData = true;
    // What goes out after the header.
    const std::string& wire() const { return compressed ? *compressed : *payload; }
    size_t size() const { return headerLength + wire().size(); }
  };

  // A HandOver that waits for room; lives in the suspended coroutine's frame.
  struct WaitingHandOver {
    Message* message;
    // Emplaced, never assigned: Boost 1.81's any_completion_handler move
    // assignment recurses without end.
    std::optional<boost::asio::any_completion_handler<void(bool)>> handler;
    WaitingHandOver* next = nullptr;
  };

  bool HasRoomFor(const Message& message) const;
  // Too far behind: drops what waits and closes with 1008.
  void Cut(size_t behindBytes);
  void Take(Message& message);
  void TakeWaitingHandOvers();
  void FailWaitingHandOvers();
  void CompleteWaiting(WaitingHandOver* waiting, bool taken);

  void ScheduleFlush();
  void Flush();
  // The round's turn for this writer.
  friend class WriteRound;
  void FlushInRound();
  // Writes what the socket takes now (under TLS, a record); false when it
  // must wait (or failed).
  bool WriteSome();
  // The first entry none of whose bytes is written or in a write under way.
  size_t FirstUnbegun() const;
  void MarkStalled();
  void Consume(size_t written);
  void WaitWritable();
  void QueueControl(Entry entry);
  void ArmWatchdog(std::chrono::steady_clock::time_point deadline);
  void OnWatchdog();
  void Fail(const boost::system::error_code& error);
  // The bytes the peer has acknowledged on the connection; nothing where
  // the system does not say.
  std::optional<uint64_t> PeerAcked() const;
  const Entry* FirstUnwrittenData() const;
  size_t Pending() const { return outbox_.size() - head_; }

  // Constant after construction.
  boost::asio::any_io_executor executor_;
  const WriterLimits limits_;
  const std::string messageType_;
  Metrics* const metrics_;                   // null: metrics off
  const std::shared_ptr<WriteRound> round_;  // null: a post per burst

  std::optional<net::UpgradedStream> stream_;       // from Start on
  boost::asio::ip::tcp::socket* socket_ = nullptr;  // the TCP socket of stream_
  bool compress_ = false;
  bool eventStream_ = false;
  std::function<Message(const Message&)> frame_;  // event stream only

  // Under TLS: the outbox bytes of the record written last while the
  // engine still holds some of it for the socket (they are consumed from
  // the outbox once it is all sent).
  size_t recordInFlight_ = 0;

  // Entries [head_, end) wait to be written, in order; the first may be
  // partly written (headOffset_ bytes). Control frames are not counted in
  // the limits.
  std::vector<Entry> outbox_;
  size_t head_ = 0;
  size_t headOffset_ = 0;
  size_t dataCount_ = 0;
  size_t dataBytes_ = 0;
  uint64_t bytesWritten_ = 0;

  // Live messages behind the outbox, oldest first (made for the first,
  // let go once empty: a subscriber that keeps up has none), and what they
  // count against maxBacklogBytes.
  std::unique_ptr<std::deque<Message>> backlog_;
  uint64_t backlogBytes_ = 0;

  // Hand-overs waiting for room, oldest first, linked through their frames:
  // an idle subscriber's writer owns no memory for them.
  WaitingHandOver* firstWaiting_ = nullptr;
  WaitingHandOver* lastWaiting_ = nullptr;

  bool flushScheduled_ = false;
  bool waitingWritable_ = false;
  bool closing_ = false;      // a close frame is queued: take nothing more
  bool awaitAnswer_ = false;  // ours was the first close: wait for the peer's
  bool closeWritten_ = false;
  bool peerClosed_ = false;
  bool stopped_ = false;
  std::optional<boost::asio::any_completion_handler<void()>> stopWaiter_;

  // Counts for the store's zero-loss rule (see DataWritten).
  uint64_t dataTaken_ = 0;
  uint64_t dataWritten_ = 0;
  uint64_t writtenTarget_ = 0;
  std::optional<boost::asio::any_completion_handler<void(uint64_t)>> writtenWaiter_;
  void CompleteWrittenWaiter();

  // The watchdog: armed once a write waits for the socket and kept for as
  // long as something waits to be written, so an idle or keeping-up
  // subscriber costs no timer at all. Progress is measured in bytes over
  // spans of writeTimeLimit: those the peer acknowledged (spanAcked_, where
  // the system counts them), else those the socket took.
  std::unique_ptr<boost::asio::steady_timer> watchdog_;
  bool watchdogArmed_ = false;
  bool stalled_ = false;               // behind since spanStart_
  uint64_t spanBytes_ = 0;             // bytesWritten_ at spanStart_
  std::optional<uint64_t> spanAcked_;  // PeerAcked() at spanStart_
  std::chrono::steady_clock::time_point spanStart_;
};

template <typename Stored>
boost::asio::awaitable<size_t> SubscriberWriter::WriteRun(std::vector<Stored>& run,
                                                          std::function<bool()> mayGoOn) {
  const boost::asio::any_io_executor caller = co_await boost::asio::this_coro::executor;
  if (&boost::asio::query(caller, boost::asio::execution::context) !=
      &boost::asio::query(executor_, boost::asio::execution::context)) {
    if (mayGoOn && !mayGoOn()) co_return 0;
    auto here = WriteRun(run, nullptr);
    auto hop = boost::asio::co_spawn(executor_, std::move(here), boost::asio::use_awaitable);
    co_return co_await std::move(hop);
  }
  const uint64_t takenBefore = dataTaken_;
  size_t handed = 0;
  for (Stored& item : run) {
    if (mayGoOn && !mayGoOn()) break;
    HandOverResult result = TryHandOver(item.message);
    if (result == HandOverResult::kClosed) break;
    if (result == HandOverResult::kFull) {
      auto handOver = HandOver(std::move(item.message));
      if (!co_await std::move(handOver)) break;
    }
    ++handed;
  }
  if (handed == 0) co_return 0;
  auto wait = WaitWritten(takenBefore + handed);
  const uint64_t writtenTotal = co_await std::move(wait);
  co_return static_cast<size_t>(std::min<uint64_t>(writtenTotal - takenBefore, handed));
}

}  // namespace quivane::pubsub
