// A published message on its way through the server (Event), the reserved
// type "all", and a publisher's wait for its message to be stored
// (StoreReceipt): what the dispatcher, the persistent engine and the resume
// feed share, without one including the other.
// An Event is a value that moves between tasks; a StoreReceipt belongs to
// the publisher's thread (its timer runs on the publisher's executor).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/message.h"

namespace quivane::pubsub {

// The reserved message type whose subscribers receive every message.
inline const std::string kAllType = "all";

// A publisher's wait until its message is stored for good (persistent mode
// over a store that holds each publisher, as with a replica wait): the store
// marks it done once the message's group is stored, or will never be. An
// HTTP publisher, which answers with where its message got, waits on one in
// every mode: in live mode the dispatcher marks it done once it has
// numbered the message.
class StoreReceipt {
 public:
  explicit StoreReceipt(const boost::asio::any_io_executor& executor) : done_(executor) {}
  void Done() {
    finished_ = true;
    done_.cancel();
  }
  boost::asio::awaitable<void> Wait();
  bool finished() const { return finished_; }

  // Set before Done: live mode, the message's place in the history
  // (History::Appended's numbers and the stream key in cluster mode);
  // persistent mode, whether its group was stored without a failure.
  uint64_t seq = 0;
  uint64_t ordinal = 0;
  uint64_t streamKey = 0;
  uint64_t number = 0;
  bool numbered = false;
  bool stored = false;
  // Set by the dispatcher for a WebSocket publisher in persistent mode: the
  // receipt is done once there is room for the publisher's next message
  // (so the publisher waits only while too many messages wait for the
  // store), unless the store holds each publisher until its message is
  // stored.
  bool roomOnly = false;

 private:
  boost::asio::steady_timer done_;
  bool finished_ = false;
};

// A published message on its way to the dispatcher.
struct Event {
  std::string type;
  Message data;
  // Set by the dispatcher when it keeps the event in the history: its
  // number, its ordinal within its type, and (cluster mode) its stream key.
  uint64_t seq = 0;
  uint64_t ordinal = 0;
  uint64_t streamKey = 0;
  // Cluster mode, from the relay: the epoch of the stream, and messages of
  // the cluster lost right before this one (see RelayedMessage).
  uint64_t epoch = 0;
  std::optional<std::optional<uint64_t>> lostBefore{};
  uint64_t number = 0;  // in the stream (see RelayedMessage)
  uint32_t stream = 0;  // which of the cluster's streams
  // Set by Publish when the store holds each publisher until its message is
  // stored; null otherwise.
  std::shared_ptr<StoreReceipt> receipt{};
};

// An event as the dispatcher hands it to one I/O thread for the
// subscribers that thread serves, with what a resuming subscriber there
// needs of the history at that turn (the history itself stays with the
// dispatcher).
struct HandedEvent {
  Event event;  // numbered
  // The one subscriber of "all" that receives, when this thread serves it
  // (its id); 0: none here.
  uint64_t allId = 0;
  // The epoch and form of positions at this event (Dispatcher::
  // PositionEpoch), and the latest number a loss of the cluster took in
  // its stream's history (see History::lastLossSeq).
  uint64_t epoch = 0;
  bool streamPositions = false;
  uint64_t lastLossSeq = 0;
};

}  // namespace quivane::pubsub
