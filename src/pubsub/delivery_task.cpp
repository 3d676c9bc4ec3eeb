// A persistent connection's delivery task, started beside the store.
#include "pubsub/delivery_task.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "base/spawn.h"

namespace quivane::pubsub {

namespace asio = boost::asio;

namespace {

// `held`, whose last holder may be on another thread, let go on `home`.
template <typename T>
std::shared_ptr<T> ReleasedOn(asio::any_io_executor home, std::shared_ptr<T> held) {
  T* raw = held.get();
  return std::shared_ptr<T>(raw, [home, held = std::move(held)](T*) mutable {
    asio::post(home, [last = std::move(held)] {});
  });
}

}  // namespace

void StartDeliveryTask(const std::shared_ptr<Persistence>& store,
                       const asio::any_io_executor& storeExecutor, std::shared_ptr<void> keepAlive,
                       StopSignal& stop, const std::shared_ptr<SubscriberWriter>& writer,
                       const std::string& subscriberId, const std::string& messageType) {
  const asio::any_io_executor& here = writer->executor();
  if (&asio::query(here, asio::execution::context) ==
      &asio::query(storeExecutor, asio::execution::context)) {
    SpawnLogged(storeExecutor,
                store->Deliver(std::move(keepAlive), stop, writer, subscriberId, messageType),
                "delivery task");
    return;
  }
  // Nothing of the connection's side is touched there but through the
  // writer's WriteRun, and what the task holds of it is let go here.
  auto storeStop = std::make_shared<StopSignal>();
  stop.OnSet(
      [storeExecutor, storeStop] { asio::post(storeExecutor, [storeStop] { storeStop->Set(); }); });
  std::shared_ptr<void> stopAlive = storeStop;
  SpawnLogged(storeExecutor,
              store->Deliver(std::move(stopAlive), *storeStop, ReleasedOn(here, writer),
                             subscriberId, messageType),
              "delivery task");
  // The connection's own side does not wait for the task.
  keepAlive.reset();
}

}  // namespace quivane::pubsub
