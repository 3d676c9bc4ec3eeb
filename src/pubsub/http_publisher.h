// The HTTP publish endpoint (POST /publish/{type}): a request's message, or
// batch of messages, handed to the dispatcher in order, and one answer once
// the last is as far as this mode takes it: a small JSON object with the
// messages' positions (as resuming subscribers see them) and how far they
// got ("taken", "stored", "redis" or "replica"). An Idempotency-Key makes a
// retry get the first answer without publishing again. A request is told
// to come back later instead of being held: 429 past its connection's
// publish rates (kept on the connection), 503 while the store refuses
// writes or the type's Redis cannot be reached. Shared by every
// connection of the server; owns its idempotency keys, which it reaches on
// its own executor (the dispatcher's thread) only: Serve runs on the
// connection's thread, and hands the deciding part to that executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/message.h"
#include "base/metrics.h"
#include "net/http/http_connection.h"
#include "net/http/http_session.h"
#include "net/http/publish_request.h"
#include "net/http/router.h"
#include "pubsub/idempotency.h"

namespace quivane::pubsub {

class Dispatcher;

// Filled from the server's options (server/part_options.h), where the
// defaults and their reasons are.
struct HttpPublishOptions {
  uint64_t maxMessageSize = 0;
  size_t maxBatchMessages = 0;
  // Where a message goes in this mode, which decides what the answer can
  // say of it.
  bool persistent = false;
  bool cluster = false;
  bool replicaWait = false;
  // Each connection pauses this long per message published before its next
  // request is read (zero or less: no pause), as a WebSocket publisher does.
  std::chrono::nanoseconds interval{};
  // How long an answer waits for the store before it says "taken" only.
  std::chrono::nanoseconds answerTimeLimit{};
  // Messages and payload bytes a second of one connection, as for a
  // WebSocket publisher (0: no bound); a connection past either is refused
  // with 429 until it is back within them.
  uint64_t publishRate = 0;
  uint64_t publishByteRate = 0;
  Metrics* metrics = nullptr;
};

// How far a message got before its answer, in the answer's words.
enum class Reached { kTaken, kStored, kRedis, kReplica };
const char* ReachedText(Reached reached);

// The answer's body: {"pos":"<position>"|null,"reached":"<how far>"} for one
// message, {"positions":[...],"reached":"..."} for a batch (the first
// position of each message; null where the mode gives none).
std::string PublishAnswerJson(const std::vector<std::optional<std::string>>& positions, bool batch,
                              Reached reached);

class HttpPublisher {
 public:
  // `keys`: the table of Idempotency-Keys (shared by a cluster, or this
  // process's own); `dispatcher` and `keys` outlive the publisher.
  HttpPublisher(boost::asio::any_io_executor executor, Dispatcher& dispatcher,
                IdempotencyKeys& keys, HttpPublishOptions options);

  // Answers one admitted request (its body read) on its connection; returns
  // whether the connection may serve its next request.
  // Answers admitted requests (their bodies read), pipelined on one
  // connection, in order and in one write; returns whether the connection
  // may serve its next request. Decides them all in one trip to the
  // publisher's thread.
  boost::asio::awaitable<bool> Serve(std::vector<net::PublishRequest>& requests,
                                     net::HttpConnection& connection);

 private:
  struct Published {
    std::vector<std::optional<std::string>> positions;
    Reached reached = Reached::kTaken;
    // Set: nothing was published, refused with 503 and this text.
    std::optional<std::string> unavailable;
  };
  // What the answer says, decided on the publisher's thread.
  struct Decision {
    // Whether anything was published (otherwise an earlier answer is
    // replayed, or the key's table refused).
    bool published = false;
    std::string answer;
    // Set: refused with 503 and this text.
    std::optional<std::string> unavailable;
    // Numbered in this turn (live mode, no key): each message's number and
    // ordinal under `epoch`; the answer is made of them on the connection's
    // thread (`answer` empty), not on the publisher's.
    std::vector<std::pair<uint64_t, uint64_t>> numbers;
    uint64_t epoch = 0;
    bool batch = false;
  };
  // A request that passed the connection's checks, to be decided.
  struct Pending {
    std::string type;
    std::optional<std::string> key;
    // Made on the connection's thread (text or binary told there).
    std::vector<Message> messages;
    bool batch = false;
    size_t count = 0;  // messages
    size_t bytes = 0;  // their payloads
  };
  // The connection's checks of one request (method, key, body, sizes,
  // rates): what to decide, or nothing when its refusal was appended to
  // `out`. Its body is moved from.
  std::optional<Pending> Check(net::PublishRequest& one, net::HttpConnection& connection,
                               std::string& out);
  // A request without a key in live mode, decided in this turn without a
  // coroutine of its own: every message numbered in place while the
  // dispatcher takes them at once; nothing (and nothing published) when it
  // would not.
  std::optional<Decision> DecideNow(Pending& one);
  // Decides `pending` in order on the publisher's thread.
  boost::asio::awaitable<std::vector<Decision>> DecideAll(std::vector<Pending> pending);
  boost::asio::awaitable<Decision> Decide(std::string type, std::optional<std::string> key,
                                          std::vector<Message> messages, bool batch);
  // A message's position as resuming subscribers see it, from its numbers
  // (live mode).
  std::string PositionText(uint64_t seq, uint64_t ordinal, uint64_t streamKey,
                           uint64_t number) const;
  boost::asio::awaitable<Published> Publish(const std::string& type, std::vector<Message> messages);

  boost::asio::any_io_executor executor_;
  Dispatcher& dispatcher_;
  IdempotencyKeys& keys_;
  const HttpPublishOptions options_;
};

}  // namespace quivane::pubsub
