// The subscriber writer. A message is taken synchronously into the outbox
// (no coroutine is woken per hand-over); a posted flush then writes what
// waits with one sendmsg on the non-blocking socket, and only when the socket
// refuses does the writer wait for it, with the watchdog armed. Under TLS
// the same write goes through the connection's engine, which gathers what
// waits into a record of the largest size, so a burst of small messages
// still costs one encryption and one system call per 16 KiB. Hand-overs
// that find the outbox full wait in a queue of their own and are taken, in
// order, as writes make room.
#include "pubsub/subscriber_writer.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

#include "base/log.h"
#include "base/log_text.h"
#include "net/ws/deflate.h"
#include "platform/tcp_progress.h"

#include <boost/asio/as_tuple.hpp>

namespace quivane::pubsub {

namespace ws = net::ws;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Two pieces (header, payload) per entry; what does not fit goes in the
// next write.
constexpr size_t kMaxPieces = 2 * (64 + 4);

}  // namespace

SubscriberWriter::SubscriberWriter(asio::any_io_executor executor, WriterLimits limits,
                                   std::string messageType, Metrics* metrics,
                                   std::shared_ptr<WriteRound> round)
    : executor_(std::move(executor)),
      limits_(limits),
      messageType_(std::move(messageType)),
      metrics_(metrics),
      round_(std::move(round)) {}

SubscriberWriter::~SubscriberWriter() {
  // Waiting hand-overs live in frames that are being torn down with the
  // executor; drop their handlers without completing them.
  while (firstWaiting_) {
    WaitingHandOver* waiting = firstWaiting_;
    firstWaiting_ = waiting->next;
    auto handler = std::move(*waiting->handler);
  }
  if (writtenWaiter_) auto handler = std::move(*writtenWaiter_);
}

bool SubscriberWriter::HasRoomFor(const Message& message) const {
  if (!socket_ || stopped_ || closing_) return false;
  return dataCount_ == 0 || (dataCount_ < limits_.maxOutboxMessages &&
                             dataBytes_ + message->size() <= limits_.maxOutboxBytes);
}

HandOverResult SubscriberWriter::TryHandOver(Message& message) {
  if (stopped_ || closing_) return HandOverResult::kClosed;
  if (firstWaiting_ || backlog_ || !HasRoomFor(message)) return HandOverResult::kFull;
  Take(message);
  return HandOverResult::kTaken;
}

bool SubscriberWriter::CompletesNow(const Message& message) const {
  return stopped_ || closing_ || (!firstWaiting_ && !backlog_ && HasRoomFor(message));
}

bool SubscriberWriter::Queue(Message& message) {
  if (stopped_ || closing_) return false;
  if (!firstWaiting_ && !backlog_ && HasRoomFor(message)) {
    Take(message);
    return true;
  }
  const uint64_t cost = message->size() + kBacklogEntryCost;
  if (backlog_ && backlogBytes_ + cost > limits_.maxBacklogBytes) {
    Cut(static_cast<size_t>(backlogBytes_ + cost));
    return false;
  }
  if (!backlog_) backlog_ = std::make_unique<std::deque<Message>>();
  backlog_->push_back(std::move(message));
  backlogBytes_ += cost;
  return true;
}

void SubscriberWriter::Cut(size_t behindBytes) {
  const Entry* entry = FirstUnwrittenData();
  const ClientValue payload(entry ? std::string_view(*entry->payload) : std::string_view());
  Logf(
      "error sending websocket message {}: subscriber of type \"{}\" fell {} bytes behind, "
      "beyond the limit of {} bytes",
      payload, ClientValue(messageType_), behindBytes, limits_.maxBacklogBytes);
  if (metrics_) metrics_->slowSubscribersDisconnected.Increment();
  backlog_.reset();
  backlogBytes_ = 0;
  if (!socket_) {
    Stop();
    return;
  }
  // What no write has begun goes; a frame under way must end whole before
  // the close frame can follow it.
  const size_t keep = FirstUnbegun();
  for (size_t i = keep; i < outbox_.size(); ++i) {
    if (outbox_[i].isData) {
      --dataCount_;
      dataBytes_ -= outbox_[i].payload->size();
    }
  }
  outbox_.resize(std::max(keep, head_));
  // 1008: the subscriber's own pace broke the server's rule; coming back at
  // once at the same pace would be cut again, which 1013 would invite.
  // Ours is the first close: the peer's answer (or its going) ends it, so
  // that the frame is not lost to a reset.
  SendCloseFrame(uint16_t{1008}, /*awaitAnswer=*/true);
}

