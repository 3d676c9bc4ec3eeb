// The publish endpoint. Messages are read with our own frame reader, many
// per read call, and answered control frames are written before the next
// read, so there is never more than one write in flight.
#include "pubsub/publisher_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <optional>
#include <vector>

#include <boost/beast/websocket/error.hpp>

#include <cerrno>
#include <sys/socket.h>

#include "pubsub/exact_allocator.h"
#include "base/rate_bound.h"
#include "base/log.h"
#include "base/spawn.h"
#include "pubsub/liveness.h"
#include "net/ws/frame_reader.h"
#include "net/ws/frames.h"
#include "base/log_text.h"

namespace quivane::pubsub {

namespace ws = net::ws;

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// A publisher's reads start small, so that an idle publisher costs little,
// and grow for one that sends in bursts, so that one read system call brings
// in many messages.
constexpr size_t kPublisherInitialReadBuffer = 4 * 1024;
constexpr size_t kPublisherMaxReadBuffer = 64 * 1024;

std::string ControlFrame(ws::Opcode opcode, const std::string& payload) {
  std::string frame(ws::kMaxServerHeader, '\0');
  frame.resize(
      ws::WriteServerHeader(reinterpret_cast<uint8_t*>(frame.data()), opcode, payload.size()));
  frame += payload;
  return frame;
}

// The control frames a publisher is sent, one write at a time: the loop's
// answers, which it waits for before it reads on, and the short frames sent
// from outside the loop (a ping, a shutdown's close) while it may be
// waiting on a read. Lives in the connection, beside the stream.
class ControlWriter {
 public:
  explicit ControlWriter(net::UpgradedStream& stream) : stream_(stream) {}

  // Whether the loop's write is under way (an outside frame then cannot go).
  bool busy() const { return loopWriting_; }

  // The loop's answer. A failed answer shows up as a failed read next.
  asio::awaitable<void> Write(ws::Opcode opcode, const std::string& payload) {
    const std::string frame = ControlFrame(opcode, payload);
    loopWriting_ = true;
    size_t done = 0;
    while (done < frame.size() || stream_.HasPendingOutput()) {
      boost::system::error_code ec;
      if (stream_.HasPendingOutput()) {
        ec = stream_.FlushNow();
      } else {
        const iovec piece{const_cast<char*>(frame.data()) + done, frame.size() - done};
        const net::IoResult wrote = stream_.WriteNow(&piece, 1);
        done += wrote.bytes;
        ec = wrote.error;
      }
      if (ec == asio::error::would_block) {
        auto [waitError] = co_await stream_.socket().async_wait(
            tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (waitError) break;
      } else if (ec) {
        break;
      }
    }
    loopWriting_ = false;
  }

  // A frame from outside the loop; only when not busy(). It goes at once
  // and whole (under TLS, as one record the socket takes at once), or not
  // at all: a publisher is never sent data, so its socket's buffer is empty
  // and a few bytes always fit; one that does not take them is not reading
  // at all and is ended.
  void WriteNow(ws::Opcode opcode, const std::string& payload) {
    uint8_t frame[ws::kMaxServerHeader + 125];
    size_t length = ws::WriteServerHeader(frame, opcode, payload.size());
    std::memcpy(frame + length, payload.data(), std::min<size_t>(payload.size(), 125));
    length += std::min<size_t>(payload.size(), 125);
    const iovec piece{frame, length};
    const net::IoResult wrote = stream_.WriteNow(&piece, 1);
    if (wrote.error || wrote.bytes != length || stream_.HasPendingOutput()) {
      net::CloseAbruptly(stream_.socket());
    }
  }

 private:
  net::UpgradedStream& stream_;
  bool loopWriting_ = false;
};

// What reaches a publisher's connection from outside its loop: the liveness
// table's ping (sent only while nothing else is being written) and close (of
// the socket, which ends the read), and a shutdown's close frame. One object
// in the connection, so that each hook costs a pointer.
class PublisherWatch final : public LivenessWatch {
 public:
  PublisherWatch(LivenessTable* table, ControlWriter& controls, bool& closeSent,
                 tcp::socket& socket, const std::string& messageType,
                 std::chrono::nanoseconds closeAfter)
      : LivenessWatch(table),
        controls_(controls),
        closeSent_(closeSent),
        socket_(socket),
        messageType_(messageType),
        closeAfter_(closeAfter) {}

