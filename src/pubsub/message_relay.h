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
#include <vector>

#include "base/errors.h"
#include "base/message.h"
#include "pubsub/event.h"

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
  // The entry's number in the cluster's order (entries ever added up to
  // it, copies included), which positions carry so that what a stream no
  // longer holds can be counted; 0: unknown.
  uint64_t number = 0;
  // Which of the cluster's orders (MessageRelay::StreamCount) it is of.
  uint32_t stream = 0;
  // One of this server's own messages, read back: the receipt its
  // publisher gave to Publish, which the dispatcher marks once it has
  // numbered the message (its place in the cluster's order known).
  std::shared_ptr<pubsub::StoreReceipt> receipt{};
};

// What the cluster still holds after a place in its order, read in bounded
// batches on a connection of its own (off the path of live messages), for
// a catch-up that this server's history cannot give: a server that started
// after the place, or whose history let go of what came after it.
class RelayCursor {
 public:
  virtual ~RelayCursor() = default;

  struct Batch {
    // Entries the cluster no longer holds right before the first of
    // `messages` (let go from the front of its order): unset none, nullopt
    // an unknown number (the place's number was not known).
    std::optional<std::optional<uint64_t>> lostBefore;
    // In order, after the last one given before (or the place), copies
    // dropped; none at the end of what the cluster holds.
    std::vector<RelayedMessage> messages;
    // The cluster could not be read (an error, a time-out): nothing more
    // will come.
    bool failed = false;
  };
  // The next batch of at most `max` entries.
  virtual boost::asio::awaitable<Batch> Next(size_t max) = 0;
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

  // The cluster's orders (its shards' streams, one each; a type's messages
  // all go to one), and the one of `type`.
  virtual size_t StreamCount() const { return 1; }
  virtual size_t StreamOf(const std::string& type) const { return 0; }
  // After a successful Start, of each order: its epoch, the key after which
  // this server receives every message of it, and that entry's number when
  // known (0: an empty order).
  virtual uint64_t epoch(size_t stream) const = 0;
  virtual uint64_t startKey(size_t stream) const = 0;
  virtual std::optional<uint64_t> startNumber(size_t stream) const { return std::nullopt; }

  // Publishes one message; completes once the cluster has accepted it, or
  // once the relay holds it within a bounded window of messages on their
  // way. While the cluster cannot be reached it waits (it never fails and
  // never drops).
  // With `readBack`, the message carries that receipt once it is read back
  // from the cluster (if it is: an answer that waits for it has a limit).
  virtual boost::asio::awaitable<void> Publish(
      std::string type, Message data, std::shared_ptr<pubsub::StoreReceipt> readBack = nullptr) = 0;

  // The largest message the cluster takes now; a publisher's larger one is
  // refused (close 1009) instead of being published.
  virtual uint64_t MaxMessageSize() const { return std::numeric_limits<uint64_t>::max(); }

  // Whether a message of `type` would wait here because the cluster cannot
  // be reached now (so a caller that can be told to come back, an HTTP
  // publisher, is refused instead of held). A connection found ended here
  // is made anew, as a publish would have found it.
  virtual bool Away(const std::string& type) { return false; }

  // A reader of what order `stream` holds after the entry with key `key`,
  // its `number`-th when known; null when the relay cannot read back.
  virtual std::unique_ptr<RelayCursor> ReadAfter(size_t stream, uint64_t key,
                                                 std::optional<uint64_t> number) {
    return nullptr;
  }

  // Ends the relay's connections and tasks; `deliver` is not called again.
  virtual void Stop() = 0;
};

}  // namespace quivane
