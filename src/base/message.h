// A message on its way to subscribers: immutable bytes shared by every
// hand-over, so a fan-out never copies the payload, with the kind of frame
// they go out in decided once, when the message is made. Every holder owns a
// reference; being immutable, a message may be read from any thread. Its
// compressed form alone is made later, once, and only on the I/O thread.
#pragma once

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

  // Whether the payload is valid UTF-8: it then goes out as a text message,
  // otherwise as a binary one (a text frame that is not UTF-8 makes
  // browsers and other standard clients drop the connection).
  bool isText() const { return body_->isText; }

  // The payload's compressed form: made by `deflate` (which gives an
  // optional string, empty when compression does not pay) the first time
  // it is asked for, and kept for every later subscriber. Null when it does
  // not pay. I/O thread only.
  template <typename Deflate>
  const std::string* Deflated(Deflate deflate) const {
    if (!body_->deflateTried) {
      body_->deflateTried = true;
      if (auto deflated = deflate(body_->bytes)) {
        body_->deflated = std::make_unique<const std::string>(std::move(*deflated));
      }
    }
    return body_->deflated.get();
  }

  friend Message MakeMessage(std::string bytes);
  friend Message MakeTextMessage(std::string text);

 private:
  struct Body {
    std::string bytes;
    bool isText;
    mutable bool deflateTried = false;
    mutable std::unique_ptr<const std::string> deflated;
  };
  std::shared_ptr<const Body> body_;
};

inline Message MakeMessage(std::string bytes) {
  Message message;
  const bool isText = IsValidUtf8(bytes);
  message.body_ = std::make_shared<const Message::Body>(
      Message::Body{std::move(bytes), isText, false, nullptr});
  return message;
}

// For text the caller made and knows to be UTF-8 (the envelopes of resuming
// subscribers), without scanning it again.
inline Message MakeTextMessage(std::string text) {
  Message message;
  message.body_ =
      std::make_shared<const Message::Body>(Message::Body{std::move(text), true, false, nullptr});
  return message;
}

}  // namespace quivane