  void GoAway(bool force) {
    if (force) {
      net::CloseAbruptly(socket_);
    } else if (!controls_.busy() && !closeSent_) {
      closeSent_ = true;
      controls_.WriteNow(ws::kClose, ws::ClosePayload(uint16_t{1001}));
    } else {
      net::CloseAbruptly(socket_);
    }
  }

 private:
  void PingDue() override {
    if (!controls_.busy() && !closeSent_) controls_.WriteNow(ws::kPing, "");
  }
  void SilentTooLong() override {
    Logf("closing websocket connection of publisher of type \"{}\": nothing heard for {}s",
         ClientValue(messageType_),
         std::chrono::duration_cast<std::chrono::seconds>(closeAfter_).count());
    net::CloseAbruptly(socket_);
  }

  ControlWriter& controls_;
  bool& closeSent_;
  tcp::socket& socket_;
  const std::string& messageType_;
  const std::chrono::nanoseconds closeAfter_;
};

// An upgraded publisher connection and everything it needs until it ends.
// Its loop runs only while there is something to read (or a wait for the
// dispatcher, a pause, a control write): once the connection has nothing,
// the loop's task ends and a readiness wait starts it again, so an idle
// publisher holds no suspended coroutine, plain or TLS. Kept alive by that
// task or that wait.
class PublisherConnection : public std::enable_shared_from_this<PublisherConnection> {
 public:
  PublisherConnection(net::UpgradedStream stream, bool compressed, std::string messageType,
                      Dispatcher& dispatcher, const SessionOptions& options,
                      std::shared_ptr<void> owner, bool stopped)
      : stream_(std::move(stream)),
        messageType_(std::move(messageType)),
        dispatcher_(dispatcher),
        options_(options),
        owner_(std::move(owner)),
        local_(options.thread == 0),
        open_(options.metrics ? &options.metrics->publishersOpen : nullptr),
        reader_(stream_, ws::ReaderLimits{kPublisherInitialReadBuffer, kPublisherMaxReadBuffer,
                                          options.maxMessageSize, compressed, options.inflateRate,
                                          options.publisherBudget}),
        controls_(stream_),
        stopped_(stopped),
        liveness_(options.liveness, controls_, closeSent_, stream_.socket(), messageType_,
                  options.closeAfter),
        entry_(options.connections, [watch = &liveness_](bool force) { watch->GoAway(force); }) {
    liveness_.Start();
  }

  void Start() {
    if (stopped_) {
      Spawn({});
    } else {
      WaitReadable();
    }
  }

 private:
  // Where the loop goes on: `first`, when given, is an outcome read but not
  // acted on; `pending` an event the dispatcher did not take at once.
  struct Resume {
    boost::system::error_code waitError;
    std::optional<ws::ReadOutcome> first;
    std::optional<Event> pending;
    // On a thread other than the dispatcher's: the turn's events read so
    // far, to hand over first; then whether the turn is over.
    std::vector<Event> batch{};
    bool turnOver = false;
  };

  void Spawn(Resume resume) {
    SpawnLogged(stream_.get_executor(), Serve(shared_from_this(), std::move(resume)), "publisher");
  }

  void WaitReadable() {
    stream_.AsyncWaitReadable(asio::bind_allocator(
        ExactAllocator<void>(),
        [self = shared_from_this()](boost::system::error_code ec) { self->OnReadable(ec); }));
  }

