// Reads a client's WebSocket messages straight from an upgraded connection
// (its socket, or its TLS stream): many frames per read, each payload unmasked once into the string
// that becomes the message. Control frames are reported to the owner, which
// answers them with its own writer, so nothing else ever writes to the
// socket behind the owner's back. One reader per connection, owned by the
// connection's reading task; the stream must outlive it. I/O thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/tls/stream.h"

namespace quivane::net::ws {

struct ReadOutcome {
  enum Kind {
    kMessage,  // a whole text or binary message: `payload`
    kPing,     // a ping; `payload` is its data, to be sent back in a pong
    kClose,    // a close frame; `closeCode` is its code, if it had one
    kFailed,   // the read failed: `error`; `begun` tells whether a message
               // had begun, and then `payload` holds what was read of it
  };
  Kind kind = kFailed;
  std::string payload;
  std::optional<uint16_t> closeCode;
  boost::system::error_code error;
  bool begun = false;
  // With the error message_too_big: the size the refused message would
  // have reached (its payload is not read, and `payload` stays empty).
  uint64_t refusedSize = 0;
};

class ClientReader {
 public:
  // `initialBuffer` bytes are read at a time at first; a connection whose
  // reads keep filling the buffer gets a larger one, up to `maxBuffer`.
  // Both are at least kMinBuffer. A data message whose frames announce more
  // than `maxMessageSize` bytes in all fails with message_too_big as soon as
  // the header that crosses the limit is read, before its payload. With
  // `inflate` (compression agreed) compressed messages are inflated once
  // whole, and one that would inflate past `maxMessageSize` fails with
  // message_too_big the moment it crosses it (`refusedSize` is then what
  // was inflated); one that does not inflate fails with bad_frame_payload.
  ClientReader(UpgradedStream& stream, size_t initialBuffer, size_t maxBuffer,
               uint64_t maxMessageSize, bool inflate = false);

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

  // Fill without waiting, for a plain connection only, for owners that
  // wait for readability themselves: kWouldBlock when nothing is there
  // now (a reader with nothing unparsed then holds no buffer).
  enum class FillResult { kFilled, kWouldBlock, kFailed };
  FillResult FillNow(ReadOutcome& outcome);

  // Ends the reader with `error` (seen by the owner, e.g. a failed wait):
  // sets `outcome` to the kFailed outcome. Returns true.
  bool Fail(ReadOutcome& outcome, boost::system::error_code error);

 private:
  // Moves unparsed bytes to the front of the buffer.
  void Compact();
  // Counts `n` bytes read into `room`, and grows the buffer after a read
  // that filled it.
  void Filled(size_t n, size_t room);

  UpgradedStream& stream_;
  // On a plain connection held only while bytes are read or wait unparsed;
  // under TLS from the first read on. Taken from the thread's spares.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_;
  size_t maxCapacity_;
  const uint64_t maxMessageSize_;
  const bool inflate_;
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

  std::optional<ReadOutcome> failure_;
};

}  // namespace quivane::net::ws