asio::awaitable<bool> SubscriberWriter::HandOver(Message message) {
  switch (TryHandOver(message)) {
    case HandOverResult::kTaken:
      co_return true;
    case HandOverResult::kClosed:
      co_return false;
    case HandOverResult::kFull:
      break;
  }
  WaitingHandOver waiting{&message, std::nullopt};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
      [this, &waiting](auto handler) {
        waiting.handler.emplace(std::move(handler));
        (lastWaiting_ ? lastWaiting_->next : firstWaiting_) = &waiting;
        lastWaiting_ = &waiting;
      },
      asio::use_awaitable);
}

void SubscriberWriter::CompleteWaiting(WaitingHandOver* waiting, bool taken) {
  auto handler = std::move(*waiting->handler);
  // Posted, so the waiting coroutine never resumes on this stack.
  asio::post(executor_,
             [handler = std::move(handler), taken]() mutable { std::move(handler)(taken); });
}

void SubscriberWriter::FailWaitingHandOvers() {
  while (firstWaiting_) {
    WaitingHandOver* waiting = firstWaiting_;
    firstWaiting_ = waiting->next;
    CompleteWaiting(waiting, false);
  }
  lastWaiting_ = nullptr;
}

void SubscriberWriter::TakeWaitingHandOvers() {
  // Room was made: the backlog first (a plain subscriber's live messages),
  // then the hand-overs that found the outbox full, oldest first, through
  // the same door as one that finds room.
  while (backlog_ && HasRoomFor(backlog_->front())) {
    Message message = std::move(backlog_->front());
    backlog_->pop_front();
    backlogBytes_ -= message->size() + kBacklogEntryCost;
    if (backlog_->empty()) {
      backlog_.reset();
      backlogBytes_ = 0;
    }
    Take(message);
  }
  if (backlog_) return;
  while (firstWaiting_ && HasRoomFor(*firstWaiting_->message)) {
    WaitingHandOver* waiting = firstWaiting_;
    firstWaiting_ = waiting->next;
    if (!firstWaiting_) lastWaiting_ = nullptr;
    Take(*waiting->message);
    CompleteWaiting(waiting, true);
  }
}

void SubscriberWriter::StartEventStream(net::UpgradedStream stream,
                                        std::function<Message(const Message&)> frame) {
  eventStream_ = true;
  frame_ = std::move(frame);
  Start(std::move(stream), false);
}

void SubscriberWriter::Start(net::UpgradedStream stream, bool compress) {
  if (stream_ || stopped_) return;
  stream_.emplace(std::move(stream));
  compress_ = compress;
  socket_ = &stream_->socket();
  boost::system::error_code ignored;
  socket_->non_blocking(true, ignored);
  // The registration precedes the upgrade: hand-overs may already wait.
  TakeWaitingHandOvers();
}

asio::awaitable<void> SubscriberWriter::Wait() {
  if (stopped_) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) { stopWaiter_.emplace(std::move(handler)); }, asio::use_awaitable);
}