  // The usual case without a task: messages the dispatcher takes at once
  // (with no pause between them). Anything else goes on in the loop.
  void OnReadable(boost::system::error_code error) {
    if (error || options_.interval > std::chrono::nanoseconds::zero()) {
      return Spawn({error, std::nullopt, std::nullopt});
    }
    int turnMessages = 0;
    size_t turnBytes = 0;
    // Away from the dispatcher's thread the turn's messages go over
    // together, in one trip, once the socket has no more or the turn ends.
    std::vector<Event> batch;
    for (;;) {
      ws::ReadOutcome read;
      if (!ReadAvailable(read)) {
        if (batch.empty()) return WaitReadable();
        return Spawn({{}, std::nullopt, std::nullopt, std::move(batch)});
      }
      if (read.kind != ws::ReadOutcome::kMessage || read.payload.size() > MaxMessageSize()) {
        return Spawn({{}, std::move(read), std::nullopt, std::move(batch)});
      }
      turnBytes += read.payload.size();
      const bool overRate = CountRate(read.payload.size());
      Event event = Publishing(read);
      if (!local_) {
        batch.push_back(std::move(event));
        // (The loop paces a publisher past its rates.)
        if (overRate) return Spawn({{}, std::nullopt, std::nullopt, std::move(batch)});
        if (TurnIsOver(++turnMessages, turnBytes)) {
          return Spawn({{}, std::nullopt, std::nullopt, std::move(batch), true});
        }
        continue;
      }
      if (!dispatcher_.TryPublish(event)) return Spawn({{}, std::nullopt, std::move(event)});
      reader_.Taken();
      // The loop paces the publisher (not this call, which holds no task).
      if (overRate) return Spawn({});
      if (TurnIsOver(++turnMessages, turnBytes)) return OthersFirst();
    }
  }

  // Counts a message against the publisher's rates; true when the
  // publisher has gone past them and must pause before the next.
  bool CountRate(size_t bytes) {
    if (options_.publishRate == 0 && options_.publishByteRate == 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (options_.publishRate > 0)
      ChargeRate(rateFreeAt_, now, 1.0 / static_cast<double>(options_.publishRate));
    if (options_.publishByteRate > 0) {
      ChargeRate(byteRateFreeAt_, now,
                 static_cast<double>(bytes) / static_cast<double>(options_.publishByteRate));
    }
    return std::max(rateFreeAt_, byteRateFreeAt_) > now;
  }

  // Waits out what the reader paused for: the others' turn after a slice
  // of inflating, the connection's inflate rate, room in the publishers'
  // budget. False when the budget closed (the server ends).
  asio::awaitable<bool> WaitOut(const ws::ReadOutcome& paused) {
    Metrics* const metrics = options_.metrics;
    switch (paused.pause) {
      case ws::ReadOutcome::Pause::kSlice: {
        auto othersFirst = asio::post(stream_.get_executor(), asio::use_awaitable);
        co_await std::move(othersFirst);
        co_return true;
      }
      case ws::ReadOutcome::Pause::kRate:
        if (metrics) metrics->publisherPausesInflate.Increment();
        co_await PauseUntil(paused.resumeAt);
        co_return true;
      case ws::ReadOutcome::Pause::kRoom: {
        if (metrics) metrics->publisherPausesMemory.Increment();
        const uint64_t needed = reader_.roomNeeded();
        const bool granted =
            co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
                [&](auto handler) {
                  auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                  reader_.WaitForRoom(stream_.get_executor(),
                                      [shared](bool ok) mutable { std::move (*shared)(ok); });
                },
                asio::use_awaitable);
        if (granted) reader_.RoomGranted(needed);
        co_return granted;
      }
    }
    co_return true;
  }

