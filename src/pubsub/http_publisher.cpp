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
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "base/rate_bound.h"
#include "net/http/publish_request.h"
#include "pubsub/dispatcher.h"
#include "pubsub/event.h"
#include "pubsub/position.h"

namespace quivane::pubsub {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr auto kPublishTuple = asio::as_tuple(asio::use_awaitable);

// Appends one answer to `out`, whose bytes go out with the batch's others
// in one write: `status`, the common headers, `extra` (whole header lines),
// and `body`.
void AppendAnswer(std::string& out, const net::HttpRequest& request, http::status status,
                  bool keepAlive, std::string_view contentType, std::string_view extra,
                  std::string_view body) {
  // (By hand rather than through a formatter: a pipelining backend's
  // answers are most of what this connection does.)
  const bool http10 = request.version() < 11;
  char number[20];
  out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out.append(number,
             std::to_chars(number, number + sizeof(number), static_cast<unsigned>(status)).ptr);
  out.push_back(' ');
  out += http::obsolete_reason(status);
  out += "\r\nContent-Type: ";
  out += contentType;
  out += "\r\nX-Content-Type-Options: nosniff\r\n";
  out += extra;
  if (http10 && keepAlive) out += "Connection: keep-alive\r\n";
  if (!http10 && !keepAlive) out += "Connection: close\r\n";
  out += "Content-Length: ";
  out.append(number, std::to_chars(number, number + sizeof(number), body.size()).ptr);
  out += "\r\n\r\n";
  out += body;
}

// A plain-text answer: the text and a line feed, as the other routes' errors.
void AppendPlain(std::string& out, const net::HttpRequest& request, http::status status,
                 bool keepAlive, std::string_view text, std::string_view extra = {}) {
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text).push_back('\n');
  AppendAnswer(out, request, status, keepAlive, "text/plain; charset=utf-8", extra, body);
}

// Counts what a request published against its connection's rates, as a
// WebSocket publisher's messages are.
void ChargeRates(net::HttpConnection& connection, const HttpPublishOptions& options,
                 size_t messages, size_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  if (options.publishRate > 0) {
    ChargeRate(connection.rateFreeAt, now,
               static_cast<double>(messages) / static_cast<double>(options.publishRate));
  }
  if (options.publishByteRate > 0) {
    ChargeRate(connection.byteRateFreeAt, now,
               static_cast<double>(bytes) / static_cast<double>(options.publishByteRate));
  }
}

