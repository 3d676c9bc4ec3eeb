// The HTTP publish endpoint. Every message carries a receipt: the
// dispatcher marks it once it has numbered the message (live mode), the
// store once the message's group is stored (persistent mode); the answer
// goes out once the last receipt of the request is marked, or its time
// limit passed.
#include "pubsub/http_publisher.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include "net/http/publish_request.h"
#include "pubsub/dispatcher.h"
#include "pubsub/event.h"
#include "pubsub/position.h"

namespace quivane::pubsub {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr auto kPublishTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> WriteAnswer(net::HttpConnection& connection, const std::string& body,
                                  bool replayed, bool keepAlive) {
  http::response<http::string_body> response{http::status::ok, connection.request.version()};
  response.set(http::field::content_type, "application/json");
  response.set("X-Content-Type-Options", "nosniff");
  if (replayed) response.set("Idempotent-Replayed", "true");
  response.body() = body;
  response.keep_alive(keepAlive);
  response.prepare_payload();
  co_await http::async_write(connection.stream, response, kPublishTuple);
}

// A refusal the client may retry later: 503 with Retry-After.
asio::awaitable<void> WriteUnavailable(net::HttpConnection& connection, std::string text,
                                       bool keepAlive) {
  http::response<http::string_body> response{http::status::service_unavailable,
                                             connection.request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::retry_after, "1");
  response.body() = std::move(text) + "\n";
  response.keep_alive(keepAlive);
  response.prepare_payload();
  co_await http::async_write(connection.stream, response, kPublishTuple);
}

// Past the connection's publish rates: 429 with the seconds until it is
// back within them.
asio::awaitable<void> WriteTooMany(net::HttpConnection& connection, std::string text,
                                   int64_t retryAfter, bool keepAlive) {
  http::response<http::string_body> response{http::status::too_many_requests,
                                             connection.request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::retry_after, std::to_string(retryAfter));
  response.body() = std::move(text) + "\n";
  response.keep_alive(keepAlive);
  response.prepare_payload();
  co_await http::async_write(connection.stream, response, kPublishTuple);
}

// Counts what a request published against its connection's rates, as a
// WebSocket publisher's messages are: a connection quiet for a while may
// publish a second's worth at once.
void ChargeRates(net::HttpConnection& connection, const HttpPublishOptions& options,
                 size_t messages, size_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  constexpr auto kBurst = std::chrono::seconds(1);
  auto charge = [&](std::chrono::steady_clock::time_point& freeAt, double seconds) {
    freeAt = std::max(freeAt, now - kBurst) +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(seconds));
  };
  if (options.publishRate > 0) {
    charge(connection.rateFreeAt,
           static_cast<double>(messages) / static_cast<double>(options.publishRate));
  }
  if (options.publishByteRate > 0) {
    charge(connection.byteRateFreeAt,
           static_cast<double>(bytes) / static_cast<double>(options.publishByteRate));
  }
}

// Waits for `receipt`, at most until `deadline`: then it is marked done
// without a number or a store, and the answer says "taken" only.
asio::awaitable<void> WaitUntil(std::shared_ptr<StoreReceipt> receipt,
                                asio::steady_timer::time_point deadline) {
  if (receipt->finished()) co_return;
  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_at(deadline);
  limit.async_wait([receipt](boost::system::error_code ec) {
    if (!ec && !receipt->finished()) receipt->Done();
  });
  co_await receipt->Wait();
  limit.cancel();
}

}  // namespace

const char* ReachedText(Reached reached) {
  switch (reached) {
    case Reached::kTaken:
      return "taken";
    case Reached::kStored:
      return "stored";
    case Reached::kRedis:
      return "redis";
    case Reached::kReplica:
      return "replica";
  }
  return "taken";
}

std::string PublishAnswerJson(const std::vector<std::optional<std::string>>& positions, bool batch,
                              Reached reached) {
  // Positions are ASCII digits, letters, ':' and '-': nothing to escape.
  auto position = [](const std::optional<std::string>& text) {
    return text ? fmt::format("\"{}\"", *text) : std::string("null");
  };
  std::string out;
  if (batch) {
    out = R"({"positions":[)";
    for (size_t i = 0; i < positions.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += position(positions[i]);
    }
    out.push_back(']');
  } else {
    out = R"({"pos":)" + position(positions.empty() ? std::nullopt : positions.front());
  }
  out += fmt::format(R"(,"reached":"{}"}})", ReachedText(reached));
  return out;
}