  asio::awaitable<void> PauseUntil(std::chrono::steady_clock::time_point until) {
    if (!pause_) pause_.emplace(stream_.get_executor());
    pause_->expires_at(until);
    co_await pause_->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // A message above the limit: logged, counted, and the connection closed
  // with 1009.
  asio::awaitable<void> RefuseTooLarge(size_t size, uint64_t limit) {
    Logf(
        "error receiving websocket message of type \"{}\": message of {} bytes exceeds the "
        "limit of {} bytes",
        ClientValue(messageType_), size, limit);
    if (options_.metrics) options_.metrics->CountMessageTooLarge();
    if (closeSent_) co_return;
    std::string answer = ws::ClosePayload(uint16_t{1009});
    closeSent_ = true;
    co_await controls_.Write(ws::kClose, answer);
  }

  // The largest message the store or the cluster takes (see Dispatcher).
  uint64_t MaxMessageSize() const {
    return local_ ? dispatcher_.MaxMessageSize() : dispatcher_.SharedMaxMessageSize();
  }

  // Whether the publisher has had the thread long enough for now (a
  // publisher is read without waiting while its socket has bytes).
  bool TurnIsOver(int messages, size_t bytes) const {
    return messages >= options_.publisherTurnMessages || bytes >= options_.publisherTurnBytes;
  }

  // Goes on reading after what is already waiting on the thread. (Not by
  // waiting for the socket: the reader may hold whole messages already.)
  void OthersFirst() {
    asio::post(stream_.get_executor(),
               asio::bind_allocator(ExactAllocator<void>(),
                                    [self = shared_from_this()] { self->OnReadable({}); }));
  }

  // The event of a message read, counted.
  Event Publishing(ws::ReadOutcome& read) {
    if (Metrics* metrics = options_.metrics) {
      metrics->messagesPublished.Increment();
      metrics->bytesPublished.Increment(static_cast<double>(read.payload.size()));
    }
    return Event{messageType_, MakeMessage(std::move(read.payload))};
  }

  // Reads and publishes until the socket has nothing (a plain connection:
  // then it waits for it outside any coroutine) or the connection ends,
  // starting where `resume` says.
  asio::awaitable<void> Serve(std::shared_ptr<PublisherConnection> self, Resume resume);
  // Its steps. What `resume` still holds to hand over first; false: the
  // connection ends.
  asio::awaitable<bool> HandOverResumed(Resume& resume);
  // Pauses a publisher past its rates.
  asio::awaitable<void> KeepRates();
  // The next outcome into `read`; false when the socket has nothing yet
  // (its wait is then under way, and the task ends).
  bool ReadNext(Resume& resume, ws::ReadOutcome& read);
  // The one read step of both loops (the callback's and the task's): the
  // next outcome from what the reader holds and what the socket has now,
  // without waiting; a failed wait (`waitError`) fails the read. False when
  // the socket has nothing more yet.
  bool ReadAvailable(ws::ReadOutcome& read, const boost::system::error_code& waitError = {});
  // What `read` asks for besides publishing: a pause waited out, a pong, a
  // close answered, a refusal or failure logged.
  enum class Step { kNext, kPublish, kEnd };
  asio::awaitable<Step> Answer(ws::ReadOutcome& read);
  // The publisher's turn on the thread so far.
  struct Turn {
    int messages = 0;
    size_t bytes = 0;
  };
  // Publishes the message `read` holds (away from the dispatcher's thread,
  // with those the reader holds after it, in one trip); false: refused, the
  // connection ends.
  asio::awaitable<bool> HandOver(ws::ReadOutcome& read, Resume& resume, Turn& turn);

  net::UpgradedStream stream_;
  const std::string messageType_;
  Dispatcher& dispatcher_;
  const SessionOptions& options_;
  const std::shared_ptr<void> owner_;
  // Whether this runs on the dispatcher's thread, which takes events
  // without a trip between threads.
  const bool local_;
  OpenConnection open_;
  ws::ClientReader reader_;
  std::optional<asio::steady_timer> pause_;  // from the first pause on
  // The publisher's rates' clocks: when it may go on (see CountRate).
  std::chrono::steady_clock::time_point rateFreeAt_;
  std::chrono::steady_clock::time_point byteRateFreeAt_;
  // Writes from outside the loop (pings, a shutdown's close) go only while
  // nothing is written, so one write at most is ever in flight.
  ControlWriter controls_;
  bool closeSent_ = false;
  bool stopped_;
  PublisherWatch liveness_;
  ConnectionEntry entry_;
};

asio::awaitable<bool> PublisherConnection::HandOverResumed(Resume& resume) {
  if (resume.pending) {
    co_await dispatcher_.Publish(std::move(*resume.pending));
    resume.pending.reset();
    reader_.Taken();
  }
  if (!resume.batch.empty()) {
    auto publish = dispatcher_.PublishBatch(std::move(resume.batch));
    const std::optional<Dispatcher::Refused> refused = co_await std::move(publish);
    reader_.Taken();
    if (refused) {
      co_await RefuseTooLarge(refused->size, refused->limit);
      co_return false;
    }
  }
  if (resume.turnOver) {
    auto othersFirst = asio::post(stream_.get_executor(), asio::use_awaitable);
    co_await std::move(othersFirst);
  }
  co_return true;
}

asio::awaitable<void> PublisherConnection::KeepRates() {
  if (options_.publishRate == 0 && options_.publishByteRate == 0) co_return;
  const auto freeAt = std::max(rateFreeAt_, byteRateFreeAt_);
  if (freeAt <= std::chrono::steady_clock::now()) co_return;
  if (options_.metrics) options_.metrics->publisherPausesRate.Increment();
  co_await PauseUntil(freeAt);
}

bool PublisherConnection::ReadNext(Resume& resume, ws::ReadOutcome& read) {
  if (resume.first) {
    read = std::move(*resume.first);
    resume.first.reset();
    return true;
  }
  if (ReadAvailable(read, resume.waitError)) return true;
  WaitReadable();
  return false;
}

bool PublisherConnection::ReadAvailable(ws::ReadOutcome& read,
                                        const boost::system::error_code& waitError) {
  while (!reader_.Parse(read)) {
    if (waitError) {
      reader_.Fail(read, waitError);
      return true;
    }
    const ws::ClientReader::FillResult filled = reader_.FillNow(read);
    if (filled == ws::ClientReader::FillResult::kFailed) return true;
    if (filled == ws::ClientReader::FillResult::kWouldBlock) return false;
    liveness_.Heard();
  }
  return true;
}

asio::awaitable<PublisherConnection::Step> PublisherConnection::Answer(ws::ReadOutcome& read) {
  switch (read.kind) {
    case ws::ReadOutcome::kPaused:
      co_return co_await WaitOut(read) ? Step::kNext : Step::kEnd;
    case ws::ReadOutcome::kPing:
      if (!closeSent_) co_await controls_.Write(ws::kPong, read.payload);
      co_return Step::kNext;
    case ws::ReadOutcome::kClose:
      if (!closeSent_) {
        // (Closed by our side first, this is the answer: nothing to send.)
        std::string answer = ws::ClosePayload(read.closeCode);
        closeSent_ = true;
        co_await controls_.Write(ws::kClose, answer);
      }
      co_return Step::kEnd;
    case ws::ReadOutcome::kMessage:
    case ws::ReadOutcome::kFailed:
      break;
  }
  // Redis's own limit on one value may be below ours: such a message
  // could never be stored or sent, and sending it would have Redis cut
  // the connection that every publisher of this server shares.
  uint64_t refusedLimit = options_.maxMessageSize;
  if (read.kind == ws::ReadOutcome::kMessage && read.payload.size() > MaxMessageSize()) {
    refusedLimit = MaxMessageSize();
    read.kind = ws::ReadOutcome::kFailed;
    read.error = boost::beast::websocket::error::message_too_big;
    read.refusedSize = read.payload.size();
    read.payload.clear();
  }
  if (read.kind == ws::ReadOutcome::kFailed &&
      read.error == boost::beast::websocket::error::message_too_big) {
    co_await RefuseTooLarge(read.refusedSize, refusedLimit);
    co_return Step::kEnd;
  }
  if (read.kind == ws::ReadOutcome::kFailed) {
    // (Quietly when the publisher went away between messages.)
    if (read.begun) {
      Logf("error receiving websocket message {}: {}", ClientValue(read.payload),
           OwnText(read.error.message()));
    }
    co_return Step::kEnd;
  }
  co_return Step::kPublish;
}

asio::awaitable<bool> PublisherConnection::HandOver(ws::ReadOutcome& read, Resume& resume,
                                                    Turn& turn) {
  turn.bytes += read.payload.size();
  CountRate(read.payload.size());
  Event event = Publishing(read);
  if (local_) {
    // Most events are taken at once; only a busy dispatcher (or, in
    // cluster mode, the trip to Redis) costs a wait.
    if (!dispatcher_.TryPublish(event)) co_await dispatcher_.Publish(std::move(event));
    reader_.Taken();
  } else {
    // The messages the reader holds already go along in the same trip
    // (without pacing there is no pause to keep between them).
    std::vector<Event> batch;
    batch.push_back(std::move(event));
    while (options_.interval <= std::chrono::nanoseconds::zero() &&
           !TurnIsOver(turn.messages + static_cast<int>(batch.size()), turn.bytes)) {
      ws::ReadOutcome next;
      if (!reader_.Parse(next)) break;
      if (next.kind != ws::ReadOutcome::kMessage || next.payload.size() > MaxMessageSize()) {
        resume.first = std::move(next);
        break;
      }
      turn.bytes += next.payload.size();
      const bool overRate = CountRate(next.payload.size());
      batch.push_back(Publishing(next));
      if (overRate) break;  // the loop's next turn pauses
    }
    turn.messages += static_cast<int>(batch.size()) - 1;
    auto publish = dispatcher_.PublishBatch(std::move(batch));
    const std::optional<Dispatcher::Refused> refused = co_await std::move(publish);
    reader_.Taken();
    if (refused) {
      co_await RefuseTooLarge(refused->size, refused->limit);
      co_return false;
    }
  }
  if (TurnIsOver(++turn.messages, turn.bytes)) {
    turn = {};
    auto othersFirst = asio::post(stream_.get_executor(), asio::use_awaitable);
    co_await std::move(othersFirst);
  }
  if (options_.interval > std::chrono::nanoseconds::zero()) {
    if (!pause_) pause_.emplace(stream_.get_executor());
    pause_->expires_after(options_.interval);
    co_await pause_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

asio::awaitable<void> PublisherConnection::Serve(std::shared_ptr<PublisherConnection> self,
                                                 Resume resume) {
  const bool stoppedBefore = stopped_;
  auto handOverResumed = HandOverResumed(resume);
  bool going = co_await std::move(handOverResumed) && !stoppedBefore;
  Turn turn;
  while (going) {
    co_await KeepRates();
    ws::ReadOutcome read;
    // Nothing to read yet: the socket is waited for outside any coroutine.
    if (!ReadNext(resume, read)) co_return;
    const Step step = co_await Answer(read);
    if (step == Step::kNext) continue;
    going = step == Step::kPublish && co_await HandOver(read, resume, turn);
  }
  stream_.CloseNotify();
  net::CloseAbruptly(stream_.socket());
}

}  // namespace

PublisherSession::PublisherSession(net::HttpConnection connection, std::string messageType,
                                   Dispatcher& dispatcher, const SessionOptions& options)
    : connection_(std::make_unique<net::HttpConnection>(std::move(connection))),
      messageType_(std::move(messageType)),
      dispatcher_(dispatcher),
      options_(options) {}

asio::awaitable<void> PublisherSession::Run(std::shared_ptr<void> owner) {
  net::HttpConnection& connection = *connection_;
  // A request whose time limit passed before it got here (a slow gate) is
  // upgraded and then closed at once.
  const bool stopped = std::chrono::steady_clock::now() > connection.deadline;

  bool compressed = false;
  if (Error err = co_await Upgrade(connection, options_.metrics, {},
                                   options_.compression ? &compressed : nullptr)) {
    if (MayLogRefusal(options_.refusalLog, options_.metrics)) {
      Logf("websocket upgrade error: {}", err);
    }
    net::CloseAbruptly(connection.stream.socket());
    co_return;
  }
  // From here on the connection is read and answered by our own framing;
  // what the request held is not needed while it lives on.
  auto live = std::make_shared<PublisherConnection>(
      net::ReleaseStream(connection.stream), compressed, std::move(messageType_), dispatcher_,
      options_, std::move(owner), stopped);
  connection_.reset();
  live->Start();
}

}  // namespace quivane::pubsub