void SubscriberWriter::Take(Message& message) {
  if (head_ > 0 && outbox_.size() == outbox_.capacity()) {
    outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  Entry& entry = outbox_.emplace_back();
  // Bytes that are not UTF-8 go out as binary: a text frame of them would
  // make a standard client fail the connection.
  const ws::Opcode opcode = message.isText() ? ws::kText : ws::kBinary;
  entry.isData = true;
  ++dataTaken_;
  ++dataCount_;
  dataBytes_ += message->size();
  entry.payload = std::move(message);
  if (eventStream_) {
    // An event is its own framing; the limits count what goes out. (The
    // header only names the entry's kind.)
    entry.header[0] = 0x80 | ws::kText;
    entry.headerLength = 0;
    if (frame_) {
      dataBytes_ -= entry.payload->size();
      entry.payload = frame_(entry.payload);
      dataBytes_ += entry.payload->size();
    }
  } else {
    if (compress_ && entry.payload->size() >= limits_.minCompressedMessage) {
      entry.compressed = ws::DeflatedForm(entry.payload);
    }
    entry.headerLength =
        static_cast<uint8_t>(ws::WriteServerHeader(entry.header, opcode, entry.wire().size()));
    if (entry.compressed) entry.header[0] |= ws::kCompressedBit;
  }
  if ((dataCount_ >= limits_.maxOutboxMessages || dataBytes_ >= limits_.maxOutboxBytes) &&
      !waitingWritable_) {
    // Full: write now, in the sender's turn, so the next hand-over finds
    // room instead of waiting for the flush.
    WriteSome();
    if (stopped_ || waitingWritable_) return;
  }
  ScheduleFlush();
}

void SubscriberWriter::QueuePong(std::string payload) {
  if (stopped_ || closing_) return;
  Entry entry;
  entry.payload = MakeMessage(std::move(payload));
  entry.headerLength =
      static_cast<uint8_t>(ws::WriteServerHeader(entry.header, ws::kPong, entry.payload->size()));
  entry.isData = false;
  QueueControl(std::move(entry));
}

void SubscriberWriter::QueuePing() {
  if (stopped_ || closing_) return;
  static const Message kEmpty = MakeMessage(std::string());
  static const Message kComment = MakeTextMessage(":\n");
  Entry entry;
  entry.payload = eventStream_ ? kComment : kEmpty;
  entry.headerLength = static_cast<uint8_t>(ws::WriteServerHeader(entry.header, ws::kPing, 0));
  // (In an event stream the header only names the entry's kind.)
  if (eventStream_) entry.headerLength = 0;
  entry.isData = false;
  QueueControl(std::move(entry));
}

void SubscriberWriter::QueueControl(Entry entry) {
  // A frame cannot be interrupted: the control frame goes after the one
  // being written, ahead of the messages that wait. One not yet begun of
  // the same kind is replaced by the newer one.
  size_t at = FirstUnbegun();
  for (size_t i = at; i < outbox_.size(); ++i) {
    if (outbox_[i].header[0] == entry.header[0]) {
      outbox_[i] = std::move(entry);
      return;
    }
  }
  outbox_.insert(outbox_.begin() + static_cast<std::ptrdiff_t>(std::min(at, outbox_.size())),
                 std::move(entry));
  ScheduleFlush();
}

void SubscriberWriter::SendCloseFrame(std::optional<uint16_t> code, bool awaitAnswer) {
  if (stopped_) return;
  if (closing_) {
    // The peer's close after (or crossing) ours: the exchange is over.
    peerClosed_ = true;
    if (closeWritten_) Stop();
    return;
  }
  // What the backlog holds was taken: it goes out before the close.
  if (!socket_) backlog_.reset();
  while (backlog_) {
    Message message = std::move(backlog_->front());
    backlog_->pop_front();
    if (backlog_->empty()) backlog_.reset();
    Take(message);
    if (stopped_) return;
  }
  backlogBytes_ = 0;
  closing_ = true;
  awaitAnswer_ = awaitAnswer;
  // Nothing more will be taken: hand-overs still waiting fail now.
  FailWaitingHandOvers();
  Entry entry;
  entry.payload = MakeMessage(eventStream_ ? std::string() : ws::ClosePayload(code));
  entry.headerLength =
      static_cast<uint8_t>(ws::WriteServerHeader(entry.header, ws::kClose, entry.payload->size()));
  // An event stream just ends, once what was taken is written.
  if (eventStream_) {
    entry.headerLength = 0;
    awaitAnswer_ = false;
  }
  entry.isData = false;
  outbox_.push_back(std::move(entry));
  ScheduleFlush();
}

void SubscriberWriter::ScheduleFlush() {
  if (flushScheduled_ || waitingWritable_ || stopped_) return;
  flushScheduled_ = true;
  // One flush per burst, not per message: everything the dispatcher hands
  // over before it runs goes out in the same write.
  if (round_) {
    round_->Join(shared_from_this());
    return;
  }
  asio::post(executor_, [self = shared_from_this()] { self->FlushInRound(); });
}

void SubscriberWriter::FlushInRound() {
  flushScheduled_ = false;
  Flush();
}

void SubscriberWriter::Flush() {
  while (!stopped_ && !waitingWritable_ && Pending() > 0) {
    if (!WriteSome()) return;
    TakeWaitingHandOvers();
  }
}

size_t SubscriberWriter::FirstUnbegun() const {
  size_t begun = headOffset_ + recordInFlight_;
  size_t i = head_;
  for (; begun > 0 && i < outbox_.size(); ++i) begun -= std::min(begun, outbox_[i].size());
  return i;
}

bool SubscriberWriter::WriteSome() {
  if (recordInFlight_ > 0) {
    // Under TLS: the record written last is not all sent yet. Its messages
    // count as written once it is.
    const boost::system::error_code flushed = stream_->FlushNow();
    if (flushed == asio::error::would_block) {
      WaitWritable();
      return false;
    }
    if (flushed) {
      Fail(flushed);
      return false;
    }
    Consume(std::exchange(recordInFlight_, 0));
    return !stopped_;
  }
  iovec pieces[kMaxPieces];
  size_t count = 0;
  size_t requested = 0;
  size_t skip = headOffset_;
  for (size_t i = head_; i < outbox_.size() && count + 2 <= kMaxPieces; ++i) {
    Entry& entry = outbox_[i];
    if (skip < entry.headerLength) {
      pieces[count++] = {entry.header + skip, entry.headerLength - skip};
      requested += entry.headerLength - skip;
      skip = 0;
    } else {
      skip -= entry.headerLength;
    }
    const std::string& payload = entry.wire();
    if (payload.size() > skip) {
      pieces[count++] = {const_cast<char*>(payload.data()) + skip, payload.size() - skip};
      requested += payload.size() - skip;
    }
    skip = 0;
  }
  // Plain: one sendmsg of what waits. TLS: a record of up to 16 KiB of it,
  // encrypted once for all the messages it carries.
  const net::IoResult wrote = stream_->WriteNow(pieces, count);
  if (wrote.error == asio::error::would_block) {
    WaitWritable();
    return false;
  }
  if (wrote.error) {
    Fail(wrote.error);
    return false;
  }
  if (stream_->HasPendingOutput()) {
    recordInFlight_ = wrote.bytes;
    WaitWritable();
    return false;
  }
  Consume(wrote.bytes);
  if (stopped_) return false;
  if (!stream_->secure() && wrote.bytes < requested) {
    WaitWritable();  // the socket's buffer is full
    return false;
  }
  return true;
}

void SubscriberWriter::Consume(size_t written) {
  bytesWritten_ += written;
  // Counted once per write, not per message: a write carries a burst.
  size_t messages = 0;
  size_t bytes = 0;
  struct Count {
    Metrics* metrics;
    const size_t& messages;
    const size_t& bytes;
    ~Count() {
      if (metrics && messages > 0) {
        metrics->messagesDelivered.Increment(static_cast<double>(messages));
        metrics->bytesDelivered.Increment(static_cast<double>(bytes));
      }
    }
  } count{metrics_, messages, bytes};
  while (written > 0 && head_ < outbox_.size()) {
    Entry& entry = outbox_[head_];
    size_t left = entry.size() - headOffset_;
    if (written < left) {
      headOffset_ += written;
      return;
    }
    written -= left;
    headOffset_ = 0;
    ++head_;
    const bool wasClose = entry.header[0] == (0x80 | ws::kClose);
    if (entry.isData) {
      --dataCount_;
      dataBytes_ -= entry.payload->size();
      ++dataWritten_;
      ++messages;
      bytes += entry.payload->size();
    }
    entry.payload.reset();
    if (wasClose) {
      closeWritten_ = true;
      if (awaitAnswer_ && !peerClosed_ && socket_) {
        boost::system::error_code ignored;
        stream_->CloseNotify();
        socket_->shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        Stop();
      }
      return;
    }
  }
  if (head_ == outbox_.size()) {
    // Caught up: whatever the socket did before no longer counts.
    outbox_.clear();
    head_ = 0;
    stalled_ = false;
  }
  if (writtenWaiter_ && dataWritten_ >= writtenTarget_) CompleteWrittenWaiter();
}

asio::awaitable<uint64_t> SubscriberWriter::WaitWritten(uint64_t count) {
  if (stopped_ || dataWritten_ >= count) co_return dataWritten_;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(uint64_t)>(
      [this, count](auto handler) {
        writtenTarget_ = count;
        writtenWaiter_.emplace(std::move(handler));
      },
      asio::use_awaitable);
}

void SubscriberWriter::CompleteWrittenWaiter() {
  auto handler = std::move(*writtenWaiter_);
  writtenWaiter_.reset();
  // Posted, so the waiting coroutine never resumes on this stack.
  asio::post(executor_, [handler = std::move(handler), written = dataWritten_]() mutable {
    std::move(handler)(written);
  });
}

void SubscriberWriter::WaitWritable() {
  waitingWritable_ = true;
  MarkStalled();
  socket_->async_wait(tcp::socket::wait_write,
                      [self = shared_from_this()](boost::system::error_code ec) {
                        self->waitingWritable_ = false;
                        if (self->stopped_) return;
                        if (ec) {
                          self->Fail(ec);
                          return;
                        }
                        self->Flush();
                      });
}

void SubscriberWriter::MarkStalled() {
  if (!stalled_) {
    stalled_ = true;
    spanStart_ = std::chrono::steady_clock::now();
    spanBytes_ = bytesWritten_;
    spanAcked_ = PeerAcked();
  }
  if (!watchdogArmed_) ArmWatchdog(spanStart_ + limits_.writeTimeLimit);
}

void SubscriberWriter::ArmWatchdog(std::chrono::steady_clock::time_point deadline) {
  if (!watchdog_) watchdog_ = std::make_unique<asio::steady_timer>(executor_);
  watchdogArmed_ = true;
  watchdog_->expires_at(deadline);
  watchdog_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->watchdogArmed_ = false;
    if (!ec) self->OnWatchdog();
  });
}

