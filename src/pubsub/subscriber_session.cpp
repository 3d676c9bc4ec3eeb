// The subscribe endpoint. The reader makes the one read of a whole message
// the connection gets, so that control frames are answered (through the
// writer) and a departure is noticed; the writer alone writes.
#include "pubsub/subscriber_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include "pubsub/exact_allocator.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/spawn.h"
#include "pubsub/delivery_task.h"
#include "pubsub/persistence.h"
#include "pubsub/position.h"
#include "pubsub/resume_feed.h"
#include "pubsub/resume_start.h"
#include "net/query.h"
#include "net/ws/frame_reader.h"

namespace quivane::pubsub {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ws = net::ws;

namespace {

// A subscriber only ever sends control frames worth answering; its reader
// starts with no more room than the largest of them.
constexpr size_t kSubscriberReadBuffer = ws::ClientReader::kMinBuffer;
constexpr size_t kSubscriberMaxReadBuffer = 16 * 1024;

}  // namespace

SubscriberSession::SubscriberSession(net::HttpConnection connection,
                                     std::optional<std::string> messageType, Dispatcher& dispatcher,
                                     std::shared_ptr<Persistence> delivery,
                                     const SessionOptions& options)
    : connection_(std::make_unique<net::HttpConnection>(std::move(connection))),
      messageType_(messageType && !messageType->empty() ? std::move(*messageType) : kAllType),
      dispatcher_(dispatcher),
      delivery_(std::move(delivery)),
      options_(options),
      liveness_(options.liveness, *this) {}

void SubscriberSession::Watch::PingDue() {
  if (session_.writer_) session_.writer_->QueuePing();
}

void SubscriberSession::Watch::SilentTooLong() {
  Logf("closing websocket connection of subscriber of type \"{}\": nothing heard for {}s",
       ClientValue(session_.messageType_),
       std::chrono::duration_cast<std::chrono::seconds>(session_.options_.closeAfter).count());
  session_.Stop();
}

void SubscriberSession::PauseReading(const ws::ReadOutcome& paused) {
  auto resume = asio::bind_allocator(ExactAllocator<void>(),
                                     [self = shared_from_this()] { self->OnReadable({}); });
  if (paused.pause != ws::ReadOutcome::Pause::kRate) {
    asio::post(writer_->executor(), std::move(resume));
    return;
  }
  if (!readPause_) readPause_ = std::make_unique<asio::steady_timer>(writer_->executor());
  readPause_->expires_at(paused.resumeAt);
  readPause_->async_wait(
      [resume = std::move(resume)](boost::system::error_code) mutable { std::move(resume)(); });
}

bool SubscriberSession::HandleRead(ws::ReadOutcome& read) {
  switch (read.kind) {
    case ws::ReadOutcome::kMessage:
      // A message from a subscriber is dropped; reading goes on, so that
      // its pongs and its going away are still seen.
      return true;
    case ws::ReadOutcome::kPing:
      writer_->QueuePong(std::move(read.payload));
      return true;
    case ws::ReadOutcome::kPaused:
      return true;  // (the reading loops wait it out)
    case ws::ReadOutcome::kClose:
      // Answered with a close of the same code after what was taken.
      writer_->SendCloseFrame(read.closeCode);
      return false;
    case ws::ReadOutcome::kFailed:
      if (read.error == boost::beast::websocket::error::message_too_big) {
        Logf(
            "error reading subscriber message of type \"{}\": message of {} bytes exceeds "
            "the limit of {} bytes",
            ClientValue(messageType_), read.refusedSize, options_.maxMessageSize);
        if (options_.metrics) options_.metrics->CountMessageTooLarge();
        writer_->SendCloseFrame(uint16_t{1009});
        return false;
      }
      if (read.begun) {
        Logf("error reading subscriber message: {}, error: {}", ClientValue(read.payload),
             OwnText(read.error.message()));
      }
      Stop();
      return false;
  }
  return false;
}

asio::awaitable<SubscriberSession::ResumeStart> SubscriberSession::ResolveAfter(std::string text) {
  // On the history's thread (the dispatcher's), once the histories have
  // their streams' epochs.
  auto started = dispatcher_.WhenStarted();
  co_await std::move(started);
  auto resolve = ResolveResumeStart(dispatcher_.histories(), dispatcher_.StreamsOf(messageType_),
                                    std::move(text), messageType_, dispatcher_.relay() != nullptr);
  co_return co_await std::move(resolve);
}

asio::awaitable<std::optional<std::string>> SubscriberSession::Admit(
    const std::string& subscriberId, bool resume, ResumeStart& start) {
  if (delivery_) {
    if (subscriberId.empty()) co_return "A valid 'subscriberId' query param should be passed";
    // Ids are prefixes of keys on disk, where this byte separates the
    // parts: such an id would read and write other ids' queues.
    if (subscriberId.find('\0') != std::string::npos) {
      co_return "The 'subscriberId' query param must not contain the byte 0x00";
    }
  }
  if (resume) {
    net::HttpConnection& request = *connection_;
    auto resolve = ResolveAfter(net::FirstQueryValue(request.rawQuery, "after").value_or(""));
    auto hop = asio::co_spawn(dispatcher_.executor(), std::move(resolve), asio::use_awaitable);
    start = co_await std::move(hop);
    if (start.refusal) co_return std::move(*start.refusal);
  }
  co_return std::nullopt;
}

asio::awaitable<void> SubscriberSession::Run(std::shared_ptr<void> owner) {
  auto self = shared_from_this();
  net::HttpConnection& request = *connection_;
  const std::string subscriberId =
      net::FirstQueryValue(request.rawQuery, "subscriberId").value_or("");
  // Resuming is what a subscriber asks for with the subprotocol; without
  // it every byte stays as it always was (an `after` is then ignored).
  const std::shared_ptr<History>& history = dispatcher_.history();
  const bool resume =
      history && !delivery_ && net::OffersSubprotocol(request.request, kResumeProtocol);
  ResumeStart start;
  auto admit = Admit(subscriberId, resume, start);
  if (std::optional<std::string> refusal = co_await std::move(admit)) {
    if (options_.metrics) options_.metrics->CountUpgradeRefused(400);
    request.stream.expires_at(request.deadline);
    co_await net::WritePlainError(request.stream, request.request, http::status::bad_request,
                                  std::move(*refusal), false);
    co_return;
  }
  const asio::any_io_executor executor = request.stream.get_executor();
  writer_ = std::make_shared<SubscriberWriter>(executor, options_.writer, messageType_,
                                               options_.metrics, options_.writeRound);
  std::shared_ptr<ResumeFeed> feed;
  if (resume) {
    feed = std::make_shared<ResumeFeed>(executor, dispatcher_.executor(), dispatcher_.histories(),
                                        dispatcher_.StreamsOf(messageType_), messageType_,
                                        messageType_ == kAllType, writer_, start.start, start.after,
                                        ResumeFraming::kEnvelopes, dispatcher_.relay());
  }
  // The one place where the connection ends: whoever sees it end first
  // (reader, delivery task, a failed write, shutdown) stops the writer.
  // (The session owns the signal, the writer and the watch.)
  stop_.OnSet([this] {
    writer_->Stop();
    liveness_.Stop();
  });
  // A request whose time limit passed before it got here (a slow gate) is
  // upgraded and then closed at once.
  if (std::chrono::steady_clock::now() > request.deadline) Stop();

  Subscriber subscriber{messageType_, writer_, feed, options_.thread,
                        Dispatcher::NewSubscriberId()};
  co_await dispatcher_.Register(subscriber);

  if (Error err = co_await Upgrade(request, options_.metrics, resume ? kResumeProtocol : "",
                                   options_.compression ? &compressed_ : nullptr)) {
    if (MayLogRefusal(options_.refusalLog, options_.metrics)) {
      Logf("websocket upgrade error: {}", err);
    }
    net::CloseAbruptly(request.stream.socket());
    Stop();
    dispatcher_.Deregister(subscriber);
    co_return;
  }
  Serve(self, std::move(subscriber), subscriberId, std::move(owner));
}

void SubscriberSession::Serve(const std::shared_ptr<SubscriberSession>& self, Subscriber subscriber,
                              const std::string& subscriberId, std::shared_ptr<void> owner) {
  writer_->Start(net::ReleaseStream(connection_->stream), compressed_);
  if (subscriber.feed) subscriber.feed->Begin();
  auto open = std::make_unique<OpenConnection>(options_.metrics ? &options_.metrics->subscribersOpen
                                                                : nullptr);
  // What the request held is not needed while the connection lives on.
  connection_.reset();
  if (stop_.IsSet()) writer_->Stop();
  if (!stop_.IsSet()) liveness_.Start();
  // A shutdown lets the outbox drain, then the close frame follows.
  // (The session outlives the entry, which it holds.)
  auto entry = std::make_unique<ConnectionEntry>(options_.connections, [this](bool force) {
    if (force) {
      writer_->Stop();
    } else {
      writer_->SendCloseFrame(uint16_t{1001}, /*awaitAnswer=*/true);
    }
  });
  // The connection is read from callbacks, so that an idle one holds no
  // suspended coroutine at all.
  reader_.emplace(writer_->stream(), ReaderLimits());
  WaitReadable();
  if (delivery_) {
    // The task keeps the session (and so its stop signal) alive.
    StartDeliveryTask(delivery_, dispatcher_.executor(), self, stop_, writer_, subscriberId,
                      messageType_);
  }

  // The writer writes what it is handed until the stop signal, a failed
  // write or an answered close ends it. Until then no frame is kept: what
  // the end needs is kept by the session.
  subscriber_ = std::move(subscriber);
  entry_ = std::move(entry);
  open_ = std::move(open);
  owner_ = std::move(owner);
  writer_->WhenStopped(asio::bind_allocator(ExactAllocator<void>(), [self] {
    SpawnLogged(self->writer_->executor(), self->Finish(self), "subscriber end");
  }));
}

asio::awaitable<void> SubscriberSession::Finish(std::shared_ptr<SubscriberSession> self) {
  // Let go with this frame, after the dispatcher has taken the
  // deregistration (and the registry has seen the connection end).
  std::shared_ptr<void> owner = std::move(owner_);
  std::unique_ptr<ConnectionEntry> entry = std::move(entry_);
  std::unique_ptr<OpenConnection> open = std::move(open_);
  Stop();
  reader_.reset();
  if (readPause_) readPause_->cancel();
  Subscriber subscriber = std::move(subscriber_);
  dispatcher_.Deregister(subscriber);
  co_return;
}

ws::ReaderLimits SubscriberSession::ReaderLimits() const {
  return ws::ReaderLimits{kSubscriberReadBuffer, kSubscriberMaxReadBuffer, options_.maxMessageSize,
                          compressed_, options_.inflateRate};
}

void SubscriberSession::WaitReadable() {
  writer_->stream().AsyncWaitReadable(asio::bind_allocator(
      ExactAllocator<void>(),
      [self = shared_from_this()](boost::system::error_code ec) { self->OnReadable(ec); }));
}

void SubscriberSession::OnReadable(boost::system::error_code error) {
  if (!reader_) return;  // ended meanwhile
  for (;;) {
    ws::ReadOutcome read;
    if (error) {
      reader_->Fail(read, error);
    } else {
      while (!reader_->Parse(read)) {
        const ws::ClientReader::FillResult filled = reader_->FillNow(read);
        if (filled == ws::ClientReader::FillResult::kWouldBlock) {
          WaitReadable();
          return;
        }
        if (filled == ws::ClientReader::FillResult::kFailed) break;
        liveness_.Heard();
      }
    }
    if (read.kind == ws::ReadOutcome::kPaused) return PauseReading(read);
    if (!HandleRead(read)) return;
  }
}

}  // namespace quivane::pubsub