HttpPublisher::HttpPublisher(asio::any_io_executor executor, Dispatcher& dispatcher,
                             IdempotencyKeys& keys, HttpPublishOptions options)
    : executor_(std::move(executor)),
      dispatcher_(dispatcher),
      keys_(keys),
      options_(std::move(options)) {}

asio::awaitable<HttpPublisher::Published> HttpPublisher::Publish(
    const std::string& type, std::vector<std::string> messages) {
  Published published;
  std::vector<std::shared_ptr<StoreReceipt>> receipts;
  receipts.reserve(messages.size());
  for (std::string& payload : messages) {
    if (Metrics* metrics = options_.metrics) {
      metrics->messagesPublished.Increment();
      metrics->bytesPublished.Increment(static_cast<double>(payload.size()));
    }
    Event event{type, MakeMessage(std::move(payload))};
    if (options_.cluster) {
      // The relay's hand-over: with a replica wait it returns once a
      // replica has the message.
      co_await dispatcher_.Publish(std::move(event));
      continue;
    }
    auto receipt = std::make_shared<StoreReceipt>(executor_);
    event.receipt = receipt;
    receipts.push_back(receipt);
    if (options_.persistent) {
      // Into the store's queue with this receipt, whether or not the store
      // holds publishers.
      co_await dispatcher_.Send(std::move(event));
    } else if (!dispatcher_.TryPublish(event)) {
      co_await dispatcher_.Publish(std::move(event));
    }
  }
  if (options_.cluster) {
    published.reached = options_.replicaWait ? Reached::kReplica : Reached::kTaken;
    published.positions.resize(messages.size());
    co_return published;
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.answerTimeLimit;
  bool allStored = true;
  for (const std::shared_ptr<StoreReceipt>& receipt : receipts) {
    co_await WaitUntil(receipt, deadline);
    if (options_.persistent) {
      allStored = allStored && receipt->stored;
      published.positions.emplace_back();
      continue;
    }
    if (!receipt->numbered) {
      // Refused by a dispatcher that closed: the server is going away.
      published.unavailable = "the server is shutting down";
      co_return published;
    }
    Position position;
    position.epoch = dispatcher_.history()->epoch();
    if (dispatcher_.history()->streamPositions()) {
      position.streamForm = true;
      position.marks.push_back(StreamMark{receipt->streamKey, receipt->number});
    } else {
      position.offset = receipt->seq;
      position.ordinal = receipt->ordinal;
    }
    published.positions.push_back(FormatPosition(position));
  }
  if (options_.persistent && allStored) {
    published.reached = options_.replicaWait ? Reached::kReplica : Reached::kStored;
  }
  co_return published;
}

asio::awaitable<HttpPublisher::Decision> HttpPublisher::Decide(std::string type,
                                                               std::optional<std::string> key,
                                                               net::PublishBody body) {
  Decision decision;
  // A message that would wait here for the store or Redis is refused, so
  // that its publisher comes back later instead of being held (and before
  // its key is claimed, which in a cluster would wait for Redis too).
  if (std::optional<std::string> why = dispatcher_.WouldWait(type)) {
    if (Metrics* metrics = options_.metrics) metrics->httpPublishRefusalsUnavailable.Increment();
    decision.unavailable = std::move(*why);
    co_return decision;
  }
  // A key is the request's within its type: the same key under two types
  // names two requests.
  std::string keyName;
  if (key) {
    keyName = type;
    keyName.push_back('\0');
    keyName += *key;
    IdempotencyKeys::Claim claim = co_await keys_.Take(keyName);
    if (claim.unavailable) {
      decision.unavailable = std::move(*claim.unavailable);
      co_return decision;
    }
    if (claim.earlier) {
      decision.answer = claim.earlier->body;
      co_return decision;
    }
  }
  decision.published = true;
  Published published = co_await Publish(type, std::move(body.messages));
  if (published.unavailable) {
    if (key) co_await keys_.Release(keyName);
    decision.unavailable = std::move(*published.unavailable);
    co_return decision;
  }
  decision.answer = PublishAnswerJson(published.positions, body.batch, published.reached);
  if (key) {
    KeptAnswer kept{decision.answer};
    co_await keys_.Keep(keyName, std::move(kept));
  }
  co_return decision;
}

asio::awaitable<bool> HttpPublisher::Serve(const net::RouteMatch& match,
                                           net::HttpConnection& connection) {
  http::request<http::string_body>& request = connection.request;
  const bool keepAlive = request.keep_alive();
  if (request.method() != http::verb::post) {
    http::response<http::string_body> response{http::status::method_not_allowed, request.version()};
    response.set(http::field::allow, "POST");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = "405 method not allowed: publish with POST\n";
    response.keep_alive(keepAlive);
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(connection.stream, response, kPublishTuple);
    co_return keepAlive && !ec;
  }
  auto refuse = [&](http::status status, std::string text) -> asio::awaitable<bool> {
    co_await net::WritePlainError(connection.stream, request, status, std::move(text), keepAlive);
    co_return keepAlive;
  };
  std::optional<std::string> key;
  if (auto field = request.find("Idempotency-Key"); field != request.end()) {
    key = net::IdempotencyKeyOf(std::string_view(field->value()));
    if (key->empty()) {
      std::string text =
          fmt::format("the Idempotency-Key header must be 1 to {} visible ASCII characters",
                      net::kMaxIdempotencyKey);
      co_return co_await refuse(http::status::bad_request, std::move(text));
    }
  }
  net::PublishBody body = net::ParsePublishBody(
      request[http::field::content_type], std::move(request.body()), options_.maxBatchMessages);
  if (!body.error.empty()) co_return co_await refuse(http::status::bad_request, body.error);
  // Redis's own limit on one value may be below ours (see the publisher
  // session), and a batch's message is held to the limit as each is.
  const uint64_t limit =
      std::min<uint64_t>(options_.maxMessageSize, dispatcher_.SharedMaxMessageSize());
  for (const std::string& message : body.messages) {
    if (message.size() > limit) {
      if (options_.metrics) options_.metrics->CountMessageTooLarge();
      std::string text =
          fmt::format("message of {} bytes exceeds the limit of {} bytes", message.size(), limit);
      co_return co_await refuse(http::status::payload_too_large, std::move(text));
    }
  }
  // Past its rates the connection is told when to come back, and nothing
  // is published (a WebSocket publisher is paused instead).
  const auto now = std::chrono::steady_clock::now();
  if (options_.publishRate > 0 || options_.publishByteRate > 0) {
    const bool byBytes = connection.byteRateFreeAt > connection.rateFreeAt;
    const auto freeAt = byBytes ? connection.byteRateFreeAt : connection.rateFreeAt;
    if (freeAt > now) {
      if (Metrics* metrics = options_.metrics) metrics->httpPublishRefusalsRate.Increment();
      const auto wait = std::chrono::ceil<std::chrono::seconds>(freeAt - now).count();
      std::string text =
          byBytes ? fmt::format("over the publish rate of {} bytes a second: retry in {} s",
                                options_.publishByteRate, wait)
                  : fmt::format("over the publish rate of {} messages a second: retry in {} s",
                                options_.publishRate, wait);
      co_await WriteTooMany(connection, std::move(text), std::max<int64_t>(wait, 1), keepAlive);
      co_return keepAlive;
    }
  }
  size_t bytes = 0;
  for (const std::string& message : body.messages) bytes += message.size();
  // The keys and the dispatcher are the publisher's thread's: the request
  // is decided there, and answered here, on the connection's own thread.
  const size_t count = body.messages.size();
  auto decide = Decide(*match.messageType, std::move(key), std::move(body));
  auto onPublisherThread = asio::co_spawn(executor_, std::move(decide), asio::use_awaitable);
  Decision decision = co_await std::move(onPublisherThread);
  if (decision.unavailable) {
    co_await WriteUnavailable(connection, std::move(*decision.unavailable),
                              keepAlive && !decision.published);
    co_return keepAlive && !decision.published;
  }
  if (!decision.published) {
    co_await WriteAnswer(connection, decision.answer, true, keepAlive);
    co_return keepAlive;
  }
  ChargeRates(connection, options_, count, bytes);
  const std::string& answer = decision.answer;
  co_await WriteAnswer(connection, answer, false, keepAlive);
  // Paced as a WebSocket publisher is: one message per interval, the
  // connection's next request unread meanwhile.
  if (options_.interval > std::chrono::nanoseconds::zero() && keepAlive) {
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    asio::steady_timer pause(here);
    pause.expires_after(options_.interval * static_cast<int64_t>(count));
    co_await pause.async_wait(kPublishTuple);
  }
  co_return keepAlive;
}

}  // namespace quivane::pubsub
