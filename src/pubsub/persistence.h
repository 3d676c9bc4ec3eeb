// Persistent mode's seam: what the dispatcher and the subscriber sessions
// need of a store of events and its deliveries to subscriber ids. The
// persistent engine (persistent/persistent_engine.h) implements it over either
// storage. I/O thread only; an implementation owns its storage.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "base/errors.h"
#include "pubsub/event.h"
#include "pubsub/stop_signal.h"
#include "pubsub/subscriber_writer.h"

namespace quivane::pubsub {

class Persistence {
 public:
  virtual ~Persistence() = default;

  // Readies the storage; a storage that cannot be reached ends the process
  // with the reason. Called once, before the first Store or Deliver.
  virtual boost::asio::awaitable<void> Open() = 0;

  // Stores an event under "all" and under its own type.
  virtual boost::asio::awaitable<void> Store(const Event& event) = 0;
  // Whether publishers hand their events over with a receipt (see
  // StoreReceipt) and wait on it before their next message is read: the
  // storage completes it at once while it has room, beyond its waiting
  // limits once it has taken enough, and with a replica wait once the
  // message is stored.
  virtual bool HoldsPublishers() const { return false; }
  // Dispatcher's thread: whether an event handed over now would leave its
  // publisher free at once (the storage has room for it), so that it needs
  // no receipt: the publisher's fast path.
  virtual bool HasRoom() const { return !HoldsPublishers(); }

  // A persistent connection's delivery task: subscribes the id to the type,
  // then hands the id's waiting messages to `writer` (in runs without
  // pacing) until `stop` is set or the writer stops; a message leaves the
  // id's queue only once the writer has written it to the socket.
  // `keepAlive` holds what `stop` lives in.
  virtual boost::asio::awaitable<void> Deliver(std::shared_ptr<void> keepAlive, StopSignal& stop,
                                               std::shared_ptr<SubscriberWriter> writer,
                                               std::string subscriberId,
                                               std::string messageType) = 0;

  // Waits until every event taken by Store is in the storage, or `limit`
  // passed (shutdown, on the I/O thread, before Close). A storage that writes
  // what is waiting in Close itself need not wait.
  virtual boost::asio::awaitable<void> Flush(std::chrono::nanoseconds) { co_return; }

  // The largest message the storage takes now; a publisher's larger one is
  // refused (close 1009) instead of being handed to Store.
  virtual uint64_t MaxMessageSize() const { return std::numeric_limits<uint64_t>::max(); }

  // Whether the storage refuses writes now (a full disk): what Store takes
  // meanwhile waits until it takes them again.
  virtual bool RefusesWrites() const { return false; }

  // Health: an empty error while the storage answers.
  virtual boost::asio::awaitable<Error> CheckStore() = 0;

  // Sets the metrics' gauge of waiting keys from the storage, if it has one.
  virtual boost::asio::awaitable<void> RefreshWaitingKeys() { co_return; }

  // Ends the storage's own tasks on the I/O thread (readers, connections),
  // so that the I/O thread can run out of work; what Store took and Flush
  // did not write is given up. Close still follows.
  virtual void Stop() {}

  // Releases the storage (tests and shutdown, once the I/O thread no longer
  // runs deliveries).
  virtual void Close() = 0;

  // Tests: the delivery tasks so far that have subscribed their id and
  // begun to deliver (a test waits for it instead of guessing with a sleep).
  virtual uint64_t TEST_DeliveriesBegun() const = 0;
};

}  // namespace quivane::pubsub
