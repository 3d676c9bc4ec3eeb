// A subscriber's connection: registered with the dispatcher (before the
// upgrade, so nothing published after the request is missed), then served
// by its writer, which writes every message handed over as one text
// message, and by a reader that answers control frames and notices a
// departure. In persistent mode a delivery task feeds the writer from the
// store instead of the dispatcher. A subscriber that asks for the resume
// subprotocol gets envelopes through its ResumeFeed, starting after the
// position it gives (`after`). I/O thread only; owns the connection, its
// writer and its stop signal.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "pubsub/dispatcher.h"
#include "pubsub/history.h"
#include "pubsub/liveness.h"
#include "pubsub/resume_feed.h"
#include "pubsub/session_options.h"
#include "pubsub/stop_signal.h"
#include "pubsub/subscriber_writer.h"
#include "net/http/http_connection.h"

namespace quivane::pubsub {

class Persistence;

class SubscriberSession : public std::enable_shared_from_this<SubscriberSession> {
 public:
  // `delivery` is given in persistent mode only; then a subscriber id is
  // required.
  SubscriberSession(net::HttpConnection connection, std::optional<std::string> messageType,
                    Dispatcher& dispatcher, std::shared_ptr<Persistence> delivery,
                    const SessionOptions& options);

  // Serves the connection until it ends, then deregisters it.
  boost::asio::awaitable<void> Run();

  // Ends the connection: the writer stops (its socket closes, hand-overs to
  // it fail at once), the reader and the delivery task see it and end.
  // Stopping twice is harmless.
  void Stop() { stop_.Set(); }

 private:
  // The one read of a subscriber connection: its outcome only tells
  // whether the subscriber is still there.
  boost::asio::awaitable<void> ReadUntilGone();

  // Where a resuming subscriber starts, from its `after` query parameter;
  // `refusal` is the text of a 400 when that is no position this server
  // could have given out.
  struct ResumeStart {
    ResumeFeed::Start start = ResumeFeed::Start::kNew;
    HistoryCursor after;
    std::optional<std::string> refusal;
  };
  boost::asio::awaitable<ResumeStart> ResolveAfter(const History& history);

  net::HttpConnection connection_;
  const std::string messageType_;
  Dispatcher& dispatcher_;
  std::shared_ptr<Persistence> delivery_;
  const SessionOptions& options_;

  std::shared_ptr<SubscriberWriter> writer_;
  std::shared_ptr<Liveness> liveness_;  // from the upgrade on
  bool compressed_ = false;             // compression agreed at the upgrade
  StopSignal stop_;
};

}  // namespace quivane::pubsub
