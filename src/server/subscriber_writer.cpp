// The subscriber writer. A message is taken synchronously into the outbox
// (no coroutine is woken per hand-over); a posted flush then writes what
// waits with one sendmsg on the non-blocking socket, and only when the socket
// refuses does the writer wait for it, with the watchdog armed.
#include "server/subscriber_writer.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

#include "utils/log.h"

namespace quivane::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Two pieces (header, payload) per entry: every data message the outbox may
// hold, plus the control frames, fit in one write.
constexpr size_t kMaxPieces = 2 * (kMaxOutboxMessages + 4);

}  // namespace

SubscriberWriter::SubscriberWriter(tcp::socket socket, std::shared_ptr<SubscriberChannel> channel)
    : socket_(std::move(socket)), channel_(std::move(channel)) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

SubscriberWriter::~SubscriberWriter() {
  if (started_ && !ended_) channel_->SetTaker(nullptr);
}

void SubscriberWriter::Start() {
  if (started_ || ended_) return;
  started_ = true;
  channel_->SetTaker(this);
  // The registration precedes the upgrade: a hand-over may already wait.
  PullWaitingSenders();
}

asio::awaitable<void> SubscriberWriter::Wait() {
  if (ended_) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) { waiter_.emplace(std::move(handler)); }, asio::use_awaitable);
}

bool SubscriberWriter::CanTake(const Message& message) const {
  if (ended_ || closing_) return false;
  return dataCount_ == 0 ||
         (dataCount_ < kMaxOutboxMessages && dataBytes_ + message->size() <= kMaxOutboxBytes);
}

bool SubscriberWriter::Take(Message& message) {
  if (!CanTake(message)) return false;
  if (head_ > 0 && outbox_.size() == outbox_.capacity()) {
    outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  Entry& entry = outbox_.emplace_back();
  entry.headerLength =
      static_cast<uint8_t>(ws::WriteServerHeader(entry.header, ws::kText, message->size()));
  entry.isData = true;
  ++dataCount_;
  dataBytes_ += message->size();
  entry.payload = std::move(message);
  if ((dataCount_ >= kMaxOutboxMessages || dataBytes_ >= kMaxOutboxBytes) && !waitingWritable_) {
    // Full: write now, in the sender's turn, so the next hand-over finds
    // room instead of waiting for the flush.
    if (WriteSome()) stalled_ = false;
    if (ended_ || waitingWritable_) return true;
  }
  ScheduleFlush();
  return true;
}

void SubscriberWriter::PullWaitingSenders() {
  // Room was made: serve the hand-overs that found the outbox full. Each is
  // taken through the same door as a hand-over that finds room.
  for (;;) {
    const Message* next = channel_->FirstWaitingValue();
    if (!next || !CanTake(*next)) return;
    std::optional<Message> message = channel_->TryReceive();
    Take(*message);
  }
}

void SubscriberWriter::QueuePong(std::string payload) {
  if (ended_ || closing_) return;
  auto bytes = std::make_shared<const std::string>(std::move(payload));
  // A frame cannot be interrupted: the pong goes after the one being
  // written, ahead of the messages that wait.
  size_t at = head_ + (headOffset_ > 0 ? 1 : 0);
  for (size_t i = at; i < outbox_.size(); ++i) {
    if (outbox_[i].header[0] == (0x80 | ws::kPong)) {
      outbox_[i].payload = std::move(bytes);
      outbox_[i].headerLength = static_cast<uint8_t>(
          ws::WriteServerHeader(outbox_[i].header, ws::kPong, outbox_[i].payload->size()));
      return;
    }
  }
  Entry entry;
  entry.headerLength =
      static_cast<uint8_t>(ws::WriteServerHeader(entry.header, ws::kPong, bytes->size()));
  entry.isData = false;
  entry.payload = std::move(bytes);
  outbox_.insert(outbox_.begin() + static_cast<std::ptrdiff_t>(std::min(at, outbox_.size())),
                 std::move(entry));
  ScheduleFlush();
}

void SubscriberWriter::QueueCloseAndEnd(std::optional<uint16_t> code) {
  if (ended_ || closing_) return;
  closing_ = true;
  Entry entry;
  entry.payload = std::make_shared<const std::string>(ws::ClosePayload(code));
  entry.headerLength =
      static_cast<uint8_t>(ws::WriteServerHeader(entry.header, ws::kClose, entry.payload->size()));
  entry.isData = false;
  outbox_.push_back(std::move(entry));
  ScheduleFlush();
}

void SubscriberWriter::Stop() { End(); }

void SubscriberWriter::CloseSocket() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void SubscriberWriter::ScheduleFlush() {
  if (flushScheduled_ || waitingWritable_ || ended_) return;
  flushScheduled_ = true;
  // One flush per burst, not per message: everything the dispatcher hands
  // over before it runs goes out in the same write.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->flushScheduled_ = false;
    self->Flush();
  });
}

