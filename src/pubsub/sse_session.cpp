// The event-stream endpoint.
#include "pubsub/sse_session.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/log.h"
#include "base/spawn.h"
#include "net/query.h"
#include "pubsub/exact_allocator.h"
#include "pubsub/delivery_task.h"
#include "pubsub/persistence.h"
#include "pubsub/resume_feed.h"
#include "pubsub/resume_start.h"
#include "pubsub/sse.h"

namespace quivane::pubsub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Errors come back in the tuple instead of being thrown, so a failed write or a cancelled wait
// goes on to the code after it.
constexpr auto kSseTuple = asio::as_tuple(asio::use_awaitable);

// Whether an Accept header takes an event stream (no header takes anything).
bool AcceptsEventStream(std::string_view accept) {
  if (accept.empty()) return true;
  size_t start = 0;
  while (start <= accept.size()) {
    size_t end = accept.find(',', start);
    if (end == std::string_view::npos) end = accept.size();
    std::string_view range = accept.substr(start, end - start);
    range = range.substr(0, range.find(';'));
    while (!range.empty() && (range.front() == ' ' || range.front() == '\t'))
      range.remove_prefix(1);
    while (!range.empty() && (range.back() == ' ' || range.back() == '\t')) range.remove_suffix(1);
    if (beast::iequals(range, "text/event-stream") || beast::iequals(range, "text/*") ||
        range == "*/*") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

// No type and an empty type both mean every type. The connection sits on the heap so that Run can
// free the request once the stream has begun.
SseSession::SseSession(net::HttpConnection connection, std::optional<std::string> messageType,
                       Dispatcher& dispatcher, std::shared_ptr<Persistence> delivery,
                       const SessionOptions& options, std::chrono::nanoseconds commentInterval)
    : connection_(std::make_unique<net::HttpConnection>(std::move(connection))),
      messageType_(messageType && !messageType->empty() ? std::move(*messageType) : kAllType),
      dispatcher_(dispatcher),
      delivery_(std::move(delivery)),
      options_(options),
      commentInterval_(commentInterval) {}

// Reads connection_, so it can be called only until Run resets it. The answer has to go out within
// the request's own deadline.
asio::awaitable<void> SseSession::Refuse(http::status status, std::string text) {
  if (options_.metrics) options_.metrics->CountUpgradeRefused(static_cast<unsigned>(status));
  net::HttpConnection& request = *connection_;
  request.stream.expires_at(request.deadline);
  co_await net::WritePlainError(request.stream, request.request, status, std::move(text), false);
}

asio::awaitable<ResumeStart> SseSession::ResolveAfter(std::string text) {
  // (On the history's thread, the dispatcher's, once the histories have
  // their streams' epochs.)
  auto started = dispatcher_.WhenStarted();
  co_await std::move(started);
  // With a relay, a position older than the history is still accepted, since the feed can read
  // what is lacking from the stream; without one it becomes a start of unknown gap.
  auto resolve = ResolveResumeStart(dispatcher_.histories(), dispatcher_.StreamsOf(messageType_),
                                    std::move(text), messageType_, dispatcher_.relay() != nullptr);
  co_return co_await std::move(resolve);
}

asio::awaitable<void> SseSession::Run(std::shared_ptr<void> owner) {
  // Keeps the session alive across the waits below, and is handed on to the tasks started at the
  // end. The session must therefore be owned by a shared_ptr.
  auto self = shared_from_this();
  net::HttpConnection& request = *connection_;
  if (request.request.method() != http::verb::get) {
    std::string text = "405 method not allowed: subscribe with GET";
    co_await Refuse(http::status::method_not_allowed, std::move(text));
    co_return;
  }
  if (!AcceptsEventStream(request.request[http::field::accept])) {
    std::string text = "406 not acceptable: this route answers text/event-stream";
    co_await Refuse(http::status::not_acceptable, std::move(text));
    co_return;
  }
  std::string subscriberId = net::FirstQueryValue(request.rawQuery, "subscriberId").value_or("");
  // Checked while an error status can still be sent, and before there is a registration to take
  // back.
  if (delivery_) {
    std::optional<std::string> refusal;
    if (subscriberId.empty()) {
      refusal = "A valid 'subscriberId' query param should be passed";
    } else if (subscriberId.find('\0') != std::string::npos) {
      refusal = "The 'subscriberId' query param must not contain the byte 0x00";
    }
    if (refusal) {
      co_await Refuse(http::status::bad_request, std::move(*refusal));
      co_return;
    }
  }
  // A copy, because the timer and the comment task need it after connection_ is gone.
  const asio::any_io_executor executor = request.stream.get_executor();
  // Made without a socket: the registration needs a writer before the head is sent, and
  // StartEventStream supplies the socket after it.
  writer_ = std::make_shared<SubscriberWriter>(executor, options_.writer, messageType_,
                                               options_.metrics, options_.writeRound);
  std::shared_ptr<ResumeFeed> feed;
  if (!delivery_) {
    // EventSource sends the id of the last event it received when it
    // reconnects; `after` serves a client that keeps it itself.
    std::string after(request.request["Last-Event-ID"]);
    // The header wins because a reconnecting EventSource repeats its original URL, whose `after`
    // may be older than the last id it received.
    if (after.empty()) after = net::FirstQueryValue(request.rawQuery, "after").value_or("");
    auto resolve = ResolveAfter(std::move(after));
    // Runs on the dispatcher's executor, where it may wait up to two seconds for each stream
    // followed; Run resumes on its own executor with the result.
    auto hop = asio::co_spawn(dispatcher_.executor(), std::move(resolve), asio::use_awaitable);
    ResumeStart start = co_await std::move(hop);
    // Must come before start.start is used: a position ahead of the history comes back as kAfter
    // with a refusal set.
    if (start.refusal) {
      co_await Refuse(http::status::bad_request, std::move(*start.refusal));
      co_return;
    }
    feed = std::make_shared<ResumeFeed>(executor, dispatcher_.executor(), dispatcher_.histories(),
                                        dispatcher_.StreamsOf(messageType_), messageType_,
                                        messageType_ == kAllType, writer_, start.start, start.after,
                                        ResumeFraming::kEvents, dispatcher_.relay());
  }
  // Captures the plain pointer, as stop_ is a member: a shared one held there would keep the
  // session alive through itself.
  stop_.OnSet([this] { writer_->Stop(); });
  {
    // Registered before the head goes out: nothing published after the
    // request is missed. In persistent mode the registration is taken once
    // the store is open, which the id's delivery task needs.
    Subscriber subscriber{messageType_, writer_, feed, options_.thread,
                          Dispatcher::NewSubscriberId()};
    co_await dispatcher_.Register(subscriber);
    // Set only once Register has returned, so that Finish deregisters nothing that was not
    // registered.
    subscriber_ = std::move(subscriber);
  }
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "X-Accel-Buffering: no\r\n";
  // A page of another origin (or one opened from a file, origin "null")
  // reads the stream with EventSource only if the answer allows it; the
  // origins the server refuses (--origins) were refused before this.
  const std::string_view origin = request.request[http::field::origin];
  // A CR or LF in the value would end the header line early, so an origin with any byte outside
  // 0x21 to 0x7e is not echoed. Vary tells caches that the answer depends on the origin.
  if (!origin.empty() &&
      std::all_of(origin.begin(), origin.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
    head += "Access-Control-Allow-Origin: ";
    head += origin;
    head += "\r\nVary: Origin\r\n";
  }
  head += "Connection: close\r\n\r\n";
  request.stream.expires_at(request.deadline);
  auto [ec, n] = co_await asio::async_write(request.stream, asio::buffer(head), kSseTuple);
  // A head that got out after the deadline counts as failed too. The subscriber is registered by
  // now, so returning is not enough: Finish has to take that back. The writer has no socket yet,
  // so the connection's is closed here.
  if (ec || std::chrono::steady_clock::now() > request.deadline) {
    net::CloseAbruptly(request.stream.socket());
    Stop();
    co_await Finish(self);
    co_return;
  }
  // The deadline was for the request; left in place it would cut off a stream meant to stay open.
  request.stream.expires_never();
  // Stays empty when there is a feed, whose frames are already events.
  std::function<Message(const Message&)> frame;
  if (delivery_) {
    // A stored message is its payload: made an event here, without an id
    // (persistent mode has no positions; the id's queue is what resumes).
    frame = [type = messageType_, all = messageType_ == kAllType](const Message& data) {
      return MakeSseMessage({}, type, data, all);
    };
  }
  writer_->StartEventStream(net::ReleaseStream(request.stream), std::move(frame));
  // Only after StartEventStream, since the catch-up hands its frames to a writer that must have
  // its socket.
  if (feed) feed->Begin();
  // `request` refers into this object and must not be used from here on, nor may Refuse be called.
  connection_.reset();
  open_ = std::make_unique<OpenConnection>(options_.metrics ? &options_.metrics->subscribersOpen
                                                            : nullptr);
  // A shutdown lets the outbox drain, then the stream ends.
  entry_ = std::make_unique<ConnectionEntry>(options_.connections, [this](bool force) {
    if (force) {
      writer_->Stop();
    } else {
      writer_->SendCloseFrame(std::nullopt);
    }
  });
  // Held until Finish, so it lasts as long as the stream. On the earlier returns it is still Run's
  // parameter and goes with the coroutine.
  owner_ = std::move(owner);
  WaitReadable();
  // Emplaced before the task is spawned, which uses it without a check.
  commentTimer_.emplace(executor);
  SpawnLogged(executor, Comment(self), "event stream comments");
  if (delivery_) {
    StartDeliveryTask(delivery_, dispatcher_.executor(), self, stop_, writer_, subscriberId,
                      messageType_);
  }
  // The handler holds the session, which thus outlives Run until the writer stops, whatever
  // stopped it: the client, a shutdown or a failed write. All teardown then goes through Finish.
  writer_->WhenStopped(asio::bind_allocator(ExactAllocator<void>(), [self] {
    SpawnLogged(self->writer_->executor(), self->Finish(self), "event stream end");
  }));
}

void SseSession::WaitReadable() {
  // One wait is pending at a time: OnReadable arms the next only after reading all there was, and
  // each holds the session.
  writer_->stream().AsyncWaitReadable(asio::bind_allocator(
      ExactAllocator<void>(),
      [self = shared_from_this()](boost::system::error_code ec) { self->OnReadable(ec); }));
}

void SseSession::OnReadable(boost::system::error_code error) {
  // A client of an event stream sends nothing after its request: whatever
  // comes is dropped, and the end of reading is its going away.
  if (error || writer_->stopped()) {
    Stop();
    return;
  }
  uint8_t sink[512];
  // Reads until nothing is left: 1300 waiting bytes may take reads of 512, 512 and 276, then a
  // would_block that arms the next wait. Zero bytes without an error also counts as nothing for
  // now; the end of the stream has to arrive as an error.
  for (;;) {
    const net::IoResult read = writer_->stream().ReadNow(sink, sizeof(sink));
    if (read.error == asio::error::would_block || (!read.error && read.bytes == 0)) {
      WaitReadable();
      return;
    }
    if (read.error) {
      Stop();
      return;
    }
  }
}

asio::awaitable<void> SseSession::Comment(std::shared_ptr<SseSession> self) {
  while (!writer_->stopped()) {
    commentTimer_->expires_after(commentInterval_);
    co_await commentTimer_->async_wait(kSseTuple);
    // Checked again because Finish cancels the timer after the writer has stopped. The wait's
    // error is not looked at, so without this check a ping would be queued on a stopped writer.
    if (writer_->stopped()) break;
    writer_->QueuePing();
  }
}

asio::awaitable<void> SseSession::Finish(std::shared_ptr<SseSession> self) {
  // Moved into locals, these are released when the coroutine ends, after the deregistration, the
  // owner last of the three. After a failed head they are all still empty.
  std::shared_ptr<void> owner = std::move(owner_);
  std::unique_ptr<ConnectionEntry> entry = std::move(entry_);
  std::unique_ptr<OpenConnection> open = std::move(open_);
  // A forced shutdown stops the writer directly, so the session's own Stop may not have been
  // called yet.
  Stop();
  // There is no timer when the head could not be sent.
  if (commentTimer_) commentTimer_->cancel();
  if (subscriber_) {
    // Emptied before Deregister, so that a repeated Finish would not deregister the same
    // subscriber twice.
    Subscriber subscriber = std::move(*subscriber_);
    subscriber_.reset();
    dispatcher_.Deregister(subscriber);
  }
  co_return;
}

}  // namespace quivane::pubsub
