// A subscriber over Server-Sent Events (GET /events/{type}, /events/): the
// answer's head, then every message as an event (pubsub/sse.h) through a
// resume feed, so that its id is the message's position and a reconnecting
// EventSource, which sends the last one as Last-Event-ID, resumes exactly as
// a resuming WebSocket subscriber does with `after`. The writer is a
// subscriber writer in its event-stream form: the same outbox limits and
// the same rule for slow subscribers. In persistent mode a subscriber id's
// delivery feeds it instead. A comment line goes out every commentInterval,
// so that proxies keep an idle stream open. I/O thread only; owns the
// connection, its writer and its stop signal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/connection_registry.h"
#include "base/metrics.h"
#include "net/http/http_connection.h"
#include "pubsub/dispatcher.h"
#include "pubsub/resume_start.h"
#include "pubsub/session_options.h"
#include "pubsub/stop_signal.h"
#include "pubsub/subscriber_writer.h"

namespace quivane::pubsub {

class Persistence;

class SseSession : public std::enable_shared_from_this<SseSession> {
 public:
  // `delivery` is given in persistent mode only; then a subscriber id is
  // required.
  SseSession(net::HttpConnection connection, std::optional<std::string> messageType,
             Dispatcher& dispatcher, std::shared_ptr<Persistence> delivery,
             const SessionOptions& options, std::chrono::nanoseconds commentInterval);

  // Answers the request and sets the stream going; it is then served until
  // it ends by tasks that keep the session alive, while this coroutine
  // returns. `owner` (what the dispatcher and the options belong to) is
  // kept until the end.
  boost::asio::awaitable<void> Run(std::shared_ptr<void> owner = nullptr);

 private:
  void Stop() { stop_.Set(); }
  boost::asio::awaitable<void> Refuse(boost::beast::http::status status, std::string text);
  // On the history's thread, once the dispatcher has started: where a
  // resuming stream starts, from the position it came back with.
  boost::asio::awaitable<ResumeStart> ResolveAfter(std::string text);
  // Reads, from callbacks, until the client goes (it sends nothing else).
  void WaitReadable();
  void OnReadable(boost::system::error_code error);
  boost::asio::awaitable<void> Comment(std::shared_ptr<SseSession> self);
  boost::asio::awaitable<void> Finish(std::shared_ptr<SseSession> self);

  std::unique_ptr<net::HttpConnection> connection_;  // until the answer's head
  const std::string messageType_;
  Dispatcher& dispatcher_;
  std::shared_ptr<Persistence> delivery_;
  const SessionOptions& options_;
  const std::chrono::nanoseconds commentInterval_;

  std::shared_ptr<SubscriberWriter> writer_;
  StopSignal stop_;
  std::optional<boost::asio::steady_timer> commentTimer_;
  std::optional<Subscriber> subscriber_;  // while registered
  std::unique_ptr<ConnectionEntry> entry_;
  std::unique_ptr<OpenConnection> open_;
  std::shared_ptr<void> owner_;
};

}  // namespace quivane::pubsub