// Gives back what ChargeRates counted for a request that published nothing
// (a replay, a refusal).
void RefundRates(net::HttpConnection& connection, const HttpPublishOptions& options,
                 size_t messages, size_t bytes) {
  if (options.publishRate > 0) {
    RefundRate(connection.rateFreeAt,
               static_cast<double>(messages) / static_cast<double>(options.publishRate));
  }
  if (options.publishByteRate > 0) {
    RefundRate(connection.byteRateFreeAt,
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
  std::string out;
  out.reserve(48 + positions.size() * 24);
  auto position = [&out](const std::optional<std::string>& text) {
    if (!text) {
      out += "null";
      return;
    }
    out.push_back('"');
    out += *text;
    out.push_back('"');
  };
  if (batch) {
    out = R"({"positions":[)";
    for (size_t i = 0; i < positions.size(); ++i) {
      if (i > 0) out.push_back(',');
      position(positions[i]);
    }
    out.push_back(']');
  } else {
    out = R"({"pos":)";
    position(positions.empty() ? std::nullopt : positions.front());
  }
  out += R"(,"reached":")";
  out += ReachedText(reached);
  out += "\"}";
  return out;
}

HttpPublisher::HttpPublisher(asio::any_io_executor executor, Dispatcher& dispatcher,
                             IdempotencyKeys& keys, HttpPublishOptions options)
    : executor_(std::move(executor)),
      dispatcher_(dispatcher),
      keys_(keys),
      options_(std::move(options)) {}

std::string HttpPublisher::PositionText(uint64_t seq, uint64_t ordinal, uint64_t streamKey,
                                        uint64_t number) const {
  Position position;
  position.epoch = dispatcher_.PositionEpoch();
  if (dispatcher_.history()->streamPositions()) {
    position.streamForm = true;
    position.marks.push_back(StreamMark{streamKey, number});
  } else {
    position.offset = seq;
    position.ordinal = ordinal;
  }
  return FormatPosition(position);
}

asio::awaitable<HttpPublisher::Published> HttpPublisher::Publish(const std::string& type,
                                                                 std::vector<Message> messages) {
  Published published;
  published.positions.resize(messages.size());
  // Each message's receipt, where it has to wait for one (null: numbered at
  // once, its position known).
  std::vector<std::shared_ptr<StoreReceipt>> receipts(messages.size());
  bool waits = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (Metrics* metrics = options_.metrics) {
      metrics->messagesPublished.Increment();
      metrics->bytesPublished.Increment(static_cast<double>(messages[i]->size()));
    }
    Event event{type, std::move(messages[i])};
    if (options_.cluster) {
      // The relay's hand-over: with a replica wait it returns once a
      // replica has the message. Its receipt is marked once this server
      // reads it back from Redis, where its position is given.
      auto receipt = std::make_shared<StoreReceipt>(executor_);
      event.receipt = receipt;
      receipts[i] = receipt;
      waits = true;
      co_await dispatcher_.Publish(std::move(event));
      continue;
    }
    if (!options_.persistent && dispatcher_.TryPublishNow(event)) {
      published.positions[i] =
          PositionText(event.seq, event.ordinal, event.streamKey, event.number);
      continue;
    }
    auto receipt = std::make_shared<StoreReceipt>(executor_);
    event.receipt = receipt;
    receipts[i] = receipt;
    waits = true;
    if (options_.persistent) {
      // Into the store's queue with this receipt, whether or not the store
      // holds publishers.
      co_await dispatcher_.Send(std::move(event));
    } else if (!dispatcher_.TryPublish(event)) {
      co_await dispatcher_.Publish(std::move(event));
    }
  }
  if (!waits) co_return published;
  const auto deadline = std::chrono::steady_clock::now() + options_.answerTimeLimit;
  bool allStored = true;
  bool allReadBack = true;
  for (size_t i = 0; i < receipts.size(); ++i) {
    const std::shared_ptr<StoreReceipt>& receipt = receipts[i];
    if (!receipt) continue;
    co_await WaitUntil(receipt, deadline);
    if (options_.persistent) {
      allStored = allStored && receipt->stored;
      continue;
    }
    if (!receipt->numbered && options_.cluster) {
      // Not read back from Redis within the limit: taken only, without a
      // position (or, with the replica wait, on a replica).
      allReadBack = false;
      continue;
    }
    if (!receipt->numbered) {
      // Refused by a dispatcher that closed: the server is going away.
      published.unavailable = "the server is shutting down";
      co_return published;
    }
    published.positions[i] =
        PositionText(receipt->seq, receipt->ordinal, receipt->streamKey, receipt->number);
  }
  if (options_.persistent && allStored) {
    published.reached = options_.replicaWait ? Reached::kReplica : Reached::kStored;
  }
  if (options_.cluster && !options_.persistent) {
    published.reached = options_.replicaWait ? Reached::kReplica
                        : allReadBack        ? Reached::kRedis
                                             : Reached::kTaken;
  }
  co_return published;
}

asio::awaitable<HttpPublisher::Decision> HttpPublisher::Decide(std::string type,
                                                               std::optional<std::string> key,
                                                               std::vector<Message> messages,
                                                               bool batch) {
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
  Published published = co_await Publish(type, std::move(messages));
  if (published.unavailable) {
    if (key) co_await keys_.Release(keyName);
    decision.unavailable = std::move(*published.unavailable);
    co_return decision;
  }
  decision.answer = PublishAnswerJson(published.positions, batch, published.reached);
  if (key) {
    KeptAnswer kept{decision.answer};
    co_await keys_.Keep(keyName, std::move(kept));
  }
  co_return decision;
}

