// Where a persistent connection's delivery task runs: beside the store, on
// the store's executor (the dispatcher's thread), whichever I/O thread
// serves the connection. Called by the subscriber and event-stream
// sessions on their connection's thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "pubsub/persistence.h"
#include "pubsub/stop_signal.h"
#include "pubsub/subscriber_writer.h"

namespace quivane::pubsub {

// Spawns store.Deliver for the connection whose writer is `writer` and
// whose stop signal is `stop` (which `keepAlive` keeps). On the store's own
// thread the task takes them as they are. On another, the task gets a stop
// signal of its own, set by message once `stop` is, and a hold on the
// writer that is let go on the writer's thread; its runs are written on
// the writer's thread (SubscriberWriter::WriteRun).
void StartDeliveryTask(const std::shared_ptr<Persistence>& store,
                       const boost::asio::any_io_executor& storeExecutor,
                       std::shared_ptr<void> keepAlive, StopSignal& stop,
                       const std::shared_ptr<SubscriberWriter>& writer,
                       const std::string& subscriberId, const std::string& messageType);

}  // namespace quivane::pubsub
