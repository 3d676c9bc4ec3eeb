// Compressed messages (the permessage-deflate extension): the server's
// answer to a client's offers, and the compression of whole messages in
// both directions. The server never keeps a window between messages, in
// either direction: each outgoing message is compressed once, on its own,
// and the same bytes serve every subscriber that agreed; each incoming one
// is inflated on its own, by one inflater the I/O thread shares among its
// connections, so a connection holds no compression memory between
// messages (and, while a large one inflates in slices, a copy of it). Pure functions but for that
// thread's deflater and inflater: call from one thread at a time per thread (each thread has its
// own).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/message.h"

namespace quivane::net::ws {

// The reserved bit that marks the first frame of a compressed message.
inline constexpr uint8_t kCompressedBit = 0x40;

// The answer (the value of Sec-WebSocket-Extensions) to the first offer of
// permessage-deflate in `offers` (every Sec-WebSocket-Extensions value of
// the request, joined by commas) that the server can accept; nothing when
// there is none. An offer with an unknown, repeated or malformed parameter,
// or one that limits the server's window below the full 32 KiB, is passed
// over. The answer always asks for no context takeover both ways.
std::optional<std::string> AnswerDeflateOffers(std::string_view offers);

// The compressed form of `payload` as a message's frame payload (the
// trailing empty block removed), or nothing when compression would not
// make it smaller.
std::optional<std::string> DeflateMessage(std::string_view payload);

// The compressed form of `message`, made once and kept with it, or null
// when it does not shrink. I/O thread only.
const std::string* DeflatedForm(const Message& message);

enum class InflateOutcome {
  kInflated,  // `out` holds the message
  kTooBig,    // it would exceed `limit`: inflating stopped just past it
  kCorrupt,   // not a valid compressed message
};

// Inflates a whole compressed message (the frames' payloads joined) into
// `out`, producing at most `limit` + 1 bytes: a message that would be larger
// is refused as soon as it crosses the limit, whatever its compressed size.
InflateOutcome InflateMessage(std::string_view compressed, uint64_t limit, std::string& out);

// Inflates one compressed message a slice at a time, so that the work of a
// large one (a few kilobytes may inflate to the whole size limit) is spread
// over turns of the thread, other connections served between them. A
// message that ends within its first slice costs only the thread's shared
// inflater; one that does not takes a copy of that inflater's state (about
// 44 KiB with its window) and holds it until the message's end. One per
// connection; the thread that reads it only.
class MessageInflater {
 public:
  MessageInflater();
  ~MessageInflater();
  MessageInflater(const MessageInflater&) = delete;
  MessageInflater& operator=(const MessageInflater&) = delete;

  // Starts on a message: `compressed` (the frames' payloads joined) must
  // stay in place until the message's end. Lets go of any earlier one.
  void Begin(std::string_view compressed);

  enum class Step {
    kMore,     // `room` bytes were appended; more may follow
    kDone,     // the message ends with what was appended
    kCorrupt,  // not a valid compressed message
  };
  // Appends at most `room` (> 0) more bytes of the message to `out`.
  Step Inflate(std::string& out, size_t room);

  // Whether a message begun is not over yet (its state held).
  bool busy() const { return begun_; }

  // Lets go of the message and its state.
  void Reset();

 private:
  struct State;
  std::unique_ptr<State> own_;  // after a first slice that did not end
  std::string_view compressed_;
  bool begun_ = false;
  bool started_ = false;  // the first slice has run
  bool onTail_ = false;   // the empty block added at the end is being read
};

}  // namespace quivane::net::ws