std::optional<HttpPublisher::Decision> HttpPublisher::DecideNow(Pending& one) {
  if (one.key || options_.cluster || options_.persistent || !dispatcher_.PublishesNow() ||
      dispatcher_.history()->streamPositions()) {
    return std::nullopt;
  }
  Decision decision;
  decision.published = true;
  decision.batch = one.batch;
  decision.epoch = dispatcher_.PositionEpoch();
  decision.numbers.reserve(one.messages.size());
  for (Message& message : one.messages) {
    const size_t size = message->size();
    Event event{one.type, std::move(message)};
    // Once the dispatcher takes the first event of a turn it takes every
    // one of it; should it not, the request ends as one cut short by a
    // shutdown does (its connection closed after a 503).
    if (!dispatcher_.TryPublishNow(event)) {
      decision.unavailable = "the server is shutting down";
      return decision;
    }
    decision.numbers.emplace_back(event.seq, event.ordinal);
    if (Metrics* metrics = options_.metrics) {
      metrics->messagesPublished.Increment();
      metrics->bytesPublished.Increment(static_cast<double>(size));
    }
  }
  return decision;
}

asio::awaitable<std::vector<HttpPublisher::Decision>> HttpPublisher::DecideAll(
    std::vector<Pending> pending) {
  std::vector<Decision> decisions;
  decisions.reserve(pending.size());
  for (Pending& one : pending) {
    if (std::optional<Decision> now = DecideNow(one)) {
      decisions.push_back(std::move(*now));
    } else {
      auto decide =
          Decide(std::move(one.type), std::move(one.key), std::move(one.messages), one.batch);
      decisions.push_back(co_await std::move(decide));
    }
    // Published in part, then refused (the server is going away): the
    // connection closes after this answer, so nothing after it is published
    // without its answer.
    if (decisions.back().unavailable && decisions.back().published) break;
  }
  co_return decisions;
}

std::optional<HttpPublisher::Pending> HttpPublisher::Check(net::PublishRequest& one,
                                                           net::HttpConnection& connection,
                                                           std::string& out) {
  net::HttpRequest& request = one.request;
  const bool keepAlive = request.keep_alive();
  if (request.method() != http::verb::post) {
    AppendPlain(out, request, http::status::method_not_allowed, keepAlive,
                "405 method not allowed: publish with POST", "Allow: POST\r\n");
    return std::nullopt;
  }
  std::optional<std::string> key;
  if (auto field = request.find("Idempotency-Key"); field != request.end()) {
    key = net::IdempotencyKeyOf(std::string_view(field->value()));
    if (key->empty()) {
      AppendPlain(out, request, http::status::bad_request, keepAlive,
                  fmt::format("the Idempotency-Key header must be 1 to {} visible ASCII characters",
                              net::kMaxIdempotencyKey));
      return std::nullopt;
    }
  }
  net::PublishBody body = net::ParsePublishBody(
      request[http::field::content_type], std::move(request.body()), options_.maxBatchMessages);
  if (!body.error.empty()) {
    AppendPlain(out, request, http::status::bad_request, keepAlive, body.error);
    return std::nullopt;
  }
  // Redis's own limit on one value may be below ours (see the publisher
  // session), and a batch's message is held to the limit as each is.
  const uint64_t limit =
      std::min<uint64_t>(options_.maxMessageSize, dispatcher_.SharedMaxMessageSize());
  size_t bytes = 0;
  for (const std::string& message : body.messages) {
    if (message.size() > limit) {
      if (options_.metrics) options_.metrics->CountMessageTooLarge();
      AppendPlain(
          out, request, http::status::payload_too_large, keepAlive,
          fmt::format("message of {} bytes exceeds the limit of {} bytes", message.size(), limit));
      return std::nullopt;
    }
    bytes += message.size();
  }
  // Past its rates the connection is told when to come back, and nothing
  // is published (a WebSocket publisher is paused instead).
  if (options_.publishRate > 0 || options_.publishByteRate > 0) {
    const auto now = std::chrono::steady_clock::now();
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
      AppendPlain(out, request, http::status::too_many_requests, keepAlive, text,
                  fmt::format("Retry-After: {}\r\n", std::max<int64_t>(wait, 1)));
      return std::nullopt;
    }
    // Counted now, so that the requests after it in the batch see it;
    // given back if it publishes nothing.
  }
  const size_t count = body.messages.size();
  ChargeRates(connection, options_, count, bytes);
  // The messages are made here, on the connection's thread (whether each
  // is text is told from its bytes), not on the publisher's.
  std::vector<Message> messages;
  messages.reserve(count);
  for (std::string& payload : body.messages) messages.push_back(MakeMessage(std::move(payload)));
  return Pending{
      *one.match.messageType, std::move(key), std::move(messages), body.batch, count, bytes};
}