void SubscriberWriter::OnWatchdog() {
  // Caught up since it was armed: the next stall arms it again.
  if (stopped_ || !stalled_) return;
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = spanStart_ + limits_.writeTimeLimit;
  if (now < deadline) {
    ArmWatchdog(deadline);  // the stall it was armed for ended; a later one began
    return;
  }
  // What the peer took, not what the kernel took from us: a send buffer
  // of megabytes takes nothing for seconds while a steady reader drains it,
  // and takes a stalled reader's bytes until it is full.
  const std::optional<uint64_t> acked = PeerAcked();
  const uint64_t taken = spanAcked_ && acked ? *acked - *spanAcked_ : bytesWritten_ - spanBytes_;
  const double seconds = std::chrono::duration<double>(now - spanStart_).count();
  if (taken > 0 &&
      static_cast<double>(taken) >= static_cast<double>(limits_.minWriteRate) * seconds) {
    // Slow but moving: judge the next span on its own.
    spanStart_ = now;
    spanBytes_ = bytesWritten_;
    spanAcked_ = acked;
    ArmWatchdog(now + limits_.writeTimeLimit);
    return;
  }
  const Entry* entry = FirstUnwrittenData();
  const ClientValue payload(entry ? std::string_view(*entry->payload) : std::string_view());
  if (taken == 0) {
    Logf("error sending websocket message {}: subscriber of type \"{}\" took no bytes for {:.1f}s",
         payload, ClientValue(messageType_), seconds);
  } else {
    Logf(
        "error sending websocket message {}: subscriber of type \"{}\" took {} bytes in {:.1f}s, "
        "below the minimum of {} bytes/s",
        payload, ClientValue(messageType_), taken, seconds, limits_.minWriteRate);
  }
  if (metrics_) metrics_->slowSubscribersDisconnected.Increment();
  // The pending wait for the socket ends with the socket.
  Stop();
}

