// The seam between this server's dispatcher and other servers: a relay takes
// the messages published here and feeds the dispatcher with the messages of
// every server, in one order for all. Implemented by the cluster (Redis); no
// relay means a single process. Called on the server's I/O thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/message.h"

namespace quivane {

// One message of the cluster, with where it stands in the cluster's order,
// for subscribers that resume on any server.
struct RelayedMessage {
  std::string type;
  Message data;
  // The epoch of the cluster's order (a new one when it was made anew) and
  // the message's place in it, an increasing key.
  uint64_t epoch = 0;
  uint64_t key = 0;
  // Messages of the cluster this server lost right before this one (it fell
  // behind by more than the cluster keeps): their count, or nullopt when it
  // cannot be counted. Unset: none.
  std::optional<std::optional<uint64_t>> lostBefore{};
};

class MessageRelay {
 public:
  // Hands one message of the cluster to this server's dispatcher; completes
  // when the dispatcher has taken it, so a slow server reads on slowly.
  using Deliver = std::function<boost::asio::awaitable<void>(RelayedMessage message)>;

  virtual ~MessageRelay() = default;

  // Connects; an error (with its reason) when the relay cannot serve at all,
  // which ends the process at start. On success it calls `deliver` for every
  // message published in the cluster from now on, one at a time, in the
  // cluster's order, for the rest of its life.
  virtual boost::asio::awaitable<Error> Start(Deliver deliver) = 0;

  // After a successful Start: the epoch of the cluster's order, and the key
  // after which this server receives every message.
  virtual uint64_t epoch() const = 0;
  virtual uint64_t startKey() const = 0;
  // Whether the keys above are the cluster's, so that a subscriber resumes
  // on any server; otherwise (several orders, one per shard) the dispatcher
  // numbers the messages itself, under epoch(), as one process does.
  virtual bool streamPositions() const { return true; }

  // Publishes one message; completes once the cluster has accepted it, or
  // once the relay holds it within a bounded window of messages on their
  // way. While the cluster cannot be reached it waits (it never fails and
  // never drops).
  virtual boost::asio::awaitable<void> Publish(std::string type, Message data) = 0;

  // The largest message the cluster takes now; a publisher's larger one is
  // refused (close 1009) instead of being published.
  virtual uint64_t MaxMessageSize() const { return std::numeric_limits<uint64_t>::max(); }

  // Whether a message of `type` would wait here because the cluster cannot
  // be reached now (so a caller that can be told to come back, an HTTP
  // publisher, is refused instead of held). A connection found ended here
  // is made anew, as a publish would have found it.
  virtual bool Away(const std::string& type) { return false; }

  // Ends the relay's connections and tasks; `deliver` is not called again.
  virtual void Stop() = 0;
};

}  // namespace quivane
