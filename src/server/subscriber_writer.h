// The writer of one subscriber connection: the only code that writes to its
// socket once it is upgraded. It takes messages from the connection's channel
// into a small bounded outbox while a write is pending, and writes all that
// waits as one gathered write of text frames; it also sends the pong and
// close frames its reader asks for. Owned by the connection (shared with the
// handlers of its pending operations); I/O thread only.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/server.h"
#include "server/ws_frames.h"
#include "utils/message.h"

namespace quivane::server {

// At most this many messages are taken but not yet written: enough that one
// write carries a burst, few enough that a subscriber holding them costs
// little and the dispatcher still waits on a subscriber that cannot keep up.
inline constexpr size_t kMaxOutboxMessages = 64;
// And at most this many payload bytes (a single larger message is still
// taken when the outbox is empty).
inline constexpr size_t kMaxOutboxBytes = 256 * 1024;
// A subscriber that stops reading must not hold the dispatcher, and with it
// every publisher and subscriber, for ever: a message that the socket has
// refused to take whole for this long fails and ends the connection.
inline constexpr std::chrono::seconds kWriteTimeLimit{5};

class SubscriberWriter : public std::enable_shared_from_this<SubscriberWriter>,
                         private SubscriberChannel::Taker {
 public:
  // Takes over the upgraded socket. Nothing is taken from the channel
  // before Start().
  SubscriberWriter(boost::asio::ip::tcp::socket socket,
                   std::shared_ptr<SubscriberChannel> channel);
  ~SubscriberWriter();

  SubscriberWriter(const SubscriberWriter&) = delete;
  SubscriberWriter& operator=(const SubscriberWriter&) = delete;

  // For the connection's reader: the socket it reads (nobody else may).
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // Begins taking messages from the channel (including a hand-over that is
  // already waiting).
  void Start();

  // Returns once the writer has ended: Stop() was called, a write failed or
  // timed out (logged as "error sending websocket message %s: %s"), or the
  // close frame asked for by QueueCloseAndEnd went out. From then on the
  // writer takes nothing more, and the channel is closed, so a hand-over to
  // it fails at once. Only one caller may wait.
  boost::asio::awaitable<void> Wait();

  // Sends a pong with `payload` after the frame being written, if any. A
  // pong not yet begun is replaced by a newer one.
  void QueuePong(std::string payload);

  // Stops taking messages, writes what was taken, then a close frame with
  // `code` (none: an empty payload), and ends.
  void QueueCloseAndEnd(std::optional<uint16_t> code);

  // Ends at once, quietly; what was taken but not written is dropped.
  void Stop();

  bool ended() const { return ended_; }

  // Closes the socket at once, without a close frame.
  void CloseSocket();

 private:
  struct Entry {
    Message payload;  // a data message, or a control frame's payload
    uint8_t header[ws::kMaxServerHeader];
    uint8_t headerLength = 0;
    bool isData = true;
    size_t size() const { return headerLength + payload->size(); }
  };

  bool CanTake(const Message& message) const override;
  bool Take(Message& message) override;

  void ScheduleFlush();
  void Flush();
  // Writes what the socket takes now; false when it must wait (or failed).
  bool WriteSome();
  void Consume(size_t written);
  void WaitWritable();
  void OnWatchdog();
  void PullWaitingSenders();
  void End();
  void Fail(const boost::system::error_code& error);
  const Entry* FirstUnwrittenData() const;
  size_t Pending() const { return outbox_.size() - head_; }

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<SubscriberChannel> channel_;

  // Entries [head_, end) wait to be written, in order; the first may be
  // partly written (headOffset_ bytes). Control frames are not counted in
  // the limits.
  std::vector<Entry> outbox_;
  size_t head_ = 0;
  size_t headOffset_ = 0;
  size_t dataCount_ = 0;
  size_t dataBytes_ = 0;
  uint64_t entriesWritten_ = 0;

  bool started_ = false;
  bool flushScheduled_ = false;
  bool waitingWritable_ = false;
  bool closing_ = false;  // a close frame is queued: take nothing more
  bool ended_ = false;
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;

  // The watchdog: armed only while a write waits for the socket, so an idle
  // or keeping-up subscriber costs no timer at all.
  std::unique_ptr<boost::asio::steady_timer> watchdog_;
  bool watchdogArmed_ = false;
  bool stalled_ = false;
  uint64_t stalledEntry_ = 0;  // entriesWritten_ when the stall began
  std::chrono::steady_clock::time_point stalledSince_;
};

}  // namespace quivane::server
