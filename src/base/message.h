// A message on its way to subscribers: immutable bytes shared by every
// hand-over, so a fan-out never copies the payload, with the kind of frame
// they go out in decided once, when the message is made. Every holder owns a
// reference; being immutable, a message may be read from any thread. Its
// compressed form alone is made later, at most once, by whichever I/O thread
// asks first; no thread waits for another to make it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/utf8.h"

namespace quivane {

class Message {
 public:
  Message() = default;

  // The payload.
  const std::string& operator*() const { return body_->bytes; }
  const std::string* operator->() const { return &body_->bytes; }
  explicit operator bool() const { return body_ != nullptr; }
  void reset() { body_.reset(); }

  // The same message under a reference count of its own: the copies one
  // I/O thread makes of it for its subscribers then touch that count
  // alone, not the one every thread's copies share (whose cache line would
  // go back and forth between the cores for every subscriber). One
  // allocation; the payload is not copied.
  Message LocalCopy() const {
    Message copy;
    if (body_) {
      auto holder = std::make_shared<const std::shared_ptr<const Body>>(body_);
      copy.body_ = std::shared_ptr<const Body>(holder, holder->get());
    }
    return copy;
  }

  // Whether the payload is valid UTF-8: it then goes out as a text message,
  // otherwise as a binary one (a text frame that is not UTF-8 makes
  // browsers and other standard clients drop the connection).
  bool isText() const { return body_->isText; }

  // The payload's compressed form: made by `deflate` (which gives an
  // optional string, empty when compression does not pay) the first time
  // it is asked for, and kept for every later subscriber. Null when it does
  // not pay, and also while another thread is making it: that caller sends
  // the message uncompressed (a receiver takes either) rather than wait.
  // Any thread.
  template <typename Deflate>
  const std::string* Deflated(Deflate deflate) const {
    uint8_t state = body_->deflateState.load(std::memory_order_acquire);
    if (state == kDeflateUntried && body_->deflateState.compare_exchange_strong(
                                        state, kDeflateMaking, std::memory_order_acquire)) {
      if (auto deflated = deflate(body_->bytes)) {
        body_->deflated = std::make_unique<const std::string>(std::move(*deflated));
      }
      body_->deflateState.store(kDeflateMade, std::memory_order_release);
      return body_->deflated.get();
    }
    return state == kDeflateMade ? body_->deflated.get() : nullptr;
  }

  friend Message MakeMessage(std::string bytes);
  friend Message MakeTextMessage(std::string text);

 private:
  static constexpr uint8_t kDeflateUntried = 0;
  static constexpr uint8_t kDeflateMaking = 1;
  static constexpr uint8_t kDeflateMade = 2;
  struct Body {
    Body(std::string b, bool text) : bytes(std::move(b)), isText(text) {}
    std::string bytes;
    bool isText;
    // `deflated` is written once, by the thread that moved the state to
    // kDeflateMaking, and read only once the state is kDeflateMade.
    mutable std::atomic<uint8_t> deflateState{kDeflateUntried};
    mutable std::unique_ptr<const std::string> deflated;
  };
  std::shared_ptr<const Body> body_;
};

inline Message MakeMessage(std::string bytes) {
  Message message;
  const bool isText = IsValidUtf8(bytes);
  message.body_ = std::make_shared<const Message::Body>(std::move(bytes), isText);
  return message;
}

// For text the caller made and knows to be UTF-8 (the envelopes of resuming
// subscribers), without scanning it again.
inline Message MakeTextMessage(std::string text) {
  Message message;
  message.body_ = std::make_shared<const Message::Body>(std::move(text), true);
  return message;
}

}  // namespace quivane