void SubscriberWriter::Flush() {
  while (!ended_ && !waitingWritable_ && Pending() > 0) {
    if (!WriteSome()) return;
    stalled_ = false;
    PullWaitingSenders();
  }
}

bool SubscriberWriter::WriteSome() {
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
    const std::string& payload = *entry.payload;
    if (payload.size() > skip) {
      pieces[count++] = {const_cast<char*>(payload.data()) + skip, payload.size() - skip};
      requested += payload.size() - skip;
    }
    skip = 0;
  }
  msghdr header{};
  header.msg_iov = pieces;
  header.msg_iovlen = count;
  ssize_t written;
  do {
    written = ::sendmsg(socket_.native_handle(), &header, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitWritable();
    } else {
      Fail(boost::system::error_code(errno, boost::system::system_category()));
    }
    return false;
  }
  Consume(static_cast<size_t>(written));
  if (ended_) return false;
  if (static_cast<size_t>(written) < requested) {
    WaitWritable();  // the socket's buffer is full
    return false;
  }
  return true;
}

void SubscriberWriter::Consume(size_t written) {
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
    ++entriesWritten_;
    const bool wasClose = entry.header[0] == (0x80 | ws::kClose);
    if (entry.isData) {
      --dataCount_;
      dataBytes_ -= entry.payload->size();
    }
    entry.payload.reset();
    if (wasClose) {
      End();
      return;
    }
  }
  if (head_ == outbox_.size()) {
    outbox_.clear();
    head_ = 0;
  }
}

void SubscriberWriter::WaitWritable() {
  waitingWritable_ = true;
  if (!stalled_ || stalledEntry_ != entriesWritten_) {
    stalled_ = true;
    stalledEntry_ = entriesWritten_;
    stalledSince_ = std::chrono::steady_clock::now();
  }
  if (!watchdogArmed_) {
    if (!watchdog_) watchdog_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
    watchdogArmed_ = true;
    watchdog_->expires_at(stalledSince_ + kWriteTimeLimit);
    watchdog_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->watchdogArmed_ = false;
      if (!ec) self->OnWatchdog();
    });
  }
  socket_.async_wait(tcp::socket::wait_write,
                     [self = shared_from_this()](boost::system::error_code ec) {
                       self->waitingWritable_ = false;
                       if (self->ended_) return;
                       if (ec) {
                         self->Fail(ec);
                         return;
                       }
                       self->Flush();
                     });
}

void SubscriberWriter::OnWatchdog() {
  if (ended_ || !stalled_ || !waitingWritable_) return;
  auto deadline = stalledSince_ + kWriteTimeLimit;
  if (std::chrono::steady_clock::now() < deadline) {
    // The stall it was armed for ended; a later one began since.
    watchdogArmed_ = true;
    watchdog_->expires_at(deadline);
    watchdog_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->watchdogArmed_ = false;
      if (!ec) self->OnWatchdog();
    });
    return;
  }
  if (const Entry* entry = FirstUnwrittenData()) {
    Logf("error sending websocket message {}: write timed out after {}s", *entry->payload,
         kWriteTimeLimit.count());
  }
  End();
  // The pending wait for the socket ends with the socket.
  CloseSocket();
}

void SubscriberWriter::Fail(const boost::system::error_code& error) {
  if (ended_) return;
  if (const Entry* entry = FirstUnwrittenData()) {
    Logf("error sending websocket message {}: {}", *entry->payload, error.message());
  }
  End();
}

const SubscriberWriter::Entry* SubscriberWriter::FirstUnwrittenData() const {
  for (size_t i = head_; i < outbox_.size(); ++i) {
    if (outbox_[i].isData) return &outbox_[i];
  }
  return nullptr;
}

void SubscriberWriter::End() {
  if (ended_) return;
  ended_ = true;
  if (started_) channel_->SetTaker(nullptr);
  // Nothing is taken any more: fail hand-overs at once instead of letting
  // the dispatcher wait on a writer that has left.
  channel_->Close();
  if (watchdogArmed_) watchdog_->cancel();
  if (waiter_) {
    auto handler = std::move(*waiter_);
    waiter_.reset();
    asio::post(socket_.get_executor(), std::move(handler));
  }
}

}  // namespace quivane::server