void SubscriberWriter::Fail(const boost::system::error_code& error) {
  if (stopped_) return;
  if (const Entry* entry = FirstUnwrittenData()) {
    Logf("error sending websocket message {}: subscriber of type \"{}\": {}",
         ClientValue(*entry->payload), ClientValue(messageType_), OwnText(error.message()));
  }
  Stop();
}

std::optional<uint64_t> SubscriberWriter::PeerAcked() const {
  if (!socket_ || !socket_->is_open()) return std::nullopt;
  return platform::TcpBytesAcked(socket_->native_handle());
}

const SubscriberWriter::Entry* SubscriberWriter::FirstUnwrittenData() const {
  for (size_t i = head_; i < outbox_.size(); ++i) {
    if (outbox_[i].isData) return &outbox_[i];
  }
  return nullptr;
}

void SubscriberWriter::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Nothing is taken any more: fail hand-overs at once instead of letting
  // the dispatcher wait on a writer that has left.
  FailWaitingHandOvers();
  backlog_.reset();
  backlogBytes_ = 0;
  if (watchdogArmed_) watchdog_->cancel();
  if (socket_) {
    boost::system::error_code ignored;
    if (stream_) stream_->CloseNotify();
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
  }
  if (writtenWaiter_) CompleteWrittenWaiter();
  if (stopWaiter_) {
    auto handler = std::move(*stopWaiter_);
    stopWaiter_.reset();
    asio::post(executor_, std::move(handler));
  }
}

}  // namespace quivane::pubsub
