// Reads a client's WebSocket messages straight from an upgraded connection
// (its socket, or its TLS engine): many frames per read, each payload unmasked once into the string
// that becomes the message. Control frames are reported to the owner, which
// answers them with its own writer, so nothing else ever writes to the
// socket behind the owner's back. One reader per connection, owned by the
// connection's reading task; the stream must outlive it. I/O thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/byte_budget.h"
#include "net/tls/stream.h"
#include "net/ws/deflate.h"

namespace quivane::net::ws {

struct ReadOutcome {
  enum Kind {
    kMessage,  // a whole text or binary message: `payload`
    kPing,     // a ping; `payload` is its data, to be sent back in a pong
    kClose,    // a close frame; `closeCode` is its code, if it had one
    kFailed,   // the read failed: `error`; `begun` tells whether a message
               // had begun, and then `payload` holds what was read of it
    kPaused,   // no outcome yet: the reader stopped on its own (`pause`);
               // Parse again once it is over
  };
  enum class Pause {
    kSlice,  // a slice of a compressed message was inflated: let the other
             // connections have the thread first
    kRate,   // the connection inflated its share for now: until `resumeAt`
    kRoom,   // the budget has no room for what comes next: WaitForRoom
  };
  Kind kind = kFailed;
  Pause pause = Pause::kSlice;
  std::chrono::steady_clock::time_point resumeAt;
  std::string payload;
  std::optional<uint16_t> closeCode;
  boost::system::error_code error;
  bool begun = false;
  // With the error message_too_big: the size the refused message would
  // have reached (its payload is not read, and `payload` stays empty).
  uint64_t refusedSize = 0;
};

// What a reader may take: filled by its owner from the server's options.
struct ReaderLimits {
  // Bytes read at a time at first; a connection whose reads keep filling
  // the buffer gets a larger one, up to maxBuffer (both at least kMinBuffer).
  size_t initialBuffer = 0;
  size_t maxBuffer = 0;
  uint64_t maxMessageSize = UINT64_MAX;
  // Compression agreed: compressed messages are inflated.
  bool inflate = false;
  // Inflated bytes per second at most, on average (short bursts of a
  // quarter of a second's worth go at once); 0: no bound.
  uint64_t inflateRate = 0;
  // Room taken for every byte of a message, as read and as inflated, from
  // its first byte until the owner calls Taken(); null: none. Must outlive
  // the reader.
  ByteBudget* budget = nullptr;
};

class ClientReader {
 public:
  // A data message whose frames announce more than `maxMessageSize` bytes
  // in all fails with message_too_big as soon as the header that crosses
  // the limit is read, before its payload. With `inflate` (compression
  // agreed) compressed messages are inflated once whole, in slices (each a
  // kPaused outcome), and one that would inflate past `maxMessageSize`
  // fails with message_too_big the moment it crosses it (`refusedSize` is
  // then what was inflated); one that does not inflate fails with
  // bad_frame_payload.
  ClientReader(UpgradedStream& stream, const ReaderLimits& limits);
  ClientReader(UpgradedStream& stream, size_t initialBuffer, size_t maxBuffer,
               uint64_t maxMessageSize, bool inflate = false);
  ~ClientReader();

  ClientReader(const ClientReader&) = delete;
  ClientReader& operator=(const ClientReader&) = delete;

  // Enough for the largest control frame with its header.
  static constexpr size_t kMinBuffer = 256;

  // Takes the next outcome from the bytes already read. Returns false when
  // more must be read first (see Fill). After a kFailed outcome the reader
  // is finished and returns that outcome again.
  bool Parse(ReadOutcome& outcome);

  // Reads whatever the connection has (waiting for at least one byte). On a
  // failure, returns false and sets `outcome` to the kFailed outcome.
  boost::asio::awaitable<bool> Fill(ReadOutcome& outcome);

  // Parse, and Fill as often as needed, until there is an outcome.
  boost::asio::awaitable<ReadOutcome> Next();

  // Fill without waiting, for owners that wait for readability themselves
  // (UpgradedStream::AsyncWaitReadable): kWouldBlock when nothing is there
  // now (a reader with nothing unparsed then holds no buffer).
  enum class FillResult { kFilled, kWouldBlock, kFailed };
  FillResult FillNow(ReadOutcome& outcome);

  // Ends the reader with `error` (seen by the owner, e.g. a failed wait):
  // sets `outcome` to the kFailed outcome. Returns true.
  bool Fail(ReadOutcome& outcome, boost::system::error_code error);

  // After a kRoom pause: waits for the room asked for; `granted(true)`
  // runs through `executor` once it is the reader's (Parse then goes on),
  // `granted(false)` once the budget has closed.
  void WaitForRoom(boost::asio::any_io_executor executor, ByteBudget::Granted granted);
  // The room WaitForRoom granted, handed to the reader (by the callback's
  // owner, who keeps the reader alive).
  void RoomGranted(uint64_t bytes) { prepaid_ += bytes; }
  uint64_t roomNeeded() const { return roomNeeded_; }

  // The owner is done with the last kMessage outcome (the dispatcher took
  // it): its room goes back to the budget.
  void Taken();

 private:
  // Moves unparsed bytes to the front of the buffer.
  void Compact();
  // Counts `n` bytes read into `room`, and grows the buffer after a read
  // that filled it.
  void Filled(size_t n, size_t room);
  // Room for `n` more bytes of the message being read; false (and
  // roomNeeded_ set) when the budget has none now.
  bool TakeRoom(uint64_t n);
  // Gives back what the message being read holds.
  void ReleaseMessage();
  // One slice of the compressed message being inflated: a kPaused outcome
  // while more follows, else its end.
  bool InflateSlice(ReadOutcome& outcome);
  bool Paused(ReadOutcome& outcome, ReadOutcome::Pause pause);
  // The message read (and inflated) whole: a kMessage outcome carrying
  // payload_, its room held until Taken(). Returns true.
  bool Completed(ReadOutcome& outcome);

  UpgradedStream& stream_;
  // Held only while bytes are read or wait unparsed. Taken from the
  // thread's spares.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_;
  size_t maxCapacity_;
  const uint64_t maxMessageSize_;
  const bool inflate_;
  const uint64_t inflateRate_;
  ByteBudget* const budget_;
  size_t begin_ = 0;  // first unparsed byte
  size_t end_ = 0;    // end of the bytes read

  // The data frame being read, when its payload is not all consumed yet.
  bool inFrame_ = false;
  bool frameFin_ = false;
  uint64_t frameRemaining_ = 0;
  uint64_t frameOffset_ = 0;
  uint8_t frameMask_[4] = {0, 0, 0, 0};

  // The message being assembled from its frames.
  bool messageBegun_ = false;
  bool messageCompressed_ = false;
  std::string payload_;

  // A compressed message being inflated into payload_, from compressed_.
  MessageInflater inflater_;
  std::string compressed_;
  // When the connection may inflate again (its rate's clock).
  std::chrono::steady_clock::time_point inflateFreeAt_;

  // Room in the budget: held for the message being read (as read, and as
  // inflated), for the last one until Taken(), and granted ahead.
  uint64_t held_ = 0;
  uint64_t completedHeld_ = 0;
  uint64_t prepaid_ = 0;
  uint64_t roomNeeded_ = 0;

  std::optional<ReadOutcome> failure_;
};

}  // namespace quivane::net::ws