asio::awaitable<bool> HttpPublisher::Serve(std::vector<net::PublishRequest>& requests,
                                           net::HttpConnection& connection) {
  // Each request's answer, in order: written here when the request is
  // refused before it is published, otherwise once the publisher's thread
  // has decided it (its index into `pending`).
  struct Slot {
    std::string answer;
    std::optional<size_t> pending;
  };
  std::vector<Slot> slots(requests.size());
  std::vector<Pending> pending;
  std::vector<size_t> counts;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < requests.size(); ++i) {
    std::optional<Pending> one = Check(requests[i], connection, slots[i].answer);
    if (!one) continue;
    slots[i].pending = pending.size();
    counts.push_back(one->count);
    sizes.push_back(one->bytes);
    pending.push_back(std::move(*one));
  }
  // The keys and the dispatcher are the publisher's thread's: the requests
  // are decided there, in one trip, and answered here, on the connection's
  // own thread.
  std::vector<Decision> decisions;
  if (!pending.empty()) {
    auto decide = DecideAll(std::move(pending));
    auto onPublisherThread = asio::co_spawn(executor_, std::move(decide), asio::use_awaitable);
    decisions = co_await std::move(onPublisherThread);
  }
  std::string out;
  out.reserve(requests.size() * 192);
  size_t published = 0;
  bool goOn = true;
  for (size_t i = 0; i < requests.size() && goOn; ++i) {
    const net::HttpRequest& request = requests[i].request;
    const bool keepAlive = request.keep_alive();
    goOn = keepAlive;
    Slot& slot = slots[i];
    if (!slot.pending) {
      out += slot.answer;
      continue;
    }
    const size_t index = *slot.pending;
    if (index >= decisions.size()) {
      // Not decided: one before it ended the connection.
      goOn = false;
      break;
    }
    Decision& decision = decisions[index];
    if (!decision.published) RefundRates(connection, options_, counts[index], sizes[index]);
    if (decision.unavailable) {
      goOn = keepAlive && !decision.published;
      AppendPlain(out, request, http::status::service_unavailable, goOn, *decision.unavailable,
                  "Retry-After: 1\r\n");
      continue;
    }
    if (decision.published) published += counts[index];
    if (!decision.numbers.empty()) {
      std::vector<std::optional<std::string>> positions;
      positions.reserve(decision.numbers.size());
      Position position;
      position.epoch = decision.epoch;
      for (const auto& [seq, ordinal] : decision.numbers) {
        position.offset = seq;
        position.ordinal = ordinal;
        positions.push_back(FormatPosition(position));
      }
      decision.answer = PublishAnswerJson(positions, decision.batch, Reached::kTaken);
    }
    AppendAnswer(out, request, http::status::ok, keepAlive, "application/json",
                 decision.published ? std::string_view() : "Idempotent-Replayed: true\r\n",
                 decision.answer);
  }
  auto [ec, n] = co_await asio::async_write(connection.stream, asio::buffer(out), kPublishTuple);
  if (ec) co_return false;
  // Paced as a WebSocket publisher is: one message per interval, the
  // connection's next request unread meanwhile.
  if (options_.interval > std::chrono::nanoseconds::zero() && goOn && published > 0) {
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    asio::steady_timer pause(here);
    pause.expires_after(options_.interval * static_cast<int64_t>(published));
    co_await pause.async_wait(kPublishTuple);
  }
  co_return goOn;
}

}  // namespace quivane::pubsub
