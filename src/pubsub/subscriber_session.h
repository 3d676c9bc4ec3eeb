// A subscriber's connection: registered with the dispatcher (before the
// upgrade, so nothing published after the request is missed), then served
// by its writer, which writes every message handed over as one text
// message, and by a reader that answers control frames and notices a
// departure. In persistent mode a delivery task feeds the writer from the
// store instead of the dispatcher. A subscriber that asks for the resume
// subprotocol gets envelopes through its ResumeFeed, starting after the
// position it gives (`after`). Its I/O thread only (where `after` is
// resolved against the history, on the dispatcher's); owns the connection,
// its writer and its stop signal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <string>

#include "pubsub/dispatcher.h"
#include "pubsub/history.h"
#include "pubsub/liveness.h"
#include "pubsub/resume_feed.h"
#include "pubsub/resume_start.h"
#include "pubsub/session_options.h"
#include "pubsub/stop_signal.h"
#include "pubsub/subscriber_writer.h"
#include "net/http/http_connection.h"
#include "net/ws/frame_reader.h"

namespace quivane::pubsub {

class Persistence;

class SubscriberSession : public std::enable_shared_from_this<SubscriberSession> {
 public:
  // `delivery` is given in persistent mode only; then a subscriber id is
  // required.
  SubscriberSession(net::HttpConnection connection, std::optional<std::string> messageType,
                    Dispatcher& dispatcher, std::shared_ptr<Persistence> delivery,
                    const SessionOptions& options);

  // Upgrades the connection and sets it going: it is then served, and once
  // it ends deregistered, from callbacks and short tasks that keep the
  // session alive, while this coroutine returns. `owner` (what the
  // dispatcher and the options belong to) is kept until the end.
  boost::asio::awaitable<void> Run(std::shared_ptr<void> owner = nullptr);

  // Ends the connection: the writer stops (its socket closes, hand-overs to
  // it fail at once), the reader and the delivery task see it and end.
  // Stopping twice is harmless.
  void Stop() { stop_.Set(); }

 private:
  // The reading of a subscriber connection, from callbacks: a wait for
  // bytes to read, then whatever outcomes they make (they mostly tell
  // whether the subscriber is still there).
  void WaitReadable();
  void OnReadable(boost::system::error_code error);
  // Acts on one outcome of the reader; false: reading is over.
  bool HandleRead(net::ws::ReadOutcome& read);
  // Goes on reading once what the reader paused for is over.
  void PauseReading(const net::ws::ReadOutcome& paused);
  net::ws::ReaderLimits ReaderLimits() const;
  // Before the upgrade: the text of a 400 when the request cannot be
  // served (persistent mode's id; a resuming subscriber's `after`, whose
  // start it fills in, on the history's thread), else none.
  boost::asio::awaitable<std::optional<std::string>> Admit(const std::string& subscriberId,
                                                           bool resume, ResumeStart& start);
  // Once upgraded: the writer takes the stream, reading and the liveness
  // watch begin (and in persistent mode the id's delivery task), and the
  // session lives on in its handlers until the writer stops.
  void Serve(const std::shared_ptr<SubscriberSession>& self, Subscriber subscriber,
             const std::string& subscriberId, std::shared_ptr<void> owner);
  // After the writer stopped: deregisters the subscriber and lets go.
  boost::asio::awaitable<void> Finish(std::shared_ptr<SubscriberSession> self);

  // Where a resuming subscriber starts, from its `after` query parameter.
  using ResumeStart = pubsub::ResumeStart;
  // On the history's thread: `text` is the parameter's value.
  boost::asio::awaitable<ResumeStart> ResolveAfter(std::string text);

  // Until the upgrade: the request and the stream it came on.
  std::unique_ptr<net::HttpConnection> connection_;
  const std::string messageType_;
  Dispatcher& dispatcher_;
  std::shared_ptr<Persistence> delivery_;
  const SessionOptions& options_;

  // Pings through the writer, and ends the session.
  class Watch final : public LivenessWatch {
   public:
    Watch(LivenessTable* table, SubscriberSession& session)
        : LivenessWatch(table), session_(session) {}

   private:
    void PingDue() override;
    void SilentTooLong() override;
    SubscriberSession& session_;
  };

  std::shared_ptr<SubscriberWriter> writer_;
  Watch liveness_;           // watching from the upgrade on
  bool compressed_ = false;  // compression agreed at the upgrade
  StopSignal stop_;

  // From the upgrade to the end.
  std::optional<net::ws::ClientReader> reader_;
  // A plain connection's wait out of the inflate rate (from the first;
  // held apart, so an idle connection carries no timer: 0.14 KiB).
  std::unique_ptr<boost::asio::steady_timer> readPause_;
  // From the upgrade until the end is handled.
  Subscriber subscriber_;
  std::unique_ptr<ConnectionEntry> entry_;
  std::unique_ptr<OpenConnection> open_;
  std::shared_ptr<void> owner_;
};

}  // namespace quivane::pubsub
